#pragma once
/// Starting the text editor, the file manager or the calculator for the person at the computer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "text/words.h"

namespace velmor {

/// What the desktop is asked to show. Each backend switches over it.
enum class Desktop {
  Calculator,  // the calculator
  Editor,      // an empty text editor
  Folder,      // a folder, in the file manager
  Text,        // a text file, in the editor
};

/// The programs the launch_app tool starts, one for each word its "app" argument may give.
/// Editor stays the last: the argument is read back through the apps up to it.
enum class App { Calculator, Editor };

/// The app's word in the "app" argument: "calculator", "editor".
constexpr std::string_view word(App app) {
  switch (app) {
    case App::Calculator: return "calculator";
    case App::Editor: return "editor";
  }
  return "";
}
static_assert(word(text::after(App::Editor)).empty(),
              "Editor stays the last app: the \"app\" argument is read back up to it");
/// What the desktop is asked to show for the app.
Desktop shown(App app);

/// The name a failure gives the program: the word of the app that shows `kind` (the editor's
/// for Editor and Text), or "folder".
std::string_view programName(Desktop kind);

/// Starts the program for `kind`; path: the full path of the folder or text file inside the
/// workspace (Folder and Text), not used otherwise. Returns "Открыто" once the program has
/// started (never waits for it); "Не удалось открыть <programName>" when it cannot.
Result<std::string> desktop(Desktop kind, const std::string& path);

/// Starts a desktop program: `desktop` in the program, a recorder in tests.
using Launcher = std::function<Result<std::string>(Desktop kind, const std::string& path)>;

/// When set, runs once a folder or file to be opened on the desktop has been checked and is
/// held, before its path is asked for, so that tests can change the layout at that moment.
using Checked = std::function<void(std::string_view rel)>;

namespace detail {
#ifdef _WIN32
/// `desktop` with the Windows folder given instead of asked for, so tests can show what an
/// undeterminable or odd folder does.
Result<std::string> desktopIn(std::string_view windowsDir, Desktop kind, const std::string& path);
#else
/// The programs `desktop` may start, each a full path.
struct launchers {
  std::string opener;                    // opens a folder or a file with its usual program
  std::vector<std::string> editors;      // the first present one is the empty editor
  std::vector<std::string> calculators;  // the first present one is the calculator
};
const launchers& systemLaunchers();
/// `desktop` with the candidates given, so tests can point it at programs of their own.
Result<std::string> desktopWith(const launchers& programs, Desktop kind, const std::string& path);
#endif
}  // namespace detail

}  // namespace velmor
