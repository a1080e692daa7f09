#pragma once
/// Carrying out an approved tool call inside the workspace folder.

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/wsdir.h"
#include "tools/desktop.h"
#include "tools/table.h"
#include "tools/validate.h"

namespace velmor::tools {

/// Starts a desktop program: `desktop` in the program, a recorder in tests.
using Launcher = std::function<Result<std::string>(Desktop kind, const std::string& path)>;

/// When set, runs once a folder or file to be opened on the desktop has been checked and is
/// held, before its path is asked for, so that tests can change the layout at that moment.
using Checked = std::function<void(std::string_view rel)>;

/// Carries out the approved call `in` of the tool `row` in the folder `workspace`, whose handle
/// works in `ways`; desktop programs are started through `launch`.
Result<std::string> execute(const tool& row, const input& in, const std::string& workspace,
                            const Launcher& launch, wsdir::Ways ways, const Checked& checked = {});
Status cleanWalk(const wsdir::Dir& dir, std::string_view path, bool creating);
Result<std::string> names(const wsdir::Dir& dir, std::string_view start, std::string_view query);

}  // namespace velmor::tools
