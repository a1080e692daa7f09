#include <windows.h>

#include "platform/env.h"
#include "platform/winstr.h"

namespace velmor::env {

std::string get(const char* name) {
  std::wstring wname = win::widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), w.data(), n);
  w.resize(n);
  return win::narrow(w);
}

}  // namespace velmor::env
