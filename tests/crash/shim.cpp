// Loaded with LD_PRELOAD into the program under a crash test (and, through the environment,
// into every program it starts). It does two things:
//  - writes down every change to files under VELMOR_CRASH_ROOT, in order, in the log
//    VELMOR_CRASH_LOG, with what the change replaced kept in the folder VELMOR_CRASH_SHADOW
//    (a file's contents before its first write since it was last synced, a hard link to a file a
//    rename or a removal took away), so the test can put back what a power cut would lose;
//  - in the first process only, counts the changing calls (and each write to standard output or
//    error, and each fork), and at the one VELMOR_CRASH_AT names, ends the process with SIGKILL
//    before the call is made.
// The records are lines of text:
//   P <k> <what>                               the k-th crash point
//   W <dev> <ino> <snapshot or ->              first write to a file since it was last synced
//   S <dev> <ino>                              fsync of a file or a folder
//   N <ddev> <dino> <name>                     a name made in a folder (file, folder, link)
//   X <ddev> <dino> <name> <saved or - or d>   a name removed (d: an empty folder)
//   R <fdev> <fino> <from> <tdev> <tino> <to> <saved or ->   a rename
// With VELMOR_CRASH_NO_TMPFILE set, an unnamed file (O_TMPFILE) cannot be made there, as on a
// file system that has none.
// Names never hold a space or a line feed in the tests that load this.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct State {
  bool on = false;
  bool main = false;
  long crashAt = 0;
  std::string root, log, shadow;
  std::atomic<long> points{0};
  std::atomic<long> saved{0};
  std::mutex mu;
  std::vector<std::pair<dev_t, ino_t>> dirty;  // written since this process last synced them
};

State& state() {
  static State* s = [] {
    auto* st = new State;
    const char* root = std::getenv("VELMOR_CRASH_ROOT");
    const char* log = std::getenv("VELMOR_CRASH_LOG");
    const char* shadow = std::getenv("VELMOR_CRASH_SHADOW");
    if (!root || !log || !shadow) return st;
    st->root = root;
    st->log = log;
    st->shadow = shadow;
    st->on = true;
    const char* mainPid = std::getenv("VELMOR_CRASH_MAIN");
    if (!mainPid || !*mainPid) {
      st->main = true;
      ::setenv("VELMOR_CRASH_MAIN", std::to_string(::getpid()).c_str(), 1);
      if (const char* at = std::getenv("VELMOR_CRASH_AT")) st->crashAt = std::atol(at);
    } else {
      st->main = std::atol(mainPid) == static_cast<long>(::getpid());
    }
    return st;
  }();
  return *s;
}

// The calls this file makes itself go straight to the C library.
thread_local int gInside = 0;
struct Inside {
  Inside() { ++gInside; }
  ~Inside() { --gInside; }
};

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);

int rawOpen(const char* p, int flags, mode_t mode = 0) {
  static auto f = real<OpenFn>("open");
  return f(p, flags, mode);
}
ssize_t rawWrite(int fd, const void* b, size_t n) {
  static auto f = real<WriteFn>("write");
  return f(fd, b, n);
}

void record(const std::string& line) {
  State& s = state();
  int fd = rawOpen(s.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)rawWrite(fd, l.data(), l.size());
  ::close(fd);
}

// A crash point in the first process: written down, and the process ends here when it is the one.
void point(const std::string& what) {
  State& s = state();
  if (!s.main) return;
  long k = ++s.points;
  record("P " + std::to_string(k) + " " + what);
  if (k == s.crashAt) ::kill(::getpid(), SIGKILL);
}

std::string fdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The absolute form of `path` relative to `dirfd`, not cleaned.
std::string absolute(int dirfd, const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return {};
    base = buf;
  } else {
    base = fdPath(dirfd);
  }
  if (base.empty()) return {};
  if (!*path) return base;
  return base + "/" + path;
}

bool underRoot(const std::string& p) {
  const std::string& r = state().root;
  return !p.empty() && p.compare(0, r.size(), r) == 0 &&
         (p.size() == r.size() || p[r.size()] == '/');
}

