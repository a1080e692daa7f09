// The approval road of a tool call over a scripted robot: where the robot fails before it
// approves anything, the call ends with the robot's error, the journal says how far it got,
// the port is released and nothing in the workspace changes. On both builds, without a port.
#include "approval/call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "approval/audit.h"
#include "approval/diaglog.h"
#include "approval/receipt.h"
#include "journal.h"
#include "robot_vectors.h"
#include "scripted_robot.h"
#include "test_signer.h"
#include "testsupport.h"
#include "tools/validate.h"
#include "usb/answer.h"
#include "usb/link.h"
#include "usb/transport.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using test::after;
using test::Reply;
using test::RobotScript;
using test::ScriptedRobot;

// A tool call as the MCP door makes it (the names and arguments given are the table's and pass
// its checks).
tools::request decoded(std::string_view tool, std::string_view args) {
  const tools::tool* row = tools::find(tool);
  if (!row) throw std::invalid_argument(std::string(tool));
  auto rq = tools::parse(*row, args);
  if (!rq) throw std::invalid_argument(std::string(args));
  return std::move(rq).value();
}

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
  void TearDown() override { test::PortList::set(nullptr); }
  std::vector<std::string> journal() const {
    std::vector<std::string> results;
    for (const auto& e : test::journalEntries(journalPath(a))) results.push_back(e.result);
    return results;
  }
  // Binds the robot that holds `signer`'s key.
  void bindTo(const test::Signer& signer) {
    a.cfg.Public = signer.publicKey();
    test::writeAll(a.configPath(), a.cfg.json());
  }
  // Each case of a table starts with no journal and no note.
  void clean() {
    std::filesystem::remove_all(receipts::path(a));
    std::filesystem::remove(journalPath(a));
    std::filesystem::remove(t / "Velmor" / "new.txt");
  }
  // How a call through `robot` ended: the requests it heard (what follows each nonce), the
  // journal, the port closed once, and what new.txt holds (empty: not there).
  void expectRoad(const ScriptedRobot& robot, const std::vector<std::string>& requests,
                  const std::vector<std::string>& results, const std::string& note) {
    std::vector<std::string> heard;
    for (const auto& line : robot.requests()) heard.push_back(line.substr(43));
    EXPECT_EQ(heard, requests);
    EXPECT_EQ(journal(), results);
    EXPECT_EQ(robot.closed(), 1);
    const auto path = t / "Velmor" / "new.txt";
    EXPECT_EQ(std::filesystem::exists(path) ? test::readAll(path) : std::string(), note);
  }

  test::TempDir t;
  agent a;
  World world;  // each test points its robot at the scripted one it runs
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
    world.robot = [&robot] { return robot.transport(); };
    auto r = call(a, decoded("create_note", R"({"path":"a.txt","text":"hello"})"), nullptr, world);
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

// While the firmware update holds the robot a call stops where it would open the port, with
// the port's own "busy": journalled "offline", the port never opened, nothing done.
TEST_F(Road, RobotHeldByTheUpdateIsBusy) {
  ScriptedRobot robot(RobotScript{});
  world.robot = [&robot] { return robot.transport(); };
  auto update = usb::holdRobot(a.dir);
  ASSERT_TRUE(update) << update.errorText();
  const std::pair<const char*, const char*> calls[] = {
      {"robot_status", "{}"}, {"create_note", R"({"path":"a.txt","text":"hello"})"}};
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    std::filesystem::remove(journalPath(a));
    auto r = call(a, decoded(tool, args), nullptr, world);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "Serial port busy");
    EXPECT_EQ(r.errorKind(), ErrorKind::Busy);
    EXPECT_EQ(journal(), (std::vector<std::string>{"requested", "offline"}));
  }
  EXPECT_TRUE(robot.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(t / "Velmor" / "a.txt"));
}

// Refused tools and arguments never get this far: the door that decodes the call answers them
// (mcp/server_test.cpp).
TEST_F(Road, UnboundRobotNeverReachesThePort) {
  ScriptedRobot robot(RobotScript{});
  world.robot = [&robot] { return robot.transport(); };
  test::writeAll(a.configPath(), config{"EMU0009", test::vectors::kOtherKey}.json());
  EXPECT_EQ(call(a, decoded("robot_status", "{}"), nullptr, world).errorText(), kAccessOff);
  EXPECT_TRUE(robot.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(journalPath(a)));
}

