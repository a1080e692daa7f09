// Installation end to end: the built program pairs the robot emulator, puts its copy into the
// agent folder and writes robot.json; on bad input it names the fault and leaves every file as
// it was. Runs against the native build and against velmor.exe under Wine (VELMOR_RUN).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_texts.h"
#include "json/json.h"
#include "platform/handle.h"
#include "robot.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::kSerial;
using test::nestedArrays;
using test::Robot;

const std::string kNotOneRobot =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт";
const std::string kMismatch = "Подпись робота не совпала. Доступ закрыт";
const std::string kRefused = "Действие отклонено на роботе или время ожидания вышло";
const std::string kNotAFolder = "Velmor должна быть обычной папкой";

// A path as the program under test prints it.
std::string shown(const stdfs::path& p) { return test::programPath(p); }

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
  stdfs::path desktopFile() const {
    return root / "config" / "Claude" / "claude_desktop_config.json";
  }
  stdfs::path codexFile() const { return root / "home" / ".codex" / "config.toml"; }
  /// Temporary files left in `folder` (the agent folder unless named).
  std::vector<std::string> leftovers(const stdfs::path& folder = {}) const {
    return test::temporaries(folder.empty() ? agentDir() : folder);
  }
};

std::string notFoundLines(const User& u) {
  return "Робот проверен. Рабочая папка: " + shown(u.workspace()) +
         "\nCodex — не найден\nClaude Code — не найден\nClaude Desktop — не найден\n";
}

std::string noAssistantError(const User& u) {
  const std::string copy = shown(u.copy());
  return "Установите Codex или Claude и повторите настройку. Путь к MCP: " + copy +
         " mcp Velmor\nКоманды для добавления вручную: codex mcp add velmor -- \"" + copy +
         "\" mcp Codex; claude mcp add --scope user --transport stdio velmor -- \"" + copy +
         "\" mcp Claude\n";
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

// Installed under a configuration folder that only the installer's environment named
// (XDG_CONFIG_HOME), the copy is started by an assistant without that variable, or with another
// one whose folder even holds a pairing of another robot: it takes its pairing, and its journal,
// from its own folder, and the robot answers.
TEST(Install, CopyFindsItsPairingWhateverItsEnvironment) {
  if (test::windowsProgram())
    GTEST_SKIP() << "Windows names the configuration folder itself (AppData)";
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  const stdfs::path own = u.root / "elsewhere";
  u.env["XDG_CONFIG_HOME"] = own.string();
  auto o = u.install(robot.ports());
  const std::string ownCopy = (own / "Velmor" / "velmor").string();
  EXPECT_EQ(o.err, "Установите Codex или Claude и повторите настройку. Путь к MCP: " + ownCopy +
                       " mcp Velmor\nКоманды для добавления вручную: codex mcp add velmor -- \"" +
                       ownCopy +
                       "\" mcp Codex; claude mcp add --scope user --transport stdio velmor -- \"" +
                       ownCopy + "\" mcp Claude\n");
  const stdfs::path copy = own / "Velmor" / "velmor";
  ASSERT_TRUE(stdfs::is_regular_file(copy));
  ASSERT_TRUE(stdfs::is_regular_file(own / "Velmor" / "robot.json"));
  EXPECT_FALSE(stdfs::exists(u.agentDir()));

  // The folder the default variable names holds another robot's pairing.
  stdfs::create_directories(u.agentDir());
  test::writeAll(u.binding(), R"({"Serial":")" + kSerial + R"(","Public":"04)" +
                                  std::string(128, 'b') + R"("})");
  const std::string verified =
      "velmor USB verified. Host linux. Folder Velmor. Touch confirmation required for each "
      "action.";
  struct Case {
    const char* what;
    std::string xdg;  // "\0": unset
  } cases[] = {
      {"without XDG_CONFIG_HOME", std::string(1, '\0')},
      {"with another XDG_CONFIG_HOME", (u.root / "config").string()},
      {"with the installer's XDG_CONFIG_HOME", own.string()},
  };
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = u.env;
    env["XDG_CONFIG_HOME"] = c.xdg;
    env["VELMOR_TEST_PORTS"] = robot.ports();
    test::Child mcp({copy.string(), "mcp", "Codex"}, env);
    mcp.send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n");
    auto init = mcp.readLine(60s);
    ASSERT_TRUE(init && init->find("\"serverInfo\"") != std::string::npos)
        << init.value_or("(nothing)") << mcp.errText();
    mcp.send(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"robot_status","arguments":{}}})"
        "\n");
    auto reply = mcp.readLine(60s).value_or("(no reply)");
    EXPECT_NE(reply.find(verified), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"isError\":false"), std::string::npos) << reply;
    mcp.closeInput();
    EXPECT_EQ(mcp.wait(30s), 0) << mcp.errText();
    ++calls;
  }
  // Each call journalled in the copy's own folder, none in the other one.
  const std::string journal = test::readAll(own / "Velmor" / "audit.jsonl");
  EXPECT_EQ(static_cast<size_t>(std::count(journal.begin(), journal.end(), '\n')), 2 * calls);
  EXPECT_FALSE(stdfs::exists(u.agentDir() / "audit.jsonl"));
  // A program that is not the installed copy (the build's own) still follows the environment.
  auto env = u.env;
  env["XDG_CONFIG_HOME"] = std::string(1, '\0');
  auto unpaired = test::runProgram({"mcp", "Codex"}, "", env);
  EXPECT_EQ(unpaired.err, "Velmor отключён\n");
  EXPECT_EQ(unpaired.status, 1);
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
  const std::string tools = test::u8(test::sourceFile("tests/clients/node_modules/.bin"));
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
        "проверки попросите вызвать velmor robot_status.\nКлюч робота для проверки квитанций "
        "покажет velmor receipts key: храните его не на этом компьютере.\n";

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
  EXPECT_EQ(o.out.substr(o.out.find(": ", at) + 2), notFoundLines(u) + test::kPressEnter);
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

