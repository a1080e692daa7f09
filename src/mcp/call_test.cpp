// The approval road of a tool call over a scripted robot: where the robot fails before it
// approves anything, the call ends with the robot's error, the journal says how far it got,
// the port is released and nothing in the workspace changes. On both builds, without a port.
#include "mcp/call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/audit.h"
#include "robot_vectors.h"
#include "scripted_robot.h"
#include "testsupport.h"
#include "tools/validate.h"
#include "usb/answer.h"
#include "usb/transport.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using test::after;
using test::Reply;
using test::RobotScript;
using test::ScriptedRobot;

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    a.dir = (t / "agent").string();
    a.workspace = (t / "Velmor").string();
    a.client = "Codex";
    a.cfg = config{"EMU0009", test::vectors::kKey};
    std::filesystem::create_directories(a.dir);
    std::filesystem::create_directories(a.workspace);
    test::writeAll(a.configPath(), a.cfg.json());
    test::PortList::set("COM9,303A,1001,EMU0009");
  }
  void TearDown() override {
    usb::setTransportForTest(nullptr);
    test::PortList::set(nullptr);
  }
  std::vector<std::string> journal() const {
    std::vector<std::string> results;
    std::istringstream lines(test::readAll(journalPath(a)));
    for (std::string line, result; std::getline(lines, line);) {
      EXPECT_TRUE(json::Fields().text("result", result).read(line).ok()) << line;
      results.push_back(result);
    }
    return results;
  }

  test::TempDir t;
  agent a;
};

TEST_F(Road, RobotFailingBeforeApprovalChangesNothing) {
  const std::string gone = "Port has been closed: the robot went away";
  RobotScript busy;
  busy.openError = "Serial port busy";
  RobotScript writeFails;
  writeFails.failWrite = 0;
  RobotScript noKey;
  noKey.answer = [](const std::string&) { return std::vector<Reply>{after(0, "VL1 KEY_ERROR\n")}; };
  RobotScript unplugged;
  unplugged.answer = [&](const std::string&) {
    return std::vector<Reply>{after(0, "VL1 OK "), Reply{20ms, "", gone}};
  };
  RobotScript declinesStatus;
  declinesStatus.answer = [](const std::string& line) {
    return std::vector<Reply>{after(0, "VL1 DENY " + line.substr(4, 32) + "\n")};
  };
  struct Case {
    const char* what;
    RobotScript script;
    std::string error;
    std::vector<std::string> journal;
    std::size_t requests;
  } cases[] = {
      {"port busy", busy, "Serial port busy", {"requested", "offline"}, 0},
      {"request not written", writeFails, "robot disconnected", {"requested", "unverified"}, 0},
      {"robot without a key", noKey, usb::kSigningUnavailable, {"requested", "unverified"}, 1},
      {"unplugged while answering", unplugged, gone, {"requested", "unverified"}, 1},
      {"status declined", declinesStatus, usb::kDenied, {"requested", "unverified"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(journalPath(a));
    ScriptedRobot robot(c.script);
    usb::setTransportForTest([&robot] { return robot.transport(); });
    auto r = call(a, "create_note", R"({"path":"a.txt","text":"hello"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), c.error);
    EXPECT_EQ(journal(), c.journal);
    ASSERT_EQ(robot.requests().size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(robot.requests()[0].substr(36), " Codex status -");
    }
    EXPECT_EQ(robot.opened(), std::vector<std::string>{"COM9"});
    EXPECT_EQ(robot.closed(), c.script.openError.empty() ? 1 : 0);
    EXPECT_FALSE(std::filesystem::exists(t / "Velmor" / "a.txt"));
  }
}

TEST_F(Road, RefusedArgumentsAndUnboundRobotNeverReachThePort) {
  ScriptedRobot robot(RobotScript{});
  usb::setTransportForTest([&robot] { return robot.transport(); });
  EXPECT_EQ(call(a, "create_note", R"({"path":"../a.txt","text":"x"})").errorText(),
            tools::kInvalidArguments);
  EXPECT_EQ(call(a, "delete_all", "{}").errorText(), kUnknownTool);
  test::writeAll(a.configPath(), config{"EMU0009", test::vectors::kOtherKey}.json());
  EXPECT_EQ(call(a, "robot_status", "{}").errorText(), kAccessOff);
  EXPECT_TRUE(robot.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(journalPath(a)));
}

}  // namespace
}  // namespace velmor
