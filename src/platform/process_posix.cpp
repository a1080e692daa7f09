#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/handle.h"

namespace velmor::process {
namespace {

void writeErrno(int fd, int err) {
  // Best effort: the parent reads a short or empty report as "started".
  ssize_t n = ::write(fd, &err, sizeof err);
  (void)n;
}

void closeAbove(int keep) {
  // Everything but 0, 1, 2 and the report pipe; the pipe closes itself at exec.
  auto k = static_cast<unsigned>(keep);
  if (::close_range(3, k - 1, 0) == 0 && ::close_range(k + 1, ~0u, 0) == 0) return;
  struct rlimit lim {};
  rlim_t top =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd)
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
}

// ---- The keeper of a program that `run` waits for ----
//
// `run` starts a keeper, a fork of this process that never executes anything, and the keeper
// starts the program. The keeper is a child subreaper: whatever the program starts and leaves,
// a process that left for a session or group of its own included, is handed to the keeper when
// its parent ends, so the keeper can always find the whole tree among its own children. It
// reports the program's wait status, and on our word, or when this process ends however it
// ends (its end closes the control pipe), ends that tree. Everything it does between the fork
// and its own end is async-signal-safe: a fork of a process with threads may do nothing else.

// The signals that end this process by default and that a person or the session sends: Ctrl+C,
// kill, a closed terminal, Ctrl+\. The keeper keeps them blocked and, in a group of its own,
// never gets the terminal's.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The words `run` sends the keeper once the program's wait is over.
constexpr char kEndTree = 'k';    // end the whole tree (the limit passed, or strays hold output)
constexpr char kLetTreeGo = 'r';  // leave what the program left running: its own affair

void closeAllBut(int a, int b) {
  int lo = std::min(a, b), hi = std::max(a, b);
  auto top = ~0u;
  if (lo > 3) (void)::close_range(3, static_cast<unsigned>(lo) - 1, 0);
  if (hi > lo + 1)
    (void)::close_range(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1, 0);
  (void)::close_range(static_cast<unsigned>(hi) + 1, top, 0);
}

// Ends every child of this process (the keeper's) that /proc lists: the program's strays come
// here once their parents are gone.
void killChildren() {
#ifdef __linux__
  const pid_t self = ::getpid();
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // getdents64's records lie in the buffer one after another, each d_reclen long.
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      pid_t pid = 0;
      const char* c = e->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      // /proc/<pid>/stat: "pid (name) state ppid ...", the name may hold anything but ends at
      // the last ')'.
      char path[64] = "/proc/";
      std::size_t len = 6;
      for (std::size_t i = 0; e->d_name[i] && len < 40; ++i) path[len++] = e->d_name[i];
      for (const char* t = "/stat"; *t; ++t) path[len++] = *t;
      path[len] = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      ssize_t got = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (got <= 0) continue;
      stat[got] = '\0';
      const char* close = nullptr;
      for (const char* q = stat; *q; ++q)
        if (*q == ')') close = q;
      if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') continue;
      pid_t ppid = 0;
      for (const char* q = close + 4; *q >= '0' && *q <= '9'; ++q) ppid = ppid * 10 + (*q - '0');
      if (ppid == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(proc);
#endif
}

// What one of the program's standard streams becomes: the null device, ours, or a descriptor.
constexpr int kNull = -1;
constexpr int kOurs = -2;
struct Streams {
  int in = kNull;
  int out = kNull;
  int err = kNull;
};

// Runs in the child between fork and exec: only async-signal-safe calls. A failed set-up or
// exec is reported through `report` as its errno.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, Streams streams, int report,
                                int folder = -1) {
  if (folder >= 0 && ::fchdir(folder) != 0) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  int null = ::open("/dev/null", O_RDWR);
  auto place = [null](int from, int to) {
    return from == kOurs || ::dup2(from == kNull ? null : from, to) >= 0;
  };
  if (null < 0 || !place(streams.in, 0) || !place(streams.out, 1) || !place(streams.err, 2)) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  closeAbove(report);
  // Our handlers of the ending signals and our signal mask are not the program's business (the
  // exec would drop the handlers anyway): a signal that comes before it takes its default
  // action here. One that is ignored stays ignored, as the program would inherit it.
  for (int sig : kEnding) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      (void)::signal(sig, SIG_DFL);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::signal(SIGPIPE, SIG_DFL);
  ::execve(path, argv, environ);
  writeErrno(report, errno);
  ::_exit(127);
}

// The argument vector of an exec: the program's path first, then `args`, then a null.
class Argv {
 public:
  Argv(const std::string& program, const std::vector<std::string>& args) {
    strings_.reserve(args.size() + 1);
    strings_.push_back(program);
    strings_.insert(strings_.end(), args.begin(), args.end());
    pointers_.reserve(strings_.size() + 1);
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// A full path only: a bare name would be looked up on a search path or in the current folder.
Status absoluteProgram(const std::string& program) {
  if (fs::isAbsolute(program)) return {};
  return fail("program path is not absolute: " + program);
}

// The pipe a child reports a failed set-up or exec through; a successful exec closes it empty.
struct ReportPipe {
  os::Fd read, write;
};

Result<ReportPipe> reportPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os::lastError("pipe: ");
  return ReportPipe{os::Fd(ends[0]), os::Fd(ends[1])};
}

// What a report pipe held: empty when the program started, the errno of the failed start
// otherwise.
Status startReport(const std::string& got, const std::string& program) {
  if (got.empty()) return {};
  if (got.size() != sizeof(int)) return fail("cannot start " + program);
  int err = 0;
  std::memcpy(&err, got.data(), sizeof err);
  return os::systemError(err, "cannot start " + program + ": ");
}

// Reads a report to its end (every write end closed) and closes it.
std::string readReport(os::Fd& report) {
  Result<std::string> got = os::readUpTo(report.get(), sizeof(int));
  report.reset();
  return got ? std::move(got).value() : std::string();
}

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The pipes between `run` and its keeper.
struct KeeperPipes {
  int control;  // the keeper's read end: one word from `run`, or its end when this process ends
  int status;   // the keeper's write end: the program's wait status, once it has ended
};

// The keeper's whole life (see above), from the fork in `run`: only async-signal-safe calls.
[[noreturn]] void keep(pid_t parent, const char* path, char* const* argv, Streams streams,
                       int report, int folder, KeeperPipes pipes) {
  // Out of our group, so the terminal's signals reach neither it nor the program; the ending
  // signals were blocked at the fork, and now every signal that can be is (a SIGPIPE from a
  // report to a `run` that is gone must not end the keeper before the tree).
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setpgid(0, 0);
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  if (::getppid() != parent) ::_exit(127);  // we ended before it started: nothing to keep
  const pid_t keeper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  if (program == 0) {
    // A group of its own, so that it and whatever it starts can be ended together.
    ::setpgid(0, 0);
#ifdef __linux__
    // Whatever ends the keeper ends the program too, SIGKILL included.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != keeper) ::_exit(127);
    becomeProgram(path, argv, streams, report, folder);
  }
  // Nothing of ours stays open here: not the program's output (its end must reach `run`), not
  // the report, not a lock or a port this process holds, not our standard streams.
  closeAllBut(pipes.control, pipes.status);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) (void)::dup2(null, fd);
  if (null > 2) ::close(null);

