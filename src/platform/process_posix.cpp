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
[[noreturn]] void becomeProgram(const char* path, char* const* argv, Streams streams, int report) {
  int null = ::open("/dev/null", O_RDWR);
  auto place = [null](int from, int to) {
    return from == kOurs || ::dup2(from == kNull ? null : from, to) >= 0;
  };
  if (null < 0 || !place(streams.in, 0) || !place(streams.out, 1) || !place(streams.err, 2)) {
    writeErrno(report, errno);
    ::_exit(127);
  }
  closeAbove(report);
  // Our handler for the ending signals and our signal mask are not the program's business: a
  // signal that came meanwhile now takes its default action here.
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

// Runs in the child of `run` before becomeProgram: only async-signal-safe calls.
void leadOwnGroup(pid_t parent) {
  // A group of its own, so that it and whatever it starts can be ended together.
  ::setpgid(0, 0);
#ifdef __linux__
  // Whatever ends us ends the program too, SIGKILL included.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // we ended before that took hold
#else
  (void)parent;
#endif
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

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output,
                 std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (auto st = absoluteProgram(program); !st) return st.error();
  const Argv argv(program, args);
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
  Watch watch;
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return os::lastError("fork: ");
  if (child == 0) {
    leadOwnGroup(parent);
    becomeProgram(program.c_str(), argv.get(),
                  Streams{kNull, outWrite.valid() ? outWrite.get() : kNull, kNull},
                  report->write.get());
  }
  watch.follow(child);
  report->write.reset();
  outWrite.reset();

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

  Exit result;
  detail::Waiting waiting(deadline);
  int pause = 1;  // ms between looks at a program that gives us nothing to read
  while (!late && started.empty()) {
    siginfo_t info{};
    const bool exited =
        !waiting.ended() &&
        ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child;
    if (!waiting.goOn(exited, outRead.valid())) break;
    if (!outRead.valid()) {
      // Nothing to read: look again soon, less often the longer it runs.
      ::poll(nullptr, 0, std::min(waiting.pause(), pause));
      pause = std::min(pause * 2, 20);
      continue;
    }
    pollfd p{outRead.get(), POLLIN, 0};
    if (::poll(&p, 1, waiting.pause()) <= 0) continue;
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
  late = late || waiting.late();
  if (late || waiting.strays()) ::kill(-child, SIGKILL);
  watch.forget();
  const int status = waitFor(child);
  if (auto st = startReport(started, program); !st) return st.error();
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
    if (fs::isRunnable(candidate)) return dir.empty() || dir[0] != '/' ? std::string() : candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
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

Status runJoined(const std::string& program, const std::vector<std::string>& args) {
  if (auto st = absoluteProgram(program); !st) return st;
  const Argv argv(program, args);
  auto report = reportPipe();
  if (!report) return report.error();
  pid_t child = ::fork();
  if (child < 0) return os::lastError("fork: ");
  // The program keeps our standard output and error; its input is the null device.
  if (child == 0)
    becomeProgram(program.c_str(), argv.get(), Streams{kNull, kOurs, kOurs}, report->write.get());
  report->write.reset();
  std::string started = readReport(report->read);
  const int status = waitFor(child);
  if (auto st = startReport(started, program); !st) return st;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status))
    return fail(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return fail(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace velmor::process
