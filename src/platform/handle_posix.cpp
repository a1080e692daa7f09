#include <cerrno>
#include <cstring>

#include "platform/handle.h"

namespace velmor::os {

ErrorKind kindOf(SystemCode code) {
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::Exists;
    case EBUSY:
    case EAGAIN:  // also EWOULDBLOCK: a lock someone else holds
      return ErrorKind::Busy;
    case ELOOP: return ErrorKind::LinkRefused;
    case EFBIG:
    case E2BIG:
    case ENAMETOOLONG: return ErrorKind::TooLarge;
    case ETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
  }
}

Error systemError(SystemCode code, std::string_view prefix) {
  return fail(kindOf(code), std::string(prefix) + std::strerror(code));
}

Error lastError(std::string_view prefix) { return systemError(errno, prefix); }

namespace detail {

Result<std::size_t> readOnce(NativeHandle::Value h, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(h, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return lastError();
  }
}

Result<std::size_t> writeOnce(NativeHandle::Value h, const char* buf, std::size_t n) {
  for (;;) {
    ssize_t w = ::write(h, buf, n);
    if (w > 0) return static_cast<std::size_t>(w);
    if (w == 0) return systemError(EIO);
    if (errno != EINTR) return lastError();
  }
}

}  // namespace detail

}  // namespace velmor::os
