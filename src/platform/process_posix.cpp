#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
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
#include <vector>

#include "platform/env.h"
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

// Runs in the grandchild between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, int report) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  closeAbove(report);
  // Our own signal settings are not the program's business.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::signal(SIGPIPE, SIG_DFL);
  ::execve(path, argv, environ);
  writeErrno(report, errno);
  ::_exit(127);
}

// ---- The process group of a program that `run` waits for ----

// The signals that end this process by default and that a person or the session sends: Ctrl+C,
// kill, a closed terminal, Ctrl+\. Each first ends the groups of the programs being waited for.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The groups being waited for, one per running `run`; read by the signal handler.
constexpr std::size_t kSlots = 16;
std::atomic<pid_t> groups[kSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::mutex watchLock;
int watchers = 0;                               // under watchLock
struct sigaction previous[std::size(kEnding)];  // under watchLock
bool installed[std::size(kEnding)] = {};        // under watchLock

void endGroupsAndUs(int sig) {
  for (auto& g : groups) {
    pid_t group = g.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  // Then end as the signal would have ended us: its default action, once this handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Follows one program's group from before it is started until it has been waited for. The
// handlers are set only where the signal's action is the default: one that is ignored or
// handled (a shell's nohup, an embedding program) is left as it is.
class Watch {
 public:
  Watch() {
    // Until the group is known, a signal waits rather than miss it.
    sigset_t ending;
    ::sigemptyset(&ending);
    for (int sig : kEnding) ::sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_BLOCK, &ending, &saved_);
    std::lock_guard<std::mutex> lock(watchLock);
    if (watchers++ > 0) return;
    for (std::size_t i = 0; i < std::size(kEnding); ++i) {
      installed[i] = false;
      if (::sigaction(kEnding[i], nullptr, &previous[i]) != 0) continue;
      if ((previous[i].sa_flags & SA_SIGINFO) || previous[i].sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = endGroupsAndUs;
      ::sigfillset(&sa.sa_mask);
      installed[i] = ::sigaction(kEnding[i], &sa, nullptr) == 0;
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    forget();
    unblock();
    std::lock_guard<std::mutex> lock(watchLock);
    if (--watchers > 0) return;
    for (std::size_t i = 0; i < std::size(kEnding); ++i)
      if (installed[i]) ::sigaction(kEnding[i], &previous[i], nullptr);
  }
  /// The program started as `child`, the leader of its own group.
  void follow(pid_t child) {
    // The child makes its group too; whichever comes first, the group exists from here on.
    ::setpgid(child, child);
    for (auto& g : groups) {
      pid_t none = 0;
      if (g.compare_exchange_strong(none, child)) {
        slot_ = &g;
        break;
      }
    }
    unblock();
  }
  /// Called before the leader is waited for: once it is, its group's number may be reused.
  void forget() {
    if (slot_) slot_->store(0);
    slot_ = nullptr;
  }

 private:
  void unblock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    blocked_ = false;
  }
  sigset_t saved_{};
  bool blocked_ = true;
  std::atomic<pid_t>* slot_ = nullptr;
};

// Runs in the child between fork and exec of `run`: only async-signal-safe calls.
[[noreturn]] void becomeWaitedProgram(const char* path, char* const* argv, int out, int report,
                                      pid_t parent) {
  // A group of its own, so that it and whatever it starts can be ended together.
  ::setpgid(0, 0);
#ifdef __linux__
  // Whatever ends us ends the program too, SIGKILL included.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // we ended before that took hold
#else
  (void)parent;
#endif
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out >= 0 ? out : null, 1) < 0 ||
      ::dup2(null, 2) < 0) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  closeAbove(report);
  // Our handler for the ending signals is not the program's: a signal that came meanwhile now
  // takes its default action here.
  for (int sig : kEnding) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == endGroupsAndUs)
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

// Runs in the child between fork and exec of `runJoined`: only async-signal-safe calls. The
// program keeps our standard output and error; its input is the null device.
[[noreturn]] void becomeJoinedProgram(const char* path, char* const* argv, int report) {
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  closeAbove(report);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::signal(SIGPIPE, SIG_DFL);
  ::execve(path, argv, environ);
  writeErrno(report, errno);
  ::_exit(127);
}

std::vector<std::string> argvStrings(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  return strings;
}

bool runnableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for a child started with a report pipe (see becomeWaitedProgram): its wait status, or
// the error of an exec that failed.
Result<int> awaitStarted(pid_t child, os::Fd& reportRead, const std::string& program) {
  // Empty when the program started; the errno of the failed exec otherwise.
  Result<std::string> reported = os::readUpTo(reportRead.get(), sizeof(int));
  std::string got = reported ? std::move(reported).value() : std::string();
  reportRead.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.size() == sizeof(int)) {
    int err = 0;
    std::memcpy(&err, got.data(), sizeof err);
    return os::systemError(err, "cannot start " + program + ": ");
  }
  if (!got.empty()) return fail("cannot start " + program);
  return status;
}

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output,
                 std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (program.empty() || program[0] != '/') return fail("program path is not absolute: " + program);
  auto strings = argvStrings(program, args);
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os::lastError("pipe: ");
  os::Fd reportRead(report[0]), reportWrite(report[1]);
  os::Fd outRead, outWrite;
  if (output == Output::Capture) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return os::lastError("pipe: ");
    outRead.reset(out[0]);
    outWrite.reset(out[1]);
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  }
  Watch watch;
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return os::lastError("fork: ");
  if (child == 0)
    becomeWaitedProgram(program.c_str(), argv.data(), outWrite.get(), reportWrite.get(), parent);
  watch.follow(child);
  reportWrite.reset();
  outWrite.reset();

  auto left = [&](Clock::time_point until) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 20));
  };
  bool late = false;  // the limit passed
  // Empty when the program started; the errno of the failed exec otherwise.
  std::string started;
  for (;;) {
    pollfd p{reportRead.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, left(deadline));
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

  Exit result;
  std::optional<Clock::time_point> ended;
  bool strays = false;  // the program ended, something it left holds its output
  int pause = 1;        // ms between looks at a program that gives us nothing to read
  while (!late && started.empty()) {
    const auto now = Clock::now();
    siginfo_t info{};
    if (!ended &&
        ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child)
      ended = now;
    if (ended && !outRead.valid()) break;
    if (ended && now >= *ended + kStrayGrace) {
      strays = true;
      break;
    }
    if (now >= deadline) {
      late = true;
      break;
    }
    const auto until = ended ? std::min(deadline, *ended + kStrayGrace) : deadline;
    if (!outRead.valid()) {
      // Nothing to read: look again soon, less often the longer it runs.
      ::poll(nullptr, 0, std::min(left(until), pause));
      pause = std::min(pause * 2, 20);
      continue;
    }
    pollfd p{outRead.get(), POLLIN, 0};
    if (::poll(&p, 1, left(until)) <= 0) continue;
    char buf[65536];
    // Read to the end even past the limit: a program blocked on a full pipe would never exit.
    auto n = os::detail::readOnce(outRead.get(), buf, sizeof buf);
    if (!n && n.errorKind() == ErrorKind::Busy) continue;  // EAGAIN: nothing after all
    if (!n || *n == 0) {
      outRead.reset();
      continue;
    }
    detail::keep(result.out, buf, *n);
  }
  outRead.reset();

  // The leader has not been waited for yet, so the group's number is still its own.
  if (late || strays) ::kill(-child, SIGKILL);
  watch.forget();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (started.size() == sizeof(int)) {
    int err = 0;
    std::memcpy(&err, started.data(), sizeof err);
    return os::systemError(err, "cannot start " + program + ": ");
  }
  if (!started.empty()) return fail("cannot start " + program);
  if (late) return detail::timedOut(program, limit);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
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
    if (runnableFile(candidate)) return dir.empty() || dir[0] != '/' ? std::string() : candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

Status spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  // A full path only: a bare name would be looked up on a search path or in the current folder.
  if (program.empty() || program[0] != '/') return fail("program path is not absolute: " + program);

  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  os::Fd readEnd(report[0]), writeEnd(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (middle == 0) {
    // The middle process leaves at once, so the program is adopted by init (or the nearest
    // subreaper) and never waits as our zombie; its own session keeps it out of our
    // terminal's signals.
    readEnd.reset();
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      writeErrno(writeEnd.get(), errno);
      ::_exit(127);
    }
    if (child == 0) becomeProgram(program.c_str(), argv.data(), writeEnd.get());
    ::_exit(0);
  }

  writeEnd.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Empty when the program started; the errno of the failed exec otherwise.
  Result<std::string> reported = os::readUpTo(readEnd.get(), sizeof(int));
  std::string got = reported ? std::move(reported).value() : std::string();
  if (got.size() == sizeof(int)) {
    int err = 0;
    std::memcpy(&err, got.data(), sizeof err);
    return fail("cannot start " + program + ": " + std::strerror(err));
  }
  if (!got.empty()) return fail("cannot start " + program);
  return {};
}

Status runJoined(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program[0] != '/') return fail("program path is not absolute: " + program);
  auto strings = argvStrings(program, args);
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os::lastError("pipe: ");
  os::Fd reportRead(report[0]), reportWrite(report[1]);
  pid_t child = ::fork();
  if (child < 0) return os::lastError("fork: ");
  if (child == 0) becomeJoinedProgram(program.c_str(), argv.data(), reportWrite.get());
  reportWrite.reset();
  auto status = awaitStarted(child, reportRead, program);
  if (!status) return status.error();
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  if (WIFSIGNALED(*status))
    return fail(program + " was ended by signal " + std::to_string(WTERMSIG(*status)));
  return fail(program + " exited with status " + std::to_string(WEXITSTATUS(*status)));
}

}  // namespace velmor::process
