#include "usb/discovery.h"

#include <vector>

#include "platform/serial.h"

namespace velmor::usb {

namespace {

constexpr char kNotOneRobot[] =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<device> findDevice(std::string_view wanted) {
  auto ports = serial::listPorts();
  if (!ports) return ports.error();
  std::vector<device> found;
  for (const auto& p : *ports) {
    if (!equalsIgnoringCase(p.vid, "303A") || !equalsIgnoringCase(p.pid, "1001")) continue;
    std::string serialNumber = p.serial;
    if (serialNumber.empty()) serialNumber = parentIdentity();
    if (serialNumber.empty()) continue;
    if (!wanted.empty() && serialNumber != wanted) continue;
    // macOS lists the call-in device; the call-out one opens without waiting for carrier.
    std::string name = p.name;
    if (auto at = name.find("/dev/tty."); at != std::string::npos) name.replace(at, 9, "/dev/cu.");
    found.push_back(device{std::move(name), std::move(serialNumber)});
  }
  if (found.size() != 1) return fail(kNotOneRobot);
  return std::move(found.front());
}

}  // namespace velmor::usb
