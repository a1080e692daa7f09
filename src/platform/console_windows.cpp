#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/console.h"
#include "platform/winstr.h"

namespace velmor::console {

void prepare() {
  // Protocol bytes must pass unchanged: no CRLF translation on the standard streams.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

std::vector<std::string> arguments(int argc, ArgChar** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::narrow(argv[i]));
  return args;
}

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

Status writeRaw(HANDLE h, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &n, nullptr))
      return fail("write: " + win::systemText(GetLastError()));
    off += n;
  }
  return {};
}

void writeText(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (isConsole(h)) {
    std::wstring w = win::widen(text);
    size_t off = 0;
    while (off < w.size()) {
      DWORD n = 0;
      if (!WriteConsoleW(h, w.data() + off, static_cast<DWORD>(w.size() - off), &n, nullptr) ||
          n == 0)
        return;
      off += n;
    }
    return;
  }
  (void)writeRaw(h, text);
}

struct LineBuffer {
  std::string pending;
  bool eof = false;
};

LineBuffer& lineBuffer() {
  static LineBuffer lb;
  return lb;
}

// Fills the buffer with up to 4096 bytes: UTF-16 from a console, raw bytes from a pipe.
bool fill(LineBuffer& lb) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (isConsole(h)) {
    wchar_t wbuf[1024];
    DWORD n = 0;
    if (!ReadConsoleW(h, wbuf, 1024, &n, nullptr) || n == 0) return false;
    std::string s = win::narrow(std::wstring_view(wbuf, n));
    if (s.find('\x1a') == 0) return false;  // Ctrl+Z at the start of a line ends input
    // The console hands over CR LF for Enter; the reader works with LF alone.
    for (char c : s)
      if (c != '\r') lb.pending += c;
    return true;
  }
  char buf[4096];
  auto n = readInput(buf, sizeof buf);
  if (!n || *n == 0) return false;
  lb.pending.append(buf, *n);
  return true;
}

}  // namespace

Result<std::size_t> readInput(char* buf, std::size_t n) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD got = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail("read: " + win::systemText(e));
  }
  return static_cast<std::size_t>(got);
}

Status writeOutput(std::string_view bytes) {
  return writeRaw(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void print(std::string_view text) { writeText(STD_OUTPUT_HANDLE, text); }

void printErr(std::string_view text) { writeText(STD_ERROR_HANDLE, text); }

std::optional<std::string> readLine() {
  auto& lb = lineBuffer();
  for (;;) {
    if (auto nl = lb.pending.find('\n'); nl != std::string::npos) {
      std::string line = lb.pending.substr(0, nl + 1);
      lb.pending.erase(0, nl + 1);
      return line;
    }
    if (lb.eof || !fill(lb)) {
      lb.eof = true;
      if (lb.pending.empty()) return std::nullopt;
      std::string rest = std::move(lb.pending);
      lb.pending.clear();
      return rest;
    }
  }
}

}  // namespace velmor::console
