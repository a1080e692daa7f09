#pragma once
/// The eight tools an assistant or the phone may ask for.

#include <span>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace velmor::tools {

/// What a tool asks the robot to approve. Every switch over it names each one, so a new
/// operation cannot be added without the compiler pointing at each place that must handle it.
enum class Op { Status, List, Search, Read, Create, Open, Folder, App };  // App stays the last

/// The operation's word in the robot's request line: "status", "list", "search", "read",
/// "create", "open", "folder", "app".
std::string_view word(Op op);

struct tool {
  std::string_view name;
  Op op;
  std::string_view description;
  std::vector<std::string_view> fields;
};

/// The tool table, in the order of tools/list.
const std::vector<tool>& table();
/// The row of `op`: the table lists one row for each, in the order of Op.
const tool& row(Op op);
/// The row named exactly `name`, or null.
const tool* find(std::string_view name);
/// The tool's description for tools/list.
json::Table schema(const tool& t);

}  // namespace velmor::tools
