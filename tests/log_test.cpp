// The diagnostics log through the built program: each run's start and each failure with its
// cause in velmor.log in the agent folder, and never a secret of the runs it records. Runs
// against the native build and against velmor.exe under Wine (VELMOR_RUN).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"
#ifdef VELMOR_HAVE_EMULATOR
#include "robot.h"
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBindingError = "Ошибка файла привязки робота";
const std::string kNotOneRobot =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z \[\d+\] )";

// The user's folders under `root`, and no assistant's tool on the search path.
std::map<std::string, std::string> env0(const stdfs::path& root) {
  auto env = test::homeEnv(root);
  env["PATH"] = "/usr/bin:/bin";
  return env;
}

struct Place {
  test::TempDir t;
  std::map<std::string, std::string> env = env0(t.path());
  stdfs::path agentDir() const { return t.path() / "config" / "Velmor"; }
  stdfs::path log() const { return agentDir() / "velmor.log"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!stdfs::exists(log())) return out;
    std::istringstream in(test::readAll(log()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  test::Outcome run(const std::vector<std::string>& args, const std::string& ports = "") {
    auto e = env;
    if (!ports.empty()) e["VELMOR_TEST_PORTS"] = ports;
    auto command = test::programCommand();
    command.insert(command.end(), args.begin(), args.end());
    return test::runCommand(command, "", e, 180s);
  }
};

// The start line of a run of the program under test.
std::regex startLine(const std::string& command, const std::string& client = "") {
  const std::string copy = test::programPath(test::programCommand().back());
  return std::regex(
      kTime + "start version=" + std::regex_replace(VELMOR_VERSION, std::regex(R"(\.)"), R"(\.)") +
      " command=" + command + (client.empty() ? "" : " client=" + client) + " copy=\"" +
      std::regex_replace(copy, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") + "\"");
}

// A start of `mcp` that fails leaves, after its start line, the text the assistant's log shows
// and the cause under it: which member of robot.json is wrong, what the system said of the file.
TEST(DiagnosticsLog, AFailingMcpStartLeavesItsCause) {
  struct Case {
    const char* what;
    std::string binding;  // empty: robot.json is a folder
    std::string err;
    std::string failure;  // the failure line after the time and process
  } cases[] = {
      {"robot.json is not JSON", R"({"Serial":)", kBindingError,
       R"(error step="mcp" kind=Other shown="Ошибка файла привязки робота" cause="robot.json: invalid JSON: .* at byte 10")"},
      {"the key is short", R"({"Serial":"VM-1","Public":"04ab"})", kBindingError,
       R"(error step="mcp" kind=Other shown="Ошибка файла привязки робота" cause="robot.json: Public holds 4 characters, not 130")"},
      {"robot.json is a folder", "", kBindingError,
       R"(error step="mcp" kind=Other shown="Ошибка файла привязки робота" cause="open .*robot\.json: not a regular file")"},
      {"no pairing", "-", "Velmor отключён\n",
       R"(error step="mcp" kind=Other shown="Velmor отключён")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Place p;
    stdfs::create_directories(p.agentDir());
    if (c.binding.empty())
      stdfs::create_directories(p.agentDir() / "robot.json");
    else if (c.binding != "-")
      test::writeAll(p.agentDir() / "robot.json", c.binding);
    auto o = p.run({"mcp", "Codex"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err == kBindingError ? kBindingError + "\n" : c.err);
    auto lines = p.lines();
    ASSERT_EQ(lines.size(), 2u) << test::readAll(p.log());
    EXPECT_TRUE(std::regex_match(lines[0], startLine("mcp", "Codex"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTime + c.failure))) << lines[1];
  }
}

// A paired `mcp` start that serves logs its start line once, whether its input brought a first
// line (the line is written once that line is answered) or ended at once.
TEST(DiagnosticsLog, AServedMcpStartIsLogged) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";
  for (const std::string& input : {init, std::string()}) {
    SCOPED_TRACE(input.empty() ? "no line" : "initialize");
    Place p;
    stdfs::create_directories(p.agentDir());
    test::writeAll(p.agentDir() / "robot.json",
                   R"({"Serial":"VM-1","Public":"04)" + std::string(128, 'a') + R"("})");
    auto command = test::programCommand();
    command.insert(command.end(), {"mcp", "Codex"});
    auto o = test::runCommand(command, input, p.env, 180s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find("\"serverInfo\"") != std::string::npos, !input.empty()) << o.out;
    auto lines = p.lines();
    ASSERT_EQ(lines.size(), 1u) << test::readAll(p.log());
    EXPECT_TRUE(std::regex_match(lines[0], startLine("mcp", "Codex"))) << lines[0];
  }
}

// An installation that finds no robot says so as it always did; the log shows its start and
// what the search found. A run whose agent folder is not there logs nothing and makes nothing.
TEST(DiagnosticsLog, AFailingInstallLeavesItsCause) {
  Place p;
  stdfs::create_directories(p.agentDir());
  auto o =
      p.run({"install"}, test::windowsProgram() ? "COM9,1234,5678,X" : "/dev/null,1234,5678,X");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kNotOneRobot + "\n");
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 2u) << test::readAll(p.log());
  EXPECT_TRUE(std::regex_match(lines[0], startLine("install"))) << lines[0];
  EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2),
            "error step=\"install\" kind=Other shown=\"" + kNotOneRobot +
                "\" cause=\"0 robots among 1 serial ports\"");

