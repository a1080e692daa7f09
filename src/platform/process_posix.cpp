#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Runs in the child between fork and exec of `run`: only async-signal-safe calls.
[[noreturn]] void becomeWaitedProgram(const char* path, char* const* argv, int out, int report) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out >= 0 ? out : null, 1) < 0 ||
      ::dup2(null, 2) < 0) {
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

Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output) {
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
  }
  pid_t child = ::fork();
  if (child < 0) return os::lastError("fork: ");
  if (child == 0)
    becomeWaitedProgram(program.c_str(), argv.data(), outWrite.get(), reportWrite.get());

  reportWrite.reset();
  outWrite.reset();
  Exit result;
  if (outRead.valid()) {
    // Read to the end even past the limit: a program blocked on a full pipe would never exit.
    char buf[65536];
    for (;;) {
      auto n = os::detail::readOnce(outRead.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      std::size_t room = kMaxCapture - std::min(kMaxCapture, result.out.size());
      result.out.append(buf, std::min(room, *n));
    }
    outRead.reset();
  }
  auto status = awaitStarted(child, reportRead, program);
  if (!status) return status.error();
  if (WIFEXITED(*status))
    result.status = WEXITSTATUS(*status);
  else if (WIFSIGNALED(*status))
    result.status = 128 + WTERMSIG(*status);
  return result;
}

Status passable(const std::string&, const std::vector<std::string>&) { return {}; }

std::string searchPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* path = std::getenv("PATH");
  // execvp's default when PATH is unset.
  std::string_view dirs = path ? path : "/bin:/usr/bin";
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
