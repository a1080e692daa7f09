#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/console.h"

namespace velmor::console {

void prepare() {
  // An assistant that goes away closes our output: the write then fails and the server ends
  // with that error, instead of the process being killed by the signal.
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, ArgChar** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

namespace {

Status writeAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

struct LineBuffer {
  char buf[4096];
  size_t start = 0, end = 0;
  bool eof = false;
};

LineBuffer& lineBuffer() {
  static LineBuffer lb;
  return lb;
}

}  // namespace

Result<std::size_t> readInput(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(0, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return fail(std::string("read: ") + std::strerror(errno));
  }
}

Status writeOutput(std::string_view bytes) { return writeAll(1, bytes); }

void print(std::string_view text) { (void)writeAll(1, text); }

void printErr(std::string_view text) { (void)writeAll(2, text); }

std::optional<std::string> readLine() {
  auto& lb = lineBuffer();
  std::string line;
  bool any = false;
  for (;;) {
    while (lb.start < lb.end) {
      char c = lb.buf[lb.start++];
      line += c;
      any = true;
      if (c == '\n') return line;
    }
    if (lb.eof) break;
    auto n = readInput(lb.buf, sizeof lb.buf);
    if (!n || *n == 0) {
      lb.eof = true;
      break;
    }
    lb.start = 0;
    lb.end = *n;
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace velmor::console
