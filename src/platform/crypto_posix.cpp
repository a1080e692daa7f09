#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "platform/crypto.h"
#include "platform/handle.h"

namespace velmor::crypto {

namespace {
void freeBytes(unsigned char* p) { OPENSSL_free(p); }
using PkeyPtr = os::Unique<os::Freed<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = os::Unique<os::Freed<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = os::Unique<os::Freed<ECDSA_SIG, ECDSA_SIG_free>>;
using BnPtr = os::Unique<os::Freed<BIGNUM, BN_free>>;
using MdCtxPtr = os::Unique<os::Freed<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BytesPtr = os::Unique<os::Freed<unsigned char, freeBytes>>;

std::string lastOpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Builds the public key from the uncompressed point. OpenSSL decodes the point through
// EC_POINT_oct2point, which refuses a point off the curve, and verifyP256 has checked the
// curve equation itself before; P-256 has cofactor 1, so a point on the curve is in the
// group and the full key check (a scalar multiplication by the order) would add nothing.
PkeyPtr importPoint(const Bytes& point) {
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx.valid() || EVP_PKEY_fromdata_init(ctx.get()) != 1) return {};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return {};
  return PkeyPtr(raw);
}
}  // namespace

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return fail("random source failed: " + lastOpensslError());
  }
  return out;
}

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  // EVP_Digest with SHA-256 of the default provider cannot fail short of memory exhaustion.
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

bool detail::HashStateTraits::close(Value state) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state));
  return true;
}

namespace {
EVP_MD_CTX* context(const os::Unique<detail::HashStateTraits>& state) {
  return static_cast<EVP_MD_CTX*>(state.get());
}
}  // namespace

Sha256::Sha256() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx.valid() && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1)
    state_.reset(ctx.release());
}

void Sha256::update(std::string_view data) {
  if (state_.valid()) EVP_DigestUpdate(context(state_), data.data(), data.size());
}

Digest Sha256::digestSoFar() const {
  Digest d{};
  if (!state_.valid()) return d;
  MdCtxPtr copy(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (copy.valid() && EVP_MD_CTX_copy_ex(copy.get(), context(state_)) == 1)
    EVP_DigestFinal_ex(copy.get(), d.data(), &len);
  return d;
}

std::array<std::uint8_t, 16> md5(std::string_view data) {
  std::array<std::uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

bool verifyP256(const Bytes& point, const Digest& digest, const Bytes& signature) {
  bool ok = false;
  do {
    if (point.size() != 65 || point[0] != 0x04 || signature.size() != 64) break;
    if (!detail::scalarInRange(signature.data()) || !detail::scalarInRange(signature.data() + 32))
      break;
    // One call checks several answers of the same robot: keep the last key imported.
    thread_local Bytes lastPoint;
    thread_local PkeyPtr lastKey;
    thread_local CtxPtr lastCtx;  // initialised for verifying with lastKey
    if (!lastKey.valid() || !lastCtx.valid() || lastPoint != point) {
      lastKey.reset();
      lastCtx.reset();
      if (!detail::onCurveP256(point.data() + 1, point.data() + 33)) break;
      PkeyPtr key = importPoint(point);
      if (!key.valid()) break;
      CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
      if (!ctx.valid() || EVP_PKEY_verify_init(ctx.get()) != 1) break;
      lastKey = std::move(key);
      lastCtx = std::move(ctx);
      lastPoint = point;
    }
    BnPtr r(BN_bin2bn(signature.data(), 32, nullptr));
    BnPtr s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    SigPtr sig(ECDSA_SIG_new());
    if (!r.valid() || !s.valid() || !sig.valid() ||
        ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
      break;
    // The signature owns both numbers now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0) break;
    BytesPtr derOwner(der);
    ok = EVP_PKEY_verify(lastCtx.get(), der, static_cast<std::size_t>(derLen), digest.data(),
                         digest.size()) == 1;
  } while (false);
  ERR_clear_error();
  return ok;
}

}  // namespace velmor::crypto
