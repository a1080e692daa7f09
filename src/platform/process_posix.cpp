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

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output) {
  if (program.empty() || program[0] != '/') return fail("program path is not absolute: " + program);
  auto strings = argvStrings(program, args);
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  int out[2] = {-1, -1};
  if (output == Output::Capture && ::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::string("pipe: ") + std::strerror(err));
  }
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    for (int fd : {report[0], report[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
    return fail(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) becomeWaitedProgram(program.c_str(), argv.data(), out[1], report[1]);

  ::close(report[1]);
  Exit result;
  if (out[1] >= 0) {
    ::close(out[1]);
    // Read to the end even past the limit: a program blocked on a full pipe would never exit.
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::size_t room = kMaxCapture - std::min(kMaxCapture, result.out.size());
      result.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(out[0]);
  }
  int err = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = ::read(report[0], bytes + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof err) return fail("cannot start " + program + ": " + std::strerror(err));
  if (got != 0) return fail("cannot start " + program);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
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

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::string("fork: ") + std::strerror(err));
  }
  if (middle == 0) {
    // The middle process leaves at once, so the program is adopted by init (or the nearest
    // subreaper) and never waits as our zombie; its own session keeps it out of our
    // terminal's signals.
    ::close(report[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      writeErrno(report[1], errno);
      ::_exit(127);
    }
    if (child == 0) becomeProgram(program.c_str(), argv.data(), report[1]);
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = ::read(report[0], bytes + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof err) return fail("cannot start " + program + ": " + std::strerror(err));
  if (got != 0) return fail("cannot start " + program);
  return {};
}

}  // namespace velmor::process
