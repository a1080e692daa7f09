#pragma once
/// Cryptography: OpenSSL's libcrypto on Linux, CNG (bcrypt) on Windows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/result.h"

namespace velmor::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

/// Bytes from the system's cryptographic random source.
Result<Bytes> randomBytes(std::size_t n);

Digest sha256(std::string_view data);

namespace detail {
/// The running state of a `Sha256` (an EVP_MD_CTX*, a CNG hash handle), freed by its backend.
struct HashStateTraits {
  using Value = void*;
  static Value none() { return nullptr; }
  static bool valid(Value state) { return state != nullptr; }
  static bool close(Value state);
};
}  // namespace detail

/// SHA-256 fed in pieces; `digestSoFar` gives the digest of what was fed up to now and lets
/// feeding go on, so digests of several prefixes of one text cost one pass over it.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest digestSoFar() const;

 private:
  os::Unique<detail::HashStateTraits> state_;
};

/// MD5, for formats that carry it as a checksum (never for anything that must resist forgery).
std::array<std::uint8_t, 16> md5(std::string_view data);
/// The IEEE CRC-32 (reflected polynomial 0xEDB88320) as zlib's crc32 computes it: the running
/// value `crc` is complemented before and after the bytes, so crc32(0, ...) is the usual CRC
/// and a previous result continues it.
std::uint32_t crc32(std::uint32_t crc, std::string_view data);

/// Lower-case hexadecimal.
std::string hex(const std::uint8_t* data, std::size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }

/// Decodes hexadecimal in either case; nothing for an odd length or a non-hex character.
std::optional<Bytes> unhex(std::string_view text);

/// ECDSA P-256 verification of a SHA-256 digest. `point` is the 65-byte uncompressed public
/// point (0x04 ‖ X ‖ Y), `signature` r ‖ s (32 bytes each, big-endian). False for a point not
/// on the curve, wrong sizes, or a signature that does not verify.
bool verifyP256(const Bytes& point, const Digest& digest, const Bytes& signature);

/// Whether `point` is an uncompressed P-256 public point: 65 bytes, 0x04 ‖ X ‖ Y, on the curve.
bool pointP256(const Bytes& point);

namespace detail {
/// 0 < v < n for a 32-byte big-endian scalar (n: the order of the P-256 group).
bool scalarInRange(const std::uint8_t* be32);
/// Whether (x, y), 32-byte big-endian coordinates below the field prime, satisfy
/// y² = x³ − 3x + b on P-256. Checked here rather than left to the system library, whose
/// import does not check on every Windows version.
bool onCurveP256(const std::uint8_t* x, const std::uint8_t* y);
}  // namespace detail

}  // namespace velmor::crypto
