/* The floor for start-up figures: a static C program that reads one line and answers one,
   which is the least any stdio MCP server can do before its first reply. */
#include <unistd.h>

int main(void) {
  static const char reply[] = "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n";
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(0, buf + have, sizeof buf - have);
    if (n <= 0) break;
    for (size_t i = have; i < have + (size_t)n; ++i)
      if (buf[i] == '\n') goto answer;
    have += (size_t)n;
    if (have == sizeof buf) break;
  }
answer:
  return write(1, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
}
