#pragma once
/// Carrying out an approved tool call inside the workspace folder.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/wsdir.h"
#include "tools/table.h"
#include "tools/validate.h"

namespace velmor::tools {

Result<std::string> execute(const tool& row, const input& in, const std::string& workspace);
Status cleanWalk(const wsdir::Dir& dir, std::string_view path, bool creating);
Result<std::string> names(const wsdir::Dir& dir, std::string_view start, std::string_view query);

}  // namespace velmor::tools
