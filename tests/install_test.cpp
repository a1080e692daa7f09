// Installation end to end: the built program pairs the robot emulator, puts its copy into the
// agent folder and writes robot.json; on bad input it names the fault and leaves every file as
// it was. Runs against the native build and against velmor.exe under Wine (VELMOR_RUN).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/handle.h"
#include "robot.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::kSerial;
using test::Robot;

const std::string kNotOneRobot =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";
const std::string kMismatch = "Подпись робота не совпала. Доступ закрыт";
const std::string kRefused = "Действие отклонено на роботе или время ожидания вышло";
const std::string kNotAFolder = "Velmor должна быть обычной папкой";

// A path as the program under test prints it (Wine shows the Unix root as drive Z:).
std::string shown(const stdfs::path& p) {
  std::string s = p.string();
  if (!test::windowsProgram()) return s;
  for (auto& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

std::string copyName() { return test::windowsProgram() ? "velmor.exe" : "velmor"; }

// The executable under test: the last word of its command line.
stdfs::path programFile() { return test::programCommand().back(); }

std::vector<std::string> installed(std::vector<std::string> requests) {
  std::regex line("VL1 [0-9a-f]{32} (.*)");
  for (auto& r : requests) {
    std::smatch m;
    if (std::regex_match(r, m, line)) r = m[1].str();
  }
  return requests;
}

// A throw-away user: home and configuration folders, and what install may write there.
struct User {
  test::TempDir t;
  stdfs::path root;
  std::map<std::string, std::string> env;
  stdfs::path agentDir() const { return root / "config" / "Velmor"; }
  stdfs::path workspace() const { return root / "home" / "Velmor"; }
  stdfs::path copy() const { return agentDir() / copyName(); }
  stdfs::path binding() const { return agentDir() / "robot.json"; }

  /// `under`: folders between the temporary folder and the user's home and configuration.
  explicit User(const std::string& under = "")
      : root(under.empty() ? t.path() : t.path() / stdfs::u8path(under)), env(test::homeEnv(root)) {
    // No assistant tool on the search path and none in the fallback folders under this home.
    env["PATH"] = "/usr/bin:/bin";
  }
  test::Outcome install(const std::string& ports, const std::string& input = "",
                        std::vector<std::string> command = test::programCommand()) {
    auto e = env;
    e["VELMOR_TEST_PORTS"] = ports;
    if (input.empty()) command.push_back("install");
    return test::runCommand(command, input, e, 180s);
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!stdfs::exists(agentDir())) return names;
    for (auto& e : stdfs::directory_iterator(agentDir()))
      if (e.path().filename().string().rfind(".velmor-", 0) == 0)
        names.push_back(e.path().filename().string());
    return names;
  }
};

std::string notFoundLines(const User& u) {
  return "Робот проверен. Рабочая папка: " + shown(u.workspace()) +
         "\nCodex — не найден\nClaude Code — не найден\nClaude Desktop — не найден\n";
}

std::string noAssistantError(const User& u) {
  return "Установите Codex или Claude и повторите настройку. Путь к MCP: " + shown(u.copy()) +
         " mcp Velmor\n";
}

// First pairing, a second run and a run of the installed copy: the same record each time,
// the copy written once.
TEST(Install, PairsTheRobotAndPlacesTheCopy) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  auto first = u.install(robot.ports());
  EXPECT_EQ(first.out, notFoundLines(u));
  EXPECT_EQ(first.err, noAssistantError(u));
  EXPECT_EQ(first.status, 1);
  // Two proofs under the name Velmor; the key the first one gave is what the record pins.
  EXPECT_EQ(installed(robot.requests()),
            (std::vector<std::string>{"Velmor status -", "Velmor status -"}));
  EXPECT_EQ(test::readAll(u.binding()),
            R"({"Serial":")" + kSerial + R"(","Public":")" + robot.emu->publicKey + R"("})");
  ASSERT_TRUE(stdfs::is_regular_file(u.copy()));
  EXPECT_EQ(test::readAll(u.copy()), test::readAll(programFile()));
  EXPECT_TRUE(stdfs::is_directory(u.workspace()));
  EXPECT_TRUE(u.leftovers().empty()) << ::testing::PrintToString(u.leftovers());
  if (!test::windowsProgram()) {
    auto mode = [](const stdfs::path& p) {
      return stdfs::status(p).permissions() & stdfs::perms::all;
    };
    EXPECT_EQ(mode(u.binding()), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(mode(u.copy()), stdfs::perms::owner_all);
    EXPECT_EQ(mode(u.workspace()), stdfs::perms::owner_all);
  }

  // Again, from the build and then from the installed copy itself: the copy's bytes are the
  // running program's, so it is not rewritten (its time stays), and the record is the same.
  const auto old = stdfs::file_time_type::clock::now() - 24h;
  stdfs::last_write_time(u.copy(), old);
  auto fromCopy = test::programCommand();
  fromCopy.back() = u.copy().string();
  for (const auto& command : {test::programCommand(), fromCopy}) {
    SCOPED_TRACE(command.back());
    auto again = u.install(robot.ports(), "", command);
    EXPECT_EQ(again.out, notFoundLines(u));
    EXPECT_EQ(again.err, noAssistantError(u));
    EXPECT_EQ(stdfs::last_write_time(u.copy()), old);
    EXPECT_EQ(test::readAll(u.binding()),
              R"({"Serial":")" + kSerial + R"(","Public":")" + robot.emu->publicKey + R"("})");
  }
  EXPECT_EQ(robot.requests().size(), 6u);
}

// User folders whose names are not ASCII, also deep enough that the copy's path is longer than
// the 260 characters of a classic Windows path: the copy is written there, and started from
// there it finds its own file and recognises itself.
TEST(Install, NonAsciiAndLongUserFolders) {
  struct Case {
    std::string under;
    bool runCopy;
  } cases[] = {
      {"Пользователь_Ёж", true},
      // Wine cannot start a program from a path longer than MAX_PATH (nor can its cmd).
      {"Пользователь_Ёж/" + std::string(110, 'd') + "/" + std::string(110, 'e'),
       !test::windowsProgram()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.under.size());
    Robot robot;
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u(c.under);
    auto first = u.install(robot.ports());
    EXPECT_EQ(first.out, notFoundLines(u));
    EXPECT_EQ(first.err, noAssistantError(u));
    ASSERT_TRUE(stdfs::is_regular_file(u.copy()));
    EXPECT_EQ(test::readAll(u.copy()), test::readAll(programFile()));
    EXPECT_EQ(test::readAll(u.binding()),
              R"({"Serial":")" + kSerial + R"(","Public":")" + robot.emu->publicKey + R"("})");
    if (!c.runCopy) continue;
    const auto old = stdfs::file_time_type::clock::now() - 24h;
    stdfs::last_write_time(u.copy(), old);
    auto fromCopy = test::programCommand();
    fromCopy.back() = u.copy().string();
    auto again = u.install(robot.ports(), "", fromCopy);
    EXPECT_EQ(again.out, notFoundLines(u));
    EXPECT_EQ(again.err, noAssistantError(u));
    EXPECT_EQ(stdfs::last_write_time(u.copy()), old);
  }
}

std::vector<std::string> backups(const User& u) {
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(u.agentDir()))
    if (e.path().filename().string().rfind("claude-desktop-", 0) == 0)
      names.push_back(test::readAll(e.path()));
  return names;
}

