#include <sys/file.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/lock.h"

namespace velmor::lock {

void Held::release() {
  if (!file_.valid()) return;
  // Closing drops the lock too; unlocking first says so whatever else shares the descriptor.
  (void)::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<Held> tryLock(const std::string& path, Mode mode) {
  auto fd = fs::openLockFile(path, 0600);
  if (!fd) return fd.error();
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd->get(), op) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK)
      return fail(ErrorKind::Busy, "lock " + path + ": held by another process");
    return os::systemError(e, "lock " + path + ": ");
  }
  Held h;
  h.file_ = std::move(*fd);
  return h;
}

}  // namespace velmor::lock