// A path as a TOML basic string, as the installation writes it into config.toml.
std::string tomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Settings the entry cannot go into as they are: each assistant's line says why, and the files
// stay byte for byte as they were, with no backup and no temporary file beside them. Claude
// Desktop's 2 MB of nested arrays would be rewritten as 405 MB; Codex's mcp_servers is an
// inline table, which a [mcp_servers.velmor] table after it would make invalid: the line gives
// the entry to add to it.
TEST(Install, SettingsThatCannotTakeTheEntryStayAsTheyWere) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  const std::string desktop = nestedArrays(200, 1'000'000);
  const std::string toml = "# mine\nmcp_servers = { other = { command = \"x\" } }\n";
  stdfs::create_directories(u.desktopFile().parent_path());
  stdfs::create_directories(u.codexFile().parent_path());
  test::writeAll(u.desktopFile(), desktop);
  test::writeAll(u.codexFile(), toml);

  auto o = u.install(robot.ports());
  EXPECT_EQ(o.out, "Робот проверен. Рабочая папка: " + shown(u.workspace()) +
                       "\nCodex — mcp_servers в config.toml записан в одну строку, настройки "
                       "оставлены без изменений; добавьте в него сами: velmor = { command = " +
                       tomlString(shown(u.copy())) +
                       ", args = [\"mcp\", \"Codex\"] }"
                       "\nClaude Code — не найден"
                       "\nClaude Desktop — файл настроек стал бы больше 8388608 байт, настройки "
                       "оставлены без изменений\n");
  EXPECT_EQ(o.err, noAssistantError(u));
  EXPECT_TRUE(test::readAll(u.desktopFile()) == desktop);
  EXPECT_EQ(test::readAll(u.codexFile()), toml);
  EXPECT_TRUE(backups(u).empty());
  for (const auto& folder :
       {u.agentDir(), u.desktopFile().parent_path(), u.codexFile().parent_path()})
    EXPECT_TRUE(u.leftovers(folder).empty()) << folder;
}