// The assistants as a person has them: Claude Desktop's settings folder and Codex's
// config.toml (both builds: the Windows one edits them under %AppData% and %USERPROFILE%), and
// on Linux the real claude and codex tools when scripts/setup.sh installed them. The first run
// connects each; the second finds everything in place and changes no file.
TEST(Install, ConnectsTheAssistants) {
  const std::string tools = std::string(VELMOR_SOURCE_DIR) + "/tests/clients/node_modules/.bin";
  struct Case {
    std::string name;
    bool realTools;
  } cases[] = {{"settings files", false}, {"the claude and codex tools", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.realTools && (test::windowsProgram() || !stdfs::exists(tools + "/claude"))) continue;
    Robot robot;
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u;
    const std::string desktopBefore = R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})";
    const std::string tomlBefore = "model = \"o4\"\n";
    auto desktop = u.root / "config" / "Claude" / "claude_desktop_config.json";
    auto toml = u.root / "home" / ".codex" / "config.toml";
    stdfs::create_directories(desktop.parent_path());
    stdfs::create_directories(toml.parent_path());
    test::writeAll(desktop, desktopBefore);
    test::writeAll(toml, tomlBefore);
    if (c.realTools) {
      u.env["PATH"] = tools + ":/usr/bin:/bin";
      u.env["CODEX_HOME"] = toml.parent_path().string();
    }
    const std::string connected =
        "Робот проверен. Рабочая папка: " + shown(u.workspace()) +
        "\nCodex — подключён\nClaude Code — " + (c.realTools ? "подключён" : "не найден") +
        "\nClaude Desktop — подключён\nДля загрузки инструментов заново откройте помощника. Для "
        "проверки попросите вызвать velmor robot_status.\n";

    auto first = u.install(robot.ports());
    EXPECT_EQ(first.out, connected);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    std::string path;
    json::appendString(path, shown(u.copy()));
    EXPECT_NE(test::readAll(desktop).find("\"command\": " + path), std::string::npos)
        << test::readAll(desktop);
    EXPECT_NE(test::readAll(desktop).find("\"other\""), std::string::npos);
    EXPECT_EQ(backups(u), std::vector<std::string>{desktopBefore});
    if (!c.realTools) {
      std::string block = "\n[mcp_servers.velmor]\ncommand = ";
      block += path;
      block += "\nargs = [\"mcp\", \"Codex\"]\n";
      EXPECT_EQ(test::readAll(toml), tomlBefore + block);
    }

    const auto old = stdfs::file_time_type::clock::now() - 24h;
    std::map<stdfs::path, std::string> before;
    for (const auto& f : {desktop, toml, u.copy(), u.binding()}) {
      stdfs::last_write_time(f, old);
      before[f] = test::readAll(f);
    }
    auto again = u.install(robot.ports());
    EXPECT_EQ(again.out, connected);
    EXPECT_EQ(again.status, 0);
    for (const auto& [f, bytes] : before) {
      EXPECT_EQ(test::readAll(f), bytes) << f;
      // robot.json is written again on purpose (same bytes); the others are left alone.
      if (f != u.binding()) {
        EXPECT_EQ(stdfs::last_write_time(f), old) << f;
      }
    }
    EXPECT_EQ(backups(u).size(), 1u);
  }
}

