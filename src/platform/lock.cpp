#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/lock.h"

namespace velmor::lock {

namespace {

// The handle of `path`, opened by `open`, with the lock in `mode` on it.
template <typename Open>
Result<os::NativeHandle> take(const std::string& path, Mode mode, Open open) {
  // The lock file may be removed (by uninstall, or a failed run taking back the one it made,
  // each while holding it) between this open and this lock: a lock on a file no longer at `path`
  // guards nothing, so it is taken again on the file that is there now.
  for (int attempt = 0;; ++attempt) {
    auto file = open();
    if (!file) return file.error();
    auto taken = detail::lockNow(file->get(), mode);
    if (!taken) return fail(taken.errorKind(), "lock " + path + ": " + taken.errorText());
    if (!*taken) return fail(ErrorKind::Busy, "lock " + path + ": held by another process");
    if (!fs::isAt(*file, path)) {
      if (attempt < 8) continue;
      return fail(ErrorKind::Busy, "lock " + path + ": held by another process");
    }
    return std::move(*file);
  }
}

}  // namespace

Result<Held> tryLock(const std::string& path, Mode mode) {
  auto file = take(path, mode, [&] { return fs::openLockFile(path, 0600); });
  if (!file) return file.error();
  Held h;
  h.file_ = std::move(*file);
  return h;
}

Result<Held> tryLockExisting(const std::string& path, Mode mode) {
  auto file = take(path, mode, [&] { return fs::detail::openRegularForReading(path); });
  if (!file) return file.error();
  Held h;
  h.file_ = std::move(*file);
  return h;
}

}  // namespace velmor::lock
