#pragma once
/// What the build ships for the firmware update: the pinned digests of the image and of
/// esptool, and the builds of Tova OS accepted as the robot's current firmware. The values are
/// computed by the build from the files in VELMOR_FIRMWARE_DIR (firmware.cmake).

#include <vector>

#include "flash/layout.h"

namespace velmor::flash {

struct Shipped {
  std::string imageDigest;    // empty when the build ships no firmware
  std::string esptoolDigest;  // of esptool.exe (Windows) or esptool (Linux)
  std::vector<KnownBuild> known;
};

/// The firmware this build was made with.
const Shipped& shippedFirmware();

}  // namespace velmor::flash
