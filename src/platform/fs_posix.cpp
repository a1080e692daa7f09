#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace velmor::fs {

namespace {

Error sysError(int err, const std::string& what, const std::string& path) {
  return os::systemError(err, what + " " + path + ": ");
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  std::string whole(a);
  if (!whole.empty() && !b.empty()) whole += '/';
  whole += b;
  bool absolute = !whole.empty() && whole[0] == '/';
  return detail::cleanElements(absolute ? "/" : "", whole, '/');
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return sysError(errno, "open", path);
  }
  Result<std::string> data = os::readUpTo(fd.get(), std::string::npos);
  if (!data) return fail(data.errorKind(), "read " + path + ": " + data.errorText());
  return std::optional<std::string>(std::move(data).value());
}

bool isAt(const os::NativeHandle& h, const std::string& path) {
  struct stat open {
  }, named{};
  return ::fstat(h.get(), &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

Result<std::string> readExecutable() {
  // The link is followed on purpose: it names the running image, not a path someone chose.
  const std::string self = "/proc/self/exe";
  os::Fd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError(errno, "open", self);
  Result<std::string> data = os::readUpTo(fd.get(), std::string::npos);
  if (!data) return fail(data.errorKind(), "read " + self + ": " + data.errorText());
  return data;
}

Result<std::string> readFile(const std::string& path) {
  auto r = readFileIfExists(path);
  if (!r) return r.error();
  if (!r->has_value()) return sysError(ENOENT, "open", path);
  return std::move(**r);
}

Result<std::string> readAt(const std::string& path, std::uint64_t offset, std::size_t max) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError(errno, "open", path);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return sysError(EINVAL, "seek", path);
  // A position past the end is allowed: reading there gives nothing.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return sysError(errno, "seek", path);
  Result<std::string> data = os::readUpTo(fd.get(), max);
  if (!data) return fail(data.errorKind(), "read " + path + ": " + data.errorText());
  return data;
}

Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError(errno, "stat", path);
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Opens without following a final link and without blocking on a FIFO or a device, then keeps
// the descriptor only for a regular file. A missing file is an error of kind NotFound.
Result<os::Fd> openRegular(const std::string& path, int flags, mode_t mode = 0) {
  os::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    int e = errno;
    if (e == ELOOP)
      return fail(ErrorKind::LinkRefused, "open " + path + ": not a regular file (a link)");
    // A FIFO without a reader or a socket refuses an open for writing this way, a folder so.
    if (e == ENXIO || e == EISDIR)
      return fail(ErrorKind::NotRegular, "open " + path + ": not a regular file");
    Error err = sysError(e, "open", path);
    // Only a missing name is "not there"; a device or socket that will not open is something.
    if (e != ENOENT && err.kind == ErrorKind::NotFound) err.kind = ErrorKind::Other;
    return err;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError(errno, "stat", path);
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::NotRegular, "open " + path + ": not a regular file");
  // Reads and writes of a regular file wait for the disk, never for a peer.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// A file made by hand or by an older version may let others read or write it: its permissions
// are narrowed to `mode`.
Status narrow(const os::Fd& fd, const std::string& path, unsigned mode) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError(errno, "stat", path);
  const mode_t perms = st.st_mode & 07777;
  if ((perms & ~static_cast<mode_t>(mode)) != 0 &&
      ::fchmod(fd.get(), perms & static_cast<mode_t>(mode)) != 0)
    return sysError(errno, "chmod", path);
  return {};
}

}  // namespace

Result<os::NativeHandle> openLockFile(const std::string& path, unsigned mode) {
  auto fd = openRegular(path, O_RDWR | O_CREAT, static_cast<mode_t>(mode));
  if (!fd) return fd.error();
  if (auto st = narrow(*fd, path, mode); !st) return st.error();
  return std::move(*fd);
}

namespace detail {
Result<os::NativeHandle> openRegularForReading(const std::string& path) {
  return openRegular(path, O_RDONLY);
}

Result<os::NativeHandle> openForAppend(const std::string& path, unsigned mode) {
  auto fd = openRegular(path, O_RDWR | O_APPEND | O_CREAT, static_cast<mode_t>(mode));
  if (!fd) return fd.error();
  // A file made by hand or by an older version may let others read what is appended.
  if (auto st = narrow(*fd, path, mode); !st) return st.error();
  return std::move(*fd);
}

Result<os::NativeHandle> openExistingForAppend(const std::string& path) {
  return openRegular(path, O_WRONLY | O_APPEND);
}

Error nameTaken(const std::string& path) { return sysError(EEXIST, "open", path); }

LockTry tryLockOnce(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::Taken;
  return errno == EWOULDBLOCK || errno == EINTR ? LockTry::Busy : LockTry::Failed;
}
}  // namespace detail

Result<Access> folderAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Access::Missing;
    return sysError(errno, "stat", path);
  }
  if (st.st_uid != ::geteuid()) return Access::OtherOwner;
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Access::OthersWrite;
  return Access::Own;
}

