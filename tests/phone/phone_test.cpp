// Phone mode end to end: the built program's `station` (and menu item 4) against the test
// service over HTTPS on 127.0.0.1, with the robot emulator approving or refusing. What each
// side saw is checked: the console lines, the service's requests and the results it received,
// the request lines the robot saw, and the journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator_client.h"
#include "journal.h"
#include "json/json.h"
#include "service.h"
#include "testsupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSerial = "VM-PHONE";
const std::string kHeader2 =
    "Передаются названия операций, их статус и результаты команд телефона. Нужен робот по USB.";
const std::string kConnected = "Робот проверен. Компьютер подключён.";
const std::string kFromPhone = "Запрос от телефона. Проверьте экран робота.";
const std::string kLost = "Связь прервана, повторное подключение…";
const std::string kRefused = "Запрос отклонён или устройство недоступно";

// The emulator presented as the robot: its pseudo-terminal, or for the Windows build a COM port
// of the Wine prefix linked to it.
struct Robot {
  std::unique_ptr<test::Emulator> emu;
  std::string portName;

  explicit Robot(const std::vector<std::string>& rules = {}) {
    std::vector<std::string> args;
    for (auto& r : rules) args.insert(args.end(), {"--rule", r});
    if (test::windowsProgram()) {
      // A COM number of its own for each robot of this process (up to four at once), from this
      // program's numbers, 220 to 319: a block for each share of a sharded run. The processes
      // that share the Wine prefix beside it keep to their own (tests/robot.h).
      static int made = 0;
      const char* shard = std::getenv("GTEST_SHARD_INDEX");
      const int block = shard != nullptr ? std::atoi(shard) % 2 : 0;
      int n = 220 + 50 * block + 4 * static_cast<int>(getpid() % 12) + made++ % 4;
      std::string link = test::winePrefix() + "/dosdevices/com" + std::to_string(n);
      stdfs::create_directories(test::winePrefix() + "/dosdevices");
      std::error_code ec;
      stdfs::remove(link, ec);
      args.insert(args.end(), {"--link", link});
      portName = "COM" + std::to_string(n);
    }
    emu = std::make_unique<test::Emulator>(args);
    if (portName.empty()) portName = emu->port;
  }
  std::string ports() const { return portName + ",303A,1001," + kSerial; }
  /// The request lines without their nonces: "Velmor status -".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : emu->requests()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, std::regex("VL1 [0-9a-f]{32} (.*)"))) << l;
      out.push_back(m[1].str());
    }
    return out;
  }
};

// One run of `velmor station` in folders of its own.
struct Phone {
  test::TempDir t;
  test::Service svc;
  Robot& robot;
  std::map<std::string, std::string> env = test::homeEnv(t.path());
  std::unique_ptr<test::Child> child;
  std::vector<std::string> out;