std::string dirOf(const std::string& p) {
  auto cut = p.find_last_of('/');
  return cut == 0 ? "/" : p.substr(0, cut);
}
std::string baseOf(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

std::string dirId(const std::string& abs) {
  struct stat st {};
  if (::stat(dirOf(abs).c_str(), &st) != 0) return "0 0";
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

bool under(const std::string& abs) { return state().on && gInside == 0 && underRoot(abs); }

// Keeps a hard link to what `abs` names now (a file or a link), for a removal or a rename over it.
std::string save(const std::string& abs) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "-";
  std::string to = state().shadow + "/saved-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++state().saved);
  return ::link(abs.c_str(), to.c_str()) == 0 ? to : "-";
}

// Before a write to `fd`: the file's contents as they were since it was last synced.
void beforeWrite(int fd) {
  State& s = state();
  if (!s.on || gInside) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string path = fdPath(fd);
  if (!underRoot(path)) return;
  Inside in;
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (auto& d : s.dirty)
      if (d.first == st.st_dev && d.second == st.st_ino) return;
    s.dirty.emplace_back(st.st_dev, st.st_ino);
  }
  std::string snap = "-";
  if (st.st_size > 0) {
    snap = s.shadow + "/snap-" + std::to_string(::getpid()) + "-" + std::to_string(++s.saved);
    int from = rawOpen(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    int to = rawOpen(snap.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    static auto rd = real<ReadFn>("read");
    char buf[65536];
    ssize_t n = 0;
    while (from >= 0 && to >= 0 && (n = rd(from, buf, sizeof buf)) > 0)
      (void)rawWrite(to, buf, static_cast<size_t>(n));
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
  }
  record("W " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + snap);
}

void synced(int fd) {
  State& s = state();
  if (!s.on || gInside) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (!underRoot(fdPath(fd))) return;
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (auto it = s.dirty.begin(); it != s.dirty.end(); ++it)
      if (it->first == st.st_dev && it->second == st.st_ino) {
        s.dirty.erase(it);
        break;
      }
  }
  Inside in;
  record("S " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino));
}

