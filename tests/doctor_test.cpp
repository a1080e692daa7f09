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
#include <regex>
#include <set>
#include <sstream>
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

// Every entry under `root` by its path there, with its permissions and, for a folder, its
// modification time: what test::snapshot leaves out (a narrowed lock file, a file made and
// removed again).
std::map<std::string, std::pair<stdfs::perms, stdfs::file_time_type>> attributes(
    const stdfs::path& root) {
  std::map<std::string, std::pair<stdfs::perms, stdfs::file_time_type>> all;
  std::error_code ec;
  all[""] = {stdfs::status(root, ec).permissions(), stdfs::last_write_time(root, ec)};
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    all[test::u8(it->path().lexically_relative(root))] = {
        st.permissions(), st.type() == stdfs::file_type::directory
                              ? stdfs::last_write_time(it->path(), ec)
                              : stdfs::file_time_type{}};
  }
  return all;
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
    // A lock left readable by others, as an older version or a person may leave it: a look
    // takes it as it is.
    stdfs::permissions(agentDir() / "robot.lock", static_cast<stdfs::perms>(0644));
  }
  /// One run of `velmor doctor`, which must leave every file under the user's folders as it
  /// was.
  test::Outcome doctor(const std::map<std::string, std::string>& extra = {}) {
    auto e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    const auto before = test::snapshot(t.path());
    const auto kept = attributes(t.path());
    auto out = test::runProgram({"doctor"}, "", e, 180s);
    EXPECT_EQ(changed(before, test::snapshot(t.path())), std::vector<std::string>{})
        << "doctor changed a file";
    EXPECT_EQ(changed(kept, attributes(t.path())), std::vector<std::string>{})
        << "doctor changed a mode or a folder";
    return out;
  }
  /// Paths under the user's folders that an assistant's own tool keeps, which it may write
  /// while the doctor asks it ("home/.claude.json"; a folder's name ends with "/").
  std::vector<std::string> theirs;

 private:
  // The entries that differ between `a` and `b`, by name, but for the assistants' own.
  template <typename Map>
  std::vector<std::string> changed(const Map& a, const Map& b) const {
    std::vector<std::string> names;
    auto note = [&](const std::string& name) {
      for (const auto& own : theirs)
        if (name == own || (own.back() == '/' && (name + "/").rfind(own, 0) == 0)) return;
      if (names.empty() || names.back() != name) names.push_back(name);
    };
    for (const auto& [name, value] : a)
      if (auto it = b.find(name); it == b.end() || it->second != value) note(name);
    for (const auto& [name, value] : b)
      if (a.find(name) == a.end()) note(name);
    return names;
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
    std::string advice = {};          // the line under it, when it has one
    std::function<void()> undo = {};  // besides putting the files below back
    bool startsLine = false;          // `line` is the start of a line that names the system's text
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
       "✗ Робот: " + found + kSerial + ": Подпись робота не совпала. Доступ закрыт",
       "    Отвечает другой робот или этот же робот с новым ключом (после сброса или прошивки). "
       "Если это ваш робот, привяжите его заново: удалите " +
           shown(u.binding()) + " и " + kInstall},
      {"a listed port that has gone",
       [] {},
       // A port the listing names that nothing stands behind when it is opened; COM199 is one
       // no test robot takes (tests/robot.h gives them even numbers).
       {{"VELMOR_TEST_PORTS",
         (test::windowsProgram() ? std::string("COM199") : test::u8(u.t.path() / "gone")) +
             ",303A,1001," + kSerial}},
       "✗ Робот: порт " +
           (test::windowsProgram() ? std::string("COM199") : test::u8(u.t.path() / "gone")) +
           ", серийный номер " + kSerial + ": Serial port not found",
       "    Порт пропал, пока его открывали: переподключите робот по USB-C и повторите"},
      {"a copy of another build of the same version",
       // The copy is asked its version, which it answers without reading or writing a file.
       [&] { test::writeAll(u.copy(), test::readAll(u.copy()) + "another build"); },
       {},
       "✗ Копия для помощников " + copy +
           ": версия " VELMOR_VERSION ", не эта программа " VELMOR_VERSION
           ". Помощники запускают другую копию: " +
           kInstall},
      {"Claude Desktop starting the copy as Codex",
       [&] {
         std::string path;
         json::appendString(path, copy);
         test::writeAll(u.desktopFile(), R"({"mcpServers":{"velmor":{"command":)" + path +
                                             R"(,"args":["mcp","Codex"]}}})");
       },
       {},
       "✗ Claude Desktop: подключён, запускает " + copy + " mcp Codex (" + shown(u.desktopFile()) +
           "), а не mcp Claude: запросы придут от имени другого помощника. Удалите запись "
           "velmor в настройках Claude Desktop и " +
           kInstall},
      {"Claude Desktop's settings that are not JSON",
       [&] { test::writeAll(u.desktopFile(), "{\n  \"mcpServers\": {,\n}\n"); },
       {},
       "✗ Claude Desktop: не удалось прочитать конфигурацию: строка 2, столбец 18 (" +
           shown(u.desktopFile()) + "). Исправьте настройки Claude Desktop и " + kInstall},
      {"a file in the workspace folder's place",
       [&] {
         stdfs::rename(u.t.path() / "home" / "Velmor", u.t.path() / "home" / "Velmor.kept");
         test::writeAll(u.t.path() / "home" / "Velmor", "notes");
       },
       {},
       "✗ Рабочая папка " + shown(u.t.path() / "home" / "Velmor") +
           ": Velmor должна быть обычной папкой. Переименуйте то, что стоит на её месте (файл "
           "или ссылку), и " +
           kInstall,
       {},
       [&] {
         stdfs::remove(u.t.path() / "home" / "Velmor");
         stdfs::rename(u.t.path() / "home" / "Velmor.kept", u.t.path() / "home" / "Velmor");
       }},
      {"a phone service that nothing answers at",
       [] {},
       // Port 1 on this computer: nothing listens there, so the connection is refused.
       {{"VELMOR_SERVICE_URL", "https://127.0.0.1:1/v1/"}},
       "✗ Телефон: сервис 127.0.0.1 недоступен: ",
       {},
       {},
       true},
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
    if (c.startsLine) {
      EXPECT_NE(("\n" + got.out).find("\n" + c.line), std::string::npos) << got.out;
    } else {
      EXPECT_TRUE(hasLine(got.out, c.line));
    }
    if (!c.advice.empty()) {
      EXPECT_TRUE(hasLine(got.out, c.line + "\n" + c.advice));
    }
    EXPECT_EQ(got.err, faults(1)) << got.out;
    if (c.undo) c.undo();
    for (const auto& [f, bytes] : kept) test::writeAll(f, bytes);
  }
}

