// End to end: the built program as an assistant starts it, the robot emulator on a real
// pseudo-terminal (a Wine COM port for the Windows build), the journal and the request lines
// that reached the robot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "journal.h"
#include "json/json.h"
#include "platform/crypto.h"
#include "platform/handle.h"
#include "robot.h"
#include "test_signer.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::kSerial;
using test::Robot;

struct Home {
  test::TempDir t;
  std::map<std::string, std::string> env = test::homeEnv(t.path());
  stdfs::path agentDir() const { return t.path() / "config" / "Velmor"; }
  stdfs::path workspace() const { return t.path() / "home" / "Velmor"; }

  void bind(const std::string& publicKey) {
    stdfs::create_directories(agentDir());
    test::writeAll(agentDir() / "robot.json",
                   R"({"Serial":")" + kSerial + R"(","Public":")" + publicKey + R"("})");
  }
  /// The journal's lines, each with its time in the journal's form.
  std::vector<test::JournalEntry> journal() const {
    auto entries = test::journalEntries(agentDir() / "audit.jsonl");
    for (const auto& e : entries)
      EXPECT_TRUE(
          std::regex_match(e.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
          << e.at;
    return entries;
  }
  std::vector<std::string> results() const {
    std::vector<std::string> r;
    for (auto& j : journal()) r.push_back(j.result);
    return r;
  }
};

// One `velmor mcp Codex` process, initialised.
struct Session {
  std::unique_ptr<test::Child> child;
  int next = 2;

  /// `ports` is the port list itself, or with `portsFile` the file that holds it.
  Session(Home& s, const std::string& ports, const std::string& client = "Codex",
          bool portsFile = false) {
    auto env = s.env;
    env[portsFile ? "VELMOR_TEST_PORTS_FILE" : "VELMOR_TEST_PORTS"] = ports;
    auto argv = test::programCommand();
    argv.push_back("mcp");
    argv.push_back(client);
    child = std::make_unique<test::Child>(argv, env);
    child->send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n");
    auto init = child->readLine(60s);
    EXPECT_TRUE(init && init->find("\"serverInfo\"") != std::string::npos)
        << init.value_or("(nothing)") << child->errText();
  }
  /// The reply line of one tools/call.
  std::string call(const std::string& name, const std::string& args) {
    int id = next++;
    child->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":")" + name + "\"" +
                (args.empty() ? "" : ",\"arguments\":" + args) + "}}\n");
    return child->readLine(120s).value_or("(no reply)");
  }
  static std::string expect(int id, const std::string& text, bool isError) {
    std::string escaped;
    json::appendString(escaped, text);
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" +
           escaped + R"(,"type":"text"}],"isError":)" + (isError ? "true" : "false") + "}}";
  }
  int finish() { return child->wait(60s); }
};

// A request line as the robot must receive it: "VL1 <nonce> <client> <op> <label>".
void expectRequests(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, std::regex("VL1 ([0-9a-f]{32}) (.*)"))) << got[i];
    EXPECT_EQ(m[2].str(), want[i]) << "request " << i;
  }
}

std::string statusText() {
  return std::string("velmor USB verified. Host ") +
         (test::windowsProgram() ? "windows" : "linux") +
         ". Folder Velmor. Touch confirmation required for each action.";
}

TEST(Approval, RobotStatusGoesThroughTheRobot) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Home s;
  s.bind(robot.emu->publicKey);
  Session mcp(s, robot.ports());
  EXPECT_EQ(mcp.call("robot_status", "{}"), Session::expect(2, statusText(), false));
  EXPECT_EQ(mcp.finish(), 0);
  expectRequests(robot.requests(), {"Codex status -"});
  auto j = s.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].result, "requested");
  EXPECT_EQ(j[1].result, "verified");
  EXPECT_EQ(j[1].tool, "robot_status");
  EXPECT_EQ(j[1].detail, "-");
  EXPECT_EQ(j[1].client, "Codex");
}

