#pragma once
// The ground of the workspace tools' tests: a workspace folder in a fresh temporary folder, the
// desktop's launches recorded rather than made, and the tools run there as execute runs them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launches.h"
#include "testlink.h"
#include "testsupport.h"
#include "tools/table.h"
#include "tools/workspace.h"

namespace velmor::test {

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(ws); }
  /// Links a test made with trackedLink go with it.
  void TearDown() override { removeTrackedLinks(); }

  /// What the tool `row` does with `in` in the workspace, with the launcher, the folder
  /// handle's ways and the check hook below.
  Result<std::string> runRow(const tools::tool& row, const tools::input& in) {
    tools::request rq;
    rq.row = &row;
    rq.in = in;
    return tools::execute(rq, u8(ws), launch, ways, checked);
  }
  /// Writes `data` to the file `rel` below the workspace.
  void file(const std::string& rel, const std::string& data = "x") {
    writeAll(ws / std::filesystem::u8path(rel), data);
  }

  RecordedLaunches recorded;
  Launcher launch = RecordedLaunches::launcher();
  wsdir::Ways ways;
  Checked checked;
  TempDir tmp;
  std::filesystem::path ws = tmp / "Velmor";
};

}  // namespace velmor::test