// A robot that takes the status request and never answers: the wait runs out, and the line
// under it says what V21 is and what to do.
TEST(Doctor, ARobotThatDoesNotAnswer) {
  Installed u;
  {
    Robot robot;
    ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
    ASSERT_NO_FATAL_FAILURE(u.install(robot));
  }
  // Under Wine it takes the COM port of the one above, which has gone with it.
  Robot silent({"op=status:silent"});
  ASSERT_TRUE(silent.emu->ok()) << silent.emu->error;
  auto got = u.doctor({{"VELMOR_TEST_PORTS", silent.ports()}});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(
      hasLine(got.out, "✗ Робот: порт " + silent.portName + ", серийный номер " + kSerial +
                           ": Нет ответа робота. Проверьте USB и прошивку V21\n"
                           "    V21 — выпуск прошивки робота, с которым работает эта программа. "
                           "Переподключите робот; если он так и не отвечает, обновите его прошивку "
                           "до V21"));
  EXPECT_EQ(got.err, faults(1)) << got.out;
  EXPECT_EQ(silent.requests().size(), 1u);
}

// A workspace folder the program may not make files in: for a user its mode (0500), for root,
// whom modes do not stop, the immutable flag. The doctor asks the system rather than writing.
// The Windows program asks the folder's security descriptor, which Wine makes from the mode
// alone, for root as for anyone, while Wine lets every process open a folder to add files,
// immutable or not: under Wine the mode is the fault for root too.
TEST(Doctor, AWorkspaceThatRefusesNewFiles) {
  Robot robot;
  ASSERT_TRUE(robot.emu->ok()) << robot.emu->error;
  Installed u;
  ASSERT_NO_FATAL_FAILURE(u.install(robot));
  const stdfs::path ws = u.t.path() / "home" / "Velmor";
  const bool immutable =
      !test::windowsProgram() && test::runCommand({"/usr/bin/id", "-u"}, "", {}).out == "0\n";
  struct Undo {
    stdfs::path ws;
    bool immutable;
    ~Undo() {
      if (immutable) (void)test::runCommand({"/usr/bin/chattr", "-i", ws.string()}, "", {});
      stdfs::permissions(ws, stdfs::perms::owner_all);
    }
  } undo{ws, immutable};
  if (immutable)
    ASSERT_EQ(test::runCommand({"/usr/bin/chattr", "+i", ws.string()}, "", {}).status, 0);
  else
    stdfs::permissions(ws, static_cast<stdfs::perms>(0500));
  auto got = u.doctor();
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(hasLine(got.out, "✗ Рабочая папка " + shown(ws) +
                                   ": нет права создавать в ней файлы, заметки не сохранятся. "
                                   "Разрешите своему пользователю запись в эту папку и повторите"));
  EXPECT_EQ(got.err, faults(1)) << got.out;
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

// A home with no assistant and no robot, where only Velmor's folder is made.
struct Uninstalled {
  Uninstalled() {
    env["PATH"] = "/usr/bin:/bin";
    env["VELMOR_TEST_PORTS"] = "";
    stdfs::create_directories(dir);
  }
  test::TempDir t;
  std::map<std::string, std::string> env = test::homeEnv(t.path());
  stdfs::path dir = t.path() / "config" / "Velmor";
};

// The receipts' last time and the diagnostics log's lines come from files that someone else may
// have written: a control character in them is shown as \xNN, never sent to the terminal.
TEST(Doctor, TextFromItsFilesIsShownEscaped) {
  Uninstalled u;
  auto& env = u.env;
  const stdfs::path& dir = u.dir;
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
  Uninstalled u;
  auto& env = u.env;
  const stdfs::path& dir = u.dir;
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
  // Claude Code checks a server's health only from a folder it trusts, which the home is; the
  // doctor runs from there, as from a person's terminal. It keeps state of its own in the home
  // folder and adds to it on its first query: one query first, so the runs below show what the
  // doctor itself writes.
  struct InFolder {
    stdfs::path was = stdfs::current_path();
    explicit InFolder(const stdfs::path& p) { stdfs::current_path(p); }
    ~InFolder() { stdfs::current_path(was); }
  } inHome(home);
  ASSERT_EQ(test::runCommand({tools + "/claude", "mcp", "get", "velmor"}, "", env, 120s).status, 0);
  // What Claude Code writes at each query, which docs/installing.md names: its settings, their
  // backups, and the logs of its health check.
  // velmor.log is the copy's, which the health check starts: what it writes there is below.
  u.theirs = {"home/.claude.json", "home/.claude/", "home/.cache/claude-cli-nodejs/",
              "config/Velmor/velmor.log"};

  const std::string copy = u.copy().string();
  auto healthy = u.doctor();
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  EXPECT_TRUE(hasLine(
      healthy.out, "✓ Codex: подключён, запускает " + copy + " mcp Codex (codex mcp get velmor)"));
  EXPECT_TRUE(hasLine(healthy.out, "✓ Claude Code: подключён, запускает " + copy +
                                       " mcp Claude (claude mcp get velmor)"));

  // Without its pairing file the copy the tool starts ends at once: the tool's own health check
  // says the server failed, and the doctor gives that word rather than "подключён" alone.
  const std::string pairing = test::readAll(u.binding());
  std::string line;
  stdfs::remove(u.binding());
  const std::string logged = test::readAll(u.agentDir() / "velmor.log");
  auto failing = u.doctor();
  test::writeAll(u.binding(), pairing);
  // The copies the tool started (it tries again once) wrote their start and their failure, and
  // nothing else wrote there: each run's first entry added is its start as `mcp Claude`.
  const std::string added = test::readAll(u.agentDir() / "velmor.log").substr(logged.size());
  const std::regex entry(R"(\S+ \[(\d+)\] (.*))");
  std::smatch m;
  std::set<std::string> runs;
  for (std::istringstream lines(added); std::getline(lines, line);) {
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    if (runs.insert(m[1]).second) {
      EXPECT_EQ(m[2].str().rfind("start version=" VELMOR_VERSION " command=mcp client=Claude ", 0),
                0u)
          << line;
    }
  }
  EXPECT_NE(added.find(R"(shown="Velmor отключён")"), std::string::npos) << added;
  EXPECT_NE(failing.out.find(R"(shown="Velmor отключён")", failing.out.find("✗ Claude Code")),
            std::string::npos)
      << failing.out;
  EXPECT_EQ(failing.status, 1);
  const std::string claude = "\n✗ Claude Code: подключён, запускает " + copy +
                             " mcp Claude (claude mcp get velmor), но claude mcp get velmor "
                             "сообщает: ✘ Failed to connect; ";
  const auto at = ("\n" + failing.out).find(claude);
  ASSERT_NE(at, std::string::npos) << failing.out;
  const std::string then = ". Причина — в журнале диагностики ниже; затем " + kInstall + "\n";
  const std::string rest = ("\n" + failing.out).substr(at + claude.size());
  EXPECT_EQ(rest.substr(rest.find('\n') + 1 - then.size(), then.size()), then) << failing.out;
  EXPECT_EQ(failing.err, faults(2)) << failing.out;  // the pairing file, and this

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
