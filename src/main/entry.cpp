// The program's entry: arguments as UTF-8 on every system.
#include <string>
#include <vector>

#include "main/run.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/winstr.h"

int wmain(int argc, wchar_t** argv) {
  // Protocol bytes must pass unchanged: no CRLF translation on the standard streams.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(velmor::win::narrow(argv[i]));
  return velmor::entry(args);
}
#else
#include <csignal>

int main(int argc, char** argv) {
  // An assistant that goes away closes our output: the write then fails and the server ends
  // with that error, instead of the process being killed by the signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmor::entry(args);
}
#endif
