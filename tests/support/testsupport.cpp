#include "testsupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>

#include "tree_windows.h"
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it
#endif

namespace velmor::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("velmor-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
#ifdef _WIN32
  // Names Win32 paths cannot reach ("CON", "a.txt.") go through the \\?\ form.
  removeTree(L"\\\\?\\" + fs::path(path_).make_preferred().wstring());
#else
  std::error_code ec;
  // Links inside are removed, never followed; make read-only folders writable first.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
#endif
}

fs::path kitRoot() {
  const std::string root = env::get("VELMOR_TEST_ROOT");
  if (!root.empty()) return fs::u8path(root);
  // A test program started by hand from the kit's bin folder finds the kit above it.
  static const fs::path besideKit = [] {
    auto exe = velmor::fs::executablePath();
    if (!exe) return fs::path();
    const fs::path folder = fs::u8path(*exe).parent_path();
    std::error_code ec;
    if (folder.filename() == "bin" && fs::exists(folder.parent_path() / "run-tests.cmd", ec))
      return folder.parent_path();
    return fs::path();
  }();
  return besideKit;
}

fs::path sourceFile(const std::string& rel) {
  fs::path root = kitRoot();
  if (root.empty()) root = fs::u8path(VELMOR_SOURCE_DIR);
  return root / fs::u8path(rel);
}

fs::path builtProgram(const std::string& built) {
  const fs::path root = kitRoot();
  if (!root.empty()) return root / "bin" / fs::u8path(built).filename();
#ifdef _WIN32
  if (!built.empty() && built[0] == '/') {
    std::string p = "Z:" + built;
    for (auto& c : p)
      if (c == '/') c = '\\';
    return fs::u8path(p);
  }
#endif
  return fs::u8path(built);
}

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = u8(it->path().filename());
    if (name.rfind(velmor::fs::kTempPrefix, 0) == 0) names.push_back(std::move(name));
  }
  return names;
}

std::string nestedArrays(int depth, std::size_t items) {
  std::string text = "{\"theme\":\"dark\",\"deep\":";
  text.append(static_cast<std::size_t>(depth), '[');
  text.reserve(text.size() + 2 * items + static_cast<std::size_t>(depth) + 2);
  for (std::size_t i = 0; i < items; ++i) text += i ? ",1" : "1";
  text.append(static_cast<std::size_t>(depth), ']');
  return text + "}";
}

Snapshot snapshot(const fs::path& root) {
  Snapshot all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = u8(it->path().lexically_relative(root));
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) {
      all[rel] = {"(not a file)", {}};
      continue;
    }
    std::string bytes = readAll(it->path());
    if (bytes.size() > 65536) {
      std::uint64_t h = 14695981039346656037ull;
      for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      bytes = std::to_string(bytes.size()) + " bytes, FNV-1a " + std::to_string(h);
    }
    all[rel] = {std::move(bytes), fs::last_write_time(it->path(), ec)};
  }
  return all;
}

#ifdef _WIN32
ClearedUmask::ClearedUmask() = default;
ClearedUmask::~ClearedUmask() = default;
#else
ClearedUmask::ClearedUmask() : old_(::umask(0)) {}
ClearedUmask::~ClearedUmask() { ::umask(static_cast<mode_t>(old_)); }
#endif

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  auto size = f ? static_cast<std::streamoff>(f.tellg()) : std::streamoff(-1);
  if (size <= 0) {
    // Files of the system's own (/proc) cannot be measured by a seek to their end, or give their
    // size as 0, and still hold text.
    std::ifstream whole(p, std::ios::binary);
    if (!whole) return {};
    std::ostringstream all;
    all << whole.rdbuf();
    return all.str();
  }
  // Sized up front: the firmware tests read 16 MiB flash images.
  std::string data(static_cast<std::size_t>(size), '\0');
  f.seekg(0);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    systemClock().wait(step);
  }
}

bool processEnds(unsigned long pid, std::chrono::milliseconds limit) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // no such process any more
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
#else
  return waitUntil(
      [pid] {
        std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(") ");
        // Gone, or ended and waiting only for its parent to collect it.
        if (close == std::string::npos) return true;
        char state = stat.size() > close + 2 ? stat[close + 2] : '?';
        return state == 'Z' || state == 'X';
      },
      limit);
