/*
 * Checks the line protocol's requests and answers, first against a port that is not open and then
 * against a live robot. With the port closed, the error text tells a request refused for its form
 * from one that got as far as the write. The live robot is either one named in the environment or,
 * outside Windows, an emulator on a pseudo-terminal. For those tests VELMOR_TEST_PORTS must name
 * the port before `connect` or `proof` looks for the robot. The emulator tests compare what a call
 * returned with the request lines the emulator recorded.
 */
#include "usb/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "testsupport.h"
#include "usb/answer.h"

#ifndef _WIN32
#include "emulator_client.h"
#endif

namespace velmor::usb {
namespace {

using namespace std::chrono_literals;

// A link whose port is not open: anything that gets as far as writing fails with
// "robot disconnected", which shows the request was not refused before that.
link closedLink() { return link{serialTransport(), "", "Velmor", &systemClock()}; }

// The limit is 56 bytes, not characters. An accepted label still ends in an error here, so the
// tests tell the two cases apart by the text alone.
TEST(Ask, LabelLimits) {
  struct Case {
    const char* what;
    std::string label;
    bool accepted;
  } cases[] = {
      {"56 bytes", std::string(56, 'a'), true},
      {"57 bytes", std::string(57, 'a'), false},
      {"28 Cyrillic letters",
       [] {
         // Each of these letters takes two bytes in UTF-8, so 28 of them make exactly 56 bytes.
         std::string s;
         for (int i = 0; i < 28; ++i) s += "ж";
         return s;
       }(),
       true},
      {"29 Cyrillic letters",
       [] {
         // 29 letters make 58 bytes, over the limit although there are far fewer than 56
         // characters.
         std::string s;
         for (int i = 0; i < 29; ++i) s += "ж";
         return s;
       }(),
       false},
      {"tab", "a\tb", true},
      {"spaces", "my notes.txt", true},
      {"empty", "", true},
      {"CR", "a\rb", false},
      {"LF", "a\nb", false},
      {"NUL", std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    link l = closedLink();
    auto r = ask(l, "read", c.label, "", 1s);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.errorText(), c.accepted ? "robot disconnected" : "invalid request label") << c.what;
  }
}

// Digits of either case pass. The refused rows vary one thing at a time: a length of 31, 33, 34 or
// 0, or the full 32 characters with one that is no hex digit, such as the x of "0x".
TEST(Exchange, NonceMustBe32HexDigits) {
  struct Case {
    std::string nonce;
    bool accepted;
  } cases[] = {
      {std::string(32, 'a'), true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aAbBcCdDeEfF", true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(34, 'a'), false},
      {"", false},
      {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + " ", false},
      {"0x" + std::string(30, 'a'), false},
  };
  for (const auto& c : cases) {
    link l = closedLink();
    auto r = exchange(l, "status", "station", c.nonce, 1s, true);
    ASSERT_FALSE(r.ok()) << c.nonce;
    EXPECT_EQ(r.errorText(), c.accepted ? "robot disconnected" : "bad nonce") << c.nonce;
  }
}

// A robot given from outside: VELMOR_TEST_ROBOT="PORT,SERIAL,PUBLIC", e.g. the emulator
// started with --link $WINEPREFIX/dosdevices/com7 and the Windows build run under Wine
// with "COM7,EMU0001,<its key>". Shows the Windows port code against a live robot.
TEST(ExternalRobot, ProofAndSignedExchange) {
  const char* spec = std::getenv("VELMOR_TEST_ROBOT");
  // An empty variable counts as unset, so an ordinary run skips the test instead of failing it.
  if (!spec || !*spec) GTEST_SKIP() << "VELMOR_TEST_ROBOT names no robot";
  std::string text = spec;
  // With no comma at all c1 is npos and c1 + 1 wraps to 0, so the second search finds nothing
  // either. Checking c2 alone therefore catches both a missing first and a missing second comma.
  auto c1 = text.find(','), c2 = text.find(',', c1 + 1);
  ASSERT_NE(c2, std::string::npos) << "VELMOR_TEST_ROBOT is PORT,SERIAL,PUBLIC";
  std::string port = text.substr(0, c1), serialNumber = text.substr(c1 + 1, c2 - c1 - 1),
              key = text.substr(c2 + 1);
  // Four fields, with the serial number last: "COM7,EMU0001,<key>" becomes
  // "COM7,303A,1001,EMU0001". The key is not part of the listing; it serves as the pin below.
  std::string list = port + ",303A,1001," + serialNumber;
  test::TempDir dir;
#ifdef _WIN32
  _putenv_s("VELMOR_TEST_PORTS", list.c_str());
#else
  setenv("VELMOR_TEST_PORTS", list.c_str(), 1);
#endif
  // `proof` opens the port and releases it again, which lets the `connect` below take the same
  // port.
  auto proved = proof(serialNumber, key, dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(proved.ok()) << proved.errorText();
  EXPECT_EQ(*proved, key);
  auto l =
      connect(serialNumber, key, "Velmor", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  EXPECT_TRUE(ask(*l, "status", "-", "", 1500ms).ok());
  // A fixed nonce lets the test rebuild the signed line for `verify`; `ask` draws its own and
  // returns only the key.
  const std::string nonce = "ffeeddccbbaa99887766554433221100";
  auto sig = exchange(*l, "status", "station", nonce, 3s, true);
  l->close();
  ASSERT_TRUE(sig.ok()) << sig.errorText();
  EXPECT_TRUE(verify("VL1 " + nonce + " Velmor status station", key, *sig));
#ifdef _WIN32
  // On Windows an empty value removes the variable, which matches unsetenv in the other branch.
  _putenv_s("VELMOR_TEST_PORTS", "");
#else
  unsetenv("VELMOR_TEST_PORTS");
#endif
}

#ifndef _WIN32

const char kSerial[] = "EMU0001";

// Presents the emulator's pseudo-terminal as the one robot port.
class RobotTest : public ::testing::Test {
 protected:
  // Call this before `connect` or `proof`: it starts the emulator with `args` and lists its port.
  // It returns void because the ASSERT macros leave a function with a plain return.
  void start(std::vector<std::string> args = {}) {
    emu = std::make_unique<test::Emulator>(std::move(args));
    ASSERT_TRUE(emu->ok()) << emu->error;
    // Entries are separated by semicolons. The first has a path but no ids or serial number, so
    // discovery has to pass over it and pick the emulator's.
    std::string list = "/dev/ttyS0,,,;" + emu->port + ",303A,1001," + kSerial;
    setenv("VELMOR_TEST_PORTS", list.c_str(), 1);
  }
  // Runs even when a test body stopped at an ASSERT, so the listing does not leak into the next
  // test.
  void TearDown() override {
    unsetenv("VELMOR_TEST_PORTS");
    emu.reset();
  }

  // Null until `start`, since each test chooses its own arguments.
  std::unique_ptr<test::Emulator> emu;
  test::TempDir dir;  // the agent directory, where links take the robot's lock
};

// Changes only a to f, so the digits of a hex key stay as they are: "04ab" becomes "04AB".
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// One row of the table below: how the emulator treats the read request, and what `ask` must then
// return.
struct Behaviour {
  const char* what;
  std::string rule;  // for the read request
  bool pinned;       // pin the emulator's key
  std::string
      result;  // "key" (the emulator's key), "KEY" (its key in upper case), "other", or an error
};

// RobotTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class Behaviours : public RobotTest, public ::testing::WithParamInterface<Behaviour> {};

TEST_P(Behaviours, ReadRequest) {
  const Behaviour& b = GetParam();
  // The prefix ties the row's rule to read requests: "deny,stale" becomes "op=read:deny,stale".
  start({"--rule", "op=read:" + b.rule});
  auto l = connect(kSerial, b.pinned ? emu->publicKey : "", "Codex", dir.str(), serialTransport,
                   findDevice, systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  auto r = ask(*l, "read", "notes.txt", "{\"path\":\"notes.txt\"}", 5s);
  l->close();
  // These three words are markers for a successful result; any other text is the exact error
  // expected.
  if (b.result == "key" || b.result == "KEY" || b.result == "other") {
    ASSERT_TRUE(r.ok()) << r.errorText();
    if (b.result == "key") {
      EXPECT_EQ(*r, emu->publicKey);
    } else if (b.result == "KEY") {
      EXPECT_EQ(*r, upper(emu->publicKey));
    } else {
      EXPECT_NE(*r, emu->publicKey);
      EXPECT_EQ(r->size(), 130u);
    }
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), b.result);
  }
  // The robot got exactly one well-formed request line.
  auto lines = emu->requests();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // "VL1 ", the nonce, then " Codex", " read" and " notes.txt" come to 57 bytes. The JSON payload
  // given to `ask` is not on the line.
  ASSERT_EQ(line.size(), 4 + 32 + 1 + 5 + 1 + 4 + 1 + 9) << line;
  EXPECT_EQ(line.substr(0, 4), "VL1 ");
  // The first character that is not a lower-case hex digit must be the space at 36, which is 4 +
  // 32. So `ask` writes its nonces in lower case, though `exchange` also takes upper case.
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 4), 36u) << line;
  EXPECT_EQ(line.substr(36), " Codex read notes.txt");
}

// Several faults appear both with and without a pin, because the pin changes the outcome. A
// foreign key is a mismatch when pinned but is returned when not. Likewise an upper-case key comes
// back as sent without a pin, yet does not match a lower-case one.
INSTANTIATE_TEST_SUITE_P(
    Emulator, Behaviours,
    ::testing::Values(Behaviour{"approve", "approve", true, "key"},
                      Behaviour{"approve_unpinned", "approve", false, "key"},
                      Behaviour{"deny", "deny", true, kDenied},
                      Behaviour{"key_error", "key_error", true, kSigningUnavailable},
                      Behaviour{"sign_error", "sign_error", false, kSigningUnavailable},
                      Behaviour{"wrongkey_pinned", "wrongkey", true, kMismatch},
                      Behaviour{"wrongkey_unpinned", "wrongkey", false, "other"},
                      Behaviour{"badsig", "badsig", false, kMismatch},
                      Behaviour{"extra_field", "extra", false, kMismatch},
                      Behaviour{"stale_then_good", "stale", true, "key"},
                      Behaviour{"stale_then_deny", "deny,stale", true, kDenied},
                      Behaviour{"noise_and_overlong_line", "noise", true, "key"},
                      Behaviour{"split", "split", true, "key"},
                      Behaviour{"crlf", "crlf", true, "key"},
                      Behaviour{"everything_at_once", "noise,stale,split,crlf,delay=200", true,
                                "key"},
                      Behaviour{"upper_pinned", "upper", true, kMismatch},
                      Behaviour{"upper_unpinned", "upper", false, "KEY"}),
    [](const ::testing::TestParamInfo<Behaviour>& row) { return std::string(row.param.what); });

TEST_F(RobotTest, SilentRobotTimesOut) {
  start({"--rule", "op=read:silent"});
  auto l = connect(kSerial, emu->publicKey, "Velmor", dir.str(), serialTransport, findDevice,
                   systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ask(*l, "read", "notes.txt", "", 400ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), kNoAnswer);
  // The lower bound shows that the exchange really waited out its limit and did not fail early for
  // another reason.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);  // bounded by the deadline, not by the robot
}

TEST_F(RobotTest, LateAnswerIsSkippedByTheNextExchange) {
  // The answer is due 600 ms after the first request, which gives up at 200 ms, so it falls about
  // 400 ms into the second exchange.
  start({"--rule", "n=1:delay=600"});
  auto l = connect(kSerial, emu->publicKey, "Velmor", dir.str(), serialTransport, findDevice,
                   systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  auto first = ask(*l, "read", "a.txt", "", 200ms);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.errorText(), kNoAnswer);
  // The first answer arrives during the second exchange and names the first nonce.
  auto second = ask(*l, "status", "-", "", 3s);
  // Success means the answer to the first nonce was passed over and the wait went on within the
  // same time limit.
  ASSERT_TRUE(second.ok()) << second.errorText();
  EXPECT_EQ(*second, emu->publicKey);
  EXPECT_EQ(emu->requests().size(), 2u);
  l->close();
}

TEST_F(RobotTest, ErrorAnswerLeftOverEndsTheNextExchange) {
  // KEY_ERROR names no request, so a late one ends whichever exchange reads it.
  start({"--rule", "n=1:key_error,delay=600"});
  auto l = connect(kSerial, "", "Velmor", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  // Giving up leaves the link open, and nothing drops pending input between two exchanges on one
  // link. The error due at 600 ms therefore reaches the next `ask`.
  EXPECT_EQ(ask(*l, "status", "-", "", 200ms).errorText(), kNoAnswer);
  auto second = ask(*l, "status", "-", "", 3s);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.errorText(), kSigningUnavailable);
  l->close();
}

TEST_F(RobotTest, ConnectDropsWhatTheRobotSaidBefore) {
  // A KEY_ERROR names no request: left on the line, it would end the next link's exchange.
  start({"--rule", "n=1:key_error,delay=300"});
  {
    auto l = connect(kSerial, "", "Velmor", dir.str(), serialTransport, findDevice, systemClock());
    ASSERT_TRUE(l.ok()) << l.errorText();
    EXPECT_EQ(ask(*l, "read", "x", "", 100ms).errorText(), kNoAnswer);
    // The port must be free again, or the second `connect` would find it busy.
    l->close();
  }
  // Once the request has been seen, 500 ms outlasts the rule's 300 ms delay, so the error is sent
  // while no link is open.
  emu->waitForRequests(1);
  systemClock().wait(500ms);  // the late answer is now waiting on the line
  auto l = connect(kSerial, emu->publicKey, "Velmor", dir.str(), serialTransport, findDevice,
                   systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  // Had `connect` left the old KEY_ERROR in place, this would end with kSigningUnavailable.
  auto r = ask(*l, "status", "-", "", 3s);
  EXPECT_TRUE(r.ok()) << r.errorText();
  l->close();
}

// The nonce is in upper case on purpose: the line must carry it unchanged, since the signature
// covers those exact bytes.
TEST_F(RobotTest, ExchangeWithServiceNonceReturnsTheSignature) {
  start();
  auto l = connect(kSerial, emu->publicKey, "Velmor", dir.str(), serialTransport, findDevice,
                   systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  const std::string nonce = "00112233445566778899AABBCCDDEEFF";
  auto sig = exchange(*l, "status", "station", nonce, 3s, true);
  l->close();
  ASSERT_TRUE(sig.ok()) << sig.errorText();
  const std::string line = "VL1 " + nonce + " Velmor status station";
  EXPECT_EQ(emu->requests(), std::vector<std::string>{line});
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(verify(line, emu->publicKey, *sig));
  // The line end is sent but not signed, so a verifier must leave it out.
  EXPECT_FALSE(verify(line + "\n", emu->publicKey, *sig));
}

TEST_F(RobotTest, LabelsReachTheRobotAsGiven) {
  start();
  auto l = connect(kSerial, emu->publicKey, "Claude", dir.str(), serialTransport, findDevice,
                   systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  // A tab and a double space show that white space is neither collapsed nor replaced.
  const std::string tab = "a\tb  c";
  std::string cyrillic;
  // 28 two-byte letters and the 56 plain ones below both sit exactly on the label limit.
  for (int i = 0; i < 28; ++i) cyrillic += "ж";
  EXPECT_TRUE(ask(*l, "search", tab, "", 3s).ok());
  EXPECT_TRUE(ask(*l, "create", cyrillic, "", 3s).ok());
  EXPECT_TRUE(ask(*l, "create", std::string(56, 'n'), "", 3s).ok());
  l->close();
  auto lines = emu->requests();
  ASSERT_EQ(lines.size(), 3u);
  // Position 36 is just past "VL1 " and the 32-digit nonce, which differs on each run.
  EXPECT_EQ(lines[0].substr(36), " Claude search " + tab);
  EXPECT_EQ(lines[1].substr(36), " Claude create " + cyrillic);
  EXPECT_EQ(lines[2].substr(36), " Claude create " + std::string(56, 'n'));
}

// With the payload, op and label all the same, only the random bytes can make the nonces differ.
TEST_F(RobotTest, NoncesAreFreshEvenForTheSamePayload) {
  start();
  auto l = connect(kSerial, "", "Velmor", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(*l, "read", "a", "same", 3s).ok());
  l->close();
  auto lines = emu->requests();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].substr(4, 32), lines[1].substr(4, 32));
  EXPECT_NE(lines[1].substr(4, 32), lines[2].substr(4, 32));
}

TEST_F(RobotTest, ProofWithAndWithoutPin) {
  start();
  auto any = proof(kSerial, "", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(any.ok()) << any.errorText();
  EXPECT_EQ(*any, emu->publicKey);
  // The port was closed: the pinned proof opens it again.
  auto pinned =
      proof(kSerial, emu->publicKey, dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(pinned.ok()) << pinned.errorText();
  EXPECT_EQ(*pinned, emu->publicKey);
  std::string other = emu->publicKey;
  // Changes the last digit to one that is certain to differ, so the pin is still 130 hex digits
  // but belongs to no robot here.
  other[129] = other[129] == '0' ? '1' : '0';
  auto wrong = proof(kSerial, other, dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.errorText(), kMismatch);
  // The pin is compared by case, so even the right key fails when written in upper case.
  auto upperPin =
      proof(kSerial, upper(emu->publicKey), dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_FALSE(upperPin.ok());
  EXPECT_EQ(upperPin.errorText(), kMismatch);
  // Both mismatches count too: the key is judged only from an answer, so those requests had
  // already reached the robot.
  EXPECT_EQ(emu->requests().size(), 4u);
  for (const auto& line : emu->requests()) EXPECT_EQ(line.substr(36), " Velmor status -");
}

// Discovery fails on the serial number, so no request goes out to the robot that is there.
TEST_F(RobotTest, ProofOfAnotherRobotFindsNone) {
  start();
  auto r = proof("EMU0002", "", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(),
            "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт");
  EXPECT_TRUE(emu->requests().empty());
}

// Links hold kRobotLock shared and so do not shut each other out; what turns the second away is
// the port itself, held exclusively by the first.
TEST_F(RobotTest, SecondLinkFindsThePortBusy) {
  start();
  auto first =
      connect(kSerial, "", "Velmor", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(first.ok()) << first.errorText();
  auto second =
      connect(kSerial, "", "Codex", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.errorText(), "Serial port busy");
  // Once the holder closes, the next one gets through.
  first->close();
  auto third = connect(kSerial, "", "Codex", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(third.ok()) << third.errorText();
  EXPECT_TRUE(ask(*third, "status", "-", "", 3s).ok());
  third->close();
}

TEST_F(RobotTest, VanishedPortIsNotFound) {
  start();
  // Replaces the listing made by `start`. The serial number still matches, so discovery succeeds
  // and the failure comes from opening a path that does not exist.
  setenv("VELMOR_TEST_PORTS", "/dev/pts/velmor-missing,303A,1001,EMU0001", 1);
  auto l = connect(kSerial, "", "Velmor", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.errorText(), "Serial port not found");
}

TEST_F(RobotTest, WriteToAClosedLinkIsADisconnect) {
  start();
  auto l = connect(kSerial, "", "Velmor", dir.str(), serialTransport, findDevice, systemClock());
  ASSERT_TRUE(l.ok()) << l.errorText();
  // Closing leaves the transport object in the link, so a later `ask` still reaches its write and
  // fails there.
  l->close();
  EXPECT_EQ(ask(*l, "status", "-", "", 1s).errorText(), "robot disconnected");
  EXPECT_TRUE(emu->requests().empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace velmor::usb
