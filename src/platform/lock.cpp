#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/lock.h"

namespace velmor::lock {

Result<Held> tryLock(const std::string& path, Mode mode) {
  auto file = fs::openLockFile(path, 0600);
  if (!file) return file.error();
  auto taken = detail::lockNow(file->get(), mode);
  if (!taken) return fail(taken.errorKind(), "lock " + path + ": " + taken.errorText());
  if (!*taken) return fail(ErrorKind::Busy, "lock " + path + ": held by another process");
  Held h;
  h.file_ = std::move(*file);
  return h;
}

}  // namespace velmor::lock
