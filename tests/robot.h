#pragma once
// The robot emulator presented as the robot to the program under test: on Linux its
// pseudo-terminal, for the Windows build a COM port of the Wine prefix linked to it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "emulator_client.h"
#include "testsupport.h"

namespace velmor::test {

inline const std::string kSerial = "VM-E2E";

/// A COM port number of the Wine prefix for this test process's robot, kept apart from those of
/// the other processes that share the prefix: the shares of a sharded run (GTEST_SHARD_INDEX)
/// each have their own block, and processes apart are told by their id. Even, so that the next
/// number is free for a second name of the same robot. The programs that run side by side in one
/// prefix keep to numbers of their own: these black-box tests 20 to 219, the phone tests 220 to
/// 319 (tests/phone/phone_test.cpp), the SDK sessions 500 to 699 (tests/sdk/run.sh).
inline int comNumber() {
  const char* shard = std::getenv("GTEST_SHARD_INDEX");
  int block = shard != nullptr ? std::atoi(shard) % 4 : 0;
  return 20 + 50 * block + 2 * static_cast<int>(getpid() % 25);
}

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
      int n = comNumber();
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