// Ends the program a Child runs as Ctrl+C does (or with another signal: SIGKILL as a crash
// would). The Linux program gets SIGINT. Under Wine the
// process of velmor.exe (which Wine does not make a child of the one started) gets it, and Wine
// turns it into a console control event; it is the one whose environment holds this user's
// folders.
void interrupt(const test::Child& c, const User& u, int signal = SIGINT) {
  if (!test::windowsProgram()) {
    ASSERT_EQ(::kill(c.pid(), signal), 0);
    return;
  }
  const std::string mark = "VELMOR_WIN_APPDATA=" + u.env.at("VELMOR_WIN_APPDATA");
  int sent = 0;
  for (auto& e : stdfs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto text = [&](const char* name) {
      std::ifstream f(e.path() / name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string cmdline = text("cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.size() < 10 || program.substr(program.size() - 10) != "velmor.exe") continue;
    const std::string environ = '\0' + text("environ");
    if (environ.find('\0' + mark + '\0') == std::string::npos) continue;
    if (::kill(std::stoi(pid), signal) == 0) ++sent;
  }
  ASSERT_EQ(sent, 1);
}

// Ctrl+C while the Claude Desktop file is being replaced (the program holds, in this test
// build, with the new text in its temporary file): the program ends, no temporary file stays,
// the settings are as they were, and the next installation connects Claude Desktop.
TEST(Install, InterruptedRewriteLeavesNoTemporary) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  std::string before = R"({"theme":"dark","history":[)";
  for (int i = 0; i < 50'000; ++i) before += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  before += "]}";
  stdfs::create_directories(u.desktopFile().parent_path());
  test::writeAll(u.desktopFile(), before);

  auto env = u.env;
  env["VELMOR_TEST_PORTS"] = robot.ports();
  env["VELMOR_TEST_PAUSE_REPLACE"] = "claude_desktop_config.json";
  auto command = test::programCommand();
  command.push_back("install");
  test::Child c(command, env);
  const bool paused = test::waitUntil(
      [&] { return c.errText().find("paused before the rename\n") != std::string::npos; }, 120s);
  ASSERT_TRUE(paused) << c.errText();
  EXPECT_EQ(u.leftovers(u.desktopFile().parent_path()).size(), 1u);
  interrupt(c, u);
  const int status = c.wait(60s);
  // (Wine ends a program on Ctrl+C with status 0.)
  if (!test::windowsProgram()) {
    EXPECT_EQ(status, 128 + SIGINT);
  }
  EXPECT_TRUE(u.leftovers(u.desktopFile().parent_path()).empty())
      << ::testing::PrintToString(u.leftovers(u.desktopFile().parent_path()));
  EXPECT_TRUE(u.leftovers().empty()) << ::testing::PrintToString(u.leftovers());
  EXPECT_TRUE(test::readAll(u.desktopFile()) == before);

  auto again = u.install(robot.ports());
  EXPECT_NE(again.out.find("\nClaude Desktop — подключён\n"), std::string::npos) << again.out;
  EXPECT_NE(test::readAll(u.desktopFile()).find("\"velmor\""), std::string::npos);
  EXPECT_TRUE(u.leftovers(u.desktopFile().parent_path()).empty());
}

// A small file system mounted for the test, removed when this goes.
class SmallDisk {
 public:
  SmallDisk(const stdfs::path& at, const std::string& options) : at_(at) {
    stdfs::create_directories(at);
    if (::mount("velmor-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      error = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return mounted_; }
  std::string error;

 private:
  stdfs::path at_;
  bool mounted_ = false;
};

// Codex's folder is on a disk with no room left, and the table would cross into a block the
// disk cannot give: the line names the failed write, config.toml stays byte for byte as it was
// (not cut off after "command"), no temporary file stays, and once there is room the next
// installation connects Codex.
TEST(Install, FullDiskLeavesCodexSettingsAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  const stdfs::path folder = u.codexFile().parent_path();
  SmallDisk disk(folder, "size=64k,mode=0700");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.error;
  // The file ends 20 bytes before the end of its block.
  std::string before = "# mine\nmodel = \"o3\"\n# ";
  before += std::string(4096 - 20 - before.size() - 1, 'x') + "\n";
  test::writeAll(u.codexFile(), before);
  // The rest of the disk taken, to the last block.
  const int fill = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fill, 0);
  const std::string block(4096, 'f');
  while (::write(fill, block.data(), block.size()) > 0) {
  }
  const int why = errno;
  ::close(fill);
  ASSERT_EQ(why, ENOSPC);

  auto full = u.install(robot.ports());
  std::smatch m;
  const std::string out = full.out;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("\nCodex — write (.*)\n")) &&
              m[1].str().rfind(shown(folder / ".velmor-"), 0) == 0)
      << full.out;
  EXPECT_EQ(test::readAll(u.codexFile()), before);
  EXPECT_TRUE(u.leftovers(folder).empty()) << ::testing::PrintToString(u.leftovers(folder));

  stdfs::remove(folder / "filler");
  auto roomy = u.install(robot.ports());
  EXPECT_NE(roomy.out.find("\nCodex — подключён\n"), std::string::npos) << roomy.out;
  std::string path;
  json::appendString(path, shown(u.copy()));
  EXPECT_EQ(test::readAll(u.codexFile()), before + "\n[mcp_servers.velmor]\ncommand = " + path +
                                              "\nargs = [\"mcp\", \"Codex\"]\n");
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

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
  if (!test::setImmutable(u.copy(), true)) GTEST_SKIP() << "cannot make a file immutable here";
  os::Defer clear([&] { test::setImmutable(u.copy(), false); });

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

// After an upgrade the installation says that the assistants' copy was replaced, and from which
// version: the old copy's own answer to --version, or "an earlier version" from a copy that has
// no such option. A copy of the same bytes is left alone and nothing is said.
TEST(Install, SaysWhichCopyItReplaced) {
  const std::string replaced = "Копия программы для помощников заменена: ";
  const std::string program = test::readAll(programFile());
  const std::string tool = test::readAll(fakeTool());
  struct Case {
    const char* what;
    std::string bytes;       // the copy planted in the agent folder
    std::string versionOut;  // what the stand-in prints for --version (nothing: it refuses it)
    std::string line;        // the line after "Робот проверен"
  } cases[] = {
      {"an older version", tool, "velmor 0.9.1\n",
       replaced + "версия 0.9.1 → " VELMOR_VERSION "\n"},
      {"a copy without --version", tool, "",
       replaced + "более ранняя версия → " VELMOR_VERSION "\n"},
      {"an answer that is not a version", tool, "usage: velmor\n",
       replaced + "более ранняя версия → " VELMOR_VERSION "\n"},
      // Larger than the running program: still a copy of other bytes, asked all the same.
      {"another build of this version", program + std::string(512, '\0'), "",
       replaced + "версия " VELMOR_VERSION " → " VELMOR_VERSION "\n"},
      {"the same program", program, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Robot robot;
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u;
    stdfs::create_directories(u.agentDir());
    test::writeAll(u.copy(), c.bytes);
    stdfs::permissions(u.copy(), stdfs::perms::owner_all);
    if (!c.versionOut.empty()) u.env["VELMOR_FAKE_VERSION_OUT"] = c.versionOut;
    auto o = u.install(robot.ports());
    const std::string verified = "Робот проверен. Рабочая папка: " + shown(u.workspace()) + "\n";
    EXPECT_EQ(o.out,
              verified + c.line +
                  "Codex — не найден\nClaude Code — не найден\nClaude Desktop — не найден\n");
    EXPECT_EQ(o.err, noAssistantError(u));
    EXPECT_EQ(test::readAll(u.copy()), program);
    EXPECT_TRUE(u.leftovers().empty()) << ::testing::PrintToString(u.leftovers());
  }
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
    test::waitUntil(
        [&] {
          std::istringstream lines(test::readAll(u.root / "pids"));
          pids.clear();
          parents.clear();
          for (unsigned long pid = 0, parent = 0; lines >> pid >> parent;) {
            pids.push_back(pid);
            parents.push_back(parent);
          }
          return pids.size() >= 2;
        },
        120s);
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
    std::vector<std::string> left;
    test::waitUntil(
        [&] {
          left = toolProcesses(token);
          return left.empty();
        },
        30s);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    for (const auto& l : left) ::kill(std::stoi(l), SIGKILL);
  }
}

// ---- Taking the installation back ----

// `velmor uninstall` after an installation by hand, in each assistant's form: what is exactly
// ours goes, anything else under the name velmor stays byte for byte and the line says so; the
// binding and the copy go; the workspace and the journal stay. A second run changes nothing.
// Claude Code comes as a tool on the search path (a .cmd file on Windows, as npm installs it).
TEST(Uninstall, TakesBackOnlyWhatIsOurs) {
  const std::string kNotOurs = "сервер velmor запускает другую программу, оставлен без изменений";
  const std::string kNotOurBlock =
      "запись velmor в config.toml отличается от добавленной при настройке, оставлена без "
      "изменений";
  struct Case {
    std::string name;
    // "hint": our copy with the client name the no-assistant hint shows ("mcp Velmor").
    std::string desktop;  // "" = no Claude folder; "ours", "hint", "foreign", else the file's text
    std::string codex;    // "" = no config.toml; "ours", "foreign", else the file's text
    // "local": ours, but in the current folder's scope, which hides the user's.
    std::string claude;   // "" = no claude tool; "ours", "hint", "foreign", "local"
    std::string binding;  // "" = none
    std::string lines;    // the three assistants' lines
  } cases[] = {
      {"ours everywhere", "ours", "ours", "ours", R"({"Serial":"VM-1","Public":"04"})",
       "Codex — отключён\nClaude Code — отключён\nClaude Desktop — отключён\n"},
      {"another velmor everywhere", "foreign", "foreign", "foreign", "",
       "Codex — " + kNotOurBlock + "\nClaude Code — " + kNotOurs + "\nClaude Desktop — " +
           kNotOurs + "\n"},
      {"damaged settings and binding", "{\"mcpServers\":", "= =\n", "", "{",
       "Codex — не удалось прочитать конфигурацию\nClaude Code — не найден\nClaude Desktop — "
       "не удалось прочитать конфигурацию\n"},
      {"the hint's entries", "hint", "", "hint", "",
       "Codex — не найден\nClaude Code — отключён\nClaude Desktop — отключён\n"},
      {"Claude Code's entry of this folder", "", "", "local", "",
       "Codex — не найден\nClaude Code — claude нашёл запись velmor не в настройках "
       "пользователя, оставлена без изменений\nClaude Desktop — не найден\n"},
      {"nothing installed", "", "", "", "",
       "Codex — не найден\nClaude Code — не найден\nClaude Desktop — не найден\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    std::string path;
    json::appendString(path, shown(u.copy()));
    const std::string other = R"({"command":"/opt/other/velmor","args":["mcp","Claude"]})";
    const std::string mine = R"({"args":["mcp","Claude"],"command":)" + path + "}";
    const std::string hint = R"({"command":)" + path + R"(,"args":["mcp","Velmor"]})";
    const bool desktopOurs = c.desktop == "ours" || c.desktop == "hint";
    const bool claudeOurs = c.claude == "ours" || c.claude == "hint";
    const std::string block =
        "\n[mcp_servers.velmor]\ncommand = " + path + "\nargs = [\"mcp\", \"Codex\"]\n";
    const std::string foreignBlock =
        "\n[mcp_servers.velmor]\ncommand = \"/opt/other/velmor\"\nargs = [\"mcp\", \"Codex\"]\n";
    const std::string toml = "model = \"o4\"\n";
    stdfs::create_directories(u.agentDir());
    stdfs::create_directories(u.workspace());
    test::writeAll(u.workspace() / "note.txt", "mine");
    test::writeAll(u.agentDir() / "audit.jsonl", "{}\n");
    if (!c.binding.empty()) {
      test::writeAll(u.copy(), "a copy");
      test::writeAll(u.binding(), c.binding);
    }
    if (!c.desktop.empty()) {
      stdfs::create_directories(u.desktopFile().parent_path());
      const std::string entry = c.desktop == "ours" ? mine : c.desktop == "hint" ? hint : other;
      test::writeAll(
          u.desktopFile(),
          desktopOurs || c.desktop == "foreign"
              ? R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"velmor":)" + entry + "}}"
              : c.desktop);
    }
    if (!c.codex.empty()) {
      stdfs::create_directories(u.codexFile().parent_path());
      test::writeAll(u.codexFile(), c.codex == "ours"      ? toml + block
                                    : c.codex == "foreign" ? toml + foreignBlock
                                                           : c.codex);
    }
    auto env = u.env;
    if (!c.claude.empty()) {
      auto bin = u.root / "bin";
      stdfs::create_directories(bin);
      if (test::windowsProgram()) {
        stdfs::copy_file(fakeTool(), bin / "velmor_fake_tool.exe");
        test::writeAll(bin / "claude.cmd", "@ECHO off\r\n\"%~dp0velmor_fake_tool.exe\" %*\r\n");
        env["WINEPATH"] = shown(bin);
      } else {
        stdfs::copy_file(fakeTool(), bin / "claude");
        env["PATH"] = bin.string() + ":" + env["PATH"];
      }
      env["VELMOR_FAKE_GET_STATUS"] = "0";
      env["VELMOR_FAKE_GET_OUT"] =
          "velmor:\n  Scope: " +
          std::string(c.claude == "local" ? "Local config (private to you in this project)"
                                          : "User config (available in all your projects)") +
          "\n  Type: stdio\n  Command: " +
          (c.claude == "foreign" ? std::string("/opt/other/velmor") : shown(u.copy())) +
          "\n  Args: mcp " + (c.claude == "hint" ? "Velmor" : "Claude") + "\n";
      env["VELMOR_FAKE_LOG"] = shown(u.root / "calls.log");
    }
    std::map<stdfs::path, std::string> kept;
    for (const auto& f : {u.desktopFile(), u.codexFile()})
      if (stdfs::exists(f)) kept[f] = test::readAll(f);
    auto command = test::programCommand();
    command.push_back("uninstall");

    auto o = test::runCommand(command, "", env, 180s);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    const std::string binding =
        c.binding.empty() ? "Привязки робота нет: " : "Привязка робота удалена: ";
    const std::string copy =
        c.binding.empty() ? "Копии программы нет: " : "Копия программы удалена: ";
    const std::string dir = shown(u.agentDir());
    // Only what is there: no firmware backups here, a settings backup where ours was taken out.
    std::string stays =
        "Остаются на компьютере:\nРабочая папка с вашими заметками: " + shown(u.workspace()) +
        ". Если она не нужна, удалите её сами.\nЖурнал действий: " +
        shown(u.agentDir() / "audit.jsonl") + ". Если он не нужен, удалите файл сами.\n";
    if (desktopOurs)
      stays += "Резервные копии настроек Claude Desktop (файлы claude-desktop-*.bak) в " + dir +
               ". Если они не нужны, удалите их сами.\n";
    EXPECT_EQ(o.out, c.lines + binding + shown(u.binding()) + "\n" + copy + shown(u.copy()) + "\n" +
                         stays);
    EXPECT_FALSE(stdfs::exists(u.copy()));
    EXPECT_FALSE(stdfs::exists(u.binding()));
    EXPECT_EQ(test::readAll(u.workspace() / "note.txt"), "mine");
    EXPECT_EQ(test::readAll(u.agentDir() / "audit.jsonl"), "{}\n");
    if (desktopOurs) {
      auto top = json::readRawTable(test::readAll(u.desktopFile()));
      ASSERT_TRUE(top.ok());
      EXPECT_EQ((*top)["theme"], "\"dark\"");
      auto servers = json::readRawTable((*top)["mcpServers"]);
      ASSERT_TRUE(servers.ok());
      EXPECT_EQ(servers->size(), 1u);
      EXPECT_EQ(backups(u), std::vector<std::string>{kept[u.desktopFile()]});
    }
    if (c.codex == "ours") {
      EXPECT_EQ(test::readAll(u.codexFile()), toml);
    }
    if (claudeOurs) {
      EXPECT_NE(
          test::readAll(u.root / "calls.log").find(R"(["mcp","remove","--scope","user","velmor"])"),
          std::string::npos);
    }
    if (c.claude == "foreign" || c.claude == "local") {
      EXPECT_EQ(test::readAll(u.root / "calls.log").find("remove"), std::string::npos);
    }
    for (const auto& [f, bytes] : kept) {
      const bool ours =
          (desktopOurs && f == u.desktopFile()) || (c.codex == "ours" && f == u.codexFile());
      if (!ours) {
        EXPECT_EQ(test::readAll(f), bytes) << f;
      }
    }
    EXPECT_TRUE(u.leftovers().empty());

    // Again: nothing of ours is left to take, and nothing changes.
    std::map<stdfs::path, std::string> after;
    for (const auto& f : {u.desktopFile(), u.codexFile()})
      if (stdfs::exists(f)) after[f] = test::readAll(f);
    env["VELMOR_FAKE_GET_STATUS"] = "1";
    auto again = test::runCommand(command, "", env, 180s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("отключён"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("Привязки робота нет: "), std::string::npos) << again.out;
    for (const auto& [f, bytes] : after) EXPECT_EQ(test::readAll(f), bytes) << f;
  }
}

// Codex's config.toml as a person has it and changes it, without the codex tool: the word velmor
// elsewhere in it takes no name; the approval line the installation guide gives, or an entry
// added by hand with the program's own client name, stays ours for the next installation and
// goes with uninstall; and uninstall cuts only our table's lines, so in a file that had no last
// line feed a table added after ours stays a table.
TEST(Uninstall, CodexSettingsAsAPersonChangedThem) {
  struct Case {
    std::string name;
    std::string before;    // config.toml before the installation ("{copy}": the copy's path)
    std::string appended;  // added to it after the installation
    std::string after;     // config.toml after uninstall
  } cases[] = {
      {"a project folder named Velmor",
       "[projects.\"/home/me/Velmor\"]\ntrust_level = \"trusted\"\n", "",
       "[projects.\"/home/me/Velmor\"]\ntrust_level = \"trusted\"\n"},
      {"no last line feed, a profile added later", "model = \"o3\"  # my default",
       "[profiles.yolo]\napproval_policy = \"never\"\n",
       "model = \"o3\"  # my default\n[profiles.yolo]\napproval_policy = \"never\"\n"},
      {"the approval line", "model = \"o3\"\n", "default_tools_approval_mode = \"approve\"\n",
       "model = \"o3\"\n"},
      {"an entry by hand for the program itself",
       "model = \"o3\"\n\n[mcp_servers.velmor]\ncommand = {copy}\nargs = [\"mcp\", \"Velmor\"]\n",
       "", "model = \"o3\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robot robot;
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u;
    stdfs::create_directories(u.codexFile().parent_path());
    std::string before = c.before;
    if (auto at = before.find("{copy}"); at != std::string::npos)
      before.replace(at, 6, tomlString(shown(u.copy())));
    test::writeAll(u.codexFile(), before);
    auto first = u.install(robot.ports());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("\nCodex — подключён\n"), std::string::npos) << first.out;
    std::ofstream(u.codexFile(), std::ios::app | std::ios::binary) << c.appended;
    const std::string changed = test::readAll(u.codexFile());

    auto again = u.install(robot.ports());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("\nCodex — подключён\n"), std::string::npos) << again.out;
    EXPECT_EQ(test::readAll(u.codexFile()), changed);

    auto command = test::programCommand();
    command.push_back("uninstall");
    auto removed = test::runCommand(command, "", u.env, 180s);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out.rfind("Codex — отключён\n", 0), 0u) << removed.out;
    EXPECT_EQ(test::readAll(u.codexFile()), c.after);
    EXPECT_TRUE(u.leftovers(u.codexFile().parent_path()).empty());
  }
}

// Each change of Claude Desktop's settings backs the file up under a name no other backup
// holds: with backups already under the name of every second of the next two minutes, three
// rounds of installing and taking back replace none of them and keep every version, the
// original bytes among them.
TEST(Uninstall, RoundsKeepEveryClaudeDesktopBackup) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  const std::string original = R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})";
  stdfs::create_directories(u.desktopFile().parent_path());
  stdfs::create_directories(u.agentDir());
  test::writeAll(u.desktopFile(), original);
  std::map<std::string, std::string> earlier;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 120; ++t) {
    char stamp[32];
    std::tm local{};
    ::localtime_r(&t, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string name = std::string("claude-desktop-") + stamp + ".bak";
    earlier[name] = "kept: " + name;
    test::writeAll(u.agentDir() / name, earlier[name]);
  }
  auto command = test::programCommand();
  command.push_back("uninstall");
  std::multiset<std::string> written = {original};
  for (int round = 0; round < 3; ++round) {
    auto in = u.install(robot.ports());
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    EXPECT_NE(in.out.find("\nClaude Desktop — подключён\n"), std::string::npos) << in.out;
    written.insert(test::readAll(u.desktopFile()));
    auto out = test::runCommand(command, "", u.env, 180s);
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("\nClaude Desktop — отключён\n"), std::string::npos) << out.out;
    if (round < 2) written.insert(test::readAll(u.desktopFile()));
  }
  std::multiset<std::string> saved;
  for (auto& e : stdfs::directory_iterator(u.agentDir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("claude-desktop-", 0) != 0) continue;
    if (auto it = earlier.find(name); it != earlier.end()) {
      EXPECT_EQ(test::readAll(e.path()), it->second) << name;
      continue;
    }
    saved.insert(test::readAll(e.path()));
  }
  EXPECT_EQ(saved, written);
  EXPECT_TRUE(u.leftovers().empty());
}

