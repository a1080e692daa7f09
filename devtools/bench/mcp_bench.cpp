// Measures an MCP stdio server from the outside:
//   velmor-mcp-bench startup <runs> -- <command...> [-- <command...>]...
//       time from process start (fork) to the first initialize reply. With several commands
//       they are started in turn, A B A B ..., so a machine whose speed drifts during the run
//       weighs on each alike; each later command also gets the median of the ratios of its
//       time to the first one's, pair by pair ("times_first").
//   velmor-mcp-bench call <runs> <request-json> -- <command...>
//       round trip of one request line in a running server (after initialize)
// Prints the median, minimum and maximum in microseconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  explicit Server(char** argv) {
    int pin[2], pout[2];
    if (pipe(pin) || pipe(pout)) std::exit(2);
    pid = fork();
    if (pid == 0) {
      dup2(pin[0], 0);
      dup2(pout[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(pin[1]);
      close(pout[0]);
      execvp(argv[0], argv);
      _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = pout[0];
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(3);
  }
  std::string readLine() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = read(out, tmp, sizeof tmp);
      if (n <= 0) {
        std::fprintf(stderr, "server closed its output\n");
        std::exit(4);
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  void finish() {
    close(in);
    close(out);
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, std::vector<double> us, const char* tail = "") {
  std::sort(us.begin(), us.end());
  std::printf("%s: runs=%zu median_us=%.0f min_us=%.0f max_us=%.0f%s\n", what, us.size(),
              us[us.size() / 2], us.front(), us.back(), tail);
}

double startOnce(char** cmd) {
  auto t0 = Clock::now();
  Server s(cmd);
  s.send(kInit);
  s.readLine();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  s.finish();
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s startup <runs> -- cmd... | call <runs> <json> -- cmd...\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int runs = std::atoi(argv[2]);
  int at = 3;
  std::string request;
  if (mode == "call") request = argv[at++];
  if (std::strcmp(argv[at], "--") != 0) return 2;
  char** cmd = argv + at + 1;
  signal(SIGPIPE, SIG_IGN);
  std::vector<double> us;
  if (mode == "startup") {
    // Each "--" starts another command: cut the list there.
    std::vector<char**> cmds{cmd};
    for (char** p = cmd; *p; ++p) {
      if (std::strcmp(*p, "--") == 0) {
        *p = nullptr;
        cmds.push_back(p + 1);
      }
    }
    std::vector<std::vector<double>> times(cmds.size());
    for (int i = 0; i < runs; ++i)
      for (std::size_t c = 0; c < cmds.size(); ++c) times[c].push_back(startOnce(cmds[c]));
    for (std::size_t c = 0; c < cmds.size(); ++c) {
      char tail[96] = "";
      if (c > 0) {
        std::vector<double> ratio;
        for (std::size_t i = 0; i < times[c].size(); ++i)
          ratio.push_back(times[c][i] / times[0][i]);
        std::snprintf(tail, sizeof tail, " times_first=%.2f", median(ratio));
      }
      std::string what = std::string("startup-to-initialize-reply ") + cmds[c][0];
      report(cmds.size() > 1 ? what.c_str() : "startup-to-initialize-reply", times[c], tail);
    }
  } else {
    Server s(cmd);
    s.send(kInit);
    s.readLine();
    s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      s.send(request);
      s.readLine();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    s.finish();
    report("request-round-trip", us);
  }
  return 0;
}
