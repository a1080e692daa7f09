#include "main/local.h"

#ifdef VELMOR_TESTING
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

#include "platform/fs.h"

namespace velmor {

Result<agent> local() {
  auto home = fs::homeDir();
  if (!home) return home.error();
  auto cfgDir = fs::configDir();
  if (!cfgDir) return cfgDir.error();
  agent a;
  a.home = *home;
  a.dir = fs::join(*cfgDir, "Velmor");
  a.workspace = fs::join(*home, "Velmor");
  a.client = "Velmor";
  auto text = readBinding(a);
  if (!text) return text.error();
  if (text->has_value()) {
    auto c = parseConfig(**text);
    if (!c) return c.error();
    a.cfg = std::move(*c);
  }
  return a;
}

namespace {

std::string folderOf(const std::string& path) {
#ifdef _WIN32
  auto slash = path.find_last_of("\\/");
#else
  auto slash = path.rfind('/');
#endif
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

Status atomicFile(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file is the File's until it replaces `path`: every return before that, and
  // an interruption of the process meanwhile, removes it.
  auto tmp = fs::File::createTemp(folderOf(path), ".velmor-");
  if (!tmp) return tmp.error();
  if (auto st = tmp->write(data); !st) return st;
  if (auto st = tmp->chmod(mode); !st) return st;
  // The data reaches the disk before the new name does: after a power cut the target holds
  // the old bytes or the new ones, never an empty file.
  if (auto st = tmp->sync(); !st) return st;
#ifdef VELMOR_TESTING
  detail::pauseBeforeReplace(path);
#endif
  if (auto st = tmp->replace(path); !st) return st;
  // The rename itself is an entry of the folder: on disk only once the folder is.
  return fs::syncFolder(folderOf(path));
}

#ifdef VELMOR_TESTING
void detail::pauseBeforeReplace(const std::string& path) {
  const char* name = std::getenv("VELMOR_TEST_PAUSE_REPLACE");
  if (!name || path.substr(path.find_last_of("\\/") + 1) != name) return;
  std::fputs("paused before the rename\n", stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::seconds(120));
}
#endif

}  // namespace velmor
