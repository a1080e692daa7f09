#pragma once
/// Checking tool arguments before anything else happens.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "tools/desktop.h"
#include "tools/limits.h"
#include "tools/table.h"

namespace velmor::tools {

struct input {
  std::string path;   // workspace-relative, "/" separators, "." for the workspace itself
  std::string text;   // note text
  std::string query;  // search text
  Desktop app = Desktop::Calculator;  // launch_app's "calculator" or "editor"
};

/// A checked call: what the tool works on, and what the robot is asked to approve (the
/// operation's word and the label it shows).
struct parsed {
  input in;
  std::string_view word;  // word(row.op)
  std::string label;      // at most kMaxCallLabel (55) bytes, no line break or NUL
};

inline constexpr std::string_view kInvalidArguments =
    "Недопустимые параметры. Нужен относительный путь в Velmor без скрытых файлов";

/// Checks the raw JSON arguments against the row; the one error text is kInvalidArguments.
Result<parsed> parse(const tool& row, std::string_view arguments);
bool validateName(std::string_view name);
/// Whether a workspace-relative path may be used; `folders` permits naming a folder.
bool allowed(std::string_view path, bool folders);
/// The Windows rule for a relative path that stays below its starting folder.
bool isLocal(std::string_view path);

namespace detail {
/// The operating system's word on a component whose base is a reserved device name with
/// something after it ("con.txt", "lpt1 "): true when it would open the device.
bool deviceWithSuffix(std::string_view component);
}  // namespace detail

}  // namespace velmor::tools
