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

/// What execute works with besides the call and the workspace folder: the program's own by
/// default; tests hand in a recorder of launches and choose the folder handle's ways.
struct Surroundings {
  Launcher launch = desktop;
  /// When set, runs once a folder or file to be opened on the desktop has been checked and is
  /// held, before its path is asked for, so that tests can change the layout at that moment.
  std::function<void(std::string_view rel)> checked;
  wsdir::Ways ways;  // how the workspace folder's handle works
};

Result<std::string> execute(const tool& row, const input& in, const std::string& workspace,
                            const Surroundings& with);
Status cleanWalk(const wsdir::Dir& dir, std::string_view path, bool creating);
Result<std::string> names(const wsdir::Dir& dir, std::string_view start, std::string_view query);

}  // namespace velmor::tools
