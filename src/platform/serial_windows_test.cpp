#include <gtest/gtest.h>

#include "platform/serial.h"

// A Windows test process cannot make a pseudo-terminal, and under Wine a COM port is only a
// link to one made on the Linux side: the real exchange over \\.\COMn (line settings, the
// 150 ms read wait, purge) is covered by the end-to-end tests driven from Linux. Here: what a
// Windows process can show on its own.

namespace velmor::serial {
namespace {

TEST(WindowsPort, MissingPortIsNotFound) {
  for (const char* name : {"COM197", "\\\\.\\COM198"}) {
    auto r = Port::open(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.errorText(), "Serial port not found") << name;
  }
}

TEST(WindowsPort, NonSerialDeviceIsInvalid) {
  // A device that is not a serial port: the comm state cannot be read.
  auto r = Port::open("NUL");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "Invalid serial port");
}

TEST(WindowsPort, InstanceIds) {
  struct Case {
    const char* id;
    bool usb, device;
    const char* vid;
    const char* pid;
    const char* serial;
  };
  const Case cases[] = {
      {"USB\\VID_303A&PID_1001\\F4:12:FA:00:11:22", true, true, "303A", "1001",
       "F4:12:FA:00:11:22"},
      {"usb\\vid_303a&pid_1001\\abc123", true, true, "303A", "1001", "ABC123"},
      // An interface function of a composite device: ids, but the serial is the parent's.
      {"USB\\VID_303A&PID_1001&MI_00\\6&2C3AD2F&0&0000", true, false, "303A", "1001", ""},
      // No serial number reported: Windows makes up the last part.
      {"USB\\VID_0403&PID_6001\\5&1A2B3C4D&0&2", true, true, "0403", "6001", ""},
      {"USB\\VID_0403&PID_6001", true, true, "0403", "6001", ""},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", false, false, "", "", ""},
      {"ACPI\\PNP0501\\1", false, false, "", "", ""},
      {"USB\\ROOT_HUB30\\4&1&0", false, false, "", "", ""},
      {"USB\\VID_30&PID_1\\X", false, false, "", "", ""},
      {"USB\\VID_30&PID_1001\\X", false, false, "", "", ""},
      {"", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = detail::parseInstanceId(c.id);
    EXPECT_EQ(got.usb, c.usb) << c.id;
    EXPECT_EQ(got.device, c.device) << c.id;
    EXPECT_EQ(got.vid, c.vid) << c.id;
    EXPECT_EQ(got.pid, c.pid) << c.id;
    EXPECT_EQ(got.serial, c.serial) << c.id;
  }
}

}  // namespace
}  // namespace velmor::serial
