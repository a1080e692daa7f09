#include "main/local.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/system.h"
#include "usb/answer.h"

namespace velmor {

namespace {

// Linux: the agent directory of a copy the installation placed, whatever the environment it is
// started with. The installation puts the copy and robot.json in <configuration folder>/Velmor,
// where the configuration folder may come from XDG_CONFIG_HOME; the assistants start the copy
// with an environment of their own, which need not name that folder. So a program that runs as
// <folder>/velmor, in a folder named Velmor holding a robot.json (of any kind: a bad one is
// refused as such, not passed over), belongs to that folder. Any other program, the build's own
// or a package's, follows the environment. Windows names the configuration folder itself.
std::optional<std::string> installedFolder() {
  if (!os::kConfigFromEnvironment) return std::nullopt;
  auto exe = fs::executablePath();
  if (!exe) return std::nullopt;
  agent copy;
  copy.dir = fs::folderOf(*exe);
  const std::string name = "/Velmor";
  if (copy.dir.size() <= name.size() ||
      copy.dir.compare(copy.dir.size() - name.size(), name.size(), name) != 0)
    return std::nullopt;
  if (copy.binary() != *exe || !fs::exists(copy.configPath())) return std::nullopt;
  return copy.dir;
}

}  // namespace

Result<agent> localFolders() {
  auto home = fs::homeDir();
  if (!home) return home.error();
  agent a;
  a.home = *home;
  if (auto own = installedFolder()) {
    a.dir = std::move(*own);
  } else {
    auto cfgDir = fs::configDir();
    if (!cfgDir) return cfgDir.error();
    a.dir = fs::join(*cfgDir, "Velmor");
  }
  a.workspace = fs::join(*home, "Velmor");
  a.client = std::string(usb::kOwnClient);
  // Nothing is read or written in a folder that someone else may change.
  if (auto st = checkAgentDir(a); !st) return st.error();
  return a;
}

Result<agent> local() {
  auto a = localFolders();
  if (!a) return a;
  auto text = readBinding(*a);
  if (!text) return text.error();
  if (text->has_value()) {
    auto c = parseConfig(**text);
    if (!c) return c.error();
    a->cfg = std::move(*c);
  }
  return a;
}

}  // namespace velmor