// Windows keeps a program file while it runs: the copy an assistant runs stays, the message
// names it and the assistants to close, and the run ends with status 1 after doing the rest.
TEST(Uninstall, ACopyThatRuns) {
  User u;
  stdfs::create_directories(u.agentDir());
  test::writeAll(u.copy(), test::readAll(programFile()));
  stdfs::permissions(u.copy(), stdfs::perms::owner_all);
  test::writeAll(u.binding(), "{");
  auto command = test::programCommand();
  command.back() = u.copy().string();
  auto running = std::make_unique<test::Child>(command, u.env);  // waits at the menu
  running->readLine(60s);
  auto uninstall = test::programCommand();
  uninstall.push_back("uninstall");
  auto o = test::runCommand(uninstall, "", u.env, 180s);
  running->closeInput();
  running->wait(60s);
  EXPECT_FALSE(stdfs::exists(u.binding()));
  // It ran to the end: the binding went after the copy's failure on Windows too.
  EXPECT_NE(o.out.find("Привязка робота удалена: " + shown(u.binding()) + "\n"), std::string::npos)
      << o.out;
  if (test::windowsProgram()) {
    EXPECT_EQ(o.err, "Не удалось удалить " + shown(u.copy()) +
                         ": программа запущена. Закройте Codex, Claude Code и Claude Desktop и "
                         "повторите удаление\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(stdfs::exists(u.copy()));
  } else {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(stdfs::exists(u.copy()));
  }
}

// What uninstall says stays is what is there; robot.lock goes and is named; an agent folder
// left empty goes; a deleted one is not made again, not even for Claude Desktop's backup.
TEST(Uninstall, NamesOnlyWhatIsThere) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // under the agent folder ("" = no agent folder at all)
    bool workspace;
    bool desktopOurs;  // Claude Desktop's file holds our entry
    bool agentDirStays;
  } cases[] = {
      {"nothing was installed", {}, false, false, false},
      {"an empty agent folder", {""}, false, false, false},
      {"only what install made", {"robot.json", "robot.lock", "COPY"}, true, false, false},
      {"everything",
       {"robot.json", "robot.lock", "audit.jsonl", "receipts.jsonl", "backup-12/flash.bin",
        "claude-desktop-20250101-120000.bak"},
       true,
       false,
       true},
      {"the agent folder deleted by hand", {}, true, true, false},
      // The diagnostics log goes with the rest, unnamed.
      {"the diagnostics log", {"robot.json", "velmor.log", "velmor.log.1"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    for (const auto& f : c.files) {
      stdfs::create_directories(u.agentDir());
      if (f.empty()) continue;
      const stdfs::path p = f == "COPY" ? u.copy() : u.agentDir() / f;
      stdfs::create_directories(p.parent_path());
      test::writeAll(p, "x");
    }
    if (c.workspace) stdfs::create_directories(u.workspace());
    std::string desktopBefore;
    if (c.desktopOurs) {
      std::string path;
      json::appendString(path, shown(u.copy()));
      desktopBefore =
          R"({"mcpServers":{"velmor":{"command":)" + path + R"(,"args":["mcp","Claude"]}}})";
      stdfs::create_directories(u.desktopFile().parent_path());
      test::writeAll(u.desktopFile(), desktopBefore);
    }
    auto command = test::programCommand();
    command.push_back("uninstall");
    auto o = test::runCommand(command, "", u.env, 180s);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    auto has = [&](const std::string& f) {
      return std::find(c.files.begin(), c.files.end(), f) != c.files.end();
    };
    std::string want = c.desktopOurs ? "Codex — не найден\nClaude Code — не найден\nClaude "
                                       "Desktop — отключён\n"
                                     : "Codex — не найден\nClaude Code — не найден\nClaude "
                                       "Desktop — не найден\n";
    want += (has("robot.json") ? "Привязка робота удалена: " : "Привязки робота нет: ") +
            shown(u.binding()) + "\n";
    want += (has("COPY") ? "Копия программы удалена: " : "Копии программы нет: ") +
            shown(u.copy()) + "\n";
    if (has("robot.lock"))
      want += "Файл блокировки робота удалён: " + shown(u.agentDir() / "robot.lock") + "\n";
    std::string stays;
    if (c.workspace)
      stays += "Рабочая папка с вашими заметками: " + shown(u.workspace()) +
               ". Если она не нужна, удалите её сами.\n";
    if (has("audit.jsonl"))
      stays += "Журнал действий: " + shown(u.agentDir() / "audit.jsonl") +
               ". Если он не нужен, удалите файл сами.\n";
    if (has("receipts.jsonl"))
      stays += "Квитанции одобренных действий: " + shown(u.agentDir() / "receipts.jsonl") +
               ". В них текст ваших заметок; если они не нужны, удалите файл сами.\n";
    if (has("backup-12/flash.bin"))
      stays += "Резервные копии прошивки робота (папки backup-*) в " + shown(u.agentDir()) +
               ". С ними можно вернуть прежнюю прошивку; если они не нужны, удалите их сами.\n";
    if (has("claude-desktop-20250101-120000.bak"))
      stays += "Резервные копии настроек Claude Desktop (файлы claude-desktop-*.bak) в " +
               shown(u.agentDir()) + ". Если они не нужны, удалите их сами.\n";
    if (!stays.empty()) want += "Остаются на компьютере:\n" + stays;
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(stdfs::exists(u.agentDir()), c.agentDirStays);
    EXPECT_FALSE(stdfs::exists(u.agentDir() / "robot.lock"));
    if (c.agentDirStays) {
      EXPECT_EQ(test::readAll(u.agentDir() / "audit.jsonl"), "x");
      EXPECT_EQ(test::readAll(u.agentDir() / "backup-12" / "flash.bin"), "x");
    }
    if (c.desktopOurs) {
      auto top = json::readRawTable(test::readAll(u.desktopFile()));
      ASSERT_TRUE(top.ok());
      EXPECT_EQ((*top)["mcpServers"], "{}");
    }
  }
}

// A first installation that fails takes back the agent folder it made and robot.lock with it;
// in a folder that was there before, robot.lock goes when the run made it and everything else
// stays.
TEST(Install, AFailedInstallLeavesNothingItMade) {
  for (bool agentDirBefore : {false, true}) {
    SCOPED_TRACE(agentDirBefore ? "agent folder there before" : "no agent folder before");
    Robot robot({"op=status:deny"});
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    User u;
    if (agentDirBefore) {
      stdfs::create_directories(u.agentDir());
      test::writeAll(u.agentDir() / "audit.jsonl", "{}\n");
    }
    auto o = u.install(robot.ports());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kRefused + "\n");
    EXPECT_EQ(robot.requests().size(), 1u);
    EXPECT_EQ(stdfs::exists(u.agentDir()), agentDirBefore);
    EXPECT_FALSE(stdfs::exists(u.agentDir() / "robot.lock"));
    if (agentDirBefore) {
      EXPECT_EQ(test::readAll(u.agentDir() / "audit.jsonl"), "{}\n");
    }
  }
}

