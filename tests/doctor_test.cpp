// `velmor doctor` end to end: the built program after a real installation with the robot
// emulator, then with one thing wrong at a time. Each run names what is wrong on a line of its
// own, ends 1, and leaves every file under the user's folders as it found them. Runs against
// the native build and against velmor.exe under Wine (VELMOR_RUN); the assistants' own tools
// only on the Linux side, where they run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "robot.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::kSerial;
using test::Robot;

const std::string kInstall = "запустите velmor install";

std::string shown(const stdfs::path& p) { return test::programPath(p); }

std::string copyName() { return test::windowsProgram() ? "velmor.exe" : "velmor"; }

stdfs::path fakeTool() {
  return test::windowsProgram() ? stdfs::path(VELMOR_WINDOWS_FAKE_TOOL)
                                : stdfs::path(VELMOR_FAKE_TOOL);
}

std::string faults(int n) {
  return "Найдены неполадки: " + std::to_string(n) +
         ". Что сделать, сказано в отмеченных строках.\n";
}

// A throw-away user whose folders hold what `velmor install` made: robot.json, the copy, the
// workspace, Codex's config.toml and Claude Desktop's file, each naming the copy.
struct Installed {
  test::TempDir t;
  std::map<std::string, std::string> env = test::homeEnv(t.path());
  stdfs::path agentDir() const { return t.path() / "config" / "Velmor"; }
  stdfs::path copy() const { return agentDir() / copyName(); }
  stdfs::path binding() const { return agentDir() / "robot.json"; }
  stdfs::path desktopFile() const {
    return t.path() / "config" / "Claude" / "claude_desktop_config.json";
  }
  stdfs::path codexFile() const { return t.path() / "home" / ".codex" / "config.toml"; }

  /// Installs with the assistants' settings files in place and no assistant tool on PATH.
  void install(const Robot& robot) {
    env["PATH"] = "/usr/bin:/bin";
    env["VELMOR_TEST_PORTS"] = robot.ports();
    stdfs::create_directories(desktopFile().parent_path());
    stdfs::create_directories(codexFile().parent_path());
    test::writeAll(desktopFile(), R"({"mcpServers":{}})");
    test::writeAll(codexFile(), "model = \"o4\"\n");
    auto done = test::runProgram({"install"}, "", env, 180s);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
  }
  /// One run of `velmor doctor`, which must leave every file under the user's folders as it
  /// was.
  test::Outcome doctor(const std::map<std::string, std::string>& extra = {}) {
    auto e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    const auto before = test::snapshot(t.path());
    auto out = test::runProgram({"doctor"}, "", e, 180s);
    EXPECT_EQ(test::snapshot(t.path()), before) << "doctor changed a file";
    return out;
  }
};