// What a robot holding `signer`'s key does with each request: approve it, unless `other`
// gives the replies for that operation word.
RobotScript signing(const test::Signer& signer,
                    const std::function<std::optional<std::vector<Reply>>(
                        const std::string& op, const std::string& nonce)>& other = nullptr) {
  RobotScript s;
  s.answer = [&signer, other](const std::string& line) {
    const std::string nonce = line.substr(4, 32);
    const std::size_t opAt = line.find(' ', 37) + 1;
    const std::string op = line.substr(opAt, line.find(' ', opAt) - opAt);
    if (other)
      if (auto replies = other(op, nonce)) return *replies;
    return std::vector<Reply>{
        after(5, "VL1 OK " + nonce + " " + signer.publicKey() + " " + signer.sign(line) + "\n")};
  };
  return s;
}

TEST_F(Road, ThroughTheRobot) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  bindTo(signer);
  test::writeAll(t / "Velmor" / "old.txt", "was here");
  auto on = [](const std::string& word, const std::vector<Reply>& replies) {
    return [word, replies](const std::string& op,
                           const std::string&) -> std::optional<std::vector<Reply>> {
      if (op == word) return replies;
      return std::nullopt;
    };
  };
  auto declineOn = [](const std::string& word) {
    return [word](const std::string& op,
                  const std::string& nonce) -> std::optional<std::vector<Reply>> {
      if (op == word) return std::vector<Reply>{after(5, "VL1 DENY " + nonce + "\n")};
      return std::nullopt;
    };
  };
  // The robot is unplugged once it has approved the touch: the confirming status fails.
  int statuses = 0;
  auto unplugAfterTouch = [&statuses](const std::string& op,
                                      const std::string&) -> std::optional<std::vector<Reply>> {
    if (op == "status" && ++statuses == 2)
      return std::vector<Reply>{Reply{5ms, "", "Port has been closed: unplugged"}};
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::string tool, args;
    RobotScript script;
    bool ok;
    std::string text;
    std::vector<std::string> requests;  // what follows the nonce
    std::vector<std::string> journal;
    std::string note;          // what new.txt holds afterwards; empty: not there
    std::size_t receipts = 0;  // the receipts kept: one for each call the robot approved
  } cases[] = {
      {"status",
       "robot_status",
       "{}",
       signing(signer),
       true,
       "velmor USB verified. Host " + std::string(hostName()) +
           ". Folder Velmor. Touch confirmation required for each action.",
       {"status -"},
       {"requested", "verified"},
       ""},
      {"note approved",
       "create_note",
       R"({"path":"new.txt","text":"hello"})",
       signing(signer),
       true,
       "Создан файл new.txt",
       {"status -", "create Velmor/new.txt", "status -", "done -"},
       {"requested", "touch approved", "done"},
       "hello",
       1},
      {"touch declined",
       "create_note",
       R"({"path":"new.txt","text":"hello"})",
       signing(signer, declineOn("create")),
       false,
       usb::kDenied,
       {"status -", "create Velmor/new.txt"},
       {"requested", "denied"},
       ""},
      {"unplugged after the touch",
       "create_note",
       R"({"path":"new.txt","text":"hello"})",
       signing(signer, unplugAfterTouch),
       false,
       "Port has been closed: unplugged",
       {"status -", "create Velmor/new.txt", "status -"},
       {"requested", "disconnected"},
       ""},
      {"approved, then the workspace refuses",
       "create_note",
       R"({"path":"old.txt","text":"hello"})",
       signing(signer),
       false,
       "Файл уже существует",
       {"status -", "create Velmor/old.txt", "status -", "error -"},
       {"requested", "touch approved", "error"},
       "",
       1},
      {"outcome not answered",
       "read_text",
       R"({"path":"old.txt"})",
       signing(signer, on("done", {})),
       true,
       "was here",
       {"status -", "read Velmor/old.txt", "status -", "done -"},
       {"requested", "touch approved", "done"},
       "",
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    clean();
    ScriptedRobot robot(c.script);
    world.robot = [&robot] { return robot.transport(); };
    auto r = call(a, decoded(c.tool, c.args), nullptr, world);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.errorText());
    EXPECT_EQ(r.ok() ? *r : r.errorText(), c.text);
    expectRoad(robot, c.requests, c.journal, c.note);
    // The receipts hold what the robot signed for the approved call, and check with its key.
    receipts::Checker checker(signer.publicKey());
    if (std::filesystem::exists(receipts::path(a))) checker.feed(test::readAll(receipts::path(a)));
    checker.finish();
    EXPECT_FALSE(checker.failure()) << checker.failure()->why;
    EXPECT_FALSE(checker.torn());
    EXPECT_EQ(checker.checked(), c.receipts);
  }
}

