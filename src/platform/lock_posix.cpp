#include <sys/file.h>

#include <cerrno>

#include "platform/lock.h"

namespace velmor::lock {

void Held::release() {
  if (!file_.valid()) return;
  // Closing drops the lock too; unlocking first says so whatever else shares the descriptor.
  (void)::flock(file_.get(), LOCK_UN);
  file_.reset();
}

namespace detail {

Result<bool> lockNow(int fd, Mode mode) {
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd, op) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) return false;
    return os::systemError(e);
  }
  return true;
}

}  // namespace detail

}  // namespace velmor::lock