// The line `line` is in the report, whole.
::testing::AssertionResult hasLine(const std::string& out, const std::string& line) {
  if (("\n" + out).find("\n" + line + "\n") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no line\n  " << line << "\nin\n" << out;
}

// Installed and untouched, it reads healthy line by line and ends 0; the journal's last whole
// entry gives its time (a torn line after it, left by a crash, is passed over).
TEST(Doctor, AHealthyInstallation) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Installed u;
  ASSERT_NO_FATAL_FAILURE(u.install(robot));
  test::writeAll(u.agentDir() / "audit.jsonl",
                 R"({"at":"2026-03-04T05:06:07Z","client":"Codex","detail":"-",)"
                 R"("result":"done","tool":"robot_status"})"
                 "\n{\"at\":\"2026-");
  auto got = u.doctor();
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out.find("✗"), std::string::npos) << got.out;
  const std::string copy = shown(u.copy());
  for (const std::string& line : std::vector<std::string>{
           "✓ Копия для помощников " + copy + ": та же программа, версия " VELMOR_VERSION,
           "✓ Привязка робота " + shown(u.binding()) + ": серийный номер " + kSerial,
           "✓ Робот: порт " + robot.portName + ", серийный номер " + kSerial +
               ", отвечает ключом привязки",
           "✓ Рабочая папка " + shown(u.t.path() / "home" / "Velmor"),
           "✓ Журнал " + shown(u.agentDir() / "audit.jsonl") +
               ": последняя запись 2026-03-04T05:06:07Z",
           "✓ Квитанции " + shown(u.agentDir() / "receipts.jsonl") + ": записей пока нет",
           "✓ Codex: подключён, запускает " + copy + " mcp Codex (" + shown(u.codexFile()) + ")",
           "· Claude Code: не найден",
           "✓ Claude Desktop: подключён, запускает " + copy + " mcp Claude (" +
               shown(u.desktopFile()) + ")",
           "· Телефон: в этой сборке нет адреса сервиса",
       })
    EXPECT_TRUE(hasLine(got.out, line));
  EXPECT_EQ(got.out.rfind("✓ Программа: velmor " VELMOR_VERSION ", ", 0), 0u) << got.out;
  // The robot was asked once, for its key, without a touch.
  auto asked = robot.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().find(" Velmor status -"), std::string::npos) << asked.back();

  // The diagnostics log: where it is, then the last failures it holds, as they were logged.
  const std::string log = "· Журнал диагностики " + shown(u.agentDir() / "velmor.log");
  EXPECT_TRUE(hasLine(got.out, log + ": ошибок не записано"));
  ASSERT_EQ(test::runProgram({"install", "now"}, "", u.env).status, 1);
  auto again = u.doctor();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(hasLine(again.out, log + ": последние ошибки (для того, кто помогает):"));
  EXPECT_NE(again.out.find("\n    "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("shown=\"usage: velmor ["), std::string::npos) << again.out;
}

// One thing wrong at a time: its line says what and what to do, nothing else is marked, the
// run ends 1, and nothing is written. Each case is undone before the next.
TEST(Doctor, EachFaultOnALineOfItsOwn) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Installed u;
  ASSERT_NO_FATAL_FAILURE(u.install(robot));
  const std::string copy = shown(u.copy());
  const std::string found = "порт " + robot.portName + ", серийный номер ";
  const std::string otherKey(130, 'a');
  struct Case {
    std::string name;
    std::function<void()> change;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"robot unplugged",
       [] {},
       {{"VELMOR_TEST_PORTS", ""}},
       "✗ Робот не найден: Подключите один робот velmor по USB-C и закройте другие программы, "
       "использующие порт"},
      {"another robot",
       [] {},
       {{"VELMOR_TEST_PORTS", robot.ports("VM-OTHER")}},
       "✗ Робот " + kSerial + " не найден; подключён другой робот: " + found +
           "VM-OTHER. Подключите робот " + kSerial + " по USB-C"},
      {"another robot under the pinned serial",
       [&] {
         test::writeAll(u.binding(),
                        R"({"Serial":")" + kSerial + R"(","Public":")" + otherKey + R"("})");
       },
       {},
       "✗ Робот: " + found + kSerial + ": Подпись робота не совпала. Доступ закрыт"},
      {"an older copy",
       [&] { test::writeAll(u.copy(), test::readAll(fakeTool())); },
       {{"VELMOR_FAKE_VERSION_OUT", "velmor 0.0.1\n"}},
       "✗ Копия для помощников " + copy +
           ": версия 0.0.1, эта программа " VELMOR_VERSION ". Помощники запускают старую копию: " +
           kInstall},
      {"Codex pointing at another program",
       [&] {
         test::writeAll(u.codexFile(),
                        "[mcp_servers.velmor]\ncommand = \"/usr/bin/other\"\nargs = [\"mcp\", "
                        "\"Codex\"]\n");
       },
       {},
       "✗ Codex: сервер velmor запускает другую программу (" + shown(u.codexFile()) +
           "). Удалите запись velmor в настройках Codex и " + kInstall},
      {"Claude Desktop with other arguments",
       [&] {
         std::string path;
         json::appendString(path, copy);
         test::writeAll(u.desktopFile(), R"({"mcpServers":{"velmor":{"command":)" + path +
                                             R"(,"args":["mcp","Claude","--debug"]}}})");
       },
       {},
       "✗ Claude Desktop: сервер velmor запускает другую программу: "
       R"({"args":["mcp","Claude","--debug"],"command":)" +
           [&] {
             std::string path;
             json::appendString(path, copy);
             return path;
           }() +
           "} (" + shown(u.desktopFile()) +
           "). Удалите запись velmor в настройках Claude "
           "Desktop и " +
           kInstall},
      {"a broken pairing file",
       [&] { test::writeAll(u.binding(), "{\"Serial\":"); },
       {},
       "✗ Привязка робота " + shown(u.binding()) +
           ": Ошибка файла привязки робота. Удалите этот файл и " + kInstall},
  };
  std::map<stdfs::path, std::string> kept;
  for (const auto& f : {u.binding(), u.copy(), u.codexFile(), u.desktopFile()})
    kept[f] = test::readAll(f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto got = u.doctor(c.env);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(hasLine(got.out, c.line));
    EXPECT_EQ(got.err, faults(1)) << got.out;
    for (const auto& [f, bytes] : kept) test::writeAll(f, bytes);
  }
}