  explicit Phone(Robot& r, bool bind = true) : robot(r) {
    EXPECT_TRUE(svc.ok()) << "run through tests/service/with-service.sh";
    svc.reset();
    svc.setKey(robot.emu->publicKey);
    if (bind) {
      stdfs::create_directories(agentDir());
      test::writeAll(agentDir() / "robot.json", R"({"Serial":")" + kSerial + R"(","Public":")" +
                                                    robot.emu->publicKey + R"("})");
    }
    stdfs::create_directories(workspace());
    env["VELMOR_TEST_PORTS"] = robot.ports();
    env["VELMOR_SERVICE_URL"] = svc.url("good", host());
    env["SSL_CERT_FILE"] = svc.caFile();
  }
  // WinHTTP under Wine matches certificates by host name only.
  static std::string host() { return test::windowsProgram() ? "localhost" : "127.0.0.1"; }
  stdfs::path agentDir() const { return t.path() / "config" / "Velmor"; }
  stdfs::path workspace() const { return t.path() / "home" / "Velmor"; }

  void start(std::vector<std::string> args = {"station"}) {
    auto argv = test::programCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<test::Child>(argv, env);
  }
  /// Reads console lines until `line` has come; false if the program said it no more.
  bool waitFor(const std::string& line, std::chrono::seconds limit = 90s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto l = child->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!l) return false;
      out.push_back(*l);
      if (*l == line) return true;
    }
    return false;
  }
  /// Why the station did not get as far as a test expected: the console lines it printed, how
  /// it ended (waiting a little for that) and what it said on standard error.
  std::string why() {
    std::string said = "console lines: " + ::testing::PrintToString(out);
    said += "; exit status " + std::to_string(child->wait(5s));
    return said + "; standard error: " + child->errText();
  }
  /// Ends the station with an empty reply and returns its exit status; the rest of its
  /// console lines land in `out`.
  int stop() {
    svc.script("desktop", R"([{"body":""}])");
    int status = child->wait(60s);
    while (auto l = child->readLine(1s)) out.push_back(*l);
    return status;
  }
  std::map<std::string, std::string> results() {
    std::map<std::string, std::string> r;
    auto state = json::parse(svc.control("GET", "/state"));
    if (!state) return r;
    for (const auto& [k, v] : state->members)
      if (k == "results")
        for (const auto& [id, text] : v.members) r[id] = text.text;
    return r;
  }
  /// Waits until the service has the results of `n` jobs.
  bool waitForResults(size_t n, std::chrono::seconds limit = 120s) {
    return test::waitUntil([&] { return results().size() >= n; }, limit, 200ms);
  }
  /// Waits until the activity feed has told `n` lines.
  bool waitForEvents(size_t n, std::chrono::seconds limit = 120s) {
    return test::waitUntil([&] { return events().size() >= n; }, limit, 200ms);
  }
  /// The bodies of the desktop requests, in order.
  std::vector<std::map<std::string, std::string>> desktops() {
    std::vector<std::map<std::string, std::string>> bodies;
    for (auto& r : svc.requests())
      if (r.path == "/v1/desktop") bodies.push_back(json::readTable(r.body).value());
    return bodies;
  }
  size_t count(const std::string& path) {
    size_t n = 0;
    for (auto& r : svc.requests()) n += r.path == path;
    return n;
  }
  /// The journal as "client tool result" lines.
  std::vector<std::string> journal() const {
    return test::journalLines(agentDir() / "audit.jsonl");
  }
  /// Every non-empty activity line the service received.
  std::vector<std::string> events() {
    std::vector<std::string> e;
    for (auto& d : desktops())
      if (!d["event"].empty()) e.push_back(d["event"]);
    return e;
  }
};

std::string header(const std::string& host) {
  return "Режим телефона · " + host + " · Ctrl+C для выхода";
}

// Standard error without what Wine itself writes there for a program the station started: Wine's
// own explorer.exe, opening the folder, can die on a null pointer in a prefix without a desktop,
// and its Unix side still writes on the stream it inherited.
std::string programErr(const std::string& err) {
  if (!test::windowsProgram()) return err;
  std::string kept;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wine: ", 0) != 0) kept += line + "\n";
  return kept;
}

