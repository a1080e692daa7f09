#include "usb/discovery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "testsupport.h"

namespace velmor::usb {
namespace {

const char kNotOne[] =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";

// Discovery reads the port list of the test build's seam instead of the system's.
using Ports = test::PortList;

struct Case {
  const char* what;
  std::string ports;
  std::string wanted;
  std::string port;  // empty: the error is expected
  std::string serial;
};

class FindDevice : public ::testing::TestWithParam<Case> {};

TEST_P(FindDevice, PicksExactlyOneRobot) {
  const Case& c = GetParam();
  Ports env(c.ports);
  auto d = findDevice(c.wanted);
  if (c.port.empty()) {
    ASSERT_FALSE(d.ok()) << d->port;
    EXPECT_EQ(d.errorText(), kNotOne);
  } else {
    ASSERT_TRUE(d.ok()) << d.errorText();
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->serial, c.serial);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindDevice,
    ::testing::Values(
        Case{"one robot among other ports", "COM1,,,;COM3,0403,6001,FT1;COM7,303A,1001,A1B2", "",
             "COM7", "A1B2"},
        Case{"one robot, its serial wanted", "COM7,303A,1001,A1B2", "A1B2", "COM7", "A1B2"},
        Case{"two robots, none wanted", "COM7,303A,1001,A1;COM8,303A,1001,B2", "", "", ""},
        Case{"two robots, one wanted", "COM7,303A,1001,A1;COM8,303A,1001,B2", "B2", "COM8", "B2"},
        Case{"one robot showing two ports with one serial", "COM7,303A,1001,A1;COM8,303A,1001,A1",
             "A1", "", ""},
        Case{"vendor and product in lower case", "COM7,303a,1001,A1", "", "COM7", "A1"},
        Case{"another product of the same vendor", "COM7,303A,1002,A1", "", "", ""},
        Case{"vendor id with a suffix", "COM7,303AB,1001,A1", "", "", ""},
        Case{"wanted serial differs only in case", "COM7,303A,1001,a1b2", "A1B2", "", ""},
        Case{"wanted serial is a prefix", "COM7,303A,1001,A1B2", "A1B", "", ""},
        Case{"another robot than the wanted one", "COM7,303A,1001,A1", "B2", "", ""},
        Case{"no robot", "COM1,,,;COM3,0403,6001,FT1", "", "", ""},
        Case{"Linux names pass unchanged", "/dev/ttyACM0,303A,1001,A1", "", "/dev/ttyACM0", "A1"},
        // With no robot device in the setup services (none here), a port without a serial
        // number has no identity and is skipped; the other robot is then the only one.
        Case{"robot without serial skipped", "COM5,303A,1001,;COM7,303A,1001,A1", "", "COM7", "A1"},
        Case{"only a robot without serial", "COM5,303A,1001,", "", "", ""}),
    [](const ::testing::TestParamInfo<Case>& row) {
      std::string name;
      for (const char* p = row.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(FindDevice, PassesTheListingErrorOn) {
  Ports env("COM7,303A,1001");
  auto d = findDevice("");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.errorText().rfind("Error while enumerating serial ports", 0), 0u) << d.errorText();
}

TEST(ParentIdentity, EmptyWithoutOneRobotDevice) {
  // No robot is attached where the tests run (Linux, or Wine with no USB devices).
  EXPECT_EQ(parentIdentity(), "");
}

}  // namespace
}  // namespace velmor::usb
