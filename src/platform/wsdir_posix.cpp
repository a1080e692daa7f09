// The workspace handle on Linux: one O_PATH descriptor on the workspace folder, and every name
// resolved below it by the kernel (openat2 with RESOLVE_BENEATH). Kernels or sandboxes without
// openat2 get a component-by-component openat walk that refuses every link instead.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/handle.h"
#include "platform/wsdir.h"

namespace velmor::wsdir {

namespace {

std::atomic<bool> gNoOpenat2{false};
std::atomic<bool> gNoTmpfile{false};

using os::Fd;

Error errnoError(const char* what, int err) {
  return os::systemError(err, std::string(what) + ": ");
}

// The components of a relative name, or false when it could lead out of the folder.
bool split(std::string_view rel, std::vector<std::string>& out) {
  std::vector<std::string_view> parts;
  if (!detail::split(rel, parts)) return false;
  out.assign(parts.begin(), parts.end());
  return true;
}

std::string joined(const std::vector<std::string>& comps, std::size_t n) {
  if (n == 0) return ".";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += comps[i];
  }
  return s;
}

long openat2Call(int dirfd, const std::string& name, std::uint64_t flags, std::uint64_t resolve,
                 std::uint64_t mode) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long r = syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    // EAGAIN: the kernel could not rule out a ".." escape while something was being renamed.
    if (r < 0 && errno == EAGAIN && attempt < 16) continue;
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The walk used without openat2: every component opened with O_NOFOLLOW relative to the one
// before it, so no link is ever followed anywhere on the path.
Fd walk(int root, const std::vector<std::string>& comps, std::size_t n, int lastFlags, mode_t mode,
        int& err) {
  Fd cur(::openat(root, ".", n == 0 ? lastFlags : O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) {
    err = errno;
    return Fd();
  }
  for (std::size_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    int flags = last ? lastFlags : O_PATH | O_DIRECTORY | O_CLOEXEC;
    Fd next(::openat(cur.get(), comps[i].c_str(), flags | O_NOFOLLOW, mode));
    if (!next.valid()) {
      err = errno;
      // O_DIRECTORY|O_NOFOLLOW meets a link as "not a folder"; say what it is.
      if (err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(cur.get(), comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
          err = ELOOP;
      }
      return Fd();
    }
    if (flags & O_PATH) {
      // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) {
        err = errno;
        return Fd();
      }
      if (S_ISLNK(st.st_mode)) {
        err = ELOOP;
        return Fd();
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Opens the first `n` components of a name below `root`. `follow` lets links be followed as
// long as they stay below the folder (openat2 only; the walk refuses every link).
Fd resolve(const Ways& ways, int root, const std::vector<std::string>& comps, std::size_t n,
           int flags, mode_t mode, bool follow, int& err) {
  err = 0;
  if (!ways.walk && !gNoOpenat2.load()) {
    std::uint64_t res = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (!follow) res |= RESOLVE_NO_SYMLINKS;
    long r = openat2Call(root, joined(comps, n),
                         static_cast<std::uint64_t>(flags | O_CLOEXEC) | (follow ? 0 : O_NOFOLLOW),
                         res, (flags & O_CREAT) ? mode : 0);
    if (r >= 0) return Fd(static_cast<int>(r));
    if (errno != ENOSYS && errno != EPERM) {
      err = errno;
      // O_DIRECTORY|O_NOFOLLOW meets a link as "not a folder", as in the walk: say what it is.
      if (err == ENOTDIR && !follow && n > 0) {
        int parentErr = 0;
        Fd parent = resolve(ways, root, comps, n - 1, O_PATH | O_DIRECTORY, 0, false, parentErr);
        struct stat st {};
        if (parent.valid() &&
            ::fstatat(parent.get(), comps[n - 1].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
          err = ELOOP;
      }
      return Fd();
    }
    // No openat2 here (old kernel, or a sandbox filter that answers EPERM): walk from now on.
    gNoOpenat2.store(true);
  }
  return walk(root, comps, n, flags | O_CLOEXEC, mode, err);
}

Kind kindOf(mode_t m) {
  if (S_ISREG(m)) return Kind::File;
  if (S_ISDIR(m)) return Kind::Folder;
  if (S_ISLNK(m)) return Kind::Link;
  return Kind::Other;
}

// The file was made; what failed is putting the note into it.
Error writeFailed(const std::string& why) { return fail(ErrorKind::Write, "write: " + why); }

Info infoOf(const struct stat& st) {
  Info i;
  i.kind = kindOf(st.st_mode);
  i.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return i;
}

}  // namespace

Result<Info> lstatPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("lstat: bad path");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Info{};
    return errnoError("lstat", errno);
  }
  return infoOf(st);
}

Result<bool> mayAddFiles(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("access: bad path");
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  const int e = errno;
  if (e == EACCES || e == EPERM || e == EROFS) return false;
  return errnoError("access", e);
}

Result<Dir> Dir::open(const std::string& path, Ways ways) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("open: bad path");
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("open", errno);
  if (!S_ISDIR(st.st_mode)) return fail("open: not a folder");
  Dir d;
  d.root_ = std::move(fd);
  d.ways_ = ways;
  return d;
}

Result<Info> Dir::lstat(std::string_view rel) const {
  if (!root_.valid()) return fail("lstat: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("lstat: name outside the folder");
  struct stat st {};
  if (comps.empty()) {
    if (::fstat(root_.get(), &st) != 0) return errnoError("lstat", errno);
    return infoOf(st);
  }
  int err = 0;
  Fd parent =
      resolve(ways_, root_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (!parent.valid()) {
    if (err == ENOENT) return Info{};
    return errnoError("lstat", err);
  }
  if (::fstatat(parent.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Info{};
    return errnoError("lstat", errno);
  }
  return infoOf(st);
}

Result<Info> Dir::stat(std::string_view rel) const {
  if (!root_.valid()) return fail("stat: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("stat: name outside the folder");
  int err = 0;
  // O_PATH: examining needs no read permission and never blocks on a FIFO.
  Fd fd = resolve(ways_, root_.get(), comps, comps.size(), O_PATH, 0, true, err);
  if (!fd.valid()) {
    if (err == ENOENT) return Info{};
    return errnoError("stat", err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat", errno);
  return infoOf(st);
}

Result<Reader> Dir::openRead(std::string_view rel) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("open: name outside the folder");
  int err = 0;
  // O_NONBLOCK so that a FIFO put in place of the file cannot hang the call; it is refused below.
  Fd fd = resolve(ways_, root_.get(), comps, comps.size(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                  false, err);
  if (!fd.valid()) return errnoError("open", err);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("open", errno);
  if (!S_ISREG(st.st_mode)) return fail("open: not a regular file");
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  Reader r;
  r.h_ = std::move(fd);
  return r;
}

namespace {

// Links the unnamed file `fd` into `parent` as `name`; never replaces anything (EEXIST when the
// name is taken). Linking by the descriptor itself needs a privilege on older kernels, so the
// /proc name of the descriptor is the second way.
int linkUnnamed(int fd, int parent, const std::string& name) {
  if (::linkat(fd, "", parent, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  const int direct = errno;
  if (direct != EPERM && direct != ENOENT && direct != EINVAL) return direct;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int viaProc = errno;
  // Without /proc the privilege was the only way; report what that attempt met.
  if (viaProc == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return direct;
  return viaProc;
}

// Writes the whole note into `fd`, which must end up exactly `mode` whatever the umask took, and
// puts it on the disk before it gets a name: a name that survives a power cut never shows a file
// shorter than the one reported made.
Status fill(int fd, std::string_view data, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return writeFailed(std::strerror(errno));
  if (Status st = os::writeAll(fd, data); !st) return writeFailed(st.errorText());
  while (::fsync(fd) != 0)
    if (errno != EINTR) return writeFailed(std::strerror(errno));
  return {};
}

// Puts the new name in `parent` on the disk, so the note is there after a power cut once the
// call says it was made. Some file systems cannot sync a folder (EINVAL): the name stands there
// as the system keeps it.
Status syncNames(int parent) {
  Fd dir(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errnoError("create", errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return errnoError("create", errno);
  return {};
}

// A name for a temporary beside the note: hidden, so no listing ever offers it, and unlikely to
// be taken (the exclusive open tries again when it is).
std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, ".velmor-%d-%u-%ld.tmp", static_cast<int>(::getpid()),
                      counter.fetch_add(1), static_cast<long>(now.tv_nsec));
  return buf;
}

}  // namespace

Status Dir::createExclusive(std::string_view rel, std::string_view data, unsigned mode) const {
  if (!root_.valid()) return fail("create: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("create: name outside the folder");
  int err = 0;
  Fd parent =
      resolve(ways_, root_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (!parent.valid()) return errnoError("create", err);
  const std::string& name = comps.back();
  // The note is written in full before it gets its name, so a write that fails (a full disk, a
  // quota) leaves nothing behind, and the name, once there, never shows a part of a note.
  if (!ways_.namedTemporary && !gNoTmpfile.load()) {
    Fd fd(::openat(parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.valid()) {
      // Dropped with the descriptor when anything below fails: an unnamed file leaves no trace.
      if (Status st = fill(fd.get(), data, mode); !st) return st.error();
      if (int e = linkUnnamed(fd.get(), parent.get(), name); e != 0) return errnoError("create", e);
      return syncNames(parent.get());
    }
    // The file system (or an old kernel, which answers EISDIR) offers no unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errnoError("create", errno);
    gNoTmpfile.store(true);
  }
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    tmp = temporaryName();
    fd = Fd(::openat(parent.get(), tmp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid() && errno != EEXIST) return errnoError("create", errno);
  }
  if (!fd.valid()) return errnoError("create", EEXIST);
  os::Defer removeTemporary([&] {
    if (!tmp.empty()) ::unlinkat(parent.get(), tmp.c_str(), 0);
  });
  if (Status st = fill(fd.get(), data, mode); !st) return st.error();
  if (!fd.close()) return writeFailed(std::strerror(errno));
  if (::renameat2(parent.get(), tmp.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
    tmp.clear();
    return syncNames(parent.get());
  }
  // A file system without the no-replace rename: a second name never replaces either.
  if (errno != EINVAL && errno != ENOSYS) return errnoError("create", errno);
  if (::linkat(parent.get(), tmp.c_str(), parent.get(), name.c_str(), 0) != 0)
    return errnoError("create", errno);
  return syncNames(parent.get());
}

Status Dir::removeFile(std::string_view rel) const {
  if (!root_.valid()) return fail("remove: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("remove: name outside the folder");
  int err = 0;
  Fd parent =
      resolve(ways_, root_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (!parent.valid()) return errnoError("remove", err);
  if (::unlinkat(parent.get(), comps.back().c_str(), 0) != 0) return errnoError("remove", errno);
  return {};
}

Status Dir::settle(std::string_view rel, unsigned mode) const {
  if (!root_.valid()) return fail("settle: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("settle: name outside the folder");
  int err = 0;
  Fd parent =
      resolve(ways_, root_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (!parent.valid()) return errnoError("settle", err);
  Fd fd(::openat(parent.get(), comps.back().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return errnoError("settle", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("settle", errno);
  if (!S_ISREG(st.st_mode)) return fail("settle: not a regular file");
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return errnoError("settle", errno);
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return errnoError("settle", errno);
  return syncNames(parent.get());
}

bool Dir::isAt(const std::string& path) const {
  struct stat held {
  }, named{};
  return root_.valid() && ::fstat(root_.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<Held> Dir::holdFolder(std::string_view rel) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("open: name outside the folder");
  int err = 0;
  Fd fd = resolve(ways_, root_.get(), comps, comps.size(), O_PATH | O_DIRECTORY, 0, false, err);
  if (!fd.valid()) return errnoError("open", err);
  Held held;
  held.h_ = std::move(fd);
  return held;
}

namespace {

// The path the kernel keeps for an open descriptor.
Result<std::string> pathOfFd(int fd) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n < 0) return errnoError("readlink", errno);
  if (static_cast<std::size_t>(n) >= buf.size()) return fail("readlink: path too long");
  buf.resize(static_cast<std::size_t>(n));
  if (buf.empty() || buf.front() != '/') return fail("readlink: not a path: " + buf);
  return buf;
}

}  // namespace

Result<std::string> Dir::pathOf(const Held& held) const {
  if (!root_.valid() || !held.h_.valid()) return fail("path: not open");
  Result<std::string> root = pathOfFd(root_.get());
  if (!root) return root.error();
  Result<std::string> path = pathOfFd(held.h_.get());
  if (!path) return path.error();
  std::string rel = ".";
  if (*path != *root) {
    std::string prefix = *root == "/" ? *root : *root + "/";
    if (path->compare(0, prefix.size(), prefix) != 0)
      return fail(ErrorKind::NotFound, "path: " + *path + " is outside the folder");
    rel = path->substr(prefix.size());
  }
  // The name must lead, link-free, to the very object held: a removed file's name (with the
  // kernel's " (deleted)") or a name taken over since leads elsewhere or nowhere.
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail(ErrorKind::NotFound, "path: " + *path + " has no name here");
  int err = 0;
  Fd again = resolve(ways_, root_.get(), comps, comps.size(), O_PATH, 0, false, err);
  if (!again.valid()) return errnoError("path", err);
  struct stat a {
  }, b{};
  if (::fstat(held.h_.get(), &a) != 0 || ::fstat(again.get(), &b) != 0)
    return errnoError("path", errno);
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return fail(ErrorKind::NotFound, "path: " + *path + " names something else now");
  return path;
}

Result<std::vector<Entry>> Dir::entries(std::string_view rel, std::size_t max) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("open: name outside the folder");
  int err = 0;
  Fd fd = resolve(ways_, root_.get(), comps, comps.size(), O_RDONLY | O_DIRECTORY, 0, false, err);
  if (!fd.valid()) return errnoError("open", err);
  DIR* d = ::fdopendir(fd.get());
  if (!d) return errnoError("open", errno);
  fd.release();
  os::Defer closeDir([d] { ::closedir(d); });
  std::vector<Entry> out;
  while (out.size() < max) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(ErrorKind::Read, "read: " + std::string(std::strerror(errno)));
      return out;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Entry en;
    en.name = std::string(name);
    switch (e->d_type) {
      case DT_REG: en.kind = Kind::File; break;
      case DT_DIR: en.kind = Kind::Folder; break;
      case DT_LNK: en.kind = Kind::Link; break;
      case DT_UNKNOWN: {
        struct stat st {};
        en.kind = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                      ? kindOf(st.st_mode)
                      : Kind::Other;
        break;
      }
      default: en.kind = Kind::Other; break;
    }
    out.push_back(std::move(en));
  }
  return out;
}

}  // namespace velmor::wsdir