// Every phone command of the table, with the robot approving: the results the service got,
// the robot's request lines, the journal under Velmor and the activity feed.
TEST(Phone, EveryCommandThroughTheRobot) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  test::writeAll(p.workspace() / "plan.txt", "x");
  p.start();
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  EXPECT_EQ(p.out, (std::vector<std::string>{header(Phone::host()), kHeader2, kConnected}));
  p.svc.jobs(R"([{"ID":"j1","Op":"status"},{"ID":"j2","Op":"list"},
                 {"ID":"j3","Op":"note","Arg":"Купить <хлеб> & молоко"},
                 {"ID":"j4","Op":"search","Arg":"plan"},{"ID":"j5","Op":"calculator"},
                 {"ID":"j6","Op":"editor"},{"ID":"j7","Op":"folder"},{"ID":"j8","Op":"List"}])");
  ASSERT_TRUE(p.waitForResults(8)) << p.child->errText();
  EXPECT_EQ(p.stop(), 1);
  test::closeWindowsPrograms();
  EXPECT_EQ(programErr(p.child->errText()), "Ошибка ответа Velmor\n");

  // The note: one file named by the local time, holding the text byte for byte.
  std::string note;
  for (auto& e : stdfs::directory_iterator(p.workspace()))
    if (e.path().filename().string().rfind("voice-", 0) == 0) note = e.path().filename().string();
  EXPECT_TRUE(std::regex_match(note, std::regex(R"(voice-\d{8}-\d{6}\.txt)"))) << note;
  EXPECT_EQ(test::readAll(p.workspace() / note), "Купить <хлеб> & молоко");

  auto opened = [](const std::string& kind) {
    return test::desktopOpens(kind) ? std::string("Открыто") : kRefused;
  };
  auto r = p.results();
  EXPECT_EQ(r, (std::map<std::string, std::string>{{"j1", "Подпись робота по USB проверена"},
                                                   {"j2", "plan.txt"},
                                                   {"j3", "Создан файл " + note},
                                                   {"j4", "plan.txt"},
                                                   {"j5", opened("calculator")},
                                                   {"j6", opened("editor")},
                                                   {"j7", opened("folder")},
                                                   {"j8", "Команда недоступна"}}));

  auto done = [](bool ok) { return std::string(ok ? "done" : "error"); };
  std::vector<std::string> lines = {"Velmor status station", "Velmor status -"};
  auto action = [&](const std::string& op, const std::string& label, const std::string& word) {
    lines.insert(lines.end(), {"Velmor status -", "Velmor " + op + " " + label, "Velmor status -",
                               "Velmor " + word + " -"});
  };
  action("list", "Velmor", "done");
  action("create", "Velmor/" + note, "done");
  action("search", "plan", "done");
  action("app", "Калькулятор", done(test::desktopOpens("calculator")));
  action("app", "Текстовый редактор", done(test::desktopOpens("editor")));
  action("folder", "Velmor", done(test::desktopOpens("folder")));
  EXPECT_EQ(robot.lines(), lines);

  std::vector<std::string> journal = {"Velmor robot_status requested",
                                      "Velmor robot_status verified"};
  auto approved = [&](const std::string& tool, const std::string& word) {
    journal.insert(journal.end(),
                   {"Velmor " + tool + " requested", "Velmor " + tool + " touch approved",
                    "Velmor " + tool + " " + word});
  };
  approved("list_dir", "done");
  approved("create_note", "done");
  approved("search_files", "done");
  approved("launch_app", done(test::desktopOpens("calculator")));
  approved("launch_app", done(test::desktopOpens("editor")));
  approved("open_folder", done(test::desktopOpens("folder")));
  EXPECT_EQ(p.journal(), journal);

  // The feed told the journal's lines in order, one per poll (so it lags behind a busy
  // journal), and nothing else.
  const std::map<std::string, std::string> tools = {
      {"robot_status", "Проверка USB"},    {"list_dir", "Список файлов"},
      {"create_note", "Новая заметка"},    {"search_files", "Поиск"},
      {"launch_app", "Запуск приложения"}, {"open_folder", "Открытие папки"}};
  const std::map<std::string, std::string> words = {{"requested", "запрос"},
                                                    {"verified", "проверено"},
                                                    {"touch approved", "разрешено"},
                                                    {"done", "выполнено"},
                                                    {"error", "ошибка"}};
  std::vector<std::string> told;
  for (auto& line : journal) {
    std::istringstream parts(line);
    std::string client, tool, word;
    parts >> client >> tool;
    std::getline(parts >> std::ws, word);
    told.push_back(client + " · " + tools.at(tool) + " · " + words.at(word));
  }
  auto feed = p.events();
  ASSERT_GE(feed.size(), 8u);
  ASSERT_LE(feed.size(), told.size());
  EXPECT_EQ(feed, std::vector<std::string>(
                      told.begin(), told.begin() + static_cast<std::ptrdiff_t>(feed.size())));
  // Each approved job left a receipt that checks with the robot's key alone, in the order the
  // jobs ran, naming the phone's client.
  const stdfs::path receipts = p.t.path() / "config" / "Velmor" / "receipts.jsonl";
  auto checked = test::checkReceiptsIndependently(receipts, robot.emu->publicKey);
  EXPECT_EQ(checked.out, "ok 6\n") << checked.err;
  std::vector<std::string> kept;
  std::istringstream receiptLines(test::readAll(receipts));
  for (std::string line; std::getline(receiptLines, line);) {
    std::string client, tool;
    ASSERT_TRUE(json::Fields().text("client", client).text("tool", tool).read(line).ok()) << line;
    kept.push_back(client + " " + tool);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"Velmor list_dir", "Velmor create_note",
                                            "Velmor search_files", "Velmor launch_app",
                                            "Velmor launch_app", "Velmor open_folder"}));
  // Neither paths nor note texts ever went to the service.
  for (auto& req : p.svc.requests()) {
    EXPECT_EQ(req.body.find("хлеб"), std::string::npos) << req.body;
    EXPECT_EQ(req.body.find(p.workspace().string()), std::string::npos) << req.body;
  }
  // One console line per job.
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), kFromPhone), 8);
  // Nor to the diagnostics log, which holds the run's start and its end.
  const stdfs::path log = p.t.path() / "config" / "Velmor" / "velmor.log";
  ASSERT_TRUE(stdfs::exists(log));
  EXPECT_EQ(test::readAll(log).find("хлеб"), std::string::npos) << test::readAll(log);
  // Nor the sign-in's nonce, the robot's signature, its key or the service's token.
  EXPECT_FALSE(std::regex_search(test::readAll(log), std::regex("[0-9a-fA-F]{32,}")))
      << test::readAll(log);
  // Nothing was written outside the journal, the diagnostics log and the workspace, but the
  // robot's lock file, which stays empty (the station, stopped here with an error, takes back
  // the one it made).
  for (auto& e : stdfs::recursive_directory_iterator(p.t.path())) {
    if (!e.is_regular_file()) continue;
    auto rel = stdfs::relative(e.path(), p.t.path()).string();
    bool ours = rel == "config/Velmor/robot.json" || rel == "config/Velmor/audit.jsonl" ||
                rel == "config/Velmor/receipts.jsonl" || rel == "config/Velmor/robot.lock" ||
                rel == "config/Velmor/velmor.log" || rel.rfind("home/Velmor/", 0) == 0;
    EXPECT_TRUE(ours) << rel;
  }
  const stdfs::path lockFile = p.t.path() / "config" / "Velmor" / "robot.lock";
  if (stdfs::exists(lockFile)) {
    EXPECT_EQ(stdfs::file_size(lockFile), 0u);
  }
}

