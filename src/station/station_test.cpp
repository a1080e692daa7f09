// The loop's logic with the real robot emulator on a pseudo-terminal and a service scripted in
// the test (the end-to-end tests run the built program against the HTTPS test service). Waits
// are recorded instead of slept.
#include "station/station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "approval/audit.h"
#include "approval/call.h"
#include "approval/diaglog.h"
#include "journal.h"
#include "json/json.h"
#include "recording_clock.h"
#include "scripted_robot.h"
#include "station/job.h"
#include "test_signer.h"
#include "testsupport.h"
#include "usb/link.h"
#include "usb/transport.h"

#ifndef _WIN32
#include <stdlib.h>

#include "emulator_client.h"
#endif

namespace velmor::station {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const char kSerial[] = "EMU-STATION";
const std::string kNonce = "0123456789abcdef0123456789ABCDEF";
const std::string kToken = std::string(32, 'a') + std::string(32, '7');

// Waits are recorded; each really lasts a moment so a running worker gets a turn.
class RecordingClock : public test::RecordingClock {
 public:
  RecordingClock() : test::RecordingClock(2ms) {}
};

// The console lines the station prints, each without its LF, appended to `said`.
std::function<void(std::string_view)> lines(std::vector<std::string>& said) {
  return [&said](std::string_view text) {
    EXPECT_EQ(text.substr(text.size() - 1), "\n");
    said.emplace_back(text.substr(0, text.size() - 1));
  };
}

// One request as the service received it.
struct Request {
  std::string endpoint, token, body;
  std::map<std::string, std::string> members;
};

// The service's side, scripted per test. Only the loop thread posts.
struct Service {
  std::vector<Request> log;
  std::string nonce = kNonce, token = kToken;
  std::function<Result<std::string>(Service&, const Request&)> desktop;
  std::function<Result<std::string>(Service&, const Request&)> login;

  Result<std::string> operator()(std::string_view endpoint, std::string_view bearer,
                                 const json::Table& body) {
    Request r{std::string(endpoint), std::string(bearer), json::Out(body).dump(), {}};
    r.members = json::readTable(r.body).value();
    log.push_back(r);
    if (endpoint == "challenge") return nonce;
    if (endpoint == "login") return login ? login(*this, r) : Result<std::string>(token);
    return desktop(*this, r);
  }
  std::vector<Request> desktops() const {
    std::vector<Request> out;
    for (auto& r : log)
      if (r.endpoint == "desktop") out.push_back(r);
    return out;
  }
  size_t count(const std::string& endpoint) const {
    size_t n = 0;
    for (auto& r : log) n += r.endpoint == endpoint;
    return n;
  }
};

const std::string kConnected = "Робот проверен. Компьютер подключён.";
const std::string kFromPhone = "Запрос от телефона. Проверьте экран робота.";
const std::string kLost = "Связь прервана, повторное подключение…";

// A port that will not open: held by another program (kind Busy, as the serial layer says it)
// or failing for another reason.
class RefusedPort final : public usb::Transport {
 public:
  explicit RefusedPort(Error why) : why_(std::move(why)) {}
  Status open(std::string_view) override { return why_; }
  Result<std::size_t> read(std::uint8_t*, std::size_t, usb::Duration) override {
    return fail("Port has been closed: not open");
  }
  Result<std::size_t> write(std::string_view) override {
    return fail("Port has been closed: not open");
  }
  Status discard() override { return {}; }
  void close() override {}

 private:
  Error why_;
};

// Sign-in against a robot inside the test, on both builds: while another program holds the
// port (an assistant's server waiting for a touch) the station waits and tries again as after a
// lost connection, at the start and when it signs in again; any other failure to open the port
// still ends it.
TEST(StationPort, HeldPortIsWaitedOut) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  test::TempDir t;
  agent a;
  a.home = t.str();
  a.dir = (t / "agent").string();
  a.workspace = (t / "ws").string();
  a.cfg = config{kSerial, signer.publicKey()};
  stdfs::create_directories(a.dir);
  stdfs::create_directories(a.workspace);
  test::writeAll(a.configPath(), a.cfg.json());
  test::PortList ports(std::string("COM7,303A,1001,") + kSerial);