TEST(Approval, FailuresOfTheRoad) {
  const std::string refused = "Действие отклонено на роботе или время ожидания вышло";
  const std::string mismatch = "Подпись робота не совпала. Доступ закрыт";
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::string text;
    std::vector<std::string> results;
    std::vector<std::string> requests;
  } cases[] = {
      {"refused on the robot",
       {"op=list:deny"},
       refused,
       {"requested", "denied"},
       {"Codex status -", "Codex list Velmor"}},
      {"another key answers",
       {"op=status:wrongkey"},
       mismatch,
       {"requested", "unverified"},
       {"Codex status -"}},
      {"signature over the wrong bytes",
       {"op=list:badsig"},
       mismatch,
       {"requested", "denied"},
       {"Codex status -", "Codex list Velmor"}},
      {"robot cannot sign",
       {"op=status:key_error"},
       "device signing unavailable",
       {"requested", "unverified"},
       {"Codex status -"}},
      {"gone after the touch",
       {"n=3:silent"},
       "Нет ответа робота. Проверьте USB и прошивку V21",
       {"requested", "disconnected"},
       {"Codex status -", "Codex list Velmor", "Codex status -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robot robot(c.rules);
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    Home s;
    s.bind(robot.emu->publicKey);
    stdfs::create_directories(s.workspace());
    Session mcp(s, robot.ports());
    EXPECT_EQ(mcp.call("list_dir", R"({"path":"."})"), Session::expect(2, c.text, true));
    EXPECT_EQ(mcp.finish(), 0);
    EXPECT_EQ(s.results(), c.results);
    expectRequests(robot.requests(), c.requests);
  }
}

TEST(Approval, RobotMissing) {
  Home s;
  s.bind("04" + std::string(128, 'c'));
  Session mcp(s, "");
  EXPECT_EQ(
      mcp.call("robot_status", ""),
      Session::expect(
          2, "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт",
          true));
  EXPECT_EQ(s.results(), (std::vector<std::string>{"requested", "offline"}));
}

TEST(Approval, RobotUnpluggedAndMovedWhileTheServerRuns) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Home s;
  s.bind(robot.emu->publicKey);
  // The same robot under a second port name: a link to its pseudo-terminal, or a second COM
  // port of the Wine prefix leading to the same place.
  std::string moved;
  stdfs::path movedLink;
  if (test::windowsProgram()) {
    int n = std::stoi(robot.portName.substr(3)) + 1;
    movedLink = test::winePrefix() + "/dosdevices/com" + std::to_string(n);
    moved = "COM" + std::to_string(n);
  } else {
    movedLink = s.t / "ttyMOVED";
    moved = movedLink.string();
  }
  std::error_code ec;
  stdfs::remove(movedLink, ec);
  stdfs::create_symlink(
      robot.comLink.empty() ? stdfs::path(robot.emu->port) : stdfs::read_symlink(robot.comLink),
      movedLink);

  const stdfs::path list = s.t / "ports";
  const std::string notOne =
      "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";
  struct Step {
    const char* what;
    std::string ports;
    std::string text;
    bool isError;
  } steps[] = {
      {"plugged in", robot.ports(), statusText(), false},
      {"unplugged", "", notOne, true},
      {"back on another port, beside a second robot",
       "COM250,303A,1001,VM-OTHER\n" + moved + ",303A,1001," + kSerial + "\n", statusText(), false},
      {"the second robot alone", "COM250,303A,1001,VM-OTHER", notOne, true},
  };
  test::writeAll(list, steps[0].ports);
  Session mcp(s, list.string(), "Codex", true);
  int id = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    test::writeAll(list, step.ports);
    EXPECT_EQ(mcp.call("robot_status", "{}"), Session::expect(id++, step.text, step.isError));
  }
  mcp.child->closeInput();
  EXPECT_EQ(mcp.finish(), 0);
  stdfs::remove(movedLink, ec);
  expectRequests(robot.requests(), {"Codex status -", "Codex status -"});
  EXPECT_EQ(s.results(),
            (std::vector<std::string>{"requested", "verified", "requested", "offline", "requested",
                                      "verified", "requested", "offline"}));
}

TEST(Approval, RefusedBeforeTheRobotLeavesNoTrail) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok());
  Home s;
  s.bind(robot.emu->publicKey);
  Session mcp(s, robot.ports());
  EXPECT_EQ(mcp.call("Robot_Status", "{}"), Session::expect(2, "Неизвестный инструмент", true));
  EXPECT_EQ(
      mcp.call("read_text", R"({"path":"../x.txt"})"),
      Session::expect(
          3, "Недопустимые параметры. Нужен относительный путь в Velmor без скрытых файлов", true));
  stdfs::remove(s.agentDir() / "robot.json");
  EXPECT_EQ(mcp.call("robot_status", "{}"), Session::expect(4, "Доступ отключён в Velmor", true));
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_FALSE(stdfs::exists(s.agentDir() / "audit.jsonl"));
  EXPECT_TRUE(robot.requests().empty());
}

