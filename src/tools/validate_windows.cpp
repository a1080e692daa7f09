#include <windows.h>

#include "platform/winstr.h"
#include "tools/validate.h"

namespace velmor::tools::detail {

namespace {
using IsDosDeviceName = ULONG(NTAPI*)(PCWSTR);

IsDosDeviceName lookup() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return nullptr;
  // Through void(*)() so the compiler accepts the change of function type.
  auto any = reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlIsDosDeviceName_U"));
  return reinterpret_cast<IsDosDeviceName>(any);
}
}  // namespace

bool deviceWithSuffix(std::string_view component) {
  static const IsDosDeviceName isDevice = lookup();
  // Without the system's answer, refusing is the side that cannot open a device.
  if (!isDevice) return true;
  std::wstring wide = win::widen(component);
  return isDevice(wide.c_str()) != 0;
}

}  // namespace velmor::tools::detail