// The robot refuses: the phone learns only that it was refused; the journal and the feed say
// where it stopped.
TEST(Phone, RobotRefuses) {
  Robot robot({"op=search:deny"});
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  p.start();
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  p.svc.jobs(R"([{"ID":"s1","Op":"search","Arg":"секрет"}])");
  ASSERT_TRUE(p.waitForResults(1));
  // The feed catches up with the journal: both lines, then the station is stopped.
  ASSERT_TRUE(p.waitForEvents(2)) << ::testing::PrintToString(p.events());
  EXPECT_EQ(p.stop(), 1);
  EXPECT_EQ(p.results(), (std::map<std::string, std::string>{{"s1", kRefused}}));
  EXPECT_EQ(robot.lines(), (std::vector<std::string>{"Velmor status station", "Velmor status -",
                                                     "Velmor search секрет"}));
  EXPECT_EQ(p.journal(), (std::vector<std::string>{"Velmor search_files requested",
                                                   "Velmor search_files denied"}));
  EXPECT_EQ(p.events(),
            (std::vector<std::string>{"Velmor · Поиск · запрос", "Velmor · Поиск · отклонено"}));
  // Nothing was signed, so nothing is kept.
  EXPECT_FALSE(stdfs::exists(p.t.path() / "config" / "Velmor" / "receipts.jsonl"));
}