  // The robot signs every request line with its key.
  test::RobotScript signing;
  signing.answer = [&signer](const std::string& line) {
    return std::vector<test::Reply>{test::after(5, "VL1 OK " + line.substr(4, 32) + " " +
                                                       signer.publicKey() + " " +
                                                       signer.sign(line) + "\n")};
  };
  const Error held = fail(ErrorKind::Busy, "Serial port busy");
  const std::vector<std::string> header = {
      "Режим телефона · 127.0.0.1 · Ctrl+C для выхода",
      "Передаются названия операций, их статус и результаты команд телефона. Нужен робот по USB."};
  struct Case {
    std::string name;
    std::vector<std::optional<Error>> opens;   // each connect in turn: refused, or the robot
    std::vector<Result<std::string>> replies;  // each desktop poll in turn; then ""
    std::string error;
    std::vector<std::string> said;  // after the two header lines
    std::vector<std::chrono::milliseconds> waits;
    std::size_t logins;
  } cases[] = {
      {"held at the start",
       {held, held},
       {std::string("null")},
       "Ошибка ответа Velmor",
       {kLost, kLost, kConnected},
       {4000ms, 4000ms, 1100ms},
       1},
      {"held when signing in again after a lost connection",
       {std::nullopt, held},
       {fail("Нет связи с Velmor"), std::string("null")},
       "Ошибка ответа Velmor",
       {kConnected, kLost, kLost, kConnected},
       {4000ms, 4000ms, 1100ms},
       2},
      {"not there at all",
       {fail(ErrorKind::NotFound, "Serial port not found")},
       {},
       "Serial port not found",
       {},
       {},
       0},
      {"refused for another reason after a lost connection",
       {std::nullopt, fail("Invalid serial port")},
       {fail("Velmor HTTP 502")},
       "Invalid serial port",
       {kConnected, kLost},
       {4000ms},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedRobot robot(signing);
    std::size_t opens = 0;
    Service service;
    std::size_t polls = 0;
    service.desktop = [&](Service&, const Request&) -> Result<std::string> {
      std::size_t n = polls++;
      return n < c.replies.size() ? c.replies[n] : Result<std::string>(std::string(""));
    };
    RecordingClock clock;
    std::vector<std::string> said;
    World world;
    world.clock = &clock;
    world.robot = [&]() -> std::unique_ptr<usb::Transport> {
      std::size_t n = opens++;
      if (n < c.opens.size() && c.opens[n]) return std::make_unique<RefusedPort>(*c.opens[n]);
      return robot.transport();
    };
    world.print = lines(said);
    Station st(a, world, std::ref(service), "127.0.0.1");
    Status r = st.run();
    st.join();

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), c.error);
    std::vector<std::string> want = header;
    want.insert(want.end(), c.said.begin(), c.said.end());
    EXPECT_EQ(said, want);
    EXPECT_EQ(clock.waits, c.waits);
    EXPECT_EQ(service.count("login"), c.logins);
    // Every attempt asked for a fresh nonce; only the robot that opened saw a request, one per
    // sign-in, and no refused attempt left the port open.
    EXPECT_EQ(service.count("challenge"), opens);
    EXPECT_EQ(robot.requests().size(), c.logins);
    EXPECT_EQ(robot.closed(), static_cast<int>(robot.opened().size()));
    // A held port never cost the token of a poll that had one: each sign-in was needed.
    for (const auto& d : service.desktops()) EXPECT_EQ(d.token, kToken);
  }
}

#ifndef _WIN32

// A job whose argument is its id unless one is given: the stand-in for perform below tells the
// jobs apart by it.
std::string jobReply(const std::string& id, const std::string& op = "list",
                     const std::string& arg = "") {
  return json::Out(json::Table{{"ID", id}, {"Op", op}, {"Arg", arg.empty() ? id : arg}}).dump();
}

// A stand-in for perform that records each job (by its argument, the job's id) and can hold a
// job until released.
struct Jobs {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::map<std::string, bool> held;