// Menu item 1 is the same installation, between the menu screen and the press-Enter prompt.
TEST(Install, FromTheMenu) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  auto o = u.install(robot.ports(), " 1 \n\n");
  EXPECT_EQ(o.status, 1);
  auto at = o.out.find("Введите номер или нажмите Enter для выхода: ");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(o.out.find(": ", at) + 2),
            notFoundLines(u) + "\nНажмите Enter для выхода.\n");
  EXPECT_EQ(o.err, noAssistantError(u));
  EXPECT_TRUE(stdfs::exists(u.binding()));
}

// Every refusal names its cause, and every file stays byte for byte as it was: the binding
// record, the copy and the workspace are touched only after both proofs and the folder check.
TEST(Install, BadInputChangesNothing) {
  const std::string otherKey = "04" + std::string(128, 'c');
  const std::string boundToOther =
      R"({"Serial":")" + kSerial + R"(","Public":")" + otherKey + R"("})";
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::optional<std::string> binding;  // robot.json before the run
    std::string ports;                   // "" = the robot alone; "two" = a second one too
    std::string workspace;               // "" = absent, "link", "file"
    std::string err;                     // exact; "mkdir" = the system's error for the folder
    size_t requests;
  } cases[] = {
      {"two robots", {}, std::nullopt, "two", "", kNotOneRobot, 0},
      {"bound to a robot that is not there",
       {},
       R"({"Serial":"VM-GONE","Public":")" + otherKey + "\"}",
       "",
       "",
       kNotOneRobot,
       0},
      {"the bound serial number answers with another key", {}, boundToOther, "", "", kMismatch, 1},
      {"refused on the robot", {"op=status:deny"}, std::nullopt, "", "", kRefused, 1},
      {"the second proof brings another key", {"n=2:wrongkey"}, std::nullopt, "", "", kMismatch, 2},
      {"workspace is a link to a folder", {}, std::nullopt, "", "link", kNotAFolder, 2},
      {"workspace is a file", {}, std::nullopt, "", "file", "mkdir", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robot robot(c.rules);
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u;
    stdfs::create_directories(u.agentDir());
    if (c.binding) test::writeAll(u.binding(), *c.binding);
    stdfs::create_directories(u.t.path() / "elsewhere");
    if (c.workspace == "link")
      stdfs::create_directory_symlink(u.t.path() / "elsewhere", u.workspace());
    if (c.workspace == "file") test::writeAll(u.workspace(), "a file, not a folder");
    std::string ports = robot.ports();
    if (c.ports == "two") ports += ";" + robot.ports("VM-OTHER");

    auto o = u.install(ports);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    if (c.err == "mkdir") {
      EXPECT_EQ(o.err.rfind("mkdir " + shown(u.workspace()) + ": ", 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err + "\n");
    }
    EXPECT_EQ(robot.requests().size(), c.requests);
    if (c.binding) {
      EXPECT_EQ(test::readAll(u.binding()), *c.binding);
    } else {
      EXPECT_FALSE(stdfs::exists(u.binding()));
    }
    EXPECT_FALSE(stdfs::exists(u.copy()));
    EXPECT_TRUE(u.leftovers().empty());
    if (c.workspace == "link") {
      EXPECT_TRUE(stdfs::is_symlink(u.workspace()));
    } else if (c.workspace == "file") {
      EXPECT_EQ(test::readAll(u.workspace()), "a file, not a folder");
    }
    EXPECT_TRUE(stdfs::is_empty(u.root / "elsewhere"));
  }
}