// The service offers jobs again and again: each new ID runs once, so the same job offered
// twice in a row runs once and A, B, A runs A twice.
TEST(Phone, EachNewJobRunsOnce) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  p.start();
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  // The queue offers its first job until the station reports it: the second A is offered after
  // the first was reported and never reported itself, so it is offered until the end.
  p.svc.jobs(R"([{"ID":"A","Op":"list"},{"ID":"B","Op":"status"},{"ID":"A","Op":"list"},
                 {"ID":"A","Op":"list"}])");
  ASSERT_TRUE(p.waitForResults(2));
  auto reported = [&] {
    size_t n = 0;
    for (auto& d : p.desktops()) n += !d["id"].empty();
    return n;
  };
  test::waitUntil([&] { return reported() >= 3; }, 60s, 100ms);
  // A few more polls while the last A is still offered.
  size_t before = p.count("/v1/desktop");
  test::waitUntil([&] { return p.count("/v1/desktop") >= before + 3; }, test::kNoHurry, 200ms);
  EXPECT_EQ(p.stop(), 1);
  std::vector<std::string> ids;
  for (auto& d : p.desktops())
    if (!d["id"].empty()) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(robot.lines(),
            (std::vector<std::string>{"Velmor status station", "Velmor status -",
                                      "Velmor list Velmor", "Velmor status -", "Velmor done -",
                                      "Velmor status -", "Velmor status -", "Velmor list Velmor",
                                      "Velmor status -", "Velmor done -"}));
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), kFromPhone), 3);
}

// A new job while one runs is ignored, and forgotten: the service stops offering it before the
// running job ends, so it never runs. A post that fails meanwhile keeps the token (no new
// sign-in while the robot is busy with the job).
TEST(Phone, WhileAJobRuns) {
  Robot robot({"op=list:delay=12000"});
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  p.start();
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  p.svc.script("desktop", R"([{"job":{"ID":"A","Op":"list"}},{"job":{"id":"B","op":"status"}},
                              {"status":503},{"job":{"ID":"B","Op":"status"}},{"status":401}])");
  ASSERT_TRUE(p.waitForResults(1));
  size_t before = p.count("/v1/desktop");
  test::waitUntil([&] { return p.count("/v1/desktop") >= before + 2; }, test::kNoHurry, 200ms);
  EXPECT_EQ(p.stop(), 1);
  EXPECT_EQ(p.results(),
            (std::map<std::string, std::string>{{"A", "Нет совпадений в доступных файлах"}}));
  EXPECT_EQ(p.count("/v1/challenge"), 1u);
  EXPECT_EQ(p.count("/v1/login"), 1u);
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), kLost), 2);
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), kFromPhone), 1);
  EXPECT_EQ(robot.lines(),
            (std::vector<std::string>{"Velmor status station", "Velmor status -",
                                      "Velmor list Velmor", "Velmor status -", "Velmor done -"}));
  // Every desktop request carried the one token.
  std::set<std::string> tokens;
  for (auto& r : p.svc.requests())
    if (r.path == "/v1/desktop") tokens.insert(r.authorization);
  EXPECT_EQ(tokens.size(), 1u);
}