  std::string run(std::string_view id, std::string_view op) {
    std::unique_lock lock(m);
    started.push_back(std::string(id));
    cv.wait(lock, [&] { return !held[std::string(id)]; });
    return "result of " + std::string(op) + " " + std::string(id);
  }
  void hold(const std::string& id) {
    std::lock_guard lock(m);
    held[id] = true;
  }
  void release(const std::string& id) {
    {
      std::lock_guard lock(m);
      held[id] = false;
    }
    cv.notify_all();
  }
  std::vector<std::string> list() {
    std::lock_guard lock(m);
    return started;
  }
};

class StationTest : public ::testing::Test {
 public:
  void SetUp() override { startRobot({}); }
  void TearDown() override {
    unsetenv("VELMOR_TEST_PORTS");
    emu.reset();
  }
  // A fresh robot and a fresh record of what was said and waited (tables of cases reuse one
  // fixture).
  void startRobot(std::vector<std::string> args) {
    said.clear();
    clock.waits.clear();
    emu = std::make_unique<test::Emulator>(std::move(args));
    ASSERT_TRUE(emu->ok()) << emu->error;
    plug();
    a.home = t.str();
    a.dir = (t / "agent").string();
    a.workspace = (t / "ws").string();
    a.client = "Codex";  // the station journals as Velmor whatever it was given
    a.cfg = config{kSerial, emu->publicKey};
    stdfs::create_directories(a.dir);
    stdfs::create_directories(a.workspace);
    test::writeAll(a.configPath(), a.cfg.json());
  }
  void plug() {
    std::string list = emu->port + ",303A,1001," + kSerial;
    setenv("VELMOR_TEST_PORTS", list.c_str(), 1);
  }
  static void unplug() { setenv("VELMOR_TEST_PORTS", "", 1); }

  // Runs the loop to its end with the stand-in perform; returns its error.
  std::string runLoop(bool realPerform = false) {
    World world;
    world.clock = &clock;
    world.print = lines(said);
    Perform perform;
    if (!realPerform)
      perform = [&](const agent& who, std::string_view op, std::string_view id) {
        EXPECT_EQ(who.client, "Velmor");
        return jobs.run(id, op);
      };
    Station st(a, world, std::ref(service), "127.0.0.1", perform);
    Status r = st.run();
    st.join();
    EXPECT_FALSE(r.ok());
    return r.ok() ? "(success)" : r.errorText();
  }
  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count(said.begin(), said.end(), line));
  }

  test::TempDir t;
  agent a;
  std::unique_ptr<test::Emulator> emu;
  Service service;
  RecordingClock clock;
  Jobs jobs;
  std::vector<std::string> said;
};

TEST_F(StationTest, SignsInWithTheRobotsSignatureThenPolls) {
  service.desktop = [](Service& s, const Request&) -> Result<std::string> {
    return std::string(s.desktops().size() < 3 ? "null" : "");
  };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Режим телефона · 127.0.0.1 · Ctrl+C для выхода",
                      "Передаются названия операций, их статус и результаты команд телефона. "
                      "Нужен робот по USB.",
                      kConnected}));
  ASSERT_EQ(service.log.size(), 5u);
  EXPECT_EQ(service.log[0].endpoint, "challenge");
  EXPECT_EQ(service.log[0].body, "{}");
  EXPECT_EQ(service.log[0].token, "");
  // The robot signed the station's status line with the service's nonce, as Velmor.
  auto lines = emu->requests();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "VL1 " + kNonce + " Velmor status station");
  const Request& login = service.log[1];
  EXPECT_EQ(login.endpoint, "login");
  EXPECT_EQ(login.token, "");
  EXPECT_EQ(login.members.at("nonce"), kNonce);
  EXPECT_EQ(login.members.at("role"), "desktop");
  EXPECT_TRUE(usb::verify(lines[0], emu->publicKey, login.members.at("signature")));
  EXPECT_EQ(login.body, R"({"nonce":")" + kNonce + R"(","role":"desktop","signature":")" +
                            login.members.at("signature") + "\"}");
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(service.log[i].endpoint, "desktop");
    EXPECT_EQ(service.log[i].token, kToken);
    EXPECT_EQ(service.log[i].body,
              std::string(R"({"event":"","id":"","os":"windows","result":""})"));
  }
  // 1.1 s after each successful post; the empty reply ends the loop at once.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{1100ms, 1100ms}));
}