// The pairing is removed while the robot waits for the touch: the action must not run, the
// journal keeps "requested" alone and the robot hears no outcome.
TEST(Approval, BindingRemovedDuringTheTouch) {
  Robot robot({"op=create:delay=1500"});
  ASSERT_TRUE(robot.emu->ok());
  Home s;
  s.bind(robot.emu->publicKey);
  stdfs::create_directories(s.workspace());
  Session mcp(s, robot.ports());
  std::thread remover([&] {
    robot.emu->waitForRequests(2, 30s);
    stdfs::remove(s.agentDir() / "robot.json");
  });
  std::string reply = mcp.call("create_note", R"({"path":"new.txt","text":"hello"})");
  remover.join();
  EXPECT_EQ(reply, Session::expect(2, "Доступ отключён в Velmor", true));
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(s.results(), std::vector<std::string>{"requested"});
  expectRequests(robot.requests(),
                 {"Codex status -", "Codex create Velmor/new.txt", "Codex status -"});
  EXPECT_FALSE(stdfs::exists(s.workspace() / "new.txt"));
}

// While the robot waits for the touch the server still hears its client: a ping is answered at
// once, a request waits its turn, and only a cancellation naming the waiting call (the same JSON
// value) withdraws it: no reply, "denied", no file, and the robot serves the next call.
TEST(Approval, WaitingCallHearsItsClient) {
  Robot robot({"op=create:silent"});
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Home s;
  s.bind(robot.emu->publicKey);
  stdfs::create_directories(s.workspace());
  Session mcp(s, robot.ports());
  auto& c = *mcp.child;
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_note",)"
         R"("arguments":{"path":"new.txt","text":"hello"}}})"
         "\n");
  ASSERT_EQ(robot.emu->waitForRequests(2, 60s).size(), 2u) << c.errText();
  c.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
         "\n"
         // Not the waiting call: a string "2", and the queued request 3.
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
         "\n"
         R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
         "\n");
  EXPECT_EQ(c.readLine(60s).value_or("(no reply)"), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  c.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"
         R"("reason":"the person changed their mind"}})"
         "\n");
  // The next line out is the list's: the withdrawn call has no reply at all.
  auto listed = c.readLine(60s).value_or("(no reply)");
  EXPECT_EQ(listed.rfind(R"({"id":3,"jsonrpc":"2.0","result":{"tools":[)", 0), 0u) << listed;
  EXPECT_EQ(mcp.call("robot_status", "{}"), Session::expect(2, statusText(), false));
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(s.results(),
            (std::vector<std::string>{"requested", "denied", "requested", "verified"}));
  expectRequests(robot.requests(),
                 {"Codex status -", "Codex create Velmor/new.txt", "Codex status -"});
  EXPECT_FALSE(stdfs::exists(s.workspace() / "new.txt"));
}

// The input ends, or brings a line over the limit, while the robot waits: the call still runs
// to its end and is answered, and only then does the server stop as it would have.
TEST(Approval, InputEndsWhileTheRobotWaits) {
  struct Case {
    const char* name;
    std::string tail;  // sent after the call reached the robot; then the input is closed
    int status;
  } cases[] = {
      {"end of input", "", 0},
      {"line over the limit", std::string(262144, ' ') + "\n", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Robot robot({"op=create:delay=1500"});
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    Home s;
    s.bind(robot.emu->publicKey);
    stdfs::create_directories(s.workspace());
    Session mcp(s, robot.ports());
    auto& c = *mcp.child;
    c.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_note",)"
           R"("arguments":{"path":"new.txt","text":"hello"}}})"
           "\n");
    ASSERT_EQ(robot.emu->waitForRequests(2, 60s).size(), 2u) << c.errText();
    if (!k.tail.empty()) c.send(k.tail);
    c.closeInput();
    auto reply = c.readLine(120s).value_or("(no reply)");
    EXPECT_EQ(reply.rfind(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":)", 0), 0u)
        << reply;
    EXPECT_NE(reply.find(R"("isError":false)"), std::string::npos) << reply;
    EXPECT_EQ(mcp.finish(), k.status) << c.errText();
    if (k.status != 0) {
      EXPECT_NE(c.errText().find("262144"), std::string::npos) << c.errText();
    }
    EXPECT_EQ(s.results(), (std::vector<std::string>{"requested", "touch approved", "done"}));
    EXPECT_EQ(test::readAll(s.workspace() / "new.txt"), "hello");
  }
}