  Place fresh;
  auto again = fresh.run({"mcp", "Codex"});
  EXPECT_EQ(again.err, "Velmor отключён\n");
  EXPECT_FALSE(stdfs::exists(fresh.agentDir()));
}

// Each command's start names it with its own word; a command line that is none is "unknown".
TEST(DiagnosticsLog, EachCommandHasItsWord) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  } cases[] = {{{"receipts"}, "receipts"},
               {{"receipts", "verify"}, "receipts-verify"},
               {{"receipts", "key"}, "receipts-key"},
               {{"receipts", "key", "now"}, "unknown"},
               {{"frobnicate"}, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Place p;
    stdfs::create_directories(p.agentDir());
    (void)p.run(c.args);
    auto lines = p.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], startLine(c.word))) << lines[0];
  }
}

// A service address the station refuses is logged as the person saw it, without the user name,
// password or query it held.
TEST(DiagnosticsLog, ARefusedServiceAddressKeepsNoSecret) {
  Place p;
  stdfs::create_directories(p.agentDir());
  test::writeAll(p.agentDir() / "robot.json",
                 R"({"Serial":"VM-1","Public":"04)" + std::string(128, 'a') + "\"}");
  p.env["VELMOR_SERVICE_URL"] = "https://anna:pa55word@velmor.example/v2/?token=t0ken";
  auto o = p.run({"station"});
  EXPECT_EQ(o.status, 1);
  const std::string shown = "VELMOR_SERVICE_URL: \"https://…@velmor.example/v2/?…\"";
  EXPECT_EQ(o.err.rfind(shown, 0), 0u) << o.err;
  const std::string log = test::readAll(p.log());
  EXPECT_NE(log.find(R"(step="station" kind=Other shown="VELMOR_SERVICE_URL: \"https://…@)"
                     R"(velmor.example/v2/?…\")"),
            std::string::npos)
      << log;
  for (const std::string secret : {"anna", "pa55word", "t0ken"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

// A log that cannot be written changes nothing a run does or prints; an uninstallation that
// fails keeps the log, with its failure in it (one that succeeds deletes it with the rest).
TEST(DiagnosticsLog, ALogThatCannotBeWrittenChangesNothing) {
  const std::string ports = test::windowsProgram() ? "COM9,1234,5678,X" : "/dev/null,1234,5678,X";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mcp", "Codex"}, "Velmor отключён\n"},
      {{"install"}, kNotOneRobot + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Place p;
    stdfs::create_directories(p.log());
    auto o = p.run(c.args, ports);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(stdfs::is_empty(p.log()));
    EXPECT_FALSE(stdfs::exists(p.agentDir() / "velmor.log.1"));
  }

  Place p;
  stdfs::create_directories(p.agentDir() / "robot.json" / "inside");
  auto o = p.run({"uninstall"});
  EXPECT_EQ(o.status, 1);
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 2u) << test::readAll(p.log());
  EXPECT_TRUE(std::regex_match(lines[0], startLine("uninstall"))) << lines[0];
  EXPECT_EQ(lines[1].find("error step=\"uninstall\" kind="), lines[1].find("] ") + 2) << lines[1];
}

// The log keeps to its bound with the real one: a log at the edge of 1 MiB is moved to
// velmor.log.1 (the one before it replaced) and the run starts a new one.
TEST(DiagnosticsLog, RotatesAtOneMebibyte) {
  Place p;
  stdfs::create_directories(p.agentDir());
  const std::string full(1024 * 1024 - 10, 'x');
  test::writeAll(p.log(), full.substr(0, full.size() - 1) + "\n");
  test::writeAll(p.agentDir() / "velmor.log.1", "older\n");
  auto o = p.run({"mcp", "Codex"});
  EXPECT_EQ(o.err, "Velmor отключён\n");
  EXPECT_EQ(test::readAll(p.agentDir() / "velmor.log.1"), full.substr(0, full.size() - 1) + "\n");
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], startLine("mcp", "Codex"))) << lines[0];
}