TEST_F(StationTest, SignInFailures) {
  struct Case {
    std::string name, nonce;
    Result<std::string> token;
    std::string error;
    size_t robotLines;
    bool login;
  } cases[] = {
      {"nonce with a line feed", kNonce + "\n", kToken, "bad nonce", 0, false},
      {"short nonce", kNonce.substr(1), kToken, "bad nonce", 0, false},
      {"63-digit token", kNonce, kToken.substr(1), "Не удалось проверить робота", 1, true},
      {"65-digit token", kNonce, kToken + "0", "Не удалось проверить робота", 1, true},
      {"token with a letter past f", kNonce, "g" + kToken.substr(1), "Не удалось проверить робота",
       1, true},
      {"token with a line feed", kNonce, kToken.substr(1) + "\n", "Не удалось проверить робота", 1,
       true},
      {"login refused", kNonce, fail("Velmor HTTP 401"), "Velmor HTTP 401", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRobot({});
    service = Service{};
    service.nonce = c.nonce;
    service.login = [&](Service&, const Request&) { return c.token; };
    service.desktop = [](Service&, const Request&) -> Result<std::string> {
      return std::string("");
    };
    EXPECT_EQ(runLoop(), c.error);
    EXPECT_EQ(emu->requests().size(), c.robotLines);
    EXPECT_EQ(service.count("login"), c.login ? 1u : 0u);
    EXPECT_EQ(service.count("desktop"), 0u);
    // The port was closed on the way out: the robot opens again at once.
    auto l = usb::connect(kSerial, emu->publicKey, "Velmor", a.dir, usb::serialTransport,
                          usb::findDevice, systemClock());
    EXPECT_TRUE(l.ok()) << l.errorText();
  }
}

// While the firmware update holds the robot, sign-in gets the port's own "busy" before it
// writes anything to the robot or asks for a token; once the update is over it signs in.
TEST_F(StationTest, SignInWhileTheUpdateHoldsTheRobotIsBusy) {
  Post post = std::ref(service);
  auto update = usb::holdRobot(a.dir);
  ASSERT_TRUE(update) << update.errorText();
  auto r = signIn(a, post, usb::serialTransport, usb::findDevice, systemClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.errorText(), "Serial port busy");
  EXPECT_EQ(r.errorKind(), ErrorKind::Busy);
  EXPECT_TRUE(emu->requests().empty());
  EXPECT_EQ(service.count("login"), 0u);
  update->release();
  auto again = signIn(a, post, usb::serialTransport, usb::findDevice, systemClock());
  ASSERT_TRUE(again) << again.errorText();
  EXPECT_EQ(*again, kToken);
}

TEST_F(StationTest, UpperCaseTokenIsUsedAsReceived) {
  service.token = "ABCDEF" + kToken.substr(6);
  service.desktop = [](Service&, const Request&) -> Result<std::string> { return std::string(""); };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  EXPECT_EQ(service.desktops().at(0).token, "ABCDEF" + kToken.substr(6));
}

TEST_F(StationTest, RobotWithAnotherKeyGetsNoLogin) {
  startRobot({"--rule", "*:wrongkey"});
  service.desktop = [](Service&, const Request&) -> Result<std::string> { return std::string(""); };
  EXPECT_EQ(runLoop(), "Подпись робота не совпала. Доступ закрыт");
  EXPECT_EQ(service.count("login"), 0u);
}

TEST_F(StationTest, EndsWhen) {
  struct Case {
    std::string name;
    std::function<void(StationTest&)> onThirdPoll;
    std::string error;
  } cases[] = {
      {"the binding is removed", [](StationTest& s) { stdfs::remove(s.a.configPath()); },
       "Привязка отключена"},
      {"the binding is replaced",
       [](StationTest& s) {
         test::writeAll(s.a.configPath(), config{kSerial, "04" + std::string(128, 'b')}.json());
       },
       "Привязка отключена"},
      {"the robot is unplugged", [](StationTest&) { unplug(); },
       "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт"},
      {"a second robot is plugged in",
       [](StationTest& s) {
         std::string list =
             s.emu->port + ",303A,1001," + kSerial + ";/dev/null,303A,1001," + kSerial;
         setenv("VELMOR_TEST_PORTS", list.c_str(), 1);
       },
       "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRobot({});
    service = Service{};
    service.desktop = [&](Service& s, const Request&) -> Result<std::string> {
      if (s.desktops().size() == 3) c.onThirdPoll(*this);
      return std::string("{}");
    };
    EXPECT_EQ(runLoop(), c.error);
    EXPECT_EQ(service.count("desktop"), 3u);
  }
}

TEST_F(StationTest, NotPairedAtTheStart) {
  stdfs::remove(a.configPath());
  service.desktop = [](Service&, const Request&) -> Result<std::string> { return std::string(""); };
  EXPECT_EQ(runLoop(), "Сначала выполните привязку через пункт 1");
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(service.log.empty());
  EXPECT_TRUE(emu->requests().empty());
}

TEST_F(StationTest, ServiceGoneAtTheStart) {
  service.nonce = "";
  World world;
  world.clock = &clock;
  world.print = lines(said);
  Station st(
      a, world,
      [](std::string_view, std::string_view, const json::Table&) -> Result<std::string> {
        return fail("Нет связи с Velmor");
      },
      "");
  auto r = st.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "Нет связи с Velmor");
  EXPECT_TRUE(emu->requests().empty());
}

// Each job runs once per new ID: repeated offers of the same job are ignored, A-B-A runs A
// twice, and each outcome is reported once.
TEST_F(StationTest, JobsRunOncePerNewId) {
  struct Case {
    std::string name;
    std::vector<std::string> offered;  // each offered until its outcome has come back
    std::vector<std::string> run;
  } cases[] = {
      {"the same job twice", {"A", "A"}, {"A"}},
      {"A, B, A", {"A", "B", "A"}, {"A", "B", "A"}},
      {"A, A, B, B", {"A", "A", "B", "B"}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRobot({});
    service = Service{};
    jobs.started.clear();
    // Each offer lasts until its job's outcome comes back, or for three polls when the job did
    // not start; after the last one the reply is empty, which ends the loop.
    size_t phase = 0, polls = 0, startsBefore = 0;
    service.desktop = [&](Service&, const Request& r) -> Result<std::string> {
      bool done = polls > 0 && r.members.at("id") == c.offered[phase];
      bool idle = polls >= 3 && count(kFromPhone) == startsBefore;
      if (done || idle) {
        ++phase;
        polls = 0;
        startsBefore = count(kFromPhone);
      }
      if (phase == c.offered.size()) return std::string("");
      ++polls;
      return jobReply(c.offered[phase]);
    };
    EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
    EXPECT_EQ(jobs.list(), c.run);
    EXPECT_EQ(count(kFromPhone), c.run.size());
    // Every outcome went out exactly once, with its text.
    std::vector<std::string> reported;
    for (auto& r : service.desktops())
      if (!r.members.at("id").empty()) {
        reported.push_back(r.members.at("id"));
        EXPECT_EQ(r.members.at("result"), "result of list " + r.members.at("id"));
      }
    EXPECT_EQ(reported, c.run);
  }
}

// While a job runs, a new one is not started and not remembered: it starts after the outcome
// has been taken only if the service still offers it.
TEST_F(StationTest, NewJobWhileOneRuns) {
  jobs.hold("A");
  int polls = 0;
  size_t outcomeOfA = 0;
  service.desktop = [&](Service& s, const Request& r) -> Result<std::string> {
    ++polls;
    if (r.members.at("id") == "A") outcomeOfA = s.desktops().size();
    if (polls == 1) return jobReply("A");
    if (polls <= 4) return jobReply("B");  // ignored: A is running
    if (polls == 5) {
      jobs.release("A");
      return std::string("null");
    }
    if (outcomeOfA == 0 || s.desktops().size() < outcomeOfA + 2) return std::string("null");
    if (s.desktops().size() == outcomeOfA + 2) return jobReply("C");  // offered after: runs
    if (r.members.at("id") == "C") return std::string("");
    return std::string("{}");
  };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  EXPECT_EQ(jobs.list(), (std::vector<std::string>{"A", "C"}));
}

// A failed post while a job runs keeps the token (the robot is busy with the job); once no job
// runs, a failed post drops it and the next pass signs in again.
TEST_F(StationTest, FailedPostKeepsTheTokenOnlyWhileAJobRuns) {
  jobs.hold("A");
  int polls = 0;
  bool failedOnce = false, delivered = false;
  service.desktop = [&](Service& s, const Request& r) -> Result<std::string> {
    ++polls;
    switch (polls) {
      case 1: return jobReply("A");
      case 2:
      case 3: return fail("Нет связи с Velmor");
      case 4: jobs.release("A"); return jobReply("A");
      default: break;
    }
    if (r.members.at("id") == "A" && !failedOnce) {  // no job runs now: the token goes
      failedOnce = true;
      return fail("Velmor HTTP 502");
    }
    if (r.members.at("id") == "A")
      delivered = true;
    else if (delivered)
      return std::string("");  // one more poll after delivery, then stop
    (void)s;
    return std::string("null");
  };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  EXPECT_EQ(service.count("challenge"), 2u);
  EXPECT_EQ(count(kConnected), 2u);
  EXPECT_EQ(count(kLost), 3u);
  EXPECT_EQ(emu->requests().size(), 2u);  // two sign-ins, nothing else reached the robot
  // The outcome of A rode on every post after it ended until one succeeded.
  auto d = service.desktops();
  std::vector<std::string> ids;
  for (auto& r : d) ids.push_back(r.members.at("id"));
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4),
            (std::vector<std::string>{"", "", "", ""}));
  auto firstA = static_cast<size_t>(std::find(ids.begin(), ids.end(), "A") - ids.begin());
  // Reported until a post succeeded: the failed one, then the successful one, then no more.
  ASSERT_EQ(ids.size(), firstA + 3);
  EXPECT_EQ(ids.at(firstA + 1), "A");
  EXPECT_EQ(ids.at(firstA + 2), "");
  EXPECT_EQ(jobs.list(), std::vector<std::string>{"A"});
  // 4 s after each failed post, 1.1 s after each good one.
  size_t fails = 0;
  for (auto w : clock.waits) fails += w == 4000ms;
  EXPECT_EQ(fails, 3u);
}

