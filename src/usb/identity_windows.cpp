#include <windows.h>
// clang-format off
#include <setupapi.h>
// clang-format on

#include <vector>

#include "platform/handle.h"
#include "platform/winstr.h"
#include "text/text.h"
#include "usb/discovery.h"

namespace velmor::usb {

namespace {

constexpr std::string_view kRobotPrefix = "USB\\VID_303A&PID_1001\\";

// A composite device's serial number is not shown on its serial port's own node; the USB
// device node above it carries it as the last part of its instance ID.
bool instanceId(HDEVINFO list, SP_DEVINFO_DATA& info, std::wstring& out) {
  std::vector<wchar_t> buf(256);  // device instance IDs are at most 200 characters
  DWORD required = 0;
  if (!SetupDiGetDeviceInstanceIdW(list, &info, buf.data(), static_cast<DWORD>(buf.size()),
                                   &required)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0) return false;
    buf.assign(required + 1, L'\0');
    if (!SetupDiGetDeviceInstanceIdW(list, &info, buf.data(), static_cast<DWORD>(buf.size()),
                                     &required))
      return false;
  }
  out.assign(buf.data());
  return true;
}

}  // namespace

std::string parentIdentity() {
  os::DeviceList list(SetupDiGetClassDevsExW(
      nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, nullptr, nullptr));
  if (!list.valid()) return {};
  std::string result;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(list.get(), index, &info)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      return {};
    }
    std::wstring id;
    if (!instanceId(list.get(), info, id)) continue;
    const std::string upper = text::upper(win::narrow(id));
    if (upper.size() >= kRobotPrefix.size() &&
        upper.compare(0, kRobotPrefix.size(), kRobotPrefix) == 0) {
      if (!result.empty()) return {};  // two robots: which one is ours cannot be told here
      result = upper.substr(kRobotPrefix.size());
    }
  }
  return result;
}

}  // namespace velmor::usb