// Two servers at once: the second finds the port held and fails at once; neither hangs.
TEST(Approval, TwoServersTakeTurnsOnThePort) {
  if (test::windowsProgram())
    GTEST_SKIP() << "Wine does not refuse a second open of a COM port; real Windows does";
  Robot robot({"op=list:delay=2000"});
  ASSERT_TRUE(robot.emu->ok());
  Home s;
  s.bind(robot.emu->publicKey);
  stdfs::create_directories(s.workspace());
  Session first(s, robot.ports());
  Session second(s, robot.ports(), "Claude");
  first.child->send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_dir","arguments":{"path":"."}}})"
      "\n");
  robot.emu->waitForRequests(2, 30s);  // the first holds the port, waiting for the touch
  EXPECT_EQ(second.call("robot_status", "{}"), Session::expect(2, "Serial port busy", true));
  EXPECT_EQ(first.child->readLine(60s).value_or(""),
            Session::expect(2, "Нет совпадений в доступных файлах", false));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  std::vector<std::string> claude, codex;
  for (auto& j : s.journal()) (j.client == "Claude" ? claude : codex).push_back(j.result);
  EXPECT_EQ(claude, (std::vector<std::string>{"requested", "offline"}));
  EXPECT_EQ(codex, (std::vector<std::string>{"requested", "touch approved", "done"}));
}

// What a desktop start yields where this test runs.
std::string launched(const std::string& kind) {
  return test::desktopOpens(kind) ? "Открыто" : "Не удалось открыть " + kind;
}

// Every tool through the robot: exact results, journal sequences and the request lines in
// order (status, the action with its label, status, the outcome).
TEST(Tools, EveryToolThroughTheRobot) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Home s;
  s.bind(robot.emu->publicKey);
  stdfs::create_directories(s.workspace() / "notes" / "sub");
  stdfs::create_directories(s.workspace() / ".hidden");
  test::writeAll(s.workspace() / "notes" / "plan.md", "# plan\n");
  test::writeAll(s.workspace() / "notes" / "photo.jpg", "x");
  test::writeAll(s.workspace() / "passwords.txt", "secret");
  test::writeAll(s.workspace() / ".hidden" / "plan.txt", "hidden");

  const std::string note = "Привет <мир> & \"всё\"\n";
  struct Step {
    std::string tool, args, text;
    bool isError;
    std::string op, label, outcome;
  } steps[] = {
      {"robot_status", "{}", statusText(), false, "", "-", "verified"},
      {"list_dir", R"({"path":"notes"})", "notes/plan.md\nnotes/sub/", false, "list",
       "Velmor/notes", "done"},
      {"search_files", R"({"query":"plan"})", "notes/plan.md", false, "search", "plan", "done"},
      {"create_note", R"({"path":"notes/Заметка дня.txt","text":"Привет <мир> & \"всё\"\n"})",
       "Создан файл notes/Заметка дня.txt", false, "create", "Velmor/notes/Заметка дня.txt",
       "done"},
      {"read_text", R"({"path":"notes/Заметка дня.txt"})", note, false, "read",
       "Velmor/notes/Заметка дня.txt", "done"},
      {"create_note", R"({"path":"notes/plan.txt","text":"x"})", "Создан файл notes/plan.txt",
       false, "create", "Velmor/notes/plan.txt", "done"},
      {"create_note", R"({"path":"notes/plan.txt","text":"y"})", "Файл уже существует", true,
       "create", "Velmor/notes/plan.txt", "error"},
      {"open_text", R"({"path":"notes/plan.md"})", launched("editor"),
       launched("editor") != "Открыто", "open", "Velmor/notes/plan.md",
       launched("editor") == "Открыто" ? "done" : "error"},
      {"open_folder", R"({"path":"."})", launched("folder"), launched("folder") != "Открыто",
       "folder", "Velmor", launched("folder") == "Открыто" ? "done" : "error"},
      {"launch_app", R"({"app":"calculator"})", launched("calculator"),
       launched("calculator") != "Открыто", "app", "Калькулятор",
       launched("calculator") == "Открыто" ? "done" : "error"},
  };
  Session mcp(s, robot.ports());
  int id = 2;
  size_t seen = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.tool + " " + st.args);
    std::string reply = mcp.call(st.tool, st.args);
    EXPECT_EQ(reply, Session::expect(id++, st.text, st.isError));
    auto j = s.journal();
    std::vector<std::string> want =
        st.op.empty() ? std::vector<std::string>{"requested", "verified"}
                      : std::vector<std::string>{"requested", "touch approved", st.outcome};
    std::vector<std::string> got;
    for (size_t i = seen; i < j.size(); ++i) {
      got.push_back(j[i].result);
      EXPECT_EQ(j[i].tool, st.tool);
      EXPECT_EQ(j[i].detail, st.label);
    }
    EXPECT_EQ(got, want);
    seen = j.size();
    auto requests = robot.requests();
    std::vector<std::string> wantLines = {"Codex status -"};
    if (!st.op.empty()) {
      wantLines.push_back("Codex " + st.op + " " + st.label);
      wantLines.push_back("Codex status -");
      wantLines.push_back("Codex " + st.outcome + " -");
    }
    ASSERT_GE(requests.size(), wantLines.size());
    expectRequests(
        std::vector<std::string>(requests.end() - static_cast<std::ptrdiff_t>(wantLines.size()),
                                 requests.end()),
        wantLines);
  }
  EXPECT_EQ(mcp.finish(), 0);
  test::closeWindowsPrograms();
  // The note holds the text byte for byte; the reply line carried <, > and & escaped.
  EXPECT_EQ(test::readAll(s.workspace() / "notes" / stdfs::u8path("Заметка дня.txt")), note);
  EXPECT_NE(Session::expect(6, note, false).find(R"(\u003cмир\u003e \u0026 \"всё\"\n)"),
            std::string::npos);
  EXPECT_EQ(test::readAll(s.workspace() / "notes" / "plan.txt"), "x");
}

