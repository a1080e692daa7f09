#pragma once
/// Carrying out an approved tool call inside the workspace folder.

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/wsdir.h"
#include "tools/table.h"
#include "tools/validate.h"
#include "world/desktop.h"

namespace velmor::tools {

/// What a tool's runner is handed: the checked arguments, the workspace folder held open (null
/// for a tool that works on the desktop alone), and how desktop programs are started.
struct Work {
  const input& in;
  const wsdir::Dir* dir;
  const Launcher& launch;
  const Checked& checked;
};

/// Carries out an approved request with its row's runner: in the workspace folder, which it
/// opens first ("Папка Velmor недоступна" when it is not a folder, "Нет доступа к Velmor" when
/// it cannot be opened), or on the desktop alone. A switch over the operation decides which,
/// so a new operation stops the build here until it is given one. The folder's handle works in
/// `ways`; desktop programs are started through `launch`.
Result<std::string> execute(const request& rq, const std::string& workspace, const Launcher& launch,
                            wsdir::Ways ways, const Checked& checked);
Status cleanWalk(const wsdir::Dir& dir, std::string_view path, bool creating);
Result<std::string> names(const wsdir::Dir& dir, std::string_view start, std::string_view query);

/// The tools' runners, one per row of the table.
namespace run {
Result<std::string> listDir(const Work& w);
Result<std::string> searchFiles(const Work& w);
Result<std::string> readText(const Work& w);
Result<std::string> createNote(const Work& w);
Result<std::string> openText(const Work& w);
Result<std::string> openFolder(const Work& w);
Result<std::string> launchApp(const Work& w);
}  // namespace run

}  // namespace velmor::tools
