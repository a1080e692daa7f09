#pragma once
// What the workspace tools would open on the desktop, recorded instead of opened: tests hand
// execute RecordedLaunches::launcher() in place of the desktop's programs.

#include <string>
#include <vector>

#include "tools/workspace.h"

namespace velmor::test {

struct Launch {
  Desktop kind;
  std::string path;
};

/// Every launch recorded since the current RecordedLaunches began.
inline std::vector<Launch>& launches() {
  static std::vector<Launch> all;
  return all;
}

/// Starts launches() afresh; each launch through launcher() is recorded there and answered
/// "Открыто"; nothing opens.
class RecordedLaunches {
 public:
  RecordedLaunches() { launches().clear(); }
  RecordedLaunches(const RecordedLaunches&) = delete;
  RecordedLaunches& operator=(const RecordedLaunches&) = delete;

  static Launcher launcher() { return &record; }

 private:
  static Result<std::string> record(Desktop kind, const std::string& path) {
    launches().push_back({kind, path});
    return std::string("Открыто");
  }
};

}  // namespace velmor::test
