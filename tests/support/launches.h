#pragma once
// What the workspace tools would open on the desktop, recorded instead of opened, for the tests
// of the tools module (which links the launcher seam this needs).

#include <string>
#include <vector>

#include "tools/workspace.h"

namespace velmor::test {

struct Launch {
  tools::Desktop kind;
  std::string path;
};

/// Every launch recorded since the current RecordedLaunches began.
inline std::vector<Launch>& launches() {
  static std::vector<Launch> all;
  return all;
}

/// While it lives, each launch is recorded in launches() and answered "Открыто"; nothing opens.
class RecordedLaunches {
 public:
  RecordedLaunches() {
    launches().clear();
    tools::setLauncherForTest(&record);
  }
  ~RecordedLaunches() { tools::setLauncherForTest(nullptr); }
  RecordedLaunches(const RecordedLaunches&) = delete;
  RecordedLaunches& operator=(const RecordedLaunches&) = delete;

 private:
  static Result<std::string> record(tools::Desktop kind, const std::string& path) {
    launches().push_back({kind, path});
    return std::string("Открыто");
  }
};

}  // namespace velmor::test