// Another program holds the robot's port, as an assistant's server does while it waits for a
// touch (the serial layer locks the port it opens, so a lock taken here is that program): phone
// mode keeps running, says it reconnects every 4 seconds, and signs in once the port is free.
TEST(Phone, WaitsWhileAnotherProgramHoldsThePort) {
  if (test::windowsProgram())
    GTEST_SKIP() << "Wine does not refuse a second open of a COM port; real Windows does";
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  int held = ::open(robot.emu->port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  p.start();
  ASSERT_TRUE(p.waitFor(kLost, 60s)) << p.child->errText();
  ASSERT_TRUE(p.waitFor(kLost, 60s)) << p.child->errText();
  EXPECT_EQ(p.count("/v1/login"), 0u);
  ::close(held);
  ASSERT_TRUE(p.waitFor(kConnected, 60s)) << p.child->errText();
  EXPECT_EQ(p.stop(), 1);
  EXPECT_EQ(p.child->errText(), "Ошибка ответа Velmor\n");
  ASSERT_GE(p.out.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(p.out.begin(), p.out.begin() + 2),
            (std::vector<std::string>{header(Phone::host()), kHeader2}));
  // Only reconnect lines until the port came free; then one sign-in.
  auto connected = std::find(p.out.begin(), p.out.end(), kConnected);
  for (auto i = p.out.begin() + 2; i != connected; ++i) EXPECT_EQ(*i, kLost);
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), kConnected), 1);
  EXPECT_EQ(robot.lines(), std::vector<std::string>{"Velmor status station"});
  EXPECT_EQ(p.count("/v1/login"), 1u);
  EXPECT_GE(p.count("/v1/desktop"), 1u);
}

// With a proxy named in the environment (every spelling, no exceptions), phone mode still talks
// to a service on this computer straight: over plain http a proxy would read the robot's
// signature and the bearer token. The proxy stand-in records anyone who comes.
TEST(Phone, LoopbackServiceNeverThroughAProxy) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  p.env["VELMOR_SERVICE_URL"] = p.svc.url("http", Phone::host());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    p.env[name] = p.svc.proxyUrl();
  p.env["no_proxy"] = p.env["NO_PROXY"] = std::string(1, '\0');
  p.start();
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  p.svc.jobs(R"([{"ID":"s1","Op":"status"}])");
  ASSERT_TRUE(p.waitForResults(1)) << p.child->errText();
  EXPECT_EQ(p.stop(), 1);
  EXPECT_EQ(p.child->errText(), "Ошибка ответа Velmor\n");
  EXPECT_EQ(p.results(),
            (std::map<std::string, std::string>{{"s1", "Подпись робота по USB проверена"}}));
  EXPECT_EQ(p.svc.proxied(), std::vector<std::string>{});
  EXPECT_EQ(p.count("/v1/login"), 1u);
  for (auto& r : p.svc.requests()) EXPECT_EQ(r.listener, "http") << r.path;
}

// `velmor doctor` asks the service as the station reaches it: the sound listener answers, and
// each certificate the station refuses (self-signed, for another name, expired, from an unknown
// authority) is a fault with the reason. The question signs in to nothing: at most one request,
// on the sound listener, with no body and no credentials.
TEST(Phone, DoctorAsksTheServiceAsTheStationDoes) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  const std::string advice =
      ". Проверьте подключение к интернету, настройки прокси и время на компьютере; без связи с "
      "сервисом телефон не работает\n";
  for (const char* listener : {"good", "selfsigned", "wronghost", "expired", "unknownca"}) {
    SCOPED_TRACE(listener);
    Phone p(robot);
    p.env["VELMOR_SERVICE_URL"] = p.svc.url(listener, Phone::host());
    auto got = test::runProgram({"doctor"}, "", p.env, 180s);
    const std::string out = "\n" + got.out;
    const std::string phone = "\n" + std::string(listener == std::string("good") ? "✓" : "✗") +
                              " Телефон: сервис " + Phone::host();
    if (listener == std::string("good")) {
      EXPECT_NE(out.find(phone + "\n"), std::string::npos) << got.out;
      EXPECT_EQ(p.svc.tlsFailures(), std::vector<std::string>{});
      EXPECT_EQ(p.svc.requests().size(), 1u);
    } else {
      const auto at = out.find(phone + " недоступен: ");
      ASSERT_NE(at, std::string::npos) << got.out;
      EXPECT_EQ(out.substr(out.find('\n', at + 1) - advice.size() + 1, advice.size()), advice)
          << got.out;
      EXPECT_EQ(p.svc.requests().size(), 0u);
    }
    for (auto& r : p.svc.requests()) {
      EXPECT_EQ(r.listener, "good");
      EXPECT_FALSE(r.hasAuthorization) << r.authorization;
      EXPECT_EQ(r.body, "");
    }
  }
}

