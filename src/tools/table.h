#pragma once
/// The tools an assistant or the phone may ask for: one row each, which holds all that is
/// particular to the tool, and the request that carries one call of a tool to its runner.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/result.h"
#include "world/desktop.h"

namespace velmor::tools {

/// What a tool asks the robot to approve. Every switch over it names each one, so a new
/// operation cannot be added without the compiler pointing at each place that must handle it.
enum class Op { Status, List, Search, Read, Create, Open, Folder, App };  // App stays the last

/// A call's checked arguments: what the tool works on.
struct input {
  std::string path{};   // workspace-relative, "/" separators, "." for the workspace itself
  std::string text{};   // note text
  std::string query{};  // search text
  App app = App::Calculator;
};

/// Which member of `input` an argument fills, and so what it must satisfy: the path, the note
/// text, the search text, or the app by its word (`word(App)`).
enum class Kind { Path, Text, Query, App };

/// One argument of a tool: a required, non-empty JSON string.
struct Field {
  std::string_view name;  // its member's name in the call's arguments
  Kind kind;
  std::size_t maxLength;  // the schema's bound on its length
};

struct Work;  // what a runner is handed (tools/workspace.h)

struct tool {
  std::string_view name;  // in tools/list, tools/call and the journal's "tool"
  Op op;
  std::string_view word;  // the operation's word in the robot's request line
  std::string_view feed;  // its Russian word in the phone's activity feed
  std::string_view description;
  /// The arguments, each a required string, in the order tools/list names them.
  std::vector<Field> fields;
  /// The label the robot shows for the checked arguments, which the journal records as the
  /// call's detail.
  std::string (*label)(const input& in);
  /// Carries out the approved call (`execute` hands it the workspace or the desktop); null for
  /// the status check, which the robot answers alone.
  Result<std::string> (*run)(const Work& work);
};

/// One tool call, decoded once where it came in (the MCP server, the phone station) and handed
/// through the robot's approval to the tool.
struct request {
  const tool* row = nullptr;  // the tool; never null once decoded (asserted where it is read)
  input in;                   // its checked arguments
  std::string label;  // row->label(in): at most kMaxCallLabel (55) bytes, no line break or NUL
  /// The arguments' exact bytes as the call carried them, as the robot is shown them: an MCP
  /// call's "arguments" text as received (empty when it had none), a phone command's written
  /// once from its input.
  std::string arguments;
};

/// The tool table, in the order of tools/list.
const std::vector<tool>& table();
/// The row of `op`: the table lists one row for each, in the order of Op.
const tool& row(Op op);
/// The row named exactly `name`, or null.
const tool* find(std::string_view name);
/// The tool's description for tools/list.
json::Table schema(const tool& t);
/// The text of the argument `kind` in `in` (the app's word for Kind::App).
std::string value(const input& in, Kind kind);

}  // namespace velmor::tools