// A lost connection goes to the diagnostics log once per outage, with what the HTTP client
// said of it; the log holds none of the nonce, the robot's signature, its key or the token,
// though the run handled each twice.
TEST_F(StationTest, LostConnectionIsLoggedOncePerOutage) {
  const std::string cause = "POST https://127.0.0.1/desktop: Could not connect to server";
  int polls = 0;
  service.desktop = [&](Service&, const Request&) -> Result<std::string> {
    switch (++polls) {
      case 1:
      case 2:
      case 3:
      case 5: return causedBy(fail("Нет связи с Velmor"), cause);
      case 4: return std::string("null");
      default: return std::string("");
    }
  };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  auto logged = diag::lastFailures(a.dir, 10);
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged)
    EXPECT_NE(line.find(R"(error step="poll the phone service" kind=Other shown="Нет связи с )"
                        R"(Velmor" cause=")" +
                        cause + "\""),
              std::string::npos)
        << line;
  const std::string log = test::readAll(diag::logPath(a.dir));
  std::vector<std::string> secrets = {kNonce, kToken, emu->publicKey};
  for (const auto& r : service.log)
    if (r.endpoint == "login") secrets.push_back(r.members.at("signature"));
  ASSERT_GE(secrets.size(), 5u);  // at least two sign-ins
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The feed: lines written after the start, one per post, oldest first; lines from before the
// start are never told, and a line that rode on a failed post is not sent again.
TEST_F(StationTest, ActivityFeedOnePerPost) {
  agent codex = a;
  const std::string old = journalLine(codex, "read_text", "Velmor/a.txt", Stage::Done,
                                      std::chrono::system_clock::now());
  test::writeAll(stdfs::path(journalPath(a)), old);
  auto add = [&](const std::string& client, const std::string& tool, Stage stage) {
    agent who = a;
    who.client = client;
    std::ofstream(journalPath(a), std::ios::app | std::ios::binary)
        << journalLine(who, tool, "Velmor/secret.txt", stage, std::chrono::system_clock::now());
  };
  int polls = 0;
  service.desktop = [&](Service&, const Request&) -> Result<std::string> {
    switch (++polls) {
      case 1:
        add("Codex", "search_files", Stage::Requested);
        add("Codex", "search_files", Stage::Done);
        add("Claude", "read_text", Stage::Denied);
        return std::string("null");
      case 3: return fail("Нет связи с Velmor");
      case 6: return std::string("");
      default: return std::string("null");
    }
  };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  std::vector<std::string> events;
  for (auto& r : service.desktops()) events.push_back(r.members.at("event"));
  EXPECT_EQ(events,
            (std::vector<std::string>{"", "Codex · Поиск · запрос", "Codex · Поиск · выполнено",
                                      "Claude · Чтение · отклонено", "", ""}));
  for (auto& r : service.log) EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
}

