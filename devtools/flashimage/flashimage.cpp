#include "flashimage.h"

#include <array>
#include <cstring>

namespace velmor::fixture {

namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

std::uint32_t rotl(std::uint32_t x, std::uint32_t c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

std::uint32_t crc32(std::uint32_t crc, std::string_view data) {
  crc = ~crc;
  for (char ch : data) {
    crc ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// RFC 1321.
std::string md5(std::string_view data) {
  static constexpr std::uint32_t s[64] = {
      7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
      14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
      4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
  static const auto k = [] {
    std::array<std::uint32_t, 64> t{};
    // floor(abs(sin(i + 1)) * 2^32), as the RFC defines the table.
    static constexpr std::uint32_t v[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    for (int i = 0; i < 64; ++i) t[static_cast<std::size_t>(i)] = v[i];
    return t;
  }();
  std::string msg(data);
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 0; i < 8; ++i) msg += static_cast<char>((bits >> (8 * i)) & 0xFF);
  std::uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t m[16];
    for (std::size_t i = 0; i < 16; ++i) {
      m[i] = 0;
      for (std::size_t j = 0; j < 4; ++j)
        m[i] |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(msg[off + i * 4 + j]))
                << (8 * j);
    }
    std::uint32_t a = a0, b = b0, c = c0, d = d0;
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::uint32_t f, g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      f = f + a + k[i] + m[g];
      a = d;
      d = c;
      c = b;
      b = b + rotl(f, s[i]);
    }
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  std::string out(16, '\0');
  put32(out, 0, a0);
  put32(out, 4, b0);
  put32(out, 8, c0);
  put32(out, 12, d0);
  return out;
}

std::string appImage(std::size_t length, std::uint32_t seed, std::string_view project) {
  std::string img(length, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : img) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  if (length > 0) img[0] = static_cast<char>(0xE9);
  if (length >= 0x70) {
    std::memset(img.data() + 0x50, 0, 32);
    std::memcpy(img.data() + 0x50, project.data(), std::min<std::size_t>(project.size(), 32));
  }
  return img;
}

std::vector<Partition> robotTable() {
  return {
      {"nvs", 0x01, 0x02, 0x9000, 0x4000},       {"otadata", 0x01, 0x00, 0xD000, 0x2000},
      {"phy_init", 0x01, 0x01, 0xF000, 0x1000},  {"ota_0", 0x00, 0x10, 0x20000, 0x3F0000},
      {"ota_1", 0x00, 0x11, 0x410000, 0x3F0000},
  };
}

std::string entry(const Partition& p) {
  std::string e(32, '\0');
  put16(e, 0, 0x50AA);
  e[2] = static_cast<char>(p.type);
  e[3] = static_cast<char>(p.subtype);
  put32(e, 4, p.offset);
  put32(e, 8, p.size);
  std::memcpy(e.data() + 12, p.name.data(), std::min<std::size_t>(p.name.size(), 16));
  return e;
}

std::string md5Row(std::string_view before) {
  std::string e(32, static_cast<char>(0xFF));
  put16(e, 0, 0xEBEB);
  std::string digest = md5(before);
  std::memcpy(e.data() + 16, digest.data(), 16);
  return e;
}

std::string table(const std::vector<Partition>& parts, bool withMd5) {
  std::string t;
  for (const auto& p : parts) t += entry(p);
  if (withMd5) t += md5Row(t);
  t.resize(4096, static_cast<char>(0xFF));
  return t;
}

std::string bootRecord(std::uint32_t seq, std::uint32_t state, std::optional<std::uint32_t> crc) {
  std::string r(32, static_cast<char>(0xFF));
  put32(r, 0, seq);
  put32(r, 24, state);
  put32(r, 28, crc ? *crc : crc32(0xFFFFFFFFu, r.substr(0, 4)));
  return r;
}

std::string flash(std::string_view tableBytes, std::string_view record0, std::string_view record1,
                  std::string_view slot) {
  std::string f(kFlashSize, static_cast<char>(0xFF));
  f.replace(0x8000, tableBytes.size(), tableBytes);
  f.replace(0xD000, record0.size(), record0);
  f.replace(0xE000, record1.size(), record1);
  f.replace(0x20000, slot.size(), slot);
  return f;
}

std::string robotFlash(std::string_view slot) {
  return flash(table(robotTable()), bootRecord(1), "", slot);
}

namespace {

struct Maker {
  Variant v;
  std::string (*make)(std::string_view slot);
};

std::vector<Partition> with(std::vector<Partition> parts, std::size_t at, const Partition& p) {
  parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), p);
  return parts;
}

std::string withTable(const std::vector<Partition>& parts, std::string_view slot) {
  return flash(table(parts), bootRecord(1), "", slot);
}

std::string withRecords(std::string_view r0, std::string_view r1, std::string_view slot) {
  return flash(table(robotTable()), r0, r1, slot);
}

const std::vector<Maker>& makers() {
  static const std::vector<Maker> m = {
      {{"one-byte-short", false},
       [](std::string_view s) { return robotFlash(s).substr(0, kFlashSize - 1); }},
      {{"one-byte-long", false}, [](std::string_view s) { return robotFlash(s) + '\xFF'; }},
      {{"other-partitions-between-and-after", true},
       [](std::string_view s) {
         auto t = with(robotTable(), 2, {"coredump", 0x01, 0x03, 0x10000, 0x10000});
         t.push_back({"storage", 0x01, 0x82, 0x800000, 0x100000});
         return withTable(t, s);
       }},
      {{"second-nvs-passed-over", true},
       [](std::string_view s) {
         auto t = robotTable();
         t.push_back({"nvs", 0x01, 0x02, 0xC00000, 0x1000});
         return withTable(t, s);
       }},
      {{"label-padded-with-nul-only-at-the-end", false},
       [](std::string_view s) {
         auto t = robotTable();
         t[0].name = std::string("nvs\0x", 5);
         return withTable(t, s);
       }},
      {{"expected-partition-after-md5", false},
       [](std::string_view s) {
         auto parts = robotTable();
         Partition last = parts.back();
         parts.pop_back();
         std::string t;
         for (const auto& p : parts) t += entry(p);
         t += md5Row(t);
         t += entry(last);
         t.resize(4096, '\xFF');
         return flash(t, bootRecord(1), "", s);
       }},
      {{"no-md5-row", false},
       [](std::string_view s) { return flash(table(robotTable(), false), bootRecord(1), "", s); }},
      {{"md5-row-wrong", false},
       [](std::string_view s) {
         std::string t = table(robotTable());
         t[5 * 32 + 16] = static_cast<char>(t[5 * 32 + 16] ^ 1);
         return flash(t, bootRecord(1), "", s);
       }},
      {{"one-bit-flipped-in-an-entry", false},
       [](std::string_view s) {
         std::string t = table(robotTable());
         t[2 * 32 + 30] = static_cast<char>(t[2 * 32 + 30] ^ 0x10);  // flags of phy_init
         return flash(t, bootRecord(1), "", s);
       }},
      {{"table-full-without-md5", false},
       [](std::string_view s) {
         auto t = robotTable();
         while (t.size() < 128) t.push_back({"spare", 0x01, 0x81, 0xF00000, 0x1000});
         return flash(table(t, false), bootRecord(1), "", s);
       }},
      {{"ota_1-at-another-offset", false},
       [](std::string_view s) {
         auto t = robotTable();
         t[4].offset = 0x400000;
         return withTable(t, s);
       }},
      {{"nvs-of-another-size", false},
       [](std::string_view s) {
         auto t = robotTable();
         t[0].size = 0x6000;
         return withTable(t, s);
       }},
      {{"otadata-missing", false},
       [](std::string_view s) {
         auto t = robotTable();
         t.erase(t.begin() + 1);
         return withTable(t, s);
       }},
      {{"boot-sequences-1-and-2", false},
       [](std::string_view s) { return withRecords(bootRecord(1), bootRecord(2), s); }},
      {{"boot-sequence-3-and-empty", true},
       [](std::string_view s) { return withRecords("", bootRecord(3), s); }},
      {{"boot-sequence-1-state-undefined", true},
       [](std::string_view s) { return withRecords(bootRecord(1, kStateUndefined), "", s); }},
      {{"boot-records-both-empty", false},
       [](std::string_view s) { return withRecords("", "", s); }},
      {{"boot-sequence-0", false},
       [](std::string_view s) { return withRecords(bootRecord(0), bootRecord(1), s); }},
      {{"boot-state-new", false},
       [](std::string_view s) { return withRecords(bootRecord(1), bootRecord(3, 0), s); }},
      {{"boot-state-invalid", false},
       [](std::string_view s) { return withRecords(bootRecord(1, 3), "", s); }},
      {{"boot-crc-wrong-beside-a-sound-record", false},
       [](std::string_view s) {
         return withRecords(bootRecord(1), bootRecord(1, 2, 0x12345678), s);
       }},
      {{"boot-crc-plain-not-esp-idf", false},
       [](std::string_view s) {
         std::string seq("\x01\0\0\0", 4);
         return withRecords(bootRecord(1, 2, crc32(0, seq)), "", s);
       }},
      {{"image-magic-wrong", false},
       [](std::string_view s) {
         std::string img(s);
         img[0] = static_cast<char>(0xE8);
         return robotFlash(img);
       }},
      {{"project-name-longer", false},
       [](std::string_view s) {
         std::string img(s);
         img[0x57] = '2';
         return robotFlash(img);
       }},
      {{"project-name-shorter", false},
       [](std::string_view s) {
         std::string img(s);
         img[0x56] = '\0';
         return robotFlash(img);
       }},
      {{"image-one-byte-changed", false},
       [](std::string_view s) {
         std::string img(s);
         img[img.size() - 1] = static_cast<char>(img[img.size() - 1] ^ 0x01);
         return robotFlash(img);
       }},
  };
  return m;
}

}  // namespace

const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = [] {
    std::vector<Variant> out;
    for (const auto& m : makers()) out.push_back(m.v);
    return out;
  }();
  return v;
}

std::string variantFlash(std::string_view name, std::string_view slot) {
  if (name == "good") return robotFlash(slot);
  for (const auto& m : makers())
    if (m.v.name == name) return m.make(slot);
  return {};
}

}  // namespace velmor::fixture
