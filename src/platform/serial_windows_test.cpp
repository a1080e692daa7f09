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

TEST(WindowsPort, SystemErrorTextIsOneTrimmedLine) {
  // A device that is not a serial port: the comm state cannot be read.
  auto r = Port::open("NUL");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "Invalid serial port");
}

}  // namespace
}  // namespace velmor::serial
