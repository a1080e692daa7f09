#include <windows.h>

#include "platform/fs.h"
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

Result<Held> tryLock(const std::string& path, Mode mode) {
  auto f = fs::openLockFile(path, 0600);
  if (!f) return f.error();
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == Mode::Exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (!LockFileEx(f->get(), flags, 0, kLength, 0, &at)) {
    const DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION)
      return fail(ErrorKind::Busy, "lock " + path + ": held by another process");
    return os::systemError(e, "lock " + path + ": ");
  }
  Held h;
  h.file_ = std::move(*f);
  return h;
}

}  // namespace velmor::lock
