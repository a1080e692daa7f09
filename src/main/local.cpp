#include "main/local.h"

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
  auto tmp = fs::File::createTemp(folderOf(path), ".velmor-");
  if (!tmp) return tmp.error();
  const std::string tmpPath = tmp->path();
  auto discard = [&](const Error& e) -> Status {
    (void)tmp->close();
    (void)fs::removeFile(tmpPath);
    return e;
  };
  if (auto st = tmp->write(data); !st) return discard(st.error());
  if (auto st = tmp->chmod(mode); !st) return discard(st.error());
  // The data reaches the disk before the new name does: after a power cut the target holds
  // the old bytes or the new ones, never an empty file.
  if (auto st = tmp->sync(); !st) return discard(st.error());
  if (auto st = tmp->close(); !st) {
    (void)fs::removeFile(tmpPath);
    return st.error();
  }
  auto renamed = fs::renameReplace(tmpPath, path);
  if (!renamed) {
    (void)fs::removeFile(tmpPath);
    return renamed;
  }
  // The rename itself is an entry of the folder: on disk only once the folder is.
  return fs::syncFolder(folderOf(path));
}

}  // namespace velmor