// Before any installation: every missing part is named, and not even the configuration folder
// is made.
TEST(Doctor, NeverInstalled) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  test::TempDir t;
  auto env = test::homeEnv(t.path());
  env["PATH"] = "/usr/bin:/bin";
  env["VELMOR_TEST_PORTS"] = robot.ports();
  stdfs::remove(t.path() / "config");  // no configuration folder at all
  const auto before = test::snapshot(t.path());
  auto got = test::runProgram({"doctor"}, "", env, 180s);
  EXPECT_EQ(test::snapshot(t.path()), before);
  EXPECT_FALSE(stdfs::exists(t.path() / "config"));
  EXPECT_EQ(got.status, 1);
  const stdfs::path dir = t.path() / "config" / "Velmor";
  for (const std::string& line : std::vector<std::string>{
           "✗ Копия для помощников " + shown(dir / copyName()) + ": нет файла, " + kInstall,
           "✗ Привязка робота " + shown(dir / "robot.json") + ": нет файла, " + kInstall,
           "· Робот: порт " + robot.portName + ", серийный номер " + kSerial + ", не привязан",
           "✗ Рабочая папка " + shown(t.path() / "home" / "Velmor") + ": нет папки, " + kInstall,
           "· Codex: не найден",
           "· Claude Code: не найден",
           "· Claude Desktop: не найден",
           "✗ Помощники не найдены: установите Codex или Claude и " + kInstall,
       })
    EXPECT_TRUE(hasLine(got.out, line));
  EXPECT_EQ(got.err, faults(4)) << got.out;
  // Nothing was asked of the robot: there is no key to check it against.
  EXPECT_TRUE(robot.requests().empty());
}

