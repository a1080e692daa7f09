#include "usb/discovery.h"

namespace velmor::usb {

// Outside Windows the serial-port listing already carries the USB serial number.
std::string parentIdentity() { return {}; }

}  // namespace velmor::usb
