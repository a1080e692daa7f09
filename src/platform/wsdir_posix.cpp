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

#include "platform/wsdir.h"

namespace velmor::wsdir {

namespace {

std::atomic<bool> gNoOpenat2{false};
#ifdef VELMOR_TESTING
std::atomic<bool> gForceWalk{false};
#endif

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The components of a relative name; "." and empty components drop out. A leading separator
// (absolute), "..", or a NUL byte refuse the whole name: nothing may climb out, and a NUL would
// silently cut the name short at the system call.
bool split(std::string_view rel, std::vector<std::string>& out) {
  out.clear();
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view c = rel.substr(start, end - start);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = end + 1;
  }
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
  if (cur.get() < 0) {
    err = errno;
    return Fd();
  }
  for (std::size_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    int flags = last ? lastFlags : O_PATH | O_DIRECTORY | O_CLOEXEC;
    Fd next(::openat(cur.get(), comps[i].c_str(), flags | O_NOFOLLOW, mode));
    if (next.get() < 0) {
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
    return fail(errnoText("lstat", errno));
  }
  return infoOf(st);
}

#ifdef VELMOR_TESTING
void forceWalkFallback(bool on) { gForceWalk.store(on); }
#endif

struct Reader::Impl {
  Fd fd;
};

Reader::Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<std::string> Reader::read(std::size_t n) {
  if (!impl_) return fail("read: not open");
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(impl_->fd.get(), out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

struct Dir::Impl {
  Fd root;
};

Dir::Dir() = default;
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

Result<Dir> Dir::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("open: bad path");
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoText("open", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("open", errno));
  if (!S_ISDIR(st.st_mode)) return fail("open: not a folder");
  Dir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->root = std::move(fd);
  return d;
}

Result<Info> Dir::lstat(std::string_view rel) const {
  if (!impl_) return fail("lstat: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("lstat: name outside the folder");
  struct stat st {};
  if (comps.empty()) {
    if (::fstat(impl_->root.get(), &st) != 0) return fail(errnoText("lstat", errno));
    return infoOf(st);
  }
  int err = 0;
  Fd parent =
      resolve(impl_->root.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (parent.get() < 0) {
    if (err == ENOENT) return Info{};
    return fail(errnoText("lstat", err));
  }
  if (::fstatat(parent.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Info{};
    return fail(errnoText("lstat", errno));
  }
  return infoOf(st);
}

Result<Info> Dir::stat(std::string_view rel) const {
  if (!impl_) return fail("stat: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("stat: name outside the folder");
  int err = 0;
  // O_PATH: examining needs no read permission and never blocks on a FIFO.
  Fd fd = resolve(impl_->root.get(), comps, comps.size(), O_PATH, 0, true, err);
  if (fd.get() < 0) {
    if (err == ENOENT) return Info{};
    return fail(errnoText("stat", err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("stat", errno));
  return infoOf(st);
}

Result<Reader> Dir::openRead(std::string_view rel) const {
  if (!impl_) return fail("open: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("open: name outside the folder");
  int err = 0;
  // O_NONBLOCK so that a FIFO put in place of the file cannot hang the call; it is refused below.
  Fd fd = resolve(impl_->root.get(), comps, comps.size(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                  false, err);
  if (fd.get() < 0) return fail(errnoText("open", err));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("open", errno));
  if (!S_ISREG(st.st_mode)) return fail("open: not a regular file");
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  Reader r;
  r.impl_ = std::make_unique<Reader::Impl>();
  r.impl_->fd = std::move(fd);
  return r;
}

Status Dir::createExclusive(std::string_view rel, std::string_view data) const {
  if (!impl_) return fail("create: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps) || comps.empty()) return fail("create: name outside the folder");
  int err = 0;
  Fd parent =
      resolve(impl_->root.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, false, err);
  if (parent.get() < 0) return fail(errnoText("create", err));
  // O_EXCL never follows a link in the last component: a name that exists in any form fails.
  Fd fd(::openat(parent.get(), comps.back().c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return fail(errnoText("create", errno));
  // The umask may have taken bits away; notes are the user's alone, exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errnoText("write", errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd.get(), data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("write", errno));
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd.release()) != 0) return fail(errnoText("write", errno));
  return {};
}

Result<std::vector<Entry>> Dir::entries(std::string_view rel, std::size_t max) const {
  if (!impl_) return fail("open: not open");
  std::vector<std::string> comps;
  if (!split(rel, comps)) return fail("open: name outside the folder");
  int err = 0;
  Fd fd = resolve(impl_->root.get(), comps, comps.size(), O_RDONLY | O_DIRECTORY, 0, false, err);
  if (fd.get() < 0) return fail(errnoText("open", err));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(errnoText("open", errno));
  fd.release();
  std::vector<Entry> out;
  while (out.size() < max) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int e2 = errno;
      ::closedir(d);
      if (e2 != 0) return fail(errnoText("read", e2));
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
  ::closedir(d);
  return out;
}

}  // namespace velmor::wsdir