TEST(Tools, WorkspaceFolderMissing) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Home s;
  s.bind(robot.emu->publicKey);  // no ~/Velmor at all
  Session mcp(s, robot.ports());
  const std::string gone = "Папка Velmor недоступна";
  struct Case {
    std::string tool, args, text;
  } cases[] = {
      {"list_dir", R"({"path":"."})", gone},
      {"search_files", R"({"query":"a"})", gone},
      {"read_text", R"({"path":"a.txt"})", gone},
      {"create_note", R"({"path":"a.txt","text":"a"})", gone},
      {"open_text", R"({"path":"a.txt"})", gone},
      {"open_folder", R"({"path":"."})", gone},
  };
  int id = 2;
  for (const auto& c : cases)
    EXPECT_EQ(mcp.call(c.tool, c.args), Session::expect(id++, c.text, true)) << c.tool;
  EXPECT_EQ(mcp.call("robot_status", "{}"), Session::expect(id++, statusText(), false));
  EXPECT_EQ(mcp.call("launch_app", R"({"app":"editor"})"),
            Session::expect(id++, launched("editor"), launched("editor") != "Открыто"));
  EXPECT_EQ(mcp.finish(), 0);
  test::closeWindowsPrograms();
  EXPECT_FALSE(stdfs::exists(s.workspace()));
}

// `line` with its member `name`'s string value replaced by `value`.
std::string withMember(const std::string& line, const std::string& name, const std::string& value) {
  const std::string start = "\"" + name + "\":\"";
  const std::size_t from = line.find(start);
  EXPECT_NE(from, std::string::npos) << name << " in " << line;
  const std::size_t end = line.find('"', from + start.size());
  return line.substr(0, from + start.size()) + value + line.substr(end);
}

// `lines` with every `prev` made the hash of the line written before it.
std::vector<std::string> rechained(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::string prev(64, '0');
  for (const auto& line : lines) {
    out.push_back(withMember(line, "prev", prev));
    prev = crypto::hex(crypto::sha256(out.back()));
  }
  return out;
}