// A job's outcome rides on every post until one succeeds; each failed post with no job running
// drops the token, so the station signs in again with the robot before the next one.
TEST(Phone, OutcomeReportedUntilAPostSucceeds) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  p.start();
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  // The job's call takes well under the 4 s pause after the first failure.
  p.svc.script("desktop", R"([{"job":{"ID":"J","Op":"status"}},{"status":500},{"status":302,
                              "headers":{"Location":"https://example.invalid/"}},{"status":401}])");
  // Each desktop request as "id outcome": "J scripted" for a failed post that carried J.
  auto seen = [&] {
    std::vector<std::string> polls;
    for (auto& r : p.svc.requests())
      if (r.path == "/v1/desktop")
        polls.push_back(json::readTable(r.body).value()["id"] + " " + r.outcome);
    return polls;
  };
  auto delivered = [&] {
    auto polls = seen();
    return std::find(polls.begin(), polls.end(), "J null") != polls.end();
  };
  test::waitUntil(delivered, 90s, 100ms);
  EXPECT_EQ(p.stop(), 1);
  // The job offered; three failed posts (the later ones, or all, carrying J); J delivered
  // once; then polls without it.
  auto polls = seen();
  auto first = std::find_if(polls.begin(), polls.end(), [](auto& x) { return x[0] == 'J'; });
  auto good = std::find(polls.begin(), polls.end(), "J null");
  ASSERT_NE(good, polls.end()) << ::testing::PrintToString(polls);
  EXPECT_GE(good - first, 2) << ::testing::PrintToString(polls);
  for (auto i = first; i != good; ++i) EXPECT_EQ(*i, "J scripted");
  for (auto i = good + 1; i != polls.end(); ++i) EXPECT_EQ((*i)[0], ' ') << *i;
  EXPECT_EQ(p.results(),
            (std::map<std::string, std::string>{{"J", "Подпись робота по USB проверена"}}));
  // A new sign-in after each failure that met no running job.
  EXPECT_EQ(p.count("/v1/challenge"), p.count("/v1/login"));
  EXPECT_GE(p.count("/v1/challenge"), 3u);
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), kLost), 3);
}

