#include <windows.h>
// clang-format off
#include <setupapi.h>
// clang-format on

#include "platform/handle.h"
#include "platform/winstr.h"

namespace velmor::os {

bool HandleTraits::close(Value h) { return ::CloseHandle(h) != 0; }

bool DeviceListTraits::close(Value h) { return ::SetupDiDestroyDeviceInfoList(h) != 0; }

ErrorKind kindOf(SystemCode code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST: return ErrorKind::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ErrorKind::Exists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return ErrorKind::Busy;
    case ERROR_CANT_RESOLVE_FILENAME: return ErrorKind::LinkRefused;
    case ERROR_FILE_TOO_LARGE:
    case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::TooLarge;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
  }
}

Error systemError(SystemCode code, std::string_view prefix) {
  return fail(kindOf(code), std::string(prefix) + win::systemText(code));
}

Error lastError(std::string_view prefix) { return systemError(::GetLastError(), prefix); }

namespace detail {

namespace {
// ReadFile and WriteFile take a DWORD length.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;
}  // namespace

Result<std::size_t> readOnce(NativeHandle::Value h, char* buf, std::size_t n) {
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(n < kMaxCall ? n : kMaxCall), &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return systemError(e);
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> writeOnce(NativeHandle::Value h, const char* buf, std::size_t n) {
  DWORD wrote = 0;
  if (!::WriteFile(h, buf, static_cast<DWORD>(n < kMaxCall ? n : kMaxCall), &wrote, nullptr))
    return lastError();
  if (wrote == 0) return systemError(ERROR_WRITE_FAULT);
  return static_cast<std::size_t>(wrote);
}

}  // namespace detail

}  // namespace velmor::os