// A receipt of the form earlier versions wrote, before the chain was sealed: no `format`, a
// nonce of the salt and the arguments alone, signed by `signer`.
std::string oldReceipt(const test::Signer& signer, const std::string& prev,
                       const std::string& name) {
  const std::string arguments = R"({"path":")" + name + R"("})";
  const auto salt = *crypto::randomBytes(32);
  std::string seed(salt.begin(), salt.end());
  const std::string nonce = crypto::hex(crypto::sha256(seed + arguments)).substr(0, 32);
  const std::string line = "VL1 " + nonce + " Codex read Velmor/" + name;
  return json::Out(json::Table{{"arguments", arguments},
                               {"at", "2026-01-02T03:04:05Z"},
                               {"client", "Codex"},
                               {"key", signer.publicKey()},
                               {"line", line},
                               {"prev", prev},
                               {"salt", crypto::hex(salt)},
                               {"signature", signer.sign(line)},
                               {"tool", "read_text"}})
      .dump();
}

// Approved calls leave sealed receipts that code of its own, following docs/receipts.md, checks
// with the robot's key alone; the status check and a refused call leave none. `velmor receipts`
// lists them, `velmor receipts key` gives the key to keep elsewhere and `velmor receipts verify`
// checks them, and both checks find each change made to a copy, re-chained or not. A file of
// receipts written before the chain was sealed ends apart, with status 2.
TEST(Receipts, ApprovedCallsLeaveReceiptsAnyoneCanCheck) {
  Robot robot({"op=search:deny"});
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  test::Signer other;  // another robot's key
  ASSERT_TRUE(other.ok());
  Home s;
  s.bind(robot.emu->publicKey);
  stdfs::create_directories(s.workspace());
  {
    Session mcp(s, robot.ports());
    EXPECT_EQ(mcp.call("robot_status", "{}"), Session::expect(2, statusText(), false));
    EXPECT_EQ(
        mcp.call("create_note", R"({"path":"a.txt", "text":"Привет <мир> & \"всё\"\n\u2028"})"),
        Session::expect(3, "Создан файл a.txt", false));
    // Refused on the robot.
    EXPECT_EQ(mcp.call("search_files", R"({"query":"a"})"),
              Session::expect(4, "Действие отклонено на роботе или время ожидания вышло", true));
    EXPECT_EQ(mcp.call("read_text", R"({"path":"a.txt"})"),
              Session::expect(5, "Привет <мир> & \"всё\"\n\u2028", false));
    EXPECT_EQ(mcp.call("list_dir", R"({"path":"."})"), Session::expect(6, "a.txt", false));
    EXPECT_EQ(mcp.finish(), 0);
  }
  const stdfs::path file = s.agentDir() / "receipts.jsonl";
  const std::string text = test::readAll(file);
  std::vector<std::string> lines;
  for (std::size_t from = 0, lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    lines.push_back(text.substr(from, lf - from));
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& line : lines) EXPECT_NE(line.find(R"("format":2,)"), std::string::npos) << line;

  auto independent = test::checkReceiptsIndependently(file, robot.emu->publicKey);
  EXPECT_EQ(independent.out, "ok 3\n") << independent.err;
  EXPECT_EQ(independent.status, 0);

  auto run = [&](const std::vector<std::string>& args) {
    return test::runProgram(args, "", s.env);
  };
  auto listed = run({"receipts"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::regex row(R"(\d{4}-\d\d-\d\dT[\d:.]+Z  Codex  (\S+)  (.*))");
  std::vector<std::string> shown;
  std::istringstream rows(listed.out);
  for (std::string l; std::getline(rows, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, row)) << l;
    shown.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"create_note Velmor/a.txt", "read_text Velmor/a.txt",
                                             "list_dir Velmor"}));
  auto verified = run({"receipts", "verify"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "Квитанций проверено: 3. Все подписаны этим роботом, цепочка цела.\n");
  auto key = run({"receipts", "key"});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out.substr(0, key.out.find('\n', key.out.find('\n') + 1) + 1),
            "Ключ робота для проверки квитанций:\n" + robot.emu->publicKey + "\n");

  // Copies changed as someone who can write the file might change them.
  auto replaced = [](std::string line, const std::string& from, const std::string& to) {
    auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << line;
    return line.replace(at, from.size(), to);
  };
  auto labelOf = [](const std::string& line) {
    std::string l;
    EXPECT_TRUE(json::Fields().text("line", l).read(line).ok());
    return l;
  };
  struct Change {
    const char* what;
    std::vector<std::string> lines;
    std::string key;  // checked against; empty: the paired robot's
    std::string line, why, independent;
  } changes[] = {
      {"arguments changed",
       {lines[0], replaced(lines[1], R"(\"a.txt\")", R"(\"b.txt\")"), lines[2]},
       "",
       "2",
       "nonce не выводится из salt, prev, at и arguments",
       "bad 2: nonce"},
      {"request line changed",
       {lines[0], replaced(lines[1], labelOf(lines[1]), labelOf(lines[1]) + "x"), lines[2]},
       "",
       "2",
       "line изменена",
       "bad 2: signature"},
      {"a receipt removed", {lines[0], lines[2]}, "", "2", "цепочка прервана", "bad 2: chain"},
      {"a receipt removed, re-chained", rechained({lines[0], lines[2]}), "", "2",
       "nonce не выводится", "bad 2: nonce"},
      {"time changed",
       {lines[0], withMember(lines[1], "at", "2027-01-01T00:00:00Z"), lines[2]},
       "",
       "2",
       "nonce не выводится",
       "bad 2: nonce"},
      {"two receipts swapped",
       {lines[1], lines[0], lines[2]},
       "",
       "1",
       "цепочка прервана",
       "bad 1: chain"},
      {"another robot's key", lines, other.publicKey(), "1", "ключ не того робота", "bad 1: key"},

  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const stdfs::path copy = s.t.path() / "copy.jsonl";
    std::string changed;
    for (const auto& l : c.lines) changed += l + "\n";
    test::writeAll(copy, changed);
    std::vector<std::string> args = {"receipts", "verify", test::programPath(copy)};
    if (!c.key.empty()) args.insert(args.end(), {"--key", c.key});
    auto o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Квитанция в строке " + c.line +
                         " не прошла проверку: " + o.err.substr(o.err.find(": ") + 2));
    EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
    auto ind = test::checkReceiptsIndependently(copy, c.key.empty() ? robot.emu->publicKey : c.key);
    EXPECT_EQ(ind.status, 1);
    EXPECT_EQ(ind.out, c.independent + "\n");
  }
  // Receipts of the form written before the chain was sealed (another robot's, checked with its
  // key): they hold, but never as a sealed file does.
  {
    const stdfs::path copy = s.t.path() / "old.jsonl";
    const std::string first = oldReceipt(other, std::string(64, '0'), "a.txt");
    test::writeAll(
        copy, first + "\n" + oldReceipt(other, crypto::hex(crypto::sha256(first)), "b.txt") + "\n");
    auto o = run({"receipts", "verify", test::programPath(copy), "--key", other.publicKey()});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Квитанций проверено: 2. Все подписаны этим роботом. Квитанций, записанных до того, "
              "как робот стал скреплять цепочку: 2; их порядок не доказан.\n");
    auto ind = test::checkReceiptsIndependently(copy, other.publicKey());
    EXPECT_EQ(ind.out, "ok 2 unsealed 2\n");
    EXPECT_EQ(ind.status, 2);
    auto badKey = run({"receipts", "verify", test::programPath(copy), "--key", "04abc"});
    EXPECT_EQ(badKey.status, 1);
    EXPECT_EQ(badKey.err.find("Ключ --key задан неверно"), 0u) << badKey.err;
  }
  // A crash in the middle of a receipt's write leaves a torn last line: told, not a failure.
  test::writeAll(file, text + lines[0].substr(0, 50));
  auto torn = run({"receipts", "verify"});
  EXPECT_EQ(torn.status, 0) << torn.err;
  EXPECT_EQ(torn.err, "");
  EXPECT_EQ(torn.out,
            "Последняя строка оборвана (её запись прервал сбой) и не проверена.\n"
            "Квитанций проверено: 3. Все подписаны этим роботом, цепочка цела.\n");
  // Without a pairing and a key there is nothing to check against.
  stdfs::remove(s.agentDir() / "robot.json");
  auto nokey = run({"receipts", "verify"});
  EXPECT_EQ(nokey.status, 1);
  EXPECT_NE(nokey.err.find("Нет ключа робота"), std::string::npos) << nokey.err;
}

