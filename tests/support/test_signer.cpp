#include "test_signer.h"

#include <cstdint>
#include <vector>

#include "platform/crypto.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#endif

namespace velmor::test {

#ifdef _WIN32

struct Signer::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Impl() {
    if (key) BCryptDestroyKey(key);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Signer::Signer() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
    impl_->alg = nullptr;
    return;
  }
  if (BCryptGenerateKeyPair(impl_->alg, &impl_->key, 256, 0) < 0 ||
      BCryptFinalizeKeyPair(impl_->key, 0) < 0)
    return;
  // BCRYPT_ECCKEY_BLOB header, then X and Y, 32 bytes each.
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  ULONG got = 0;
  if (BCryptExportKey(impl_->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                      static_cast<ULONG>(blob.size()), &got, 0) < 0 ||
      got != blob.size())
    return;
  public_ = "04" + crypto::hex(blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), 64);
}

std::string Signer::sign(const std::string& line) const {
  if (!ok()) return {};
  crypto::Digest d = crypto::sha256(line);
  std::uint8_t sig[64];
  ULONG got = 0;
  if (BCryptSignHash(impl_->key, nullptr, d.data(), static_cast<ULONG>(d.size()), sig, sizeof sig,
                     &got, 0) < 0 ||
      got != sizeof sig)
    return {};
  return crypto::hex(sig, sizeof sig);
}

#else

struct Signer::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

Signer::Signer() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  if (!impl_->key) return;
  std::uint8_t point[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(impl_->key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &len) != 1 ||
      len != sizeof point)
    return;
  public_ = crypto::hex(point, sizeof point);
}

std::string Signer::sign(const std::string& line) const {
  if (!ok()) return {};
  crypto::Digest d = crypto::sha256(line);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  std::uint8_t der[80];
  std::size_t derLen = sizeof der;
  bool signedOk = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                  EVP_PKEY_sign(ctx, der, &derLen, d.data(), d.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!signedOk) return {};
  const std::uint8_t* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  if (!sig) return {};
  std::uint8_t rs[64];
  bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  return fits ? crypto::hex(rs, sizeof rs) : std::string();
}

#endif

Signer::~Signer() = default;

bool Signer::ok() const { return public_.size() == 130; }

}  // namespace velmor::test
