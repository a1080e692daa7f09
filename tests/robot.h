#pragma once
// The robot emulator presented as the robot to the program under test: on Linux its
// pseudo-terminal, for the Windows build a COM port of the Wine prefix linked to it.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "emulator_client.h"
#include "testsupport.h"

namespace velmor::test {

inline const std::string kSerial = "VM-E2E";

struct Robot {
  std::string comLink;
  std::unique_ptr<Emulator> emu;
  std::string portName;

  explicit Robot(std::vector<std::string> rules = {}) {
    std::vector<std::string> args;
    for (auto& r : rules) {
      args.push_back("--rule");
      args.push_back(r);
    }
    if (windowsProgram()) {
      int n = 20 + static_cast<int>(getpid() % 200);
      comLink = winePrefix() + "/dosdevices/com" + std::to_string(n);
      std::filesystem::create_directories(winePrefix() + "/dosdevices");
      std::error_code ec;
      std::filesystem::remove(comLink, ec);
      args.push_back("--link");
      args.push_back(comLink);
      portName = "COM" + std::to_string(n);
    }
    emu = std::make_unique<Emulator>(args);
    if (portName.empty()) portName = emu->port;
  }
  /// The port list entry (VELMOR_TEST_PORTS) that shows this robot with `serial`.
  std::string ports(const std::string& serial = kSerial) const {
    return portName + ",303A,1001," + serial;
  }
  std::vector<std::string> requests() const { return emu->requests(); }
};

}  // namespace velmor::test