// The open of a file: a crash point when it may create or cut one; afterwards the record.
template <typename Call>
int opened(int dirfd, const char* path, int flags, Call call) {
  const bool changing = (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if (!changing || !state().on || gInside) return call();
  std::string abs = absolute(dirfd, path);
  if (!under(abs)) return call();
  Inside in;
  struct stat before {};
  const bool existed = ::lstat(abs.c_str(), &before) == 0;
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (!tmpfile && !existed && !(flags & O_CREAT)) return call();
  // A file system without unnamed files, for the program's other way of writing a note.
  if (tmpfile && std::getenv("VELMOR_CRASH_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  point(std::string(tmpfile ? "tmpfile " : "open ") + abs);
  // Cutting a file that has contents: keep them as a write would.
  std::string snap;
  if (existed && (flags & O_TRUNC) && S_ISREG(before.st_mode) && before.st_size > 0) {
    int probe = rawOpen(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
      --gInside;
      beforeWrite(probe);
      ++gInside;
      ::close(probe);
    }
  }
  int fd = call();
  if (fd >= 0 && !existed && !tmpfile) record("N " + dirId(abs) + " " + baseOf(abs));
  return fd;
}

bool isRegularOrRoot(int fd, bool& console) {
  struct stat st {};
  console = false;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return underRoot(fdPath(fd));
  console = fd == 1 || fd == 2;
  return false;
}

void beforeData(int fd, const char* what) {
  if (!state().on || gInside) return;
  bool console = false;
  if (isRegularOrRoot(fd, console)) {
    Inside in;
    point(std::string(what) + " " + fdPath(fd));
    --gInside;
    beforeWrite(fd);
    ++gInside;
  } else if (console) {
    Inside in;
    point(std::string(what) + (fd == 1 ? " stdout" : " stderr"));
  }
}

int renamed(int fromDir, const char* from, int toDir, const char* to, unsigned flags,
            int (*call)(int, const char*, int, const char*, unsigned)) {
  std::string a = absolute(fromDir, from), b = absolute(toDir, to);
  if (!state().on || gInside || !(underRoot(a) || underRoot(b)))
    return call(fromDir, from, toDir, to, flags);
  Inside in;
  point("rename " + a + " " + b);
  std::string fromId = dirId(a), toId = dirId(b);
  std::string saved = "-";
  if (!(flags & 1 /* RENAME_NOREPLACE */)) saved = save(b);
  int r = call(fromDir, from, toDir, to, flags);
  if (r == 0) record("R " + fromId + " " + baseOf(a) + " " + toId + " " + baseOf(b) + " " + saved);
  return r;
}

int renameat2Real(int fd1, const char* a, int fd2, const char* b, unsigned flags) {
  static auto f = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return f(fd1, a, fd2, b, flags);
}

int removed(int dirfd, const char* path, bool folder, int (*call)(int, const char*, int)) {
  std::string abs = absolute(dirfd, path);
  if (!under(abs)) return call(dirfd, path, folder ? AT_REMOVEDIR : 0);
  Inside in;
  point((folder ? "rmdir " : "unlink ") + abs);
  std::string id = dirId(abs);
  std::string saved = folder ? "d" : save(abs);
  int r = call(dirfd, path, folder ? AT_REMOVEDIR : 0);
  if (r == 0) record("X " + id + " " + baseOf(abs) + " " + saved);
  return r;
}

int unlinkatReal(int d, const char* p, int f) {
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  return fn(d, p, f);
}

int made(int dirfd, const char* path, const char* what, int (*call)(void*), void* arg) {
  std::string abs = absolute(dirfd, path);
  if (!under(abs)) return call(arg);
  Inside in;
  point(std::string(what) + " " + abs);
  int r = call(arg);
  if (r == 0) record("N " + dirId(abs) + " " + baseOf(abs));
  return r;
}

// Read the environment before the program's first call: the first process names itself there
// before it starts anything.
__attribute__((constructor)) void start() { (void)state(); }

// The mode an open call carries after its flags: only a call that may create a file has one.
// `ap` starts just after the flags.
mode_t modeOf(int flags, va_list ap) {
  if (!(flags & (O_CREAT | __O_TMPFILE))) return 0;
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the caller's va_start initialised it
  return static_cast<mode_t>(va_arg(ap, int));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto f = real<OpenFn>("open");
  return opened(AT_FDCWD, path, flags, [&] { return f(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto f = real<OpenFn>("open64");
  return opened(AT_FDCWD, path, flags, [&] { return f(path, flags, mode); });
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto f = real<OpenatFn>("openat");
  return opened(dirfd, path, flags, [&] { return f(dirfd, path, flags, mode); });
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto f = real<OpenatFn>("openat64");
  return opened(dirfd, path, flags, [&] { return f(dirfd, path, flags, mode); });
}

static int fopenFlags(const char* mode) {
  if (!mode) return 0;
  if (mode[0] == 'w') return O_CREAT | O_TRUNC;
  if (mode[0] == 'a') return O_CREAT;
  return 0;
}
FILE* fopen(const char* path, const char* mode) {
  static auto f = real<FILE* (*)(const char*, const char*)>("fopen");
  FILE* out = nullptr;
  opened(AT_FDCWD, path, fopenFlags(mode), [&] {
    out = f(path, mode);
    return out ? ::fileno(out) : -1;
  });
  return out;
}
FILE* fopen64(const char* path, const char* mode) {
  static auto f = real<FILE* (*)(const char*, const char*)>("fopen64");
  FILE* out = nullptr;
  opened(AT_FDCWD, path, fopenFlags(mode), [&] {
    out = f(path, mode);
    return out ? ::fileno(out) : -1;
  });
  return out;
}

ssize_t write(int fd, const void* buf, size_t n) {
  beforeData(fd, "write");
  return rawWrite(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  beforeData(fd, "pwrite");
  static auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return f(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  beforeData(fd, "pwrite");
  static auto f = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return f(fd, buf, n, off);
}
ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  beforeData(fd, "writev");
  static auto f = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return f(fd, iov, cnt);
}
int ftruncate(int fd, off_t len) {
  beforeData(fd, "ftruncate");
  static auto f = real<int (*)(int, off_t)>("ftruncate");
  return f(fd, len);
}
int ftruncate64(int fd, off64_t len) {
  beforeData(fd, "ftruncate");
  static auto f = real<int (*)(int, off64_t)>("ftruncate64");
  return f(fd, len);
}

int fsync(int fd) {
  static auto f = real<int (*)(int)>("fsync");
  int r = f(fd);
  if (r == 0) synced(fd);
  return r;
}
int fdatasync(int fd) {
  static auto f = real<int (*)(int)>("fdatasync");
  int r = f(fd);
  if (r == 0) synced(fd);
  return r;
}

int rename(const char* a, const char* b) {
  return renamed(AT_FDCWD, a, AT_FDCWD, b, 0, renameat2Real);
}
int renameat(int d1, const char* a, int d2, const char* b) {
  return renamed(d1, a, d2, b, 0, renameat2Real);
}
int renameat2(int d1, const char* a, int d2, const char* b, unsigned flags) {
  return renamed(d1, a, d2, b, flags, renameat2Real);
}

int unlink(const char* p) { return removed(AT_FDCWD, p, false, unlinkatReal); }
int rmdir(const char* p) { return removed(AT_FDCWD, p, true, unlinkatReal); }
int unlinkat(int d, const char* p, int flags) {
  return removed(d, p, (flags & AT_REMOVEDIR) != 0, unlinkatReal);
}
int remove(const char* p) {
  struct stat st {};
  bool folder = ::lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
  return removed(AT_FDCWD, p, folder, unlinkatReal);
}

int mkdir(const char* p, mode_t m) {
  struct A {
    const char* p;
    mode_t m;
  } a{p, m};
  return made(
      AT_FDCWD, p, "mkdir",
      [](void* v) {
        auto* x = static_cast<A*>(v);
        static auto f = real<int (*)(const char*, mode_t)>("mkdir");
        return f(x->p, x->m);
      },
      &a);
}
int mkdirat(int d, const char* p, mode_t m) {
  struct A {
    int d;
    const char* p;
    mode_t m;
  } a{d, p, m};
  return made(
      d, p, "mkdir",
      [](void* v) {
        auto* x = static_cast<A*>(v);
        static auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
        return f(x->d, x->p, x->m);
      },
      &a);
}
int symlink(const char* target, const char* p) {
  struct A {
    const char* t;
    const char* p;
  } a{target, p};
  return made(
      AT_FDCWD, p, "symlink",
      [](void* v) {
        auto* x = static_cast<A*>(v);
        static auto f = real<int (*)(const char*, const char*)>("symlink");
        return f(x->t, x->p);
      },
      &a);
}
int link(const char* from, const char* to) {
  struct A {
    const char* f;
    const char* t;
  } a{from, to};
  return made(
      AT_FDCWD, to, "link",
      [](void* v) {
        auto* x = static_cast<A*>(v);
        static auto f = real<int (*)(const char*, const char*)>("link");
        return f(x->f, x->t);
      },
      &a);
}
int linkat(int d1, const char* from, int d2, const char* to, int flags) {
  struct A {
    int d1;
    const char* f;
    int d2;
    const char* t;
    int fl;
  } a{d1, from, d2, to, flags};
  return made(
      d2, to, "link",
      [](void* v) {
        auto* x = static_cast<A*>(v);
        static auto f = real<int (*)(int, const char*, int, const char*, int)>("linkat");
        return f(x->d1, x->f, x->d2, x->t, x->fl);
      },
      &a);
}

pid_t fork() {
  if (state().on && state().main && gInside == 0) {
    Inside in;
    point("fork");
  }
  static auto f = real<pid_t (*)()>("fork");
  return f();
}

}  // extern "C"
