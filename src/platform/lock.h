#pragma once
/// Locks on a file that processes of this program share: any number of shared holders, or one
/// exclusive holder. A lock is taken without waiting and held until it is released, the holder
/// goes, or its process ends (the system then drops it, so a crash leaves nothing held). Each
/// holder opens the file itself, so two holders in one process exclude each other as two
/// processes do. flock on POSIX (not fcntl's locks, which one process cannot hold against
/// itself), LockFileEx on Windows.

#include <string>

#include "platform/handle.h"
#include "platform/result.h"

namespace velmor::lock {

enum class Mode { Shared, Exclusive };

/// A lock taken by `tryLock`; released when it goes or by `release`.
class Held {
 public:
  Held() = default;
  Held(Held&&) noexcept = default;
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      file_ = std::move(o.file_);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  bool held() const { return file_.valid(); }
  /// Gives the lock up and closes the file; nothing when nothing is held.
  void release();

 private:
  friend Result<Held> tryLock(const std::string& path, Mode mode);

  /// As tryLock, for a lock file that is already there, opened for reading only: a missing file
  /// is never made and an existing one's permissions are never changed, so a look that takes the
  /// lock leaves the file as it found it. A missing file gives the open's error (kind NotFound);
  /// the other errors are tryLock's.
  Result<Held> tryLockExisting(const std::string& path, Mode mode);
  friend Result<Held> tryLockExisting(const std::string& path, Mode mode);
  os::NativeHandle file_;
};

/// Opens `path` as fs::openLockFile does (created for the owner only, mode 0600, when missing;
/// a final link and anything but a regular file refused, kinds LinkRefused and NotRegular) and
/// takes the lock in `mode` without waiting. Errors: "lock <path>: held by another process"
/// (kind Busy) while an exclusive lock, or for `Exclusive` any lock, is held on it, by this
/// process too; the open's error; "lock <path>: <system text>" for other failures.
Result<Held> tryLock(const std::string& path, Mode mode);

/// As tryLock, for a lock file that is already there, opened for reading only: a missing file
/// is never made and an existing one's permissions are never changed, so a look that takes the
/// lock leaves the file as it found it. A missing file gives the open's error (kind NotFound);
/// the other errors are tryLock's.
Result<Held> tryLockExisting(const std::string& path, Mode mode);

namespace detail {
/// One try at the lock in `mode` on the open file `h`, without waiting (an interrupted try is
/// made again): true when taken, false while another holder keeps it. Errors: the system's text
/// and kind. Each backend has its own.
Result<bool> lockNow(os::NativeHandle::Value h, Mode mode);
}  // namespace detail

}  // namespace velmor::lock
