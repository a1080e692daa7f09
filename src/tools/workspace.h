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

#ifdef VELMOR_TESTING
/// Tests put a recorder in place of the desktop launcher (null restores it), so that what
/// execute hands over can be seen without starting programs.
using launcherFn = Result<std::string> (*)(Desktop kind, const std::string& path);
void setLauncherForTest(launcherFn fn);
/// Tests put a function here (null removes it) that runs once a folder or file to be opened on
/// the desktop has been checked and is held, before its path is asked for, so that they can
/// change the layout at that moment.
using checkedFn = void (*)(std::string_view rel);
void setCheckedForTest(checkedFn fn);
#endif

}  // namespace velmor::tools
