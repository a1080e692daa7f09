#pragma once
/// The MCP server: JSON-RPC 2.0, one message per line, on standard input and output.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "approval/call.h"
#include "platform/result.h"
#include "tools/table.h"
#include "world/world.h"

namespace velmor::mcp {

/// The program's name and version as the server's serverInfo gives them; the version is the
/// build's (the CMake project version).
inline constexpr std::string_view kName = "velmor";
inline constexpr std::string_view kVersion = VELMOR_VERSION;

/// A line with its LF must fit in this many bytes.
inline constexpr std::size_t kMaxLine = 262144;

using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
using WriteFn = std::function<Status(std::string_view bytes)>;
/// One request line, decoded once: what every part of the server reads of it.
struct Message {
  std::string jsonrpc;
  std::string id;  // the id's JSON text; empty when absent
  std::string method;
  std::string protocolVersion;  // initialize
  std::string name;             // tools/call: the tool
  std::string arguments;        // tools/call: the arguments' JSON text as received
  std::string requestId;        // notifications/cancelled: the withdrawn call's id, as JSON
};

/// Decodes a line (without its LF); nothing when it is not a JSON object of this shape.
std::optional<Message> decode(std::string_view line);

/// Runs one tool call; replaced in tests of the protocol layer, `velmor::call` otherwise.
using CallFn = std::function<Result<std::string>(const tools::request& rq)>;

/// Handles one request line; returns the reply line with its LF, or empty for none. A tool call
/// becomes a request here, once: an unknown tool is answered
/// "Неизвестный инструмент" and arguments its checks refuse get their error, both without
/// `call` being asked.
class Session {
 public:
  explicit Session(CallFn call) : call_(std::move(call)) {}
  std::string handle(std::string_view line);
  /// The same for a line already decoded (nothing: not JSON).
  std::string handle(const std::optional<Message>& line);

 private:
  Result<std::string> callTool(const Message& rq) const;

  CallFn call_;
  bool initialised_ = false;
};

/// Serves until the input ends (success), reading fails, a line is too long, or a write fails.
/// Requests are handled one at a time in order, but a thread keeps reading while a tool call
/// waits on the robot: a `ping` is answered at once, and `notifications/cancelled` whose
/// "requestId" is the waiting call's id (the same JSON text) ends that call as a refusal with
/// no reply to it. A failure to read, a line over the limit or the end of input takes effect
/// after the lines before it are handled. After a failed write serve() returns without waiting
/// for the reader, which may call `read` once more: `read` must own what it uses. Tool calls
/// reach the robot and the desktop through `world`; each line is decoded once, then
/// `world.decoded` is called. The first line is read and answered before
/// the reading thread starts (a tool call excepted, which waits its turn in the queue);
/// `firstAnswered`, when set, runs once right after that, or when the input ends or fails
/// before a first line.
Status serve(const agent& a, const ReadFn& read, const WriteFn& write, const World& world,
             const std::function<void()>& firstAnswered);

}  // namespace velmor::mcp
