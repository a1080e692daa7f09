// Feeds arbitrary bytes to the MCP server as input lines. Every line gets at most one reply,
// and every reply is one line of valid JSON that carries "jsonrpc":"2.0".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "mcp/server.h"
#include "tools/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A call that passed the server's checks answers with its arguments' bytes, or fails when it
  // carried none, so both kinds of answer are written.
  velmor::mcp::Session session([](const velmor::tools::request& rq) -> velmor::Result<std::string> {
    if (rq.arguments.empty()) return velmor::fail("no arguments");
    return rq.arguments;
  });
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Start initialised half of the time so the later methods are reached too.
  if (!rest.empty() && (rest[0] & 1))
    session.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string reply = session.handle(line);
    if (reply.empty()) continue;
    if (reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
    reply.pop_back();
    std::string version;
    if (!velmor::json::Fields().text("jsonrpc", version).read(reply).ok() || version != "2.0")
      std::abort();
  }
  return 0;
}