#ifdef VELMOR_HAVE_EMULATOR
// One `velmor mcp Codex` process, initialised, whose robot list is read from a file.
struct Session {
  std::unique_ptr<test::Child> child;
  int next = 2;
  Session(Place& p, const stdfs::path& portsFile) {
    auto env = p.env;
    env["VELMOR_TEST_PORTS_FILE"] = portsFile.string();
    auto argv = test::programCommand();
    argv.push_back("mcp");
    argv.push_back("Codex");
    child = std::make_unique<test::Child>(argv, env);
    child->send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n");
    auto init = child->readLine(60s);
    EXPECT_TRUE(init && init->find("\"serverInfo\"") != std::string::npos) << child->errText();
  }
  std::string call(const std::string& name, const std::string& args) {
    child->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
                R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args +
                "}}\n");
    return child->readLine(120s).value_or("(no reply)");
  }
};

// Runs that handle the robot's key, its signatures, nonces and notes leave failures in the log,
// and none of those: the log holds error texts and causes, never what a call carried.
TEST(DiagnosticsLog, NeverHoldsSecrets) {
  test::Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Place p;
  const stdfs::path portsFile = p.t.path() / "ports";
  test::writeAll(portsFile, robot.ports());
  // Installation: two proofs (nonces, signatures, the key), then a Claude Desktop file it cannot
  // read, whose cause the log keeps.
  const stdfs::path desktop = p.t.path() / "config" / "Claude" / "claude_desktop_config.json";
  stdfs::create_directories(desktop.parent_path());
  test::writeAll(desktop, "{not json");
  stdfs::create_directories(p.agentDir());
  auto installed = p.run({"install"}, robot.ports());
  EXPECT_EQ(installed.status, 1) << installed.err;
  ASSERT_TRUE(stdfs::exists(p.agentDir() / "robot.json"));

  const std::string note = "the-note-text-nobody-else-may-read";
  const std::string name = "the-arguments-name.txt";
  {
    Session mcp(p, portsFile);
    // Approved and carried out: the note's text went through the robot.
    EXPECT_NE(mcp.call("create_note", R"({"path":")" + name + R"(","text":")" + note + R"("})")
                  .find("\"isError\":false"),
              std::string::npos);
    // The journal cannot be opened: the call fails and the log keeps why.
    stdfs::rename(p.agentDir() / "audit.jsonl", p.agentDir() / "audit.old");
    stdfs::create_directories(p.agentDir() / "audit.jsonl");
    EXPECT_NE(mcp.call("create_note", R"({"path":"2)" + name + R"(","text":")" + note + R"("})")
                  .find("Не удалось открыть журнал"),
              std::string::npos);
    stdfs::remove(p.agentDir() / "audit.jsonl");
    // The robot is unplugged: the connection's failure goes to the log.
    test::writeAll(portsFile, "");
    EXPECT_NE(mcp.call("read_text", R"({"path":")" + name + R"("})").find("\"isError\":true"),
              std::string::npos);
    mcp.child->closeInput();
    EXPECT_EQ(mcp.child->wait(60s), 0);
  }

  const std::string log = test::readAll(p.log());
  for (const std::string& step : std::vector<std::string>{
           "step=\"register Claude Desktop\" kind=Other shown=\"не удалось прочитать "
           "конфигурацию\" "
           "cause=\"",
           "step=\"open the journal\" kind=Other shown=\"Не удалось открыть журнал\" cause=\"open ",
           "step=\"connect to the robot\" kind=Other shown=\"" + kNotOneRobot +
               "\" cause=\"0 robots among 0 serial ports, looking for serial " + test::kSerial +
               "\""})
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  for (const std::string& secret : std::vector<std::string>{note, name, robot.emu->publicKey,
                                                            robot.emu->publicKey.substr(2, 64)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  // No nonce, signature, key or token: nothing of 32 hexadecimal digits or more.
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-fA-F]{32,}"))) << log;
}

// A failure a tool call met has its line with the cause: the system's reason when the file
// system refused the note (never the note's name), and both keys' short fingerprints when the
// robot answered with a key other than the paired one (never a key or a signature).
TEST(DiagnosticsLog, ARefusedToolCallLeavesItsCause) {
  test::Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Place p;
  const stdfs::path portsFile = p.t.path() / "ports";
  test::writeAll(portsFile, robot.ports());
  stdfs::create_directories(p.agentDir());
  ASSERT_EQ(p.run({"install"}, robot.ports()).status, 1);  // paired; no assistant here
  const stdfs::path workspace = p.t.path() / "home" / "Velmor";
  // A folder nobody may write into: for root an immutable one.
  if (::geteuid() == 0) {
    if (!test::setImmutable(workspace, true)) GTEST_SKIP() << "cannot make a folder immutable";
  } else {
    stdfs::permissions(workspace, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  }
  const std::string name = "the-refused-note-name.txt";
  {
    Session mcp(p, portsFile);
    const std::string reply = mcp.call("create_note", R"({"path":")" + name + R"(","text":"x"})");
    test::setImmutable(workspace, false);
    stdfs::permissions(workspace, stdfs::perms::owner_all);
    EXPECT_NE(reply.find("Не удалось создать файл"), std::string::npos) << reply;
    mcp.child->closeInput();
    EXPECT_EQ(mcp.child->wait(60s), 0);
  }
  // The pairing now names another key: the robot's own answer no longer matches it.
  const std::string other = "04" + std::string(128, 'c');
  test::writeAll(p.agentDir() / "robot.json",
                 R"({"Serial":")" + test::kSerial + R"(","Public":")" + other + R"("})");
  {
    Session mcp(p, portsFile);
    EXPECT_NE(mcp.call("robot_status", "{}").find("Подпись робота не совпала"), std::string::npos);
    mcp.child->closeInput();
    EXPECT_EQ(mcp.child->wait(60s), 0);
  }
  const std::string log = test::readAll(p.log());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(step="run create_note" kind=Other shown="Не удалось создать файл" )"
                      R"(cause="create: [^"]+")")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(step="ask the robot" kind=Mismatch shown="Подпись робота не совпала\. )"
                      R"(Доступ закрыт" cause="the robot answered with key [0-9a-f]{16}, the )"
                      R"(pairing pins key [0-9a-f]{16}")")))
      << log;
  EXPECT_EQ(log.find(name), std::string::npos) << log;
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-fA-F]{32,}|cccccccc"))) << log;
}
#endif

}  // namespace
}  // namespace velmor
