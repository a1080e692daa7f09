#include "platform/crypto.h"

#include "text/text.h"

namespace velmor::crypto {

std::string hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::uint32_t crc32(std::uint32_t crc, std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (char ch : data) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = text::hexValue(text[i]);
    int lo = text::hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

namespace detail {

// The order n of the P-256 base point, big-endian.
static constexpr std::uint8_t kOrder[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

bool scalarInRange(const std::uint8_t* be32) {
  bool zero = true;
  for (int i = 0; i < 32; ++i) zero = zero && be32[i] == 0;
  if (zero) return false;
  for (int i = 0; i < 32; ++i) {
    if (be32[i] != kOrder[i]) return be32[i] < kOrder[i];
  }
  return false;  // equal to n
}

namespace {

// Field arithmetic modulo p = 2^256 - 2^224 + 2^192 + 2^96 - 1, on eight 32-bit limbs, least
// significant first. Only used for the one-off curve check, so plain and slow is fine.
using Limbs = std::array<std::uint32_t, 8>;

constexpr Limbs kP = {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000,
                      0x00000000, 0x00000000, 0x00000001, 0xffffffff};
constexpr Limbs kB = {0x27d2604b, 0x3bce3c3e, 0xcc53b0f6, 0x651d06b0,
                      0x769886bc, 0xb3ebbd55, 0xaa3a93e7, 0x5ac635d8};

Limbs fromBigEndian(const std::uint8_t* be) {
  Limbs out{};
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* q = be + static_cast<std::ptrdiff_t>(7 - i) * 4;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(q[0]) << 24 |
                                       static_cast<std::uint32_t>(q[1]) << 16 |
                                       static_cast<std::uint32_t>(q[2]) << 8 | q[3];
  }
  return out;
}

bool less(const Limbs& a, const Limbs& b) {
  for (int i = 7; i >= 0; --i) {
    auto k = static_cast<std::size_t>(i);
    if (a[k] != b[k]) return a[k] < b[k];
  }
  return false;
}

// a - b over 256 bits, returning the borrow.
std::uint32_t subRaw(Limbs& a, const Limbs& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t d = static_cast<std::uint64_t>(a[i]) - b[i] - borrow;
    a[i] = static_cast<std::uint32_t>(d);
    borrow = (d >> 63) & 1;
  }
  return static_cast<std::uint32_t>(borrow);
}

// (a + b) mod p for a, b < p.
Limbs addMod(const Limbs& a, const Limbs& b) {
  Limbs out{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t s = static_cast<std::uint64_t>(a[i]) + b[i] + carry;
    out[i] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  if (carry || !less(out, kP)) subRaw(out, kP);
  return out;
}

Limbs subMod(const Limbs& a, const Limbs& b) {
  Limbs out = a;
  if (subRaw(out, b)) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      std::uint64_t s = static_cast<std::uint64_t>(out[i]) + kP[i] + carry;
      out[i] = static_cast<std::uint32_t>(s);
      carry = s >> 32;
    }
  }
  return out;
}

// a * b mod p by double-and-add from the top bit of b.
Limbs mulMod(const Limbs& a, const Limbs& b) {
  Limbs acc{};
  for (int bit = 255; bit >= 0; --bit) {
    acc = addMod(acc, acc);
    if ((b[static_cast<std::size_t>(bit / 32)] >> (bit % 32)) & 1u) acc = addMod(acc, a);
  }
  return acc;
}

}  // namespace

bool onCurveP256(const std::uint8_t* x, const std::uint8_t* y) {
  const Limbs lx = fromBigEndian(x);
  const Limbs ly = fromBigEndian(y);
  if (!less(lx, kP) || !less(ly, kP)) return false;
  const Limbs lhs = mulMod(ly, ly);
  const Limbs x3 = mulMod(mulMod(lx, lx), lx);
  const Limbs threeX = addMod(addMod(lx, lx), lx);
  const Limbs rhs = addMod(subMod(x3, threeX), kB);
  return lhs == rhs;
}

}  // namespace detail

bool pointP256(const Bytes& point) {
  return point.size() == 65 && point[0] == 0x04 &&
         detail::onCurveP256(point.data() + 1, point.data() + 33);
}

}  // namespace velmor::crypto