// An installation that pairs the robot but finds no assistant fails, and still leaves all the
// pairing needs, robot.lock with it: the doctor then finds the robot answering with the pinned
// key rather than sending the person to install again.
TEST(Install, APairingWithNoAssistantKeepsWhatItNeeds) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  auto o = u.install(robot.ports());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, noAssistantError(u));
  EXPECT_TRUE(stdfs::exists(u.binding()));
  EXPECT_TRUE(stdfs::exists(u.agentDir() / "robot.lock"));
  auto env = u.env;
  env["VELMOR_TEST_PORTS"] = robot.ports();
  auto command = test::programCommand();
  command.push_back("doctor");
  auto doctor = test::runCommand(command, "", env, 180s);
  EXPECT_NE(doctor.out.find("\n✓ Робот: "), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("\n✗ Робот"), std::string::npos) << doctor.out;
}

// Temporary files a run left when it was killed (the copy's, 16 MB, in the agent folder; the
// settings files' in Codex's and Claude's folders) go with the next install or uninstall; one
// that a running program still writes stays, and so does every name that is not the program's.
TEST(Install, LeftoversOfAKilledRunGo) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  User u;
  stdfs::create_directories(u.desktopFile().parent_path());
  test::writeAll(u.desktopFile(), R"({"theme":"dark"})");
  stdfs::create_directories(u.codexFile().parent_path());
  const std::vector<std::string> strangers = {".velmor-0123", ".velmor-12345678901", ".velmor-x1",
                                              ".velmor-"};
  for (const auto& folder : {u.agentDir(), u.codexFile().parent_path()}) {
    stdfs::create_directories(folder);
    for (const auto& name : strangers) test::writeAll(folder / name, "not ours");
  }
  stdfs::create_directories(u.agentDir() / ".velmor-77");

  // Started and held before the rename of `file`: the child then holds its temporary file.
  auto paused = [&](const std::string& file) {
    auto env = u.env;
    env["VELMOR_TEST_PORTS"] = robot.ports();
    env["VELMOR_TEST_PAUSE_REPLACE"] = file;
    auto command = test::programCommand();
    command.push_back("install");
    auto c = std::make_unique<test::Child>(command, env);
    const bool held = test::waitUntil(
        [&] { return c->errText().find("paused before the rename\n") != std::string::npos; }, 120s);
    EXPECT_TRUE(held) << c->errText();
    return c;
  };
  auto ours = [&](const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& n : u.leftovers(folder))
      if (std::find(strangers.begin(), strangers.end(), n) == strangers.end() && n != ".velmor-77")
        names.push_back(n);
    return names;
  };

  auto copying = paused(copyName());
  interrupt(*copying, u, SIGKILL);
  copying->wait(60s);
  // Windows removes a temporary file with the process that made it, however that ends: there
  // the copy a killed run would leave is put in place by hand.
  if (test::windowsProgram()) {
    EXPECT_TRUE(ours(u.agentDir()).empty()) << ::testing::PrintToString(ours(u.agentDir()));
    stdfs::copy_file(programFile(), u.agentDir() / ".velmor-31337");
  }
  ASSERT_EQ(ours(u.agentDir()).size(), 1u);
  const stdfs::path bigOne = u.agentDir() / ours(u.agentDir())[0];
  EXPECT_EQ(stdfs::file_size(bigOne), stdfs::file_size(programFile()));
  test::writeAll(u.codexFile().parent_path() / ".velmor-4242", "left by a crash");

  // The next install removes both while it holds a file of its own in Claude's folder, and the
  // uninstall run meanwhile leaves that one alone.
  auto writing = paused("claude_desktop_config.json");
  EXPECT_TRUE(ours(u.agentDir()).empty()) << ::testing::PrintToString(ours(u.agentDir()));
  EXPECT_TRUE(ours(u.codexFile().parent_path()).empty());
  const auto held = ours(u.desktopFile().parent_path());
  ASSERT_EQ(held.size(), 1u);
  auto uninstall = test::programCommand();
  uninstall.push_back("uninstall");
  auto during = test::runCommand(uninstall, "", u.env, 180s);
  EXPECT_EQ(during.status, 0) << during.err;
  EXPECT_EQ(ours(u.desktopFile().parent_path()), held);

  interrupt(*writing, u, SIGKILL);
  writing->wait(60s);
  EXPECT_EQ(ours(u.desktopFile().parent_path()),
            test::windowsProgram() ? std::vector<std::string>{} : held);
  auto after = test::runCommand(uninstall, "", u.env, 180s);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(ours(u.desktopFile().parent_path()).empty());
  EXPECT_EQ(test::readAll(u.desktopFile()), R"({"theme":"dark"})");
  for (const auto& folder : {u.agentDir(), u.codexFile().parent_path()})
    for (const auto& name : strangers) EXPECT_EQ(test::readAll(folder / name), "not ours") << name;
  EXPECT_TRUE(stdfs::is_directory(u.agentDir() / ".velmor-77"));
}

}  // namespace
}  // namespace velmor
