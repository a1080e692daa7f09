#pragma once
// Flash images for the tests of the firmware update, in the real ESP-IDF formats: the
// partition table with its MD5 row, the two OTA select records with ESP-IDF's CRC, and an
// application image with its project name. Self-contained (its own MD5 and CRC), so it can be
// built for the machine that runs a cross build as well as for the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::fixture {

inline constexpr std::size_t kFlashSize = 0x1000000;

/// An application image of `length` bytes: the magic 0xE9, `project` NUL-terminated in the
/// 32-byte field at 0x50, and bytes that depend on `seed` everywhere else.
std::string appImage(std::size_t length, std::uint32_t seed, std::string_view project = "tova_os");

struct Partition {
  std::string name;  // at most 16 bytes
  std::uint8_t type = 0;
  std::uint8_t subtype = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

/// The robot's table: nvs, otadata, phy_init, ota_0, ota_1, in the order ESP-IDF writes them.
std::vector<Partition> robotTable();

/// One 32-byte table entry with the magic 0x50AA.
std::string entry(const Partition& p);
/// The MD5 row for the table bytes `before` it.
std::string md5Row(std::string_view before);
/// The 4096-byte table: the entries, the MD5 row (unless `withMd5` is false), 0xFF after.
std::string table(const std::vector<Partition>& parts, bool withMd5 = true);

/// One OTA select record: sequence, label bytes 0xFF, state, and the CRC ESP-IDF stores
/// (crc32_le(UINT32_MAX, sequence bytes)) unless `crc` gives another.
std::string bootRecord(std::uint32_t seq, std::uint32_t state = 2,
                       std::optional<std::uint32_t> crc = std::nullopt);
inline constexpr std::uint32_t kStateValid = 2;
inline constexpr std::uint32_t kStateUndefined = 0xFFFFFFFFu;

/// zlib's crc32 (running value complemented before and after).
std::uint32_t crc32(std::uint32_t crc, std::string_view data);
/// MD5 digest, 16 bytes.
std::string md5(std::string_view data);

/// A whole 16 MiB flash: erased (0xFF) but for the table at 0x8000, the two records at 0xD000
/// and 0xE000 (empty record when its text is empty) and `slot` at 0x20000.
std::string flash(std::string_view tableBytes, std::string_view record0, std::string_view record1,
                  std::string_view slot);
/// The robot as shipped with `slot` in ota_0: the robot's table, sequence 1 in the first
/// record, the second empty.
std::string robotFlash(std::string_view slot);

/// The fixtures, one per fault (and a few sound variations): each a robot flash with `slot` in
/// ota_0 and one change made.
struct Variant {
  std::string name;
  bool sound;  // whether the update may go on with it
};
const std::vector<Variant>& variants();
/// The fixture `name` of variants() or "good" (the robot as shipped); empty for another name.
std::string variantFlash(std::string_view name, std::string_view slot);

}  // namespace velmor::fixture
