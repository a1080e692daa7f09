// The approval of a tool call over a scripted robot: where the robot fails before it
// approves anything, the call ends with the robot's error, the journal says how far it got,
// the port is released and nothing in the workspace changes. On both builds, without a port.
#include "approval/call.h"

#include <gtest/gtest.h>

#include <chrono>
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
#include "recording_clock.h"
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

// A tool call as the MCP server makes it (the names and arguments given are the table's and pass
// its checks).
tools::request decoded(std::string_view tool, std::string_view args) {
  const tools::tool* row = tools::find(tool);
  if (!row) throw std::invalid_argument(std::string(tool));
  auto rq = tools::parse(*row, args);
  if (!rq) throw std::invalid_argument(std::string(args));
  return std::move(rq).value();
}

class Approval : public ::testing::Test {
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
  void expectCallEnded(const ScriptedRobot& robot, const std::vector<std::string>& requests,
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

TEST_F(Approval, RobotFailingBeforeApprovalChangesNothing) {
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
TEST_F(Approval, RobotHeldByTheUpdateIsBusy) {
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

// Refused tools and arguments never get this far: the server that decodes the call answers them
// (mcp/server_test.cpp).
TEST_F(Approval, UnboundRobotNeverReachesThePort) {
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

TEST_F(Approval, ThroughTheRobot) {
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
    expectCallEnded(robot, c.requests, c.journal, c.note);
    // The receipts hold what the robot signed for the approved call, and check with its key.
    receipts::Checker checker(signer.publicKey());
    if (std::filesystem::exists(receipts::path(a))) checker.feed(test::readAll(receipts::path(a)));
    checker.finish();
    EXPECT_FALSE(checker.failure()) << checker.failure()->why;
    EXPECT_FALSE(checker.torn());
    EXPECT_EQ(checker.checked(), c.receipts);
    EXPECT_EQ(checker.unsealed(), 0u) << "every receipt the approval keeps is sealed";
  }
}

// A receipt that cannot be kept stops the call before its action runs, and the journal says
// so: with the file's last line unreadable (a folder in its place) the robot is not even asked;
// with a receipt written by someone else while the robot waited for the touch (one who did not
// hold the robot), the robot's signature names a place in the chain that is gone, so nothing is
// written and the robot hears of an error. Whoever helps the person finds why in the log.
TEST_F(Approval, NoReceiptNoAction) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  bindTo(signer);
  auto writtenMeanwhile = [this](const std::string& op,
                                 const std::string&) -> std::optional<std::vector<Reply>> {
    if (op == "create") test::writeAll(receipts::path(a), "{}\n");
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    RobotScript script;
    std::vector<std::string> requests, journal;
    std::string cause;  // a part of the log's line
  } cases[] = {
      {"a folder where the file goes",
       [this] { std::filesystem::create_directories(receipts::path(a)); },
       signing(signer),
       {"status -"},
       {"requested", "error"},
       "not a regular file"},
      {"a receipt written while the robot waited",
       [] {},
       signing(signer, writtenMeanwhile),
       {"status -", "create Velmor/new.txt", "status -", "error -"},
       {"requested", "touch approved", "error"},
       "its last line changed while the robot was asked"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    clean();
    std::filesystem::remove(diag::logPath(a.dir));
    c.before();
    ScriptedRobot robot(c.script);
    world.robot = [&robot] { return robot.transport(); };
    auto r =
        call(a, decoded("create_note", R"({"path":"new.txt","text":"hello"})"), nullptr, world);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), receipts::kWriteError);
    expectCallEnded(robot, c.requests, c.journal, "");
    const std::string log = test::readAll(diag::logPath(a.dir));
    EXPECT_NE(log.find("step=\"keep the receipt\""), std::string::npos) << log;
    EXPECT_NE(log.find(receipts::path(a)), std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
  }
  EXPECT_EQ(test::readAll(receipts::path(a)), "{}\n") << "nothing written after the stranger";
}

// A call withdrawn by its client: before the operation runs, wherever the robot is, the call
// ends at once as a refusal ("denied", nothing runs, the robot hears no outcome); once it has
// run, the withdrawal changes nothing. The robot withdraws the call itself the moment a given
// request reaches it, so each case is exact without a second thread.
TEST_F(Approval, Withdrawn) {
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
    expectCallEnded(robot, c.requests, c.journal, c.note);
  }
}

// The robot that is never touched: the call waits the whole touch wait (32 s on the world's
// clock, which here runs a thousand times faster than real time), then ends as a refusal with
// the robot's silence as its text; nothing runs.
TEST_F(Approval, TouchWaitEndsTheCall) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  bindTo(signer);
  ScriptedRobot robot(signing(signer, [](const std::string& op, const std::string&) {
    return op == "create" ? std::optional(std::vector<Reply>{}) : std::nullopt;
  }));
  world.robot = [&robot] { return robot.transport(); };
  test::FastClock clock(1000);
  world.clock = &clock;
  const auto start = clock.now();
  const auto realStart = std::chrono::steady_clock::now();
  auto r = call(a, decoded("create_note", R"({"path":"new.txt","text":"hello"})"), nullptr, world);
  EXPECT_GE(clock.now() - start, usb::kTouchWait);
  // Reckoned on the world's clock, not in real time.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, usb::kTouchWait);
  ASSERT_FALSE(r.ok()) << *r;
  EXPECT_EQ(r.errorText(), usb::kNoAnswer);
  expectCallEnded(robot, {"status -", "create Velmor/new.txt"}, {"requested", "denied"}, "");
}

}  // namespace
}  // namespace velmor