TEST_F(StationTest, NoJournalAtTheStartIsReadFromItsBeginning) {
  int polls = 0;
  service.desktop = [&](Service&, const Request&) -> Result<std::string> {
    if (++polls == 1) {
      agent who = a;
      EXPECT_TRUE(audit(who, "list_dir", "Velmor", Stage::Requested).ok());
    }
    return std::string(polls < 3 ? "null" : "");
  };
  EXPECT_EQ(runLoop(), "Ошибка ответа Velmor");
  EXPECT_EQ(service.desktops().at(1).members.at("event"), "Codex · Список файлов · запрос");
}

// Jobs through the real approval: the robot sees Velmor's request lines and the journal
// gets Velmor's lines, which the feed then tells.
TEST_F(StationTest, JobsThroughTheRobot) {
  startRobot({"--rule", "op=search:deny"});
  test::writeAll(stdfs::path(a.workspace) / "plan.txt", "x");
  const std::vector<std::pair<std::string, std::string>> offered = {
      {"1", "status"}, {"2", "List"}, {"3", "list"}, {"4", "search"}};
  size_t next = 0;
  std::map<std::string, std::string> results;
  service.desktop = [&](Service&, const Request& r) -> Result<std::string> {
    if (!r.members.at("id").empty()) {
      results[r.members.at("id")] = r.members.at("result");
      ++next;
    }
    if (next < offered.size()) return jobReply(offered[next].first, offered[next].second, "plan");
    return std::string(results.size() == offered.size() ? "" : "null");
  };
  EXPECT_EQ(runLoop(true), "Ошибка ответа Velmor");
  EXPECT_EQ(results, (std::map<std::string, std::string>{
                         {"1", "Подпись робота по USB проверена"},
                         {"2", "Команда недоступна"},
                         {"3", "plan.txt"},
                         {"4", "Запрос отклонён или устройство недоступно"}}));
  std::vector<std::string> lines;
  for (auto& l : emu->requests()) lines.push_back(l.substr(37));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Velmor status station", "Velmor status -", "Velmor status -",
                                      "Velmor list Velmor", "Velmor status -", "Velmor done -",
                                      "Velmor status -", "Velmor search plan"}));
  const std::vector<std::string> journal = test::journalLines(journalPath(a));
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "Velmor robot_status requested", "Velmor robot_status verified",
                         "Velmor list_dir requested", "Velmor list_dir touch approved",
                         "Velmor list_dir done", "Velmor search_files requested",
                         "Velmor search_files denied"}));
}

#endif  // !_WIN32

}  // namespace
}  // namespace velmor::station