#endif
}

#ifndef _WIN32

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

bool setImmutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> programCommand() {
  std::vector<std::string> cmd;
  if (const char* run = std::getenv("VELMOR_RUN"); run && *run) {
    std::istringstream ss(run);
    std::string part;
    while (ss >> part) cmd.push_back(part);
    return cmd;
  }
  cmd.push_back(std::string(VELMOR_BINARY_DIR) + "/velmor");
  return cmd;
}

bool windowsProgram() {
  const char* run = std::getenv("VELMOR_RUN");
  return run && std::strstr(run, ".exe") != nullptr;
}

std::string programPath(const fs::path& p) {
  std::string s = p.string();
  if (!windowsProgram()) return s;
  for (auto& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

std::string winePrefix() {
  if (const char* p = std::getenv("WINEPREFIX"); p && *p) return p;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/velmor-wine-" + std::to_string(getuid());
}

std::map<std::string, std::string> homeEnv(const fs::path& root) {
  std::map<std::string, std::string> env;
  env["HOME"] = (root / "home").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  if (windowsProgram()) {
    env["VELMOR_WIN_USERPROFILE"] = programPath(root / "home");
    env["VELMOR_WIN_APPDATA"] = programPath(root / "config");
    env["WINEDEBUG"] = "-all";
  }
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  return env;
}

namespace {
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extra) {
    if (!v.empty() && v[0] == '\0')
      all.erase(k);
    else
      all[k] = v;
  }
  std::vector<std::string> out;
  for (auto& [k, v] : all) out.emplace_back(k + '=').append(v);
  return out;
}
}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe");
  auto envs = mergedEnv(env);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    execve(av[0], av.data(), envp.data());
    _exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in_ = pin[1];
  out_ = pout[0];
  err_ = perr[0];
  signal(SIGPIPE, SIG_IGN);
}

bool desktopOpens(const std::string& kind) {
  if (windowsProgram()) return kind != "calculator";
  auto exists = [](const char* p) { return ::access(p, X_OK) == 0; };
  bool ok = false;
  if (kind == "folder") ok = exists("/usr/bin/xdg-open");
  if (kind == "editor")
    for (const char* p : {"/usr/bin/gnome-text-editor", "/usr/bin/gedit", "/usr/bin/kate",
                          "/usr/bin/mousepad", "/usr/bin/xed", "/usr/bin/pluma"})
      ok = ok || exists(p);
  if (kind == "calculator")
    for (const char* p : {"/usr/bin/gnome-calculator", "/usr/bin/kcalc", "/usr/bin/galculator",
                          "/usr/bin/mate-calc", "/usr/bin/qalculate-gtk", "/usr/bin/xcalc"})
      ok = ok || exists(p);
  return ok;
}

namespace {

/// The NUL-separated fields of /proc/PID/<what>.
std::vector<std::string> procFields(const std::string& pid, const char* what) {
  std::ifstream in("/proc/" + pid + "/" + what, std::ios::binary);
  std::vector<std::string> fields;
  for (std::string f; std::getline(in, f, '\0');) fields.push_back(f);
  return fields;
}

}  // namespace

void closeWindowsPrograms() {
  if (!windowsProgram()) return;
  // Notepad, and Explorer's folder windows, in this prefix. Wine's desktop (explorer.exe
  // /desktop) stays: the session keeps it up, and one started again by a later program would
  // hold that program's standard error open.
  const std::string prefix = "WINEPREFIX=" + winePrefix();
  std::vector<pid_t> ended;
  std::error_code ec;  // a process that ends while it is looked at is skipped
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = procFields(pid, "cmdline");
    if (args.empty()) continue;
    std::string image = args[0].substr(args[0].find_last_of('\\') + 1);
    std::transform(image.begin(), image.end(), image.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool desktop = args.size() > 1 && args[1].rfind("/desktop", 0) == 0;
    if (image != "notepad.exe" && (image != "explorer.exe" || desktop)) continue;
    auto env = procFields(pid, "environ");
    if (std::find(env.begin(), env.end(), prefix) == env.end()) continue;
    const auto id = static_cast<pid_t>(std::stol(pid));
    if (::kill(id, SIGKILL) == 0) ended.push_back(id);
  }
  for (pid_t id : ended) processEnds(static_cast<unsigned long>(id), std::chrono::seconds(10));
}

