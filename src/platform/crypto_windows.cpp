#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "platform/crypto.h"
#include "platform/handle.h"
#include "platform/winstr.h"

namespace velmor::crypto {

namespace {
bool succeeded(NTSTATUS s) { return s >= 0; }

// CNG's handles are opaque pointers, each kind with its own function to let it go.
void closeAlg(void* h) { BCryptCloseAlgorithmProvider(h, 0); }
void destroyKey(void* h) { BCryptDestroyKey(h); }
void destroyHash(void* h) { BCryptDestroyHash(h); }
using Alg = os::Unique<os::Freed<void, closeAlg>>;
using Key = os::Unique<os::Freed<void, destroyKey>>;
using Hash = os::Unique<os::Freed<void, destroyHash>>;

// The provider of algorithm `id`; holds nothing when CNG has none.
Alg openAlg(const wchar_t* id) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&h, id, nullptr, 0))) return {};
  return Alg(h);
}

// A new hash object of `alg`; holds nothing when it cannot be made.
Hash createHash(BCRYPT_ALG_HANDLE alg) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg || !succeeded(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0))) return {};
  return Hash(h);
}
}  // namespace

bool detail::HashStateTraits::close(Value state) {
  destroyHash(state);
  return true;
}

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
  Alg alg = openAlg(id);
  Hash hash = createHash(alg.get());
  if (!hash.valid()) return;
  // BCryptHashData takes a ULONG length: feed very large inputs in pieces.
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    ok = succeeded(
        BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0));
    p += chunk;
    left -= chunk;
  }
  if (ok) BCryptFinishHash(hash.get(), out, outLen, 0);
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
  static const Alg alg = openAlg(BCRYPT_SHA256_ALGORITHM);
  return alg.get();
}
}  // namespace

Sha256::Sha256() : state_(createHash(sha256Provider()).release()) {}

void Sha256::update(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (state_.valid() && left > 0) {
    ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    BCryptHashData(state_.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0);
    p += chunk;
    left -= chunk;
  }
}

Digest Sha256::digestSoFar() const {
  Digest d{};
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (!state_.valid() || !succeeded(BCryptDuplicateHash(state_.get(), &raw, nullptr, 0, 0)))
    return d;
  Hash copy(raw);
  BCryptFinishHash(copy.get(), d.data(), static_cast<ULONG>(d.size()), 0);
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
  Alg alg = openAlg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg.valid()) return false;
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, point.data() + 1, 64);
  BCRYPT_KEY_HANDLE raw = nullptr;
  if (!succeeded(BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &raw, blob,
                                     sizeof blob, 0))) {
    return false;
  }
  Key key(raw);
  NTSTATUS s = BCryptVerifySignature(
      key.get(), nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  return succeeded(s);
}

}  // namespace velmor::crypto
