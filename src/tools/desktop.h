#pragma once
/// Starting the text editor, the file manager or the calculator for the person at the computer.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmor::tools {

/// kind: "editor", "folder" or "calculator"; path: a full path inside the workspace, or empty.
/// Returns "Открыто" once the program has started (never waits for it).
Result<std::string> desktop(std::string_view kind, const std::string& path);

}  // namespace velmor::tools
