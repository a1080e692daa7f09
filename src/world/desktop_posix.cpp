#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "world/desktop.h"

// On Linux there is no one editor or calculator every system has, so the launcher picks from
// fixed full paths; like the Windows build it never consults a search path, which the
// environment of whoever started us could point anywhere.

namespace velmor {
namespace {

const std::string* firstRunnable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (fs::isRunnable(c)) return &c;
  return nullptr;
}

}  // namespace

namespace detail {

const launchers& systemLaunchers() {
  static const launchers programs{
      "/usr/bin/xdg-open",
      {"/usr/bin/gnome-text-editor", "/usr/bin/gedit", "/usr/bin/kate", "/usr/bin/mousepad",
       "/usr/bin/xed", "/usr/bin/pluma"},
      {"/usr/bin/gnome-calculator", "/usr/bin/kcalc", "/usr/bin/galculator", "/usr/bin/mate-calc",
       "/usr/bin/qalculate-gtk", "/usr/bin/xcalc"},
  };
  return programs;
}

Result<std::string> desktopWith(const launchers& programs, Desktop kind, const std::string& path) {
  const std::string* program = nullptr;
  std::vector<std::string> args;
  switch (kind) {
    case Desktop::Calculator: program = firstRunnable(programs.calculators); break;
    case Desktop::Editor: program = firstRunnable(programs.editors); break;
    case Desktop::Folder:
    case Desktop::Text:
      program = &programs.opener;
      args.push_back(path);
      break;
  }
  if (!program || !process::spawnDetached(*program, args))
    return fail("Не удалось открыть " + std::string(programName(kind)));
  return std::string("Открыто");
}

}  // namespace detail

Result<std::string> desktop(Desktop kind, const std::string& path) {
  return detail::desktopWith(detail::systemLaunchers(), kind, path);
}

}  // namespace velmor