// The receipts' last time and the diagnostics log's lines come from files that someone else may
// have written: a control character in them is shown as \xNN, never sent to the terminal.
TEST(Doctor, TextFromItsFilesIsShownEscaped) {
  test::TempDir t;
  auto env = test::homeEnv(t.path());
  env["PATH"] = "/usr/bin:/bin";
  env["VELMOR_TEST_PORTS"] = "";
  const stdfs::path dir = t.path() / "config" / "Velmor";
  stdfs::create_directories(dir);
  test::writeAll(dir / "receipts.jsonl", R"({"at":"2026\u001b[2J\u009b"})"
                                         "\n");
  test::writeAll(dir / "velmor.log",
                 "2026-12-17T21:00:00Z [7] error step=\"x\x1b]0;t\x07\" kind=Other shown=\"a\"\n");
  auto got = test::runProgram({"doctor"}, "", env, 180s);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(hasLine(got.out, "✓ Квитанции " + shown(dir / "receipts.jsonl") +
                                   ": последняя запись 2026\\x1b[2J\\xc2\\x9b"));
  EXPECT_TRUE(hasLine(got.out,
                      "    2026-12-17T21:00:00Z [7] error step=\"x\\x1b]0;t\\x07\" "
                      "kind=Other shown=\"a\""));
  EXPECT_EQ(got.out.find('\x1b'), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find('\x07'), std::string::npos) << got.out;
}

// A good receipts file and a pipe trade places at receipts.jsonl over and over while the doctor
// looks: each run shows the file's last time or that no regular file is there, and none waits
// on the pipe.
TEST(Doctor, APipeSwappedInIsNeverWaitedOn) {
  if (test::windowsProgram()) GTEST_SKIP() << "the names' exchange is Linux's";
  test::TempDir t;
  auto env = test::homeEnv(t.path());
  env["PATH"] = "/usr/bin:/bin";
  env["VELMOR_TEST_PORTS"] = "";
  const stdfs::path dir = t.path() / "config" / "Velmor";
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "receipts.jsonl", pipe = dir / "other";
  test::writeAll(file, R"({"at":"2026-12-17T21:00:00Z"})"
                       "\n");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done)
      (void)::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
  });
  const std::string named = "Квитанции " + shown(file);
  for (int run = 0; run < 20; ++run) {
    auto got = test::runProgram({"doctor"}, "", env, 60s);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_TRUE(
        hasLine(got.out, "✓ " + named + ": последняя запись 2026-12-17T21:00:00Z") ||
        hasLine(got.out, "✗ " + named + ": не обычный файл, записи не пишутся. Уберите его"))
        << got.out;
  }
  done = true;
  swapper.join();
}

// With the assistants' own tools: their answers to "mcp get velmor" say whether the entry is
// ours, and naming another program is a fault. Linux only: the tools run on the Linux side.
TEST(Doctor, TheAssistantsOwnTools) {
  const std::string tools = test::u8(test::sourceFile("tests/clients/node_modules/.bin"));
  if (test::windowsProgram()) GTEST_SKIP() << "the assistants' tools run on the Linux side";
  if (!stdfs::exists(tools + "/claude") || !stdfs::exists(tools + "/codex"))
    GTEST_SKIP() << "the assistants' tools are not installed: run scripts/setup.sh";
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Installed u;
  const stdfs::path home = u.t.path() / "home";
  stdfs::create_directories(home / ".codex");
  auto env = u.env;
  env["PATH"] = tools + ":/usr/bin:/bin";
  env["CODEX_HOME"] = (home / ".codex").string();
  env["DISABLE_TELEMETRY"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["VELMOR_TEST_PORTS"] = robot.ports();
  auto installed = test::runProgram({"install"}, "", env, 180s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  u.env = env;
  // Claude Code keeps state of its own in the home folder and adds to it on its first query;
  // one query first, so the runs below show what the doctor itself writes.
  ASSERT_EQ(test::runCommand({tools + "/claude", "mcp", "get", "velmor"}, "", env, 120s).status, 0);

  const std::string copy = u.copy().string();
  auto healthy = u.doctor();
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  EXPECT_TRUE(hasLine(
      healthy.out, "✓ Codex: подключён, запускает " + copy + " mcp Codex (codex mcp get velmor)"));
  EXPECT_TRUE(hasLine(healthy.out, "✓ Claude Code: подключён, запускает " + copy +
                                       " mcp Claude (claude mcp get velmor)"));

  // Codex's entry replaced by one that starts another program.
  auto codex = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tools + "/codex");
    return test::runCommand(args, "", env, 120s).status;
  };
  ASSERT_EQ(codex({"mcp", "remove", "velmor"}), 0);
  ASSERT_EQ(codex({"mcp", "add", "velmor", "--", "/usr/bin/env", "mcp", "Codex"}), 0);
  auto other = u.doctor();
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(hasLine(other.out,
                      "✗ Codex: сервер velmor запускает другую программу: /usr/bin/env mcp Codex "
                      "(codex mcp get velmor). Удалите запись velmor в настройках Codex и " +
                          kInstall));
  EXPECT_EQ(other.err, faults(1)) << other.out;
}

}  // namespace
}  // namespace velmor