// Whoever can write the receipts file chooses every byte of it: control characters in a time, a
// client, a label or a member's name reach the terminal as \xNN, never as themselves.
TEST(Receipts, ControlCharactersFromTheFileAreShownEscaped) {
  Home s;
  const test::Signer robot;  // the key must have a robot key's form: verify asks that first
  s.bind(robot.publicKey());
  const std::string listed =
      R"({"at":"2026\u001b[2J","client":"Codex\u0007","tool":"create_note\u009b1m",)"
      R"("line":"VL1 00 Codex create Velmor/a\u001b]0;title\u0007.txt","salt":"",)"
      R"("arguments":"","key":"","signature":"","prev":""})";
  const std::string twice = R"({"x\u001b[31m":1,"x\u001b[31m":2})";
  test::writeAll(s.agentDir() / "receipts.jsonl", listed + "\n" + twice + "\n");
  auto list = test::runProgram({"receipts"}, "", s.env, 60s);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "2026\\x1b[2J  Codex\\x07  create_note\\xc2\\x9b1m  Velmor/a\\x1b]0;title\\x07.txt\n"
            "строка 2 не читается: поле x\\x1b[31m повторено\n");
  test::writeAll(s.agentDir() / "receipts.jsonl", twice + "\n");
  auto verify = test::runProgram({"receipts", "verify"}, "", s.env, 60s);
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.err, "Квитанция в строке 1 не прошла проверку: поле x\\x1b[31m повторено\n");
}