Child::~Child() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

void Child::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void Child::drainErr(bool block) {
  if (err_ < 0) return;
  char buf[4096];
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, block ? 1000 : 0) <= 0) return;
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_);
      err_ = -1;
      return;
    }
    errBuf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int r = poll(p, err_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (err_ >= 0 && (p[1].revents & (POLLIN | POLLHUP))) drainErr(false);
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        if (!outBuf_.empty()) {
          std::string rest = std::move(outBuf_);
          outBuf_.clear();
          return rest;
        }
        return std::nullopt;
      }
      outBuf_.append(buf, static_cast<size_t>(n));
    }
  }
}

int Child::wait(std::chrono::milliseconds limit) {
  if (waited_) return status_;
  closeInput();
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    drainErr(false);
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    systemClock().wait(std::chrono::milliseconds(5));
  }
  drainErr(true);
  waited_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return status_;
}

std::string Child::errText() {
  drainErr(false);
  return errBuf_;
}

ChildEnd inChild(const std::function<ChildReport()>& body) {
  int out[2];
  if (::pipe(out) != 0) return {"pipe failed", -1};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {"fork failed", -1};
  }
  if (pid == 0) {
    ::close(out[0]);
    const ChildReport r = body();
    const ssize_t n = ::write(out[1], r.text.data(), r.text.size());
    ::_exit(n == static_cast<ssize_t>(r.text.size()) ? r.code : 1);
  }
  ::close(out[1]);
  ChildEnd end;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    end.text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {"the child could not be waited for", -1};
  end.status = status;
  return end;
}

std::string withFileSizeLimit(std::uint64_t limit, const std::function<std::string()>& body) {
  const ChildEnd end = inChild([&]() -> ChildReport {
    rlimit r{limit, limit};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &r) != 0) return {{}, 2};
    return {body(), 0};
  });
  if (end.status == -1) return end.text;
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0)
    return "the child ended with status " + std::to_string(end.status);
  return end.text;
}

Outcome runProgram(const std::vector<std::string>& args, const std::string& input,
                   const std::map<std::string, std::string>& env, std::chrono::seconds limit) {
  auto argv = programCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, input, env, limit);
}

Outcome checkReceiptsIndependently(const fs::path& file, const std::string& key) {
  const fs::path script = sourceFile("tests/receipts/verify.mjs");
  return runCommand({"/usr/bin/env", "node", script.string(), file.string(), key}, "", {});
}

Outcome runCommand(const std::vector<std::string>& argv, const std::string& input,
                   const std::map<std::string, std::string>& env, std::chrono::seconds limit) {
  Child c(argv, env);
  std::thread feeder([&] {
    c.send(input);
    c.closeInput();
  });
  Outcome o;
  while (auto line = c.readLine(limit)) {
    o.out += *line;
    o.out += '\n';
  }
  feeder.join();
  o.status = c.wait(limit);
  o.err = c.errText();
  return o;
}

#endif

bool sideBySide(int n, const std::function<bool(int)>& writer) {
#ifndef _WIN32
  std::vector<pid_t> kids;
  for (int w = 0; w < n; ++w) {
    const pid_t pid = fork();
    if (pid == 0) _exit(writer(w) ? 0 : 1);
    if (pid > 0) kids.push_back(pid);
  }
  bool all = static_cast<int>(kids.size()) == n;
  for (pid_t p : kids) {
    int st = 0;
    all = waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0 && all;
  }
  return all;
#else
  std::vector<char> done(static_cast<std::size_t>(n), 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < n; ++w)
    threads.emplace_back([&, w] { done[static_cast<std::size_t>(w)] = writer(w) ? 1 : 0; });
  for (auto& th : threads) th.join();
  return std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
#endif
}

}  // namespace velmor::test
