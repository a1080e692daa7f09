#include <windows.h>

#include "platform/lock.h"

namespace velmor::lock {

namespace {

// Every holder locks the same first byte; a lock may lie past the end of the (empty) file.
constexpr DWORD kLength = 1;

}  // namespace

void Held::release() {
  if (!file_.valid()) return;
  // Windows drops a closed handle's locks only some time later: give it up at once.
  OVERLAPPED at{};
  (void)UnlockFileEx(file_.get(), 0, kLength, 0, &at);
  file_.reset();
}

namespace detail {

Result<bool> lockNow(HANDLE h, Mode mode) {
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == Mode::Exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(h, flags, 0, kLength, 0, &at)) return true;
  const DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION) return false;
  return os::systemError(e);
}

}  // namespace detail

}  // namespace velmor::lock
