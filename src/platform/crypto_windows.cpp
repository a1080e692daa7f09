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

Digest sha256(std::string_view data) {
  Digest d{};
  Alg alg(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!alg.h || !succeeded(BCryptCreateHash(alg.h, &hash, nullptr, 0, nullptr, 0, 0))) return d;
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
  if (ok) BCryptFinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(hash);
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
