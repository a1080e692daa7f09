#pragma once
/// The MCP server: JSON-RPC 2.0, one message per line, on standard input and output.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "approval/call.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor::mcp {

/// A line with its LF must fit in this many bytes.
inline constexpr std::size_t kMaxLine = 262144;

using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
using WriteFn = std::function<Status(std::string_view bytes)>;
/// Runs one tool call; replaced in tests of the protocol layer, `velmor::call` otherwise.
using CallFn =
    std::function<Result<std::string>(std::string_view name, std::string_view arguments)>;

/// Handles one request line; returns the reply line with its LF, or empty for none.
class Session {
 public:
  explicit Session(CallFn call) : call_(std::move(call)) {}
  std::string handle(std::string_view line);

 private:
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
/// reach the robot and the desktop through `world`.
Status serve(const agent& a, const ReadFn& read, const WriteFn& write, const World& world = {});

}  // namespace velmor::mcp
