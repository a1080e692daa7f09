#include "main/local.h"

#include <optional>
#include <string>
#include <utility>
#ifdef VELMOR_TESTING
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace velmor {

namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of(os::kPathSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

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
  copy.dir = folderOf(*exe);
  const std::string name = "/Velmor";
  if (copy.dir.size() <= name.size() ||
      copy.dir.compare(copy.dir.size() - name.size(), name.size(), name) != 0)
    return std::nullopt;
  if (copy.binary() != *exe || !fs::exists(copy.configPath())) return std::nullopt;
  return copy.dir;
}

#ifdef VELMOR_TESTING
// The test build's pause before the rename (atomicFile in local.h); no release build has it.
void pauseBeforeReplace(const std::string& path) {
  const std::optional<std::string> name = env::find("VELMOR_TEST_PAUSE_REPLACE");
  if (!name || path.substr(path.find_last_of("\\/") + 1) != *name) return;
  std::fputs("paused before the rename\n", stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::seconds(120));
}
#endif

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
  a.client = "Velmor";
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

Status atomicFile(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file is the File's until it replaces `path`: every return before that, and
  // an interruption of the process meanwhile, removes it.
  auto tmp = fs::File::createTemp(folderOf(path), kTempPrefix);
  if (!tmp) return tmp.error();
  if (auto st = tmp->write(data); !st) return st;
  if (auto st = tmp->chmod(mode); !st) return st;
  // The data reaches the disk before the new name does: after a power cut the target holds
  // the old bytes or the new ones, never an empty file.
  if (auto st = tmp->sync(); !st) return st;
#ifdef VELMOR_TESTING
  pauseBeforeReplace(path);
#endif
  if (auto st = tmp->replace(path); !st) return st;
  // The rename itself is an entry of the folder: on disk only once the folder is.
  return fs::syncFolder(folderOf(path));
}

}  // namespace velmor