  bool reaped = false;
  auto collect = [&](pid_t got, int st) {
    if (got != program || reaped) return;
    reaped = true;
    writeErrno(pipes.status, st);
  };
  char word = kEndTree;  // when this process ends, the control pipe ends: end the tree
  for (;;) {
    int st = 0;
    pid_t got = 0;
    while ((got = ::waitpid(-1, &st, WNOHANG)) > 0) collect(got, st);
    pollfd p{pipes.control, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::read(pipes.control, &word, 1) != 1) word = kEndTree;
    break;
  }
  if (word == kEndTree) {
    // While the program is not collected its number is its group's, so the group goes at once;
    // whatever is left of the tree comes to the keeper as its child, round after round.
    if (!reaped) ::kill(-program, SIGKILL);
    for (;;) {
      killChildren();
      int st = 0;
      pid_t got = ::waitpid(-1, &st, 0);
      if (got > 0)
        collect(got, st);
      else if (errno != EINTR)
        break;  // ECHILD: nothing is left
    }
  } else {
    int st = 0;
    // Only the program is collected; the strays it left go to the system's reaper with us.
    if (!reaped) {
      pid_t got = 0;
      while ((got = ::waitpid(program, &st, 0)) < 0 && errno == EINTR) {
      }
      if (got == program) collect(got, st);
    }
  }
  ::_exit(0);
}

}  // namespace

namespace {

// `run` and `runIn`: `path` is what is started (in the folder `folder` when that is not -1),
// `program` what errors name.
Result<Exit> runAt(const std::string& path, const std::string& program, int folder,
                   const std::vector<std::string>& args, Output output,
                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const Argv argv(path, args);
  auto report = reportPipe();
  if (!report) return report.error();
  os::Fd& reportRead = report->read;
  os::Fd outRead, outWrite;
  if (output == Output::Capture) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return os::lastError("pipe: ");
    outRead.reset(out[0]);
    outWrite.reset(out[1]);
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os::lastError("pipe: ");
  os::Fd controlRead(ends[0]), controlWrite(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return os::lastError("pipe: ");
  os::Fd statusRead(ends[0]), statusWrite(ends[1]);
  ::fcntl(statusRead.get(), F_SETFL, O_NONBLOCK);
  Streams streams;
  switch (output) {
    case Output::Capture: streams.out = outWrite.get(); break;
    case Output::Discard: break;
    case Output::Console: streams.out = streams.err = kOurs; break;
  }

  // The keeper starts with the ending signals blocked, so none finds it before it has left our
  // group and blocked what it must.
  sigset_t ending, saved;
  ::sigemptyset(&ending);
  for (int sig : kEnding) ::sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &saved);
  const pid_t parent = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0)
    keep(parent, path.c_str(), argv.get(), streams, report->write.get(), folder,
         KeeperPipes{controlRead.get(), statusWrite.get()});
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (keeper < 0) return os::systemError(forkErr, "fork: ");
  report->write.reset();
  outWrite.reset();
  controlRead.reset();
  statusWrite.reset();

