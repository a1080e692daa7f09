// A flash backup comes from the robot, whatever it holds. The input is laid over a sound
// 16 MiB backup in the places verifyLayout reads: the partition table (4096 bytes), the two
// boot records (32 bytes each) and the start of the application image (0x58 bytes), in that
// order; a short input changes only what it reaches. verifyLayout must not crash, must give
// its one error or succeed, and may succeed only for what it promises to check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "flash/layout.h"
#include "flashimage.h"

namespace {

struct Region {
  std::size_t at, size;
};
constexpr Region kRegions[] = {{0x8000, 4096}, {0xD000, 32}, {0xE000, 32}, {0x20000, 0x58}};

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string image = velmor::fixture::appImage(100000, 1);
  static const std::string base = velmor::fixture::robotFlash(image);
  static const std::vector<velmor::flash::KnownBuild> known = {
      {100000, velmor::flash::checksum(image)}};
  static std::string flash = base;

  std::size_t used = 0;
  for (const auto& r : kRegions) {
    std::size_t n = std::min(r.size, size - used);
    std::memcpy(flash.data() + r.at, data + used, n);
    used += n;
  }
  auto st = velmor::flash::verifyLayout(flash, known);
  if (!st && st.errorText() != velmor::flash::kUnknownLayout) std::abort();
  if (st) {
    bool oddSequence = false;
    for (std::size_t at : {0xD000u, 0xE000u}) {
      std::uint32_t seq = le32(flash, at);
      if (seq != 0xFFFFFFFFu && seq % 2 == 1) oddSequence = true;
    }
    if (static_cast<unsigned char>(flash[0x20000]) != 0xE9 ||
        flash.compare(0x20050, 8, std::string_view("tova_os\0", 8)) != 0 || !oddSequence ||
        flash.compare(0x20000, image.size(), image) != 0)
      std::abort();
  }
  for (const auto& r : kRegions) std::memcpy(flash.data() + r.at, base.data() + r.at, r.size);
  return 0;
}
