#pragma once
/// Starting the text editor, the file manager or the calculator for the person at the computer.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmor::tools {

/// kind: "editor", "folder" or "calculator"; path: a full path inside the workspace, or empty.
/// Returns "Открыто" once the program has started (never waits for it).
Result<std::string> desktop(std::string_view kind, const std::string& path);

namespace detail {
#ifdef _WIN32
/// `desktop` with the Windows folder given instead of asked for, so tests can show what an
/// undeterminable or odd folder does.
Result<std::string> desktopIn(std::string_view windowsDir, std::string_view kind,
                              const std::string& path);
#else
/// The programs `desktop` may start, each a full path.
struct launchers {
  std::string opener;                    // opens a folder or a file with its usual program
  std::vector<std::string> editors;      // the first present one starts an empty editor
  std::vector<std::string> calculators;  // the first present one is the calculator
};
const launchers& systemLaunchers();
/// `desktop` with the candidates given, so tests can point it at programs of their own.
Result<std::string> desktopWith(const launchers& programs, std::string_view kind,
                                const std::string& path);
#endif
}  // namespace detail

}  // namespace velmor::tools
