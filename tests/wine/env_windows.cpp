// Starts a Windows program under Wine with variables Wine would otherwise set itself:
//
//   velmor-wine-env.exe NAME=VALUE... -- PROGRAM [ARG...]
//
// Wine gives a process started from Linux its own USERPROFILE and AppData, so the tests hand a
// user's folders to velmor.exe through this program, whose children inherit what it sets. It
// waits for PROGRAM, which shares its standard streams, and ends with PROGRAM's exit status.
//
// Wine's CreateProcess now and then fails for a program that is there (rarely, under load,
// with nothing of the program run yet); the start is tried again a few times before giving up
// with the reason and status 9009, the status cmd.exe gives a program it cannot start.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

constexpr int kTries = 10;
constexpr DWORD kPause = 300;  // milliseconds between tries
constexpr int kCannotStart = 9009;

int usage() {
  std::fputs("usage: velmor-wine-env.exe NAME=VALUE... -- PROGRAM [ARG...]\n", stderr);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    std::wstring setting = argv[i];
    const size_t eq = setting.find(L'=');
    if (eq == 0 || eq == std::wstring::npos) return usage();
    if (!SetEnvironmentVariableW(setting.substr(0, eq).c_str(), setting.c_str() + eq + 1)) {
      std::fprintf(stderr, "velmor-wine-env: cannot set %ls: error %lu\n", argv[i], GetLastError());
      return kCannotStart;
    }
  }
  if (i + 1 >= argc) return usage();
  std::wstring line;
  for (int a = i + 1; a < argc; ++a) {
    if (!line.empty()) line += L' ';
    line += velmor::process::quoteArg(argv[a]);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  DWORD error = 0;
  for (int t = 0; t < kTries; ++t) {
    if (t > 0) Sleep(kPause);
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    if (CreateProcessW(argv[i + 1], buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
      error = 0;
      break;
    }
    error = GetLastError();
  }
  if (error != 0) {
    std::fprintf(stderr, "velmor-wine-env: cannot start %ls (%d tries): error %lu\n", argv[i + 1],
                 kTries, error);
    return kCannotStart;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}
