// A stand-in for an assistant's command-line tool ("claude", "codex"), for the answers the real
// tools cannot be made to give. Every call appends its arguments as one JSON array line to
// VELMOR_FAKE_LOG.
//  - "mcp get …" prints VELMOR_FAKE_GET_OUT and exits with VELMOR_FAKE_GET_STATUS (1 when unset:
//    no such server); with "--json" it prints VELMOR_FAKE_JSON_OUT and exits with
//    VELMOR_FAKE_JSON_STATUS instead (2 when unset: a tool that has no such option).
//  - "mcp add …" exits with VELMOR_FAKE_ADD_STATUS (0 when unset), "mcp remove …" with
//    VELMOR_FAKE_REMOVE_STATUS (0 when unset).
//  - VELMOR_FAKE_HANG=get or add: that command prints its answer and then never ends.
//  - VELMOR_FAKE_STRAY=get or add: that command first starts a child that holds its standard
//    output and never ends, then answers as usual. With VELMOR_FAKE_SESSION=1 that child first
//    leaves its parent's process tree as far as the system lets it: a session of its own on
//    POSIX (setsid), a new process group without a console on Windows.
//  - "--version" alone prints VELMOR_FAKE_VERSION_OUT and exits 0 when that is set (a copy of
//    the program of another version); otherwise it is refused as any other command line.
//  - VELMOR_FAKE_PIDS: the tool appends a line "<process id> <parent's process id>" to this
//    file, and one for the child it leaves, so a test can check that none is left.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "platform/winstr.h"
#else
#include <unistd.h>
#endif

namespace {

std::string env(const char* name) {
#ifdef _WIN32
  std::wstring w = velmor::win::widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return velmor::win::narrow(v);
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

void append(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  std::ofstream f(std::filesystem::u8path(file), std::ios::binary | std::ios::app);
  f << line << '\n';
}

#ifdef _WIN32
unsigned long parentId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  unsigned long parent = 0;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    if (e.th32ProcessID == GetCurrentProcessId()) parent = e.th32ParentProcessID;
  CloseHandle(snap);
  return parent;
}
#endif

void notePid(unsigned long pid, unsigned long parent) {
  append(env("VELMOR_FAKE_PIDS"), std::to_string(pid) + " " + std::to_string(parent));
}

[[noreturn]] void forever() {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}

// A child that keeps our standard output open and never ends.
void leaveStray() {
#ifdef _WIN32
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  HANDLE out = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &out,
                  0, TRUE, DUPLICATE_SAME_ACCESS);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" --stray";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  const DWORD flags =
      env("VELMOR_FAKE_SESSION") == "1" ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0;
  if (CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si,
                     &pi)) {
    notePid(pi.dwProcessId, GetCurrentProcessId());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
#else
  const bool session = env("VELMOR_FAKE_SESSION") == "1";
  // The child is noted once it has its session, so whoever reads the note finds it there.
  int left[2];
  if (pipe(left) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    close(left[0]);
    if (session) (void)setsid();
    close(left[1]);
    forever();
  }
  close(left[1]);
  char none = 0;
  (void)read(left[0], &none, 1);
  close(left[0]);
  if (child > 0) notePid(static_cast<unsigned long>(child), static_cast<unsigned long>(getpid()));
#endif
}

int fake(const std::vector<std::string>& args) {
#ifdef _WIN32
  if (args.size() == 1 && args[0] == "--stray") forever();
  notePid(GetCurrentProcessId(), parentId());
#else
  notePid(static_cast<unsigned long>(getpid()), static_cast<unsigned long>(getppid()));
#endif
  velmor::json::Array words;
  for (const auto& a : args) words.emplace_back(a);
  append(env("VELMOR_FAKE_LOG"), velmor::json::Out(words).dump());
  auto status = [](const std::string& s, int otherwise) {
    return s.empty() ? otherwise : std::atoi(s.c_str());
  };
  if (args.size() == 1 && args[0] == "--version" && !env("VELMOR_FAKE_VERSION_OUT").empty()) {
    const std::string out = env("VELMOR_FAKE_VERSION_OUT");
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
    return 0;
  }
  std::string command = args.size() >= 2 && args[0] == "mcp" ? args[1] : "";
  if (!command.empty() && env("VELMOR_FAKE_STRAY") == command) leaveStray();
  int code = 2;
  if (command == "get") {
    bool json = args.back() == "--json";
    std::string out = env(json ? "VELMOR_FAKE_JSON_OUT" : "VELMOR_FAKE_GET_OUT");
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    code =
        json ? status(env("VELMOR_FAKE_JSON_STATUS"), 2) : status(env("VELMOR_FAKE_GET_STATUS"), 1);
  } else if (command == "add") {
    code = status(env("VELMOR_FAKE_ADD_STATUS"), 0);
  } else if (command == "remove") {
    code = status(env("VELMOR_FAKE_REMOVE_STATUS"), 0);
  }
  (void)std::fflush(stdout);
  if (!command.empty() && env("VELMOR_FAKE_HANG") == command) forever();
  return code;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(velmor::win::narrow(argv[i]));
  return fake(args);
}
#else
int main(int argc, char** argv) { return fake(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
