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
#include <cstring>

#include "platform/handle.h"
#include "platform/wsdir.h"

namespace velmor::wsdir {

namespace {

std::atomic<bool> gNoOpenat2{false};
#ifdef VELMOR_TESTING
std::atomic<bool> gForceWalk{false};
#endif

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
Fd resolve(int root, const std::vector<std::string>& comps, std::size_t n, int flags, mode_t mode,
           bool follow, int& err) {
  err = 0;
  bool useWalk = gNoOpenat2.load();
#ifdef VELMOR_TESTING
  useWalk = useWalk || gForceWalk.load();
#endif
  if (!useWalk) {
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
        Fd parent = resolve(root, comps, n - 1, O_PATH | O_DIRECTORY, 0, false, parentErr);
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

#ifdef VELMOR_TESTING
void forceWalkFallback(bool on) { gForceWalk.store(on); }
#endif

Result<Dir> Dir::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("open: bad path");
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("open", errno);
  if (!S_ISDIR(st.st_mode)) return fail("open: not a folder");
  Dir d;
  d.root_ = std::move(fd);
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
  Fd parent = resolve(root_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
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
  Fd fd = resolve(root_.get(), comps, comps.size(), O_PATH, 0, true, err);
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
  Fd fd =
      resolve(root_.get(), comps, comps.size(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, false, err);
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

Status Dir::createExclusive(std::string_view rel, std::string_view data) const {
  if (!root_.valid()) return fail("create: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("create: name outside the folder");
  int err = 0;
  Fd parent = resolve(root_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (!parent.valid()) return errnoError("create", err);
  // O_EXCL never follows a link in the last component: a name that exists in any form fails.
  Fd fd(::openat(parent.get(), comps.back().c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return errnoError("create", errno);
  // The umask may have taken bits away; notes are the user's alone, exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return writeFailed(std::strerror(errno));
  if (Status st = os::writeAll(fd.get(), data); !st) return writeFailed(st.errorText());
  if (!fd.close()) return writeFailed(std::strerror(errno));
  return {};
}

Result<std::vector<Entry>> Dir::entries(std::string_view rel, std::size_t max) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("open: name outside the folder");
  int err = 0;
  Fd fd = resolve(root_.get(), comps, comps.size(), O_RDONLY | O_DIRECTORY, 0, false, err);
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
