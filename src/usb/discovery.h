#pragma once
/// Finding the one robot among the serial ports (USB 303A:1001) without opening any port.

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmor::usb {

struct device {
  std::string port;    // ready to open ("COM7", "/dev/ttyACM0")
  std::string serial;  // the robot's USB serial number, never empty
};

/// The one robot port whose serial number is `wanted` (any robot when empty).
Result<device> findDevice(std::string_view wanted);

/// How a link finds its robot: findDevice in the program; tests hand in a robot of their own.
using Find = std::function<Result<device>(std::string_view wanted)>;

/// Windows: the upper-cased serial number of the only robot device the setup services show,
/// or empty. Elsewhere always empty.
std::string parentIdentity();

}  // namespace velmor::usb