// What ends the station, each with its line on standard error and status 1.
TEST(Phone, EndsWhen) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  {
    SCOPED_TRACE("the binding is removed");
    Phone p(robot);
    p.start();
    ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
    stdfs::remove(p.agentDir() / "robot.json");
    EXPECT_EQ(p.child->wait(30s), 1);
    EXPECT_EQ(p.child->errText(), "Привязка отключена\n");
  }
  {
    // The job worker is not waited for: the process ends with the loop.
    SCOPED_TRACE("the binding is removed while a job waits for the touch");
    Robot slow({"op=list:delay=20000"});
    ASSERT_TRUE(slow.emu->ok());
    Phone p(slow);
    p.start();
    ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
    p.svc.jobs(R"([{"ID":"L","Op":"list"}])");
    ASSERT_TRUE(p.waitFor(kFromPhone));
    slow.emu->waitForRequests(3, 30s);  // the list request is on the robot's screen
    stdfs::remove(p.agentDir() / "robot.json");
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(p.child->wait(30s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(p.child->errText(), "Привязка отключена\n");
    EXPECT_EQ(p.journal(), std::vector<std::string>{"Velmor list_dir requested"});
    EXPECT_TRUE(p.results().empty());
  }
  {
    // The port list is a file the program reads at every listing: emptying it unplugs the
    // robot. The station ends at its next pass, even though a job is on the robot.
    SCOPED_TRACE("the robot is unplugged while a job waits for the touch");
    Robot slow({"op=list:delay=20000"});
    ASSERT_TRUE(slow.emu->ok());
    Phone p(slow);
    const stdfs::path list = p.t / "ports";
    test::writeAll(list, slow.ports());
    p.env.erase("VELMOR_TEST_PORTS");
    p.env["VELMOR_TEST_PORTS_FILE"] = list.string();
    p.start();
    ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
    p.svc.jobs(R"([{"ID":"L","Op":"list"}])");
    ASSERT_TRUE(p.waitFor(kFromPhone));
    slow.emu->waitForRequests(3, 30s);
    test::writeAll(list, "");
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(p.child->wait(30s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(p.child->errText(),
              "Подключите один робот velmor по USB-C и закройте другие программы, использующие "
              "порт\n");
    EXPECT_EQ(p.journal(), std::vector<std::string>{"Velmor list_dir requested"});
  }
  {
    SCOPED_TRACE("a reply that is not a job");
    for (const char* reply : {R"({"body":"[1]"})", R"({"job":{"ID":5}})", R"({"size":3000})"}) {
      Phone p(robot);
      p.start();
      ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
      p.svc.script("desktop", std::string("[") + reply + "]");
      EXPECT_EQ(p.child->wait(30s), 1) << reply;
      EXPECT_EQ(p.child->errText(), "Ошибка ответа Velmor\n") << reply;
    }
  }
  {
    SCOPED_TRACE("not paired");
    Phone p(robot, false);
    p.start();
    EXPECT_EQ(p.child->wait(30s), 1);
    EXPECT_EQ(p.child->errText(), "Сначала выполните привязку через пункт 1\n");
    EXPECT_TRUE(p.svc.requests().empty());
  }
  {
    SCOPED_TRACE("the service's address is not allowed");
    Phone p(robot);
    p.env["VELMOR_SERVICE_URL"] = "http://example.com/v1/";
    size_t seen = robot.emu->requests().size();
    p.start();
    EXPECT_EQ(p.child->wait(30s), 1);
    EXPECT_NE(p.child->errText().find("VELMOR_SERVICE_URL"), std::string::npos)
        << p.child->errText();
    EXPECT_EQ(robot.emu->requests().size(), seen);
  }
  if (!test::windowsProgram()) {
    // libcurl is loaded only by phone mode: on a computer without it, the station says what to
    // install before it touches the robot or the service.
    SCOPED_TRACE("libcurl is not installed");
    Phone p(robot);
    p.env["LD_PRELOAD"] = VELMOR_NO_CURL;
    // A sanitizer build wants its runtime first among the preloaded libraries.
    p.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    size_t seen = robot.emu->requests().size();
    p.start();
    EXPECT_EQ(p.child->wait(30s), 1);
    EXPECT_EQ(p.child->errText(),
              "Не найдена библиотека libcurl.so.4 для режима телефона. Установите пакет libcurl4 "
              "(в Fedora — libcurl) и повторите\n");
    EXPECT_EQ(robot.emu->requests().size(), seen);
    EXPECT_TRUE(p.svc.requests().empty());
  }
  {
    SCOPED_TRACE("the robot signs with another key");
    Robot other({"*:wrongkey"});
    ASSERT_TRUE(other.emu->ok());
    Phone p(other);
    p.start();
    EXPECT_EQ(p.child->wait(60s), 1);
    EXPECT_EQ(p.child->errText(), "Подпись робота не совпала. Доступ закрыт\n");
    EXPECT_EQ(p.count("/v1/login"), 0u);
  }
}

// Menu item 4 is phone mode; at its end the program waits for Enter.
TEST(Phone, MenuItemFour) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Phone p(robot);
  p.start({});
  p.child->send("4\n");
  ASSERT_TRUE(p.waitFor(kConnected)) << p.why();
  ASSERT_GE(p.out.size(), 3u);
  EXPECT_EQ(p.out[p.out.size() - 3].substr(p.out[p.out.size() - 3].find("Режим")),
            header(Phone::host()));
  p.svc.script("desktop", R"([{"body":""}])");
  ASSERT_TRUE(p.waitFor("Нажмите Enter для выхода.", 30s));
  p.child->send("\n");
  EXPECT_EQ(p.child->wait(30s), 1);
  EXPECT_EQ(p.child->errText(), "Ошибка ответа Velmor\n");
}

}  // namespace
}  // namespace velmor
