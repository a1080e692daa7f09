// The line protocol over a scripted robot in this process: the same on every system, with
// delays, short reads and failing writes and reads that a real port cannot be made to show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "robot_vectors.h"
#include "scripted_robot.h"
#include "test_signer.h"
#include "testsupport.h"
#include "usb/answer.h"
#include "usb/link.h"
#include "usb/transport.h"

namespace velmor::usb {
namespace {

using namespace std::chrono_literals;
namespace v = test::vectors;
using test::after;
using test::Reply;
using test::RobotScript;
using test::ScriptedRobot;

// Answers every request line with the same replies.
RobotScript answering(const std::vector<Reply>& replies) {
  RobotScript s;
  s.answer = [replies](const std::string&) { return replies; };
  return s;
}

// Answers every request by declining it, naming its own nonce.
RobotScript declining() {
  RobotScript s;
  s.answer = [](const std::string& line) {
    return std::vector<Reply>{after(0, "VL1 DENY " + line.substr(4, 32) + "\n")};
  };
  return s;
}

link opened(ScriptedRobot& robot, std::string pinned) {
  link l{robot.transport(), std::move(pinned), "Velmor", &systemClock()};
  EXPECT_TRUE(l.io->open("SCRIPTED").ok());
  return l;
}

Result<std::string> exchangeVector(ScriptedRobot& robot, bool pinned, bool wantSignature,
                                   Duration timeout = 3s) {
  link l = opened(robot, pinned ? v::kKey : "");
  return exchange(l, "read", "notes.txt", v::kNonce, timeout, wantSignature);
}

TEST(ScriptedExchange, KnownAnswersInAnyReadSize) {
  for (const auto& a : v::kAnswers) {
    for (std::size_t maxRead : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      for (bool wantSignature : {true, false}) {
        SCOPED_TRACE(std::string(a.what) + " maxRead=" + std::to_string(maxRead) +
                     (wantSignature ? " signature" : " key"));
        RobotScript script = answering({after(0, a.bytes)});
        script.maxRead = maxRead;
        script.hangUpWhenDone = true;  // an undecided exchange ends when the bytes do
        ScriptedRobot robot(script);
        auto r = exchangeVector(robot, a.pinned, wantSignature);
        EXPECT_EQ(robot.requests(), std::vector<std::string>{v::kLine});
        if (a.result == "approved" || a.result == "other") {
          ASSERT_TRUE(r.ok()) << r.errorText();
          const bool mine = a.result == "approved";
          EXPECT_EQ(*r, wantSignature ? (mine ? v::kSignature : v::kOtherSignature)
                                      : (mine ? v::kKey : v::kOtherKey));
        } else {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.errorText(), a.result == "undecided"
                                       ? std::string("Port has been closed: robot unplugged")
                                       : a.result);
        }
      }
    }
  }
}

TEST(ScriptedExchange, Faults) {
  const std::string gone = "Read failed: the robot went away";
  struct Case {
    const char* what;
    RobotScript script;
    Duration timeout;
    std::string result;  // "approved" or the error text
    std::size_t requestsSeen;
  };
  RobotScript writeFails = answering({after(0, v::approval())});
  writeFails.failWrite = 0;
  RobotScript writeCutShort = writeFails;
  writeCutShort.shortWrite = true;
  Case cases[] = {
      {"write fails", writeFails, 1s, "robot disconnected", 0},
      {"write cut short", writeCutShort, 1s, "robot disconnected", 0},
      {"read fails before the answer", answering({Reply{0ms, "", gone}, after(0, v::approval())}),
       1s, gone, 1},
      {"read fails after part of the answer",
       answering({after(0, v::approval().substr(0, 100)), Reply{20ms, "", gone}}), 1s, gone, 1},
      {"read failure after the decision is never read",
       answering({after(0, v::approval()), Reply{0ms, "", gone}}), 1s, "approved", 1},
      {"silent robot", RobotScript{}, 300ms, kNoAnswer, 1},
      {"answer after the time limit", answering({after(600, v::approval())}), 200ms, kNoAnswer, 1},
      {"answer in pieces over time",
       answering({after(50, v::approval().substr(0, 40)), after(150, v::approval().substr(40, 90)),
                  after(250, v::approval().substr(130))}),
       2s, "approved", 1},
      {"noise, then the answer late within the limit",
       answering({after(0, "I (12) boot\n"), after(400, v::approval())}), 2s, "approved", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRobot robot(c.script);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = exchangeVector(robot, true, true, c.timeout);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(robot.requests().size(), c.requestsSeen);
    if (c.result == "approved") {
      ASSERT_TRUE(r.ok()) << r.errorText();
      EXPECT_EQ(*r, v::kSignature);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.errorText(), c.result);
    }
    if (c.result == kNoAnswer) {
      EXPECT_GE(took, c.timeout);
      EXPECT_LT(took, c.timeout + 2s);  // ended by the limit, not by the robot
    }
  }
}

TEST(ScriptedExchange, LateAnswerIsSkippedByTheNextExchange) {
  // The robot declines each request 400 ms after it; the first exchange gives up at 100 ms.
  RobotScript script = declining();
  script.answer = [](const std::string& line) {
    return std::vector<Reply>{after(400, "VL1 DENY " + line.substr(4, 32) + "\n")};
  };
  ScriptedRobot robot(script);
  link l = opened(robot, "");
  EXPECT_EQ(ask(l, "read", "a.txt", "", 100ms).errorText(), kNoAnswer);
  // The first decline names the first nonce and arrives during the second exchange, which
  // must wait for its own.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(l, "read", "b.txt", "", 3s).errorText(), kDenied);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  ASSERT_EQ(robot.requests().size(), 2u);
  EXPECT_NE(robot.requests()[0].substr(4, 32), robot.requests()[1].substr(4, 32));
}

// connect() and proof() find the robot in the port listing and open it through the transport
// a test chose.
class ScriptedPort : public ::testing::Test {
 protected:
  void SetUp() override { test::PortList::set("COM9,303A,1001,EMU0009"); }
  void TearDown() override { test::PortList::set(nullptr); }
  void use(ScriptedRobot& robot) {
    port = [&robot] { return robot.transport(); };
  }
  test::TempDir dir;                  // the agent directory, where links take the robot's lock
  Transports port = serialTransport;  // what connect() opens: the robot of use()
};

TEST_F(ScriptedPort, ConnectDropsWhatTheRobotSaidBefore) {
  // A KEY_ERROR names no request: left on the line, it would end the link's first exchange.
  RobotScript script = declining();
  script.waiting = "VL1 KEY_ERROR\n";
  ScriptedRobot robot(script);
  use(robot);
  auto l = connect("EMU0009", "", "Codex", dir.str(), port, findDevice, systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  EXPECT_EQ(robot.opened(), std::vector<std::string>{"COM9"});
  EXPECT_EQ(robot.unread(), 0u);
  EXPECT_EQ(ask(*l, "status", "-", "", 1s).errorText(), kDenied);
  l->close();
  EXPECT_EQ(robot.closed(), 1);
}

TEST_F(ScriptedPort, ConnectFailures) {
  struct Case {
    const char* what;
    std::string serialNumber;
    std::string openError;
    std::string result;
    std::size_t opens;
  } cases[] = {
      {"port busy", "EMU0009", "Serial port busy", "Serial port busy", 1},
      {"port gone", "EMU0009", "Serial port not found", "Serial port not found", 1},
      {"another robot's serial", "EMU0002", "",
       "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RobotScript script = declining();
    script.openError = c.openError;
    ScriptedRobot robot(script);
    use(robot);
    auto l = connect(c.serialNumber, "", "Velmor", dir.str(), port, findDevice, systemClock());
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.errorText(), c.result);
    EXPECT_EQ(robot.opened().size(), c.opens);
    EXPECT_TRUE(robot.requests().empty());
  }
}

TEST_F(ScriptedPort, ProofAsksForStatusAndReleasesThePort) {
  struct Case {
    const char* what;
    RobotScript script;
    std::string result;
  } cases[] = {
      {"declined", declining(), kDenied},
      {"no key", answering({after(0, "VL1 KEY_ERROR\n")}), kSigningUnavailable},
      {"unplugged while answering", answering({Reply{10ms, "", "Port has been closed: gone"}}),
       "Port has been closed: gone"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRobot robot(c.script);
    use(robot);
    auto r = proof("EMU0009", v::kKey, dir.str(), port, findDevice, systemClock());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), c.result);
    ASSERT_EQ(robot.requests().size(), 1u);
    EXPECT_EQ(robot.requests()[0].substr(36), " Velmor status -");
    EXPECT_EQ(robot.closed(), 1);
  }
}

TEST_F(ScriptedPort, ProofOfASigningRobot) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  RobotScript script;
  script.answer = [&signer](const std::string& line) {
    return std::vector<Reply>{after(0, "VL1 OK " + line.substr(4, 32) + " " + signer.publicKey() +
                                           " " + signer.sign(line) + "\n")};
  };
  ScriptedRobot robot(script);
  use(robot);
  struct Case {
    const char* what;
    std::string pinned;
    std::string result;  // the key, or the error text
  } cases[] = {
      {"unpinned", "", signer.publicKey()},
      {"pinned", signer.publicKey(), signer.publicKey()},
      {"pinned to another robot", v::kKey, kMismatch},
      {"pinned in upper case", v::upperHex(signer.publicKey()), kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = proof("EMU0009", c.pinned, dir.str(), port, findDevice, systemClock());
    EXPECT_EQ(r.ok() ? *r : r.errorText(), c.result);
  }
  EXPECT_EQ(robot.closed(), 4);
}

// The firmware update and the links take turns on the robot: while the update holds it no link
// touches the port, and the update cannot take it while any link holds it. A link gives it back
// when it closes, or when it goes unclosed.
TEST_F(ScriptedPort, TheUpdateAndTheLinksTakeTurns) {
  ScriptedRobot robot(declining());
  use(robot);
  {
    auto update = holdRobot(dir.str());
    ASSERT_TRUE(update) << update.errorText();
    for (int i = 0; i < 2; ++i) {
      auto l = connect("EMU0009", "", "Codex", dir.str(), port, findDevice, systemClock());
      ASSERT_FALSE(l);
      EXPECT_EQ(l.errorText(), "Serial port busy");
      EXPECT_EQ(l.errorKind(), ErrorKind::Busy);
      EXPECT_EQ(proof("EMU0009", "", dir.str(), port, findDevice, systemClock()).errorText(),
                "Serial port busy");
    }
    EXPECT_TRUE(robot.opened().empty());
  }
  auto first = connect("EMU0009", "", "Codex", dir.str(), port, findDevice, systemClock());
  ASSERT_TRUE(first) << first.errorText();
  {
    auto second = connect("EMU0009", "", "Velmor", dir.str(), port, findDevice, systemClock());
    ASSERT_TRUE(second) << second.errorText();
    first->close();
    auto update = holdRobot(dir.str());
    ASSERT_FALSE(update);
    EXPECT_EQ(update.errorText(), "Serial port busy");
    EXPECT_EQ(update.errorKind(), ErrorKind::Busy);
  }
  EXPECT_EQ(robot.closed(), 2);
  EXPECT_TRUE(holdRobot(dir.str()));
  EXPECT_TRUE(robot.requests().empty());
}

#ifndef _WIN32
// The lock file is kept by path in the agent directory: a link or a FIFO there ends the connect
// with the file's error before the port is touched.
TEST_F(ScriptedPort, LockFileThatIsNoPlainFileKeepsThePortShut) {
  ScriptedRobot robot(declining());
  use(robot);
  const std::string lockPath = (dir / std::string(kRobotLock)).string();
  test::writeAll(dir / "elsewhere", "keep\n");
  std::filesystem::create_symlink(dir / "elsewhere", lockPath);
  auto l = connect("EMU0009", "", "Codex", dir.str(), port, findDevice, systemClock());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.errorKind(), ErrorKind::LinkRefused);
  EXPECT_EQ(l.errorText(), "open " + lockPath + ": not a regular file (a link)");
  EXPECT_FALSE(holdRobot(dir.str()));
  EXPECT_TRUE(robot.opened().empty());
  EXPECT_EQ(test::readAll(dir / "elsewhere"), "keep\n");
}
#endif

}  // namespace
}  // namespace velmor::usb
