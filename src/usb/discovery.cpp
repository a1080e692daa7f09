#include "usb/discovery.h"

#include <vector>

#include "platform/serial.h"
#include "text/text.h"

namespace velmor::usb {

namespace {

constexpr char kNotOneRobot[] =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";

}  // namespace

Result<device> findDevice(std::string_view wanted) {
  auto ports = serial::listPorts();
  if (!ports) return ports.error();
  std::vector<device> found;
  for (const auto& p : *ports) {
    if (!text::equalAscii(p.vid, "303A") || !text::equalAscii(p.pid, "1001")) continue;
    std::string serialNumber = p.serial;
    if (serialNumber.empty()) serialNumber = parentIdentity();
    if (serialNumber.empty()) continue;
    if (!wanted.empty() && serialNumber != wanted) continue;
    found.push_back(device{p.name, std::move(serialNumber)});
  }
  if (found.size() != 1) {
    std::string cause = std::to_string(found.size()) + " robots among " +
                        std::to_string(ports->size()) + " serial ports";
    if (!wanted.empty()) cause += ", looking for serial " + std::string(wanted);
    return causedBy(fail(kNotOneRobot), cause);
  }
  return std::move(found.front());
}

}  // namespace velmor::usb