// An assistant keeps the copy running as its server while install replaces it. Linux renames
// over a running program; Windows refuses, and then the message says which file and what to do.
TEST(Install, ReplacesACopyThatRuns) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  stdfs::create_directories(u.agentDir());
  // An older copy: the program's bytes and a tail, so that it still starts but differs.
  const std::string older = test::readAll(programFile()) + std::string(512, '\0');
  test::writeAll(u.copy(), older);
  stdfs::permissions(u.copy(), stdfs::perms::owner_all);
  auto command = test::programCommand();
  command.back() = u.copy().string();
  auto running = std::make_unique<test::Child>(command, u.env);  // waits at the menu
  running->readLine(60s);                                        // its first line: it has started

  auto o = u.install(robot.ports());
  running->closeInput();
  running->wait(60s);
  EXPECT_TRUE(u.leftovers().empty()) << ::testing::PrintToString(u.leftovers());
  if (test::windowsProgram()) {
    EXPECT_EQ(o.err, "Не удалось заменить " + shown(u.copy()) +
                         ": программа запущена. Закройте Codex, Claude Code и Claude Desktop и "
                         "повторите настройку\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(test::readAll(u.copy()), older);
    EXPECT_FALSE(stdfs::exists(u.binding()));
  } else {
    EXPECT_EQ(o.err, noAssistantError(u));
    EXPECT_EQ(test::readAll(u.copy()), test::readAll(programFile()));
    EXPECT_TRUE(stdfs::exists(u.binding()));
  }
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// Sets or clears the immutable flag of `p` (which needs CAP_LINUX_IMMUTABLE); false when the
// system refuses.
bool setImmutable(const stdfs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A copy the system will not let anyone replace (here immutable, as root can make it; a
// read-only or protected file on Windows is refused the same way) is no running program: the
// system's own error says why, and nothing is written.
TEST(Install, AProtectedCopyIsNotCalledRunning) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  stdfs::create_directories(u.agentDir());
  const std::string older = "an older copy";
  test::writeAll(u.copy(), older);
  if (!setImmutable(u.copy(), true)) GTEST_SKIP() << "cannot make a file immutable here";
  os::Defer clear([&] { setImmutable(u.copy(), false); });

  auto o = u.install(robot.ports());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("rename " + shown(u.copy()) + ": ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("программа запущена"), std::string::npos) << o.err;
  EXPECT_EQ(test::readAll(u.copy()), older);
  EXPECT_FALSE(stdfs::exists(u.binding()));
  EXPECT_TRUE(u.leftovers().empty()) << ::testing::PrintToString(u.leftovers());
}

// The stand-in assistant tool built for the program under test.
stdfs::path fakeTool() {
  return test::windowsProgram() ? stdfs::path(VELMOR_WINDOWS_FAKE_TOOL)
                                : stdfs::path(VELMOR_FAKE_TOOL);
}

// The processes of the stand-in tool installed under the folder `token` (ended ones have no
// command line).
std::vector<std::string> toolProcesses(const std::string& token) {
  std::vector<std::string> found;
  for (auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = test::readAll(e.path() / "cmdline");
    if (line.find(token) != std::string::npos && line.find("claude") != std::string::npos)
      found.push_back(name + ": " + line);
  }
  return found;
}

// Velmor ended while an assistant's tool it waits for hangs, with a child of that tool holding
// its output: the tool and its child end too. Linux: Ctrl+C or kill (the signals a person or
// the session sends); Windows: any end of the program, here the hardest one.
TEST(Install, EndingTheProgramEndsTheToolItWaitsFor) {
  struct Case {
    const char* name;
    int sig;  // 0: ended from outside without a signal it can answer (Windows)
  };
  std::vector<Case> cases = {{"Ctrl+C", SIGINT}, {"kill", SIGTERM}};
  if (test::windowsProgram()) cases = {{"taskkill /f", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robot robot;
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u;
    // Where its installer puts Claude Code when the tool is not on PATH.
    auto bin = u.root / "home" / ".local" / "bin";
    stdfs::create_directories(bin);
    stdfs::copy_file(fakeTool(), bin / (test::windowsProgram() ? "claude.exe" : "claude"));
    stdfs::permissions(bin / (test::windowsProgram() ? "claude.exe" : "claude"),
                       stdfs::perms::owner_all);
    auto env = u.env;
    env["VELMOR_TEST_PORTS"] = robot.ports();
    env["VELMOR_FAKE_HANG"] = "get";
    env["VELMOR_FAKE_STRAY"] = "get";
    env["VELMOR_FAKE_PIDS"] = shown(u.root / "pids");
    auto command = test::programCommand();
    command.push_back("install");
    test::Child velmor(command, env);

    // The tool has started and left its child: one line for each.
    std::vector<unsigned long> pids, parents;
    for (int i = 0; i < 6000 && pids.size() < 2; ++i) {
      std::this_thread::sleep_for(20ms);
      std::istringstream lines(test::readAll(u.root / "pids"));
      pids.clear();
      parents.clear();
      for (unsigned long pid = 0, parent = 0; lines >> pid >> parent;) {
        pids.push_back(pid);
        parents.push_back(parent);
      }
    }
    ASSERT_EQ(pids.size(), 2u);
    const std::string token = u.root.filename().string();
    EXPECT_EQ(toolProcesses(token).size(), 2u) << ::testing::PrintToString(toolProcesses(token));
    if (c.sig != 0) {
      ::kill(velmor.pid(), c.sig);
      EXPECT_EQ(velmor.wait(60s), 128 + c.sig);
    } else {
      // The tool's parent is the program itself.
      auto kill = test::programCommand();
      kill.resize(1);  // the Wine runner
      kill.insert(kill.end(), {"taskkill", "/f", "/pid", std::to_string(parents[0])});
      test::Child taskkill(kill, {});
      EXPECT_EQ(taskkill.wait(60s), 0);
      velmor.wait(60s);
    }
    std::vector<std::string> left = toolProcesses(token);
    for (int i = 0; i < 1500 && !left.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      left = toolProcesses(token);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    for (const auto& l : left) ::kill(std::stoi(l), SIGKILL);
  }
}

}  // namespace
}  // namespace velmor