Result<Access> parentAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Access::Missing;
    return sysError(errno, "stat", path);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Access::OtherOwner;
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Access::OthersWrite;
  return Access::Own;
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return fail("mkdir: empty path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno == EEXIST) {
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return sysError(ENOTDIR, "mkdir", cur);
      }
      return sysError(errno, "mkdir", cur);
    }
    // The new folder's name is on the disk before anything is put in it.
    if (auto st = syncFolder(folderOf(cur)); !st) return st;
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError(errno, "remove", path);
  return syncFolder(folderOf(path));
}

namespace {

struct CloseDir {
  void operator()(DIR* d) const { (void)::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// The names in an open folder, "." and ".." left out.
std::vector<std::string> namesIn(DIR* d) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// True when a descriptor of some process names the file (device `dev`, inode `ino`); also
// true when that cannot be told, here without /proc. Other users' processes are not readable
// and cannot hold a file in our folders, which are for their owner only.
bool heldOpen(dev_t dev, ino_t ino) {
  DirHandle procs(::opendir("/proc"));
  DirHandle self(::opendir("/proc/self/fd"));
  if (!procs || !self) return true;
  for (const auto& pid : namesIn(procs.get())) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DirHandle fds(::opendir(fdDir.c_str()));
    if (!fds) continue;
    for (const auto& fd : namesIn(fds.get())) {
      struct stat st {};
      if (::stat((fdDir + "/" + fd).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        return true;
    }
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> listFolder(const std::string& path) {
  DirHandle d(::opendir(path.c_str()));
  if (!d) return sysError(errno, "open", path);
  return namesIn(d.get());
}

Status removeEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return sysError(errno, "rmdir", path);
  return syncFolder(folderOf(path));
}

bool detail::removeUnheld(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (heldOpen(st.st_dev, st.st_ino)) return false;
  return ::unlink(path.c_str()) == 0;
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError(errno, "rename", to);
  return {};
}

Status syncFolder(const std::string& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sysError(errno, "open", path);
  int err = ::fsync(fd.get()) == 0 ? 0 : errno;
  // Some file systems cannot sync a folder at all (EINVAL); the rename stands there as is.
  if (err != 0 && err != EINVAL) return sysError(err, "fsync", path);
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRunnable(const std::string& path) {
  return isRegularFile(path) && ::access(path.c_str(), X_OK) == 0;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> makeUniqueDir(const std::string& dir, std::string_view prefix, unsigned mode) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, std::string(prefix) + std::to_string(dist(rd) % 10000000000ULL));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (auto st = syncFolder(dir); !st) return st.error();
      return path;
    }
    if (errno != EEXIST) return sysError(errno, "mkdir", path);
  }
  return sysError(EEXIST, "mkdir", join(dir, std::string(prefix) + "*"));
}

namespace {

// The signals by which someone ends the program: Ctrl+C, a termination, the terminal closed.
constexpr std::array<int, 3> kInterrupts = {SIGINT, SIGTERM, SIGHUP};

// The interruptions whose bits (1 << index in kInterrupts) are set in `bits`.
sigset_t interruptSet(unsigned bits) {
  sigset_t set;
  sigemptyset(&set);
  for (std::size_t i = 0; i < kInterrupts.size(); ++i)
    if ((bits & (1u << i)) != 0) sigaddset(&set, kInterrupts[i]);
  return set;
}

constexpr unsigned kAllInterrupts = (1u << kInterrupts.size()) - 1;

// Holds the interruptions off on this thread; returns those it held that were not held before,
// which releaseInterrupts lets through again.
unsigned holdInterrupts() {
  const sigset_t all = interruptSet(kAllInterrupts);
  sigset_t before;
  sigemptyset(&before);
  if (::pthread_sigmask(SIG_BLOCK, &all, &before) != 0) return 0;
  unsigned held = 0;
  for (std::size_t i = 0; i < kInterrupts.size(); ++i)
    if (sigismember(&before, kInterrupts[i]) == 0) held |= 1u << i;
  return held;
}

// Lets the interruptions `held` through again: one that came meanwhile arrives now.
void releaseInterrupts(unsigned held) {
  if (held == 0) return;
  const sigset_t set = interruptSet(held);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The interruptions, held or not, that end the process when they arrive (those that keep the
// system's own action: neither ignored nor handled by the program).
unsigned endingInterrupts() {
  unsigned ending = 0;
  for (std::size_t i = 0; i < kInterrupts.size(); ++i) {
    struct sigaction now {};
    if (::sigaction(kInterrupts[i], nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
      ending |= 1u << i;
  }
  return ending;
}

// True when an interruption that ends the process came while it was held and waits to arrive.
bool interrupted() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  const unsigned ending = endingInterrupts();
  for (std::size_t i = 0; i < kInterrupts.size(); ++i)
    if ((ending & (1u << i)) != 0 && sigismember(&pending, kInterrupts[i]) == 1) return true;
  return false;
}

}  // namespace

void detail::waitUnlessInterrupted(std::chrono::milliseconds d) {
  sigset_t held;
  sigemptyset(&held);
  (void)::pthread_sigmask(SIG_BLOCK, nullptr, &held);
  const unsigned ending = endingInterrupts();
  sigset_t awaited;
  sigemptyset(&awaited);
  bool any = false;
  for (std::size_t i = 0; i < kInterrupts.size(); ++i)
    if ((ending & (1u << i)) != 0 && sigismember(&held, kInterrupts[i]) == 1) {
      sigaddset(&awaited, kInterrupts[i]);
      any = true;
    }
  if (!any) {
    systemClock().wait(d);
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  const timespec limit{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
  const int sig = ::sigtimedwait(&awaited, nullptr, &limit);
  // Taken from the pending ones by the wait: sent again, it waits held as it did before.
  if (sig > 0) (void)::raise(sig);
}

Result<File> File::createTempAt(const std::string& path) {
  // The interruptions wait while the temporary file lives, so that none ends the process
  // before the file is gone or in place; one that came meanwhile arrives as soon as it is.
  const unsigned held = holdInterrupts();
  os::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    const int err = errno;
    releaseInterrupts(held);
    return sysError(err, "open", path);
  }
  File f(path, std::move(fd));
  f.temp_ = true;
  f.held_ = held;
  return f;
}

Status File::replace(const std::string& target) {
  // A second descriptor keeps the file open until it has its new name, so it never looks like
  // a leftover that no process holds (removeLeftoverTemps), not even between the close and the
  // rename; closing the first one still reports what the close reports.
  os::Fd keep(::fcntl(handle_.get(), F_DUPFD_CLOEXEC, 0));
  Status st = close();
  // Someone asked the program to end while the file was written: the target stays as it was,
  // and the process ends once the file is gone.
  if (st && interrupted()) st = sysError(EINTR, "rename", target);
  if (st) st = renameReplace(path_, target);
  if (!st) (void)::unlink(path_.c_str());
  temp_ = false;
  releaseInterrupts(std::exchange(held_, 0u));
  return st;
}

Status File::place(const std::string& target) {
  Status st = close();
  if (st && interrupted()) st = sysError(EINTR, "link", target);
  if (st && ::link(path_.c_str(), target.c_str()) != 0) st = sysError(errno, "link", target);
  (void)::unlink(path_.c_str());
  temp_ = false;
  releaseInterrupts(std::exchange(held_, 0u));
  return st;
}

void File::discard() {
  (void)handle_.close();
  if (temp_) (void)::unlink(path_.c_str());
  temp_ = false;
  releaseInterrupts(std::exchange(held_, 0u));
}

Result<File> File::createNew(const std::string& path, unsigned mode) {
  // O_EXCL with O_CREAT fails on any existing name, a dangling link included.
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode)));
  if (!fd.valid()) return sysError(errno, "open", path);
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    Error e = sysError(errno, "chmod", path);
    (void)::unlink(path.c_str());
    return e;
  }
  return File(path, std::move(fd));
}

Result<std::optional<char>> File::lastByte() {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return sysError(errno, "stat", path_);
  if (st.st_size == 0) return std::optional<char>{};
  char c = 0;
  ssize_t n = 0;
  do {
    n = ::pread(handle_.get(), &c, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysError(errno, "read", path_);
  // Cut shorter since the size was taken: whatever ends it now is no longer known here.
  if (n == 0) return std::optional<char>{};
  return std::optional<char>(c);
}

Result<std::uint64_t> File::size() {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return sysError(errno, "stat", path_);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> File::readAt(std::uint64_t offset, std::size_t max) {
  std::string data(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n =
        ::pread(handle_.get(), data.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError(errno, "read", path_);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Status File::cutTo(std::uint64_t size) {
  int r = 0;
  do {
    r = ::ftruncate(handle_.get(), static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return sysError(errno, "truncate", path_);
  return sync();
}

Status File::chmod(unsigned mode) {
  if (::fchmod(handle_.get(), static_cast<mode_t>(mode)) != 0)
    return sysError(errno, "chmod", path_);
  return {};
}

Result<unsigned> File::permissions() const {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return sysError(errno, "stat", path_);
  return static_cast<unsigned>(st.st_mode & 07777);
}

Status File::sync() {
  while (::fsync(handle_.get()) != 0) {
    if (errno != EINTR) return sysError(errno, "fsync", path_);
  }
  return {};
}

Status File::close() {
  locked_ = false;  // the lock goes with the descriptor
  if (!handle_.close()) return sysError(errno, "close", path_);
  return {};
}

Result<std::string> homeDir() {
  std::string home = env::get("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home;
}

Result<std::string> configDir() {
  std::string xdg = env::get("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  std::string home = env::get("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return join(home, ".config");
}

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return os::lastError();
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace velmor::fs
