#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "platform/crypto.h"
#include "platform/winstr.h"

namespace velmor::crypto {

namespace {
bool succeeded(NTSTATUS s) { return s >= 0; }

struct Alg {
  BCRYPT_ALG_HANDLE h = nullptr;
  explicit Alg(const wchar_t* id) {
    if (!succeeded(BCryptOpenAlgorithmProvider(&h, id, nullptr, 0))) h = nullptr;
  }
  ~Alg() {
    if (h) BCryptCloseAlgorithmProvider(h, 0);
  }
  Alg(const Alg&) = delete;
  Alg& operator=(const Alg&) = delete;
};

struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  Key() = default;
  ~Key() {
    if (h) BCryptDestroyKey(h);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};
}  // namespace

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  NTSTATUS s =
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!succeeded(s)) {
    return fail("random source failed: " + win::systemText(static_cast<DWORD>(s)));
  }
  return out;
}

namespace {
// Hashes `data` with the CNG algorithm `id` into `out` (left zero on a failure of CNG itself).
void hashWith(const wchar_t* id, std::string_view data, std::uint8_t* out, ULONG outLen) {
  Alg alg(id);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!alg.h || !succeeded(BCryptCreateHash(alg.h, &hash, nullptr, 0, nullptr, 0, 0))) return;
  // BCryptHashData takes a ULONG length: feed very large inputs in pieces.
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    ok = succeeded(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0));
    p += chunk;
    left -= chunk;
  }
  if (ok) BCryptFinishHash(hash, out, outLen, 0);
  BCryptDestroyHash(hash);
}
}  // namespace

Digest sha256(std::string_view data) {
  Digest d{};
  hashWith(BCRYPT_SHA256_ALGORITHM, data, d.data(), static_cast<ULONG>(d.size()));
  return d;
}

namespace {
// One provider for every incremental hash: hash objects must not outlive theirs.
BCRYPT_ALG_HANDLE sha256Provider() {
  static Alg alg(BCRYPT_SHA256_ALGORITHM);
  return alg.h;
}
}  // namespace

Sha256::Sha256() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (alg && succeeded(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) state_ = hash;
}

Sha256::~Sha256() {
  if (state_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (state_ && left > 0) {
    ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_),
                   reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0);
    p += chunk;
    left -= chunk;
  }
}

Digest Sha256::digestSoFar() const {
  Digest d{};
  BCRYPT_HASH_HANDLE copy = nullptr;
  if (!state_ || !succeeded(BCryptDuplicateHash(static_cast<BCRYPT_HASH_HANDLE>(state_), &copy,
                                                nullptr, 0, 0)))
    return d;
  BCryptFinishHash(copy, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(copy);
  return d;
}

std::array<std::uint8_t, 16> md5(std::string_view data) {
  std::array<std::uint8_t, 16> d{};
  hashWith(BCRYPT_MD5_ALGORITHM, data, d.data(), static_cast<ULONG>(d.size()));
  return d;
}

bool verifyP256(const Bytes& point, const Digest& digest, const Bytes& signature) {
  if (point.size() != 65 || point[0] != 0x04 || signature.size() != 64) return false;
  if (!detail::scalarInRange(signature.data()) || !detail::scalarInRange(signature.data() + 32))
    return false;
  if (!detail::onCurveP256(point.data() + 1, point.data() + 33)) return false;
  Alg alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg.h) return false;
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, point.data() + 1, 64);
  Key key;
  if (!succeeded(BCryptImportKeyPair(alg.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.h, blob,
                                     sizeof blob, 0))) {
    return false;
  }
  NTSTATUS s = BCryptVerifySignature(
      key.h, nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  return succeeded(s);
}

}  // namespace velmor::crypto
