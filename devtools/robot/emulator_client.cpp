#include "emulator_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmor::test {

namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::string Emulator::executable() {
  if (const char* e = std::getenv("VELMOR_ROBOT"); e && *e) return e;
  return VELMOR_ROBOT_EXE;
}

Emulator::Emulator(std::vector<std::string> args) {
  bool hasLog = false;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--log") {
      hasLog = true;
      logPath = args[i + 1];
    }
  if (!hasLog) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-robot-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    tempDir_ = pattern;
    logPath = tempDir_ + "/requests.log";
    args.push_back("--log");
    args.push_back(logPath);
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::string exe = executable();
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (pid == 0) {
    // A test that dies must not leave emulators behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    // Keep the test's own output readable; the emulator's diagnostics stay beside its log.
    if (!tempDir_.empty()) {
      int err = ::open((tempDir_ + "/robot.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  ::close(out[1]);

  std::string text;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (port.empty() || publicKey.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "the emulator printed no PORT and PUBLIC lines";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      error = "the emulator ended before it was ready (" + exe + ")";
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, lf);
      text.erase(0, lf + 1);
      if (line.rfind("PORT ", 0) == 0) port = line.substr(5);
      if (line.rfind("PUBLIC ", 0) == 0) publicKey = line.substr(7);
    }
  }
  ::close(out[0]);
  if (!ok()) stop();
}

Emulator::~Emulator() {
  stop();
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

void Emulator::stop() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::vector<std::string> Emulator::requests() const { return readLines(logPath); }

std::vector<std::string> Emulator::waitForRequests(std::size_t n,
                                                   std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = requests();
    if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmor::test
