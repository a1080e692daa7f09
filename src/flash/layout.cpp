#include "flash/layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/crypto.h"

namespace velmor::flash {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
  };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

struct Expected {
  std::string_view name;
  std::uint32_t offset;
  std::uint32_t size;
};

constexpr Expected kPartitions[] = {
    {"ota_0", 0x20000, 0x3F0000},
    {"ota_1", 0x410000, 0x3F0000},
    {"nvs", 0x9000, 0x4000},
    {"otadata", 0xD000, 0x2000},
};

bool tableMatches(std::string_view flash) {
  std::vector<Expected> left(std::begin(kPartitions), std::end(kPartitions));
  for (std::size_t i = 0; i < kTableEntries; ++i) {
    std::size_t at = kTableOffset + i * 32;
    std::uint16_t magic = le16(flash, at);
    if (magic == 0xEBEB) {
      auto md5 = crypto::md5(flash.substr(kTableOffset, at - kTableOffset));
      bool matched = std::memcmp(md5.data(), flash.data() + at + 16, md5.size()) == 0;
      return matched && left.empty();
    }
    if (magic != 0x50AA) return false;
    std::string_view name = flash.substr(at + 12, 16);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    auto it =
        std::find_if(left.begin(), left.end(), [&](const Expected& e) { return e.name == name; });
    if (it == left.end()) continue;  // another partition, or one already seen
    if (le32(flash, at + 4) != it->offset || le32(flash, at + 8) != it->size) return false;
    left.erase(it);
  }
  return false;  // no MD5 row within the table
}

bool bootsFirstSlot(std::string_view flash) {
  std::uint32_t highest = 0;
  for (std::size_t at : kBootRecords) {
    std::uint32_t seq = le32(flash, at);
    if (seq == 0xFFFFFFFFu) continue;  // an empty record
    if (seq == 0) return false;
    std::uint32_t state = le32(flash, at + 24);
    if (state != 2 && state != 0xFFFFFFFFu) return false;
    if (le32(flash, at + 28) != crypto::crc32(0xFFFFFFFFu, flash.substr(at, 4))) return false;
    highest = std::max(highest, seq);
  }
  // Two slots: the active one is (sequence - 1) mod 2, so an odd number starts ota_0.
  return highest % 2 == 1;
}

// One pass over the slot, however many builds are known: the digest of each length is taken
// from the running hash as the pass reaches it.
bool knownImage(std::string_view flash, std::span<const KnownBuild> known) {
  std::vector<const KnownBuild*> order;
  for (const auto& k : known)
    if (k.length <= flash.size() - kSlotOffset) order.push_back(&k);
  std::sort(order.begin(), order.end(),
            [](const KnownBuild* a, const KnownBuild* b) { return a->length < b->length; });
  crypto::Sha256 hash;
  std::size_t done = 0;
  for (const KnownBuild* k : order) {
    hash.update(flash.substr(kSlotOffset + done, k->length - done));
    done = k->length;
    if (crypto::hex(hash.digestSoFar()) == k->digest) return true;
  }
  return false;
}

}  // namespace

std::string checksum(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

Status verifyLayout(std::string_view flash, std::span<const KnownBuild> known) {
  static constexpr std::string_view kName("tova_os\0", 8);
  if (flash.size() != kFlashSize || !tableMatches(flash) || !bootsFirstSlot(flash) ||
      static_cast<unsigned char>(flash[kSlotOffset]) != 0xE9 ||
      flash.substr(kSlotOffset + 0x50, 8) != kName || !knownImage(flash, known))
    return fail(std::string(kUnknownLayout));
  return {};
}

}  // namespace velmor::flash
