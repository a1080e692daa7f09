#pragma once
/// Checking a backup of the robot's whole flash before anything is written to it: the ESP-IDF
/// partition table, the boot records that pick the first application slot, and a known build
/// of Tova OS in that slot.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmor::flash {

inline constexpr std::size_t kFlashSize = 0x1000000;  // 16 MiB
inline constexpr std::size_t kTableOffset = 0x8000;
inline constexpr std::size_t kTableEntries = 128;
inline constexpr std::size_t kBootRecords[] = {0xD000, 0xE000};
inline constexpr std::size_t kSlotOffset = 0x20000;
inline constexpr std::size_t kSlotSize = 0x3F0000;

/// Every refusal of `verifyLayout`, whatever the step.
inline constexpr std::string_view kUnknownLayout =
    "Неизвестная разметка или версия Tova OS. Запись отменена";

/// One build of Tova OS that may be on the robot: its image's length and SHA-256 (lower-case
/// hexadecimal).
struct KnownBuild {
  std::uint32_t length = 0;
  std::string digest;
};

/// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string checksum(std::string_view bytes);

/// Succeeds only for a 16,777,216-byte flash whose partition table lists ota_0 at 0x20000,
/// ota_1 at 0x410000 (both 0x3F0000 bytes), nvs at 0x9000 (0x4000) and otadata at 0xD000
/// (0x2000) before an MD5 row that matches the table, whose boot records are sound and pick
/// ota_0, and whose ota_0 holds an application image named "tova_os" that is one of `known`.
/// Otherwise the error is kUnknownLayout. Reads only `flash`.
Status verifyLayout(std::string_view flash, std::span<const KnownBuild> known);

}  // namespace velmor::flash
