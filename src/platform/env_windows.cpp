#include <windows.h>

#include "platform/env.h"
#include "platform/winstr.h"

namespace velmor::env {

std::optional<std::string> find(const char* name) {
  std::wstring wname = win::widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring w(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), w.data(), n);
  w.resize(n);
  return win::narrow(w);
}

}  // namespace velmor::env