  bool late = false;  // the limit passed
  // Empty when the program started; the errno of the failed exec otherwise.
  std::string started;
  for (;;) {
    pollfd p{reportRead.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, detail::msUntil(deadline));
    if (ready > 0) {
      auto got = os::readUpTo(reportRead.get(), sizeof(int));
      if (got) started = std::move(*got);
      break;
    }
    if (Clock::now() >= deadline) {
      late = true;
      break;
    }
  }
  reportRead.reset();

  // The program's wait status as the keeper reports it; a keeper gone without a word counts as
  // a program ended by SIGKILL.
  std::optional<int> ended;
  auto hear = [&] {
    int st = 0;
    ssize_t n = ::read(statusRead.get(), &st, sizeof st);
    if (n == static_cast<ssize_t>(sizeof st))
      ended = st;
    else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      ended = SIGKILL;
  };
  Exit result;
  detail::Waiting waiting(deadline);
  while (!late && started.empty()) {
    const bool exited = !ended && (hear(), ended.has_value());
    if (!waiting.goOn(exited, outRead.valid())) break;
    pollfd p[2];
    nfds_t n = 0;
    if (!ended) p[n++] = pollfd{statusRead.get(), POLLIN, 0};
    const nfds_t out = n;
    if (outRead.valid()) p[n++] = pollfd{outRead.get(), POLLIN, 0};
    if (::poll(p, n, waiting.pause()) <= 0 || out == n || p[out].revents == 0) continue;
    char buf[65536];
    // Read to the end even past the limit: a program blocked on a full pipe would never exit.
    auto got = os::detail::readOnce(outRead.get(), buf, sizeof buf);
    if (!got && got.errorKind() == ErrorKind::Busy) continue;  // EAGAIN: nothing after all
    if (!got || *got == 0) {
      outRead.reset();
      continue;
    }
    detail::keep(result.out, buf, *got);
  }
  outRead.reset();

  late = late || waiting.late();
  const char word = late || waiting.strays() || !started.empty() || !ended ? kEndTree : kLetTreeGo;
  (void)::write(controlWrite.get(), &word, 1);
  controlWrite.reset();
  waitFor(keeper);
  if (!ended) {
    // The keeper has ended: its report, if any, is all there.
    ::fcntl(statusRead.get(), F_SETFL, 0);
    hear();
  }
  if (auto st = startReport(started, program); !st) return st.error();
  if (late) return detail::timedOut(program, limit);
  const int status = ended.value_or(SIGKILL);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.status = 128 + result.signal;
  }
  return result;
}

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output,
                 std::chrono::milliseconds limit) {
  if (auto st = absoluteProgram(program); !st) return st.error();
  return runAt(program, program, -1, args, output, limit);
}

Result<Exit> runIn(const wsdir::Dir& folder, const std::string& name, const std::string& shown,
                   const std::vector<std::string>& args, Output output,
                   std::chrono::milliseconds limit) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail("program name is not a plain name: " + name);
  if (!folder.handle().valid()) return fail("cannot start " + shown + ": no folder");
  return runAt("./" + name, shown, folder.handle().get(), args, output, limit);
}

Status passable(const std::string&, const std::vector<std::string>&) { return {}; }

std::string searchPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const std::optional<std::string> path = env::find("PATH");
  // execvp's default when PATH is unset.
  std::string_view dirs = path ? std::string_view(*path) : "/bin:/usr/bin";
  for (;;) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current folder, and so does any relative one.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (fs::isRunnable(candidate)) return dir.empty() || dir[0] != '/' ? std::string() : candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

unsigned long selfId() { return static_cast<unsigned long>(::getpid()); }

unsigned cores() {
  // A process started under taskset or in a container with fewer cores runs on those alone.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

Status spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  if (auto st = absoluteProgram(program); !st) return st;
  const Argv argv(program, args);
  auto report = reportPipe();
  if (!report) return report.error();

  pid_t middle = ::fork();
  if (middle < 0) return os::lastError("fork: ");
  if (middle == 0) {
    // The middle process leaves at once, so the program is adopted by init (or the nearest
    // subreaper) and never waits as our zombie; its own session keeps it out of our
    // terminal's signals.
    report->read.reset();
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      writeErrno(report->write.get(), errno);
      ::_exit(127);
    }
    if (child == 0) becomeProgram(program.c_str(), argv.get(), Streams{}, report->write.get());
    ::_exit(0);
  }
  report->write.reset();
  waitFor(middle);
  return startReport(readReport(report->read), program);
}

}  // namespace velmor::process