// What someone who can write the agent directory may put at receipts.jsonl instead of a file: a
// pipe with or without a writer, a link to an endless device, a link to a good copy, a folder.
// `receipts` and `receipts verify` refuse each at once, before reading a byte, and say so.
TEST(Receipts, WhatIsNoRegularFileIsRefusedNotWaitedOn) {
  if (test::windowsProgram()) GTEST_SKIP() << "pipes and devices on the Unix side are Linux's";
  Home s;
  const test::Signer robot;  // the key must have a robot key's form: verify asks that first
  s.bind(robot.publicKey());
  const stdfs::path file = s.agentDir() / "receipts.jsonl";
  test::writeAll(s.t.path() / "good.jsonl", "");
  const std::string path = test::programPath(file);
  const std::string notRegular =
      "Файл квитанций не читается: open " + path + ": not a regular file";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, notRegular},
      {"a link to an endless device", [&] { stdfs::create_symlink("/dev/zero", file); },
       notRegular + " (a link)"},
      {"a link to a good copy", [&] { stdfs::create_symlink(s.t.path() / "good.jsonl", file); },
       notRegular + " (a link)"},
      {"a folder", [&] { stdfs::create_directory(file); }, notRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"receipts"}, std::vector<std::string>{"receipts", "verify"}}) {
      auto o = test::runProgram(args, "", s.env, 20s);
      EXPECT_EQ(o.status, 1) << args.size();
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.error + "\n");
    }
    stdfs::remove(file);
  }
  // A pipe whose writer keeps it open and never writes: a reader would wait for ever.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  os::Fd writer(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  auto o = test::runProgram({"receipts", "verify"}, "", s.env, 20s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, notRegular + "\n");
}

// A good file and a pipe trade places at receipts.jsonl over and over while `receipts verify`
// runs: each run reads the file it opened or refuses what it found, and none waits on the pipe.
TEST(Receipts, APipeSwappedInIsNeverWaitedOn) {
  if (test::windowsProgram()) GTEST_SKIP() << "the names' exchange is Linux's";
  test::Signer robot;
  ASSERT_TRUE(robot.ok());
  Home s;
  s.bind(robot.publicKey());
  const stdfs::path file = s.agentDir() / "receipts.jsonl";
  const stdfs::path pipe = s.agentDir() / "other";
  test::writeAll(file, "");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done)
      (void)::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
  });
  const std::string good = "Квитанций проверено: 0. Все подписаны этим роботом, цепочка цела.\n";
  const std::string refused =
      "Файл квитанций не читается: open " + test::programPath(file) + ": not a regular file\n";
  int read = 0, refusals = 0;
  for (int run = 0; run < 40; ++run) {
    auto o = test::runProgram({"receipts", "verify"}, "", s.env, 20s);
    if (o.status == 0 && o.out == good) {
      ++read;
    } else {
      EXPECT_EQ(o.status, 1) << o.out << o.err;
      EXPECT_EQ(o.err, refused);
      ++refusals;
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(read + refusals, 40);
}

}  // namespace
}  // namespace velmor