// A receipt that cannot be kept stops the approved call before it runs: the robot hears of an
// error, the journal says so, nothing is written in the workspace.
TEST_F(Road, NoReceiptNoAction) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  bindTo(signer);
  std::filesystem::create_directories(receipts::path(a));  // a folder where the file goes
  ScriptedRobot robot(signing(signer));
  world.robot = [&robot] { return robot.transport(); };
  auto r = call(a, decoded("create_note", R"({"path":"new.txt","text":"hello"})"), nullptr, world);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), receipts::kWriteError);
  expectRoad(robot, {"status -", "create Velmor/new.txt", "status -", "error -"},
             {"requested", "touch approved", "error"}, "");
  // Whoever helps the person finds why in the log.
  const std::string log = test::readAll(diag::logPath(a.dir));
  EXPECT_NE(log.find("step=\"keep the receipt\""), std::string::npos) << log;
  EXPECT_NE(log.find(receipts::path(a)), std::string::npos) << log;
}

// A call withdrawn by its client: before the operation runs, wherever the robot is, the call
// ends at once as a refusal ("denied", nothing runs, the robot hears no outcome); once it has
// run, the withdrawal changes nothing. The robot withdraws the call itself the moment a given
// request reaches it, so each case is exact without a second thread.
TEST_F(Road, Withdrawn) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  bindTo(signer);
  usb::Cancel cancel;
  // On request `word` (its `nth` one), the client withdraws; the robot answers with `replies`,
  // or approves when none are given.
  auto withdrawOn = [&cancel](const std::string& word, int nth,
                              const std::optional<std::vector<Reply>>& replies) {
    auto seen = std::make_shared<int>(0);
    return [&cancel, word, nth, replies, seen](
               const std::string& op, const std::string&) -> std::optional<std::vector<Reply>> {
      if (op == word && ++*seen == nth) {
        cancel.set();
        return replies;
      }
      return std::nullopt;
    };
  };
  const std::vector<Reply> silent;
  struct Case {
    const char* what;
    bool before;  // withdrawn before the call starts
    RobotScript script;
    std::vector<std::string> requests;
    std::vector<std::string> journal;
    std::string note;
  } cases[] = {
      {"before the robot hears of it", true, signing(signer), {}, {"requested", "denied"}, ""},
      {"while the presence check waits",
       false,
       signing(signer, withdrawOn("status", 1, silent)),
       {"status -"},
       {"requested", "denied"},
       ""},
      {"while the robot waits for the touch",
       false,
       signing(signer, withdrawOn("create", 1, silent)),
       {"status -", "create Velmor/new.txt"},
       {"requested", "denied"},
       ""},
      {"as the touch approves it",
       false,
       signing(signer, withdrawOn("create", 1, std::nullopt)),
       {"status -", "create Velmor/new.txt"},
       {"requested", "denied"},
       ""},
      {"after the approval was confirmed",
       false,
       signing(signer, withdrawOn("status", 2, std::nullopt)),
       {"status -", "create Velmor/new.txt", "status -"},
       {"requested", "denied"},
       ""},
      {"once the note is written",
       false,
       signing(signer, withdrawOn("done", 1, std::nullopt)),
       {"status -", "create Velmor/new.txt", "status -", "done -"},
       {"requested", "touch approved", "done"},
       "hello"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    clean();
    cancel.clear();
    if (c.before) cancel.set();
    ScriptedRobot robot(c.script);
    world.robot = [&robot] { return robot.transport(); };
    auto r =
        call(a, decoded("create_note", R"({"path":"new.txt","text":"hello"})"), &cancel, world);
    if (c.note.empty()) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
      EXPECT_EQ(r.errorText(), usb::kWithdrawn);
    } else {
      EXPECT_TRUE(r.ok()) << r.errorText();
    }
    expectRoad(robot, c.requests, c.journal, c.note);
  }
}

}  // namespace
}  // namespace velmor
