// The installation, its removal and the console menu through the world they are handed: a
// robot inside the test, a clock that writes its waits down, the assistants' tools answered by a
// recorder, the console scripted, and every file in a temporary folder. Nothing here waits.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "approval/audit.h"
#include "approval/receipt.h"
#include "console_texts.h"
#include "main/doctor.h"
#include "main/install.h"
#include "main/register.h"
#include "main/run.h"
#include "main/uninstall.h"
#include "mcp/server.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "recording_clock.h"
#include "scripted_robot.h"
#include "test_signer.h"
#include "testsupport.h"
#include "usb/link.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const char kSerial[] = "VM-7";

// A robot that answers every request line signed with the key of `signers[n]` for its n-th
// request (the last one from then on).
test::RobotScript signing(const std::vector<const test::Signer*>& signers, int& asked) {
  test::RobotScript script;
  script.answer = [signers, &asked](const std::string& line) {
    const test::Signer& s =
        *signers[std::min<std::size_t>(static_cast<std::size_t>(asked++), signers.size() - 1)];
    return std::vector<test::Reply>{test::after(
        0, "VL1 OK " + line.substr(4, 32) + " " + s.publicKey() + " " + s.sign(line) + "\n")};
  };
  return script;
}

// One run of an assistant's tool as the recorder saw it.
struct ToolRun {
  std::string tool;  // the file name, "codex" or "claude"
  std::vector<std::string> args;
};

class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer.ok());
    ASSERT_TRUE(other.ok());
    a.home = (t / "home").string();
    a.dir = (t / "config" / "Velmor").string();
    a.workspace = (t / "home" / "Velmor").string();
    a.client = "Velmor";
    stdfs::create_directories(a.home);
    stdfs::create_directories(a.dir);
    stdfs::create_directories(t / "config" / "Claude");
    // Both assistants' tools are on PATH; the recorder below answers for them.
    stdfs::create_directories(t / "bin");
    for (const char* tool : {"codex", "claude"}) {
      const stdfs::path file = t / "bin" / os::programFile(tool);
      test::writeAll(file, "#!/bin/sh\nexit 99\n");
      stdfs::permissions(file, stdfs::perms::owner_all);
    }
    savedPath = env::find("PATH");
    test::setEnv("PATH", (t / "bin").string().c_str());

    world.robot = [this] { return robot->transport(); };
    world.clock = &clock;
    world.print = [this](std::string_view text) { out += text; };
    world.readLine = [this]() -> std::optional<std::string> {
      if (typed.empty()) return std::nullopt;
      std::string line = typed.front();
      typed.pop_front();
      return line;
    };
    world.run = [this](const std::string& program, const std::vector<std::string>& args,
                       process::Output, std::chrono::milliseconds) -> Result<process::Exit> {
      runs.push_back({stdfs::path(program).stem().string(), args});
      process::Exit e;
      // Neither assistant knows a server "velmor"; adding and removing succeed.
      e.status = args.size() > 1 && args[1] == "get" ? 1 : 0;
      return e;
    };
    world.launch = [](Desktop, const std::string&) -> Result<std::string> {
      return fail("nothing is started on the desktop here");
    };
  }
  void TearDown() override { test::setEnv("PATH", savedPath ? savedPath->c_str() : nullptr); }

  // The robot on the desk signs with `signers`, one a request (the last one from then on).
  void robotSigning(const std::vector<const test::Signer*>& signers) {
    robot = std::make_unique<test::ScriptedRobot>(signing(signers, asked));
  }
  stdfs::path desktopFile() const { return t / "config" / "Claude" / "claude_desktop_config.json"; }

  test::TempDir t;
  test::Signer signer, other;
  test::PortList ports{std::string("COM3,303A,1001,") + kSerial};
  agent a;
  int asked = 0;
  std::unique_ptr<test::ScriptedRobot> robot =
      std::make_unique<test::ScriptedRobot>(test::RobotScript{});
  test::RecordingClock clock;
  std::string out;
  std::deque<std::string> typed;
  std::vector<ToolRun> runs;
  World world;
  std::optional<std::string> savedPath;
};

// The robot proves twice with one key, 1.7 s apart on the clock: it is pinned, the copy and
// robot.json are written and all three assistants are connected through their tools and file.
TEST_F(Modes, InstallPairsAfterTwoProofsAndConnectsTheAssistants) {
  robotSigning({&signer});
  Status st = install(a, world);
  ASSERT_TRUE(st.ok()) << st.errorText() << "\n" << out;

  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{1700ms});
  ASSERT_EQ(robot->requests().size(), 2u);
  for (const auto& line : robot->requests()) EXPECT_EQ(line.substr(36), " Velmor status -");
  EXPECT_EQ(robot->closed(), 2);
  EXPECT_EQ(a.cfg.Serial, kSerial);
  EXPECT_EQ(a.cfg.Public, signer.publicKey());
  EXPECT_EQ(test::readAll(a.configPath()), a.cfg.json());
  auto self = fs::readExecutable();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(test::readAll(a.binary()), *self);
  EXPECT_TRUE(stdfs::is_directory(a.workspace));
  std::string written;  // the copy's path as a JSON string holds it
  for (char ch : a.binary()) written += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  EXPECT_NE(test::readAll(desktopFile()).find("\"" + written + "\""), std::string::npos);

  EXPECT_EQ(out, "Робот проверен. Рабочая папка: " + a.workspace +
                     "\nCodex — подключён\nClaude Code — подключён\nClaude Desktop — подключён\n"
                     "Для загрузки инструментов заново откройте помощника. Для проверки попросите "
                     "вызвать velmor robot_status.\nКлюч робота для проверки квитанций покажет "
                     "velmor receipts key: храните его не на этом компьютере.\n");
  // Each tool was asked first and then told to add our entry.
  std::vector<std::string> said;
  for (const auto& r : runs) said.push_back(r.tool + " " + r.args[0] + " " + r.args[1]);
  EXPECT_EQ(said, (std::vector<std::string>{"codex mcp get", "codex mcp get", "codex mcp add",
                                            "claude mcp get", "claude mcp add"}));
}

// A second proof signed with another key, or no robot at all: nothing is written, nothing is
// registered, and the pause between the proofs is on the clock only when the first one passed.
TEST_F(Modes, InstallWritesNothingUnlessBothProofsAgree) {
  struct Case {
    const char* what;
    std::vector<const test::Signer*> signers;
    std::string ports;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t requests;
  } cases[] = {
      {"another key the second time", {&signer, &other}, "COM3,303A,1001,VM-7", {1700ms}, 2},
      {"no robot plugged in", {&signer}, "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::PortList plugged(c.ports);
    clock.waits.clear();
    runs.clear();
    out.clear();
    asked = 0;
    robotSigning(c.signers);
    a.cfg = {};
    Status st = install(a, world);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(clock.waits, c.waits);
    EXPECT_EQ(robot->requests().size(), c.requests);
    EXPECT_FALSE(stdfs::exists(a.configPath()));
    EXPECT_FALSE(stdfs::exists(a.binary()));
    EXPECT_FALSE(stdfs::exists(a.workspace));
    EXPECT_FALSE(stdfs::exists(desktopFile()));
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(out, "");
  }
}

// Uninstall takes back what the installation left: the Claude Desktop entry, robot.json, the
// copy and robot.lock go, one line each; the tools are asked and know no entry; what stays is
// named with its path.
TEST_F(Modes, UninstallRemovesWhatTheInstallationLeft) {
  robotSigning({&signer});
  ASSERT_TRUE(install(a, world).ok()) << out;
  test::writeAll(stdfs::path(a.dir) / usb::kRobotLock, "");
  test::writeAll(journalPath(a), "");
  test::writeAll(receipts::path(a), "");
  out.clear();
  runs.clear();

  Status st = uninstall(a, world);
  ASSERT_TRUE(st.ok()) << st.errorText();
  EXPECT_EQ(out,
            "Codex — не был подключён\nClaude Code — не был подключён\nClaude Desktop — "
            "отключён\nПривязка робота удалена: " +
                a.configPath() + "\nКопия программы удалена: " + a.binary() +
                "\nФайл блокировки робота удалён: " + fs::join(a.dir, "robot.lock") +
                "\nОстаются на компьютере:\nРабочая папка с вашими заметками: " + a.workspace +
                ". Если она не нужна, удалите её сами.\nЖурнал действий: " + journalPath(a) +
                ". Если он не нужен, удалите файл сами.\nКвитанции одобренных действий: " +
                receipts::path(a) +
                ". В них текст ваших заметок; если они не нужны, удалите файл сами.\nРезервные "
                "копии настроек Claude Desktop (файлы claude-desktop-*.bak) в " +
                a.dir + ". Если они не нужны, удалите их сами.\n");
  EXPECT_FALSE(stdfs::exists(a.configPath()));
  EXPECT_FALSE(stdfs::exists(a.binary()));
  EXPECT_FALSE(stdfs::exists(stdfs::path(a.dir) / usb::kRobotLock));
  EXPECT_EQ(test::readAll(desktopFile()).find("velmor"), std::string::npos);
  EXPECT_TRUE(stdfs::is_directory(a.workspace));
  std::vector<std::string> said;
  for (const auto& r : runs) said.push_back(r.tool + " " + r.args[0] + " " + r.args[1]);
  EXPECT_EQ(said, (std::vector<std::string>{"codex mcp get", "codex mcp get", "claude mcp get"}));
  // Again: nothing is left to take, and the lines say so.
  out.clear();
  ASSERT_TRUE(uninstall(a, world).ok());
  EXPECT_NE(out.find("Claude Desktop — не был подключён\nПривязки робота нет: " + a.configPath() +
                     "\nКопии программы нет: " + a.binary() + "\n"),
            std::string::npos)
      << out;
}

// The menu's choices, typed in the console the world gives: each runs its mode or nothing.
TEST_F(Modes, MenuRunsTheChosenItem) {
  const std::string& menu = test::kMenu;
  const std::string confirm = "Обновить Tova OS на Waveshare 2.16? Для записи введите ДА или YES: ";
  struct Case {
    const char* what;
    std::deque<std::string> typed;
    bool bound;         // robot.json is there before
    std::string after;  // printed after the menu
    std::string error;  // empty: success
    bool stillBound;
  } cases[] = {
      {"Enter alone leaves", {""}, true, "", "", true},
      {"end of input leaves", {}, true, "", "", true},
      {"an unknown number leaves", {" 7 "}, true, "", "", true},
      {"3 removes the binding",
       {" 3"},
       true,
       "Привязка удалена. Ваши заметки сохранены.\n",
       "",
       false},
      {"3 without a binding", {"3"}, false, "", "Привязки робота нет: " + a.configPath(), false},
      {"2 not confirmed writes nothing", {"2", "нет"}, true, confirm, "", true},
      {"2 confirmed needs the robot",
       {"2", " да "},
       true,
       confirm,
       "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт",
       true},
      {"4 without a binding", {"4"}, false, "", "Сначала выполните привязку через пункт 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::PortList unplugged("");
    stdfs::remove(a.configPath());
    a.cfg = {};
    if (c.bound) {
      a.cfg = config{kSerial, signer.publicKey()};
      test::writeAll(a.configPath(), a.cfg.json());
    }
    typed = c.typed;
    out.clear();
    bool workerLeft = false;
    Status st = run(a, {}, world, workerLeft, {});
    EXPECT_EQ(st.ok() ? std::string() : st.errorText(), c.error);
    EXPECT_EQ(out, menu + c.after);
    EXPECT_EQ(stdfs::exists(a.configPath()), c.stillBound);
    EXPECT_FALSE(workerLeft);
    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(clock.waits.empty());
  }
  // 1 installs, through the same world.
  test::PortList::set((std::string("COM3,303A,1001,") + kSerial).c_str());
  robotSigning({&signer});
  typed = {"1"};
  out.clear();
  bool workerLeft = false;
  ASSERT_TRUE(run(a, {}, world, workerLeft, {}).ok()) << out;
  EXPECT_EQ(out.substr(0, menu.size()), menu);
  EXPECT_NE(out.find("Claude Desktop — подключён\n"), std::string::npos) << out;
  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{1700ms});
  EXPECT_EQ(a.cfg.Public, signer.publicKey());
}

// The doctor asks the robot for its key only through a robot.lock that is there: a link would
// make the file, and the doctor makes nothing. Without it the line says what to do and the robot
// hears nothing.
TEST_F(Modes, DoctorAsksTheRobotOnlyThroughALockThatIsThere) {
  robotSigning({&signer});
  ASSERT_TRUE(install(a, world).ok()) << out;
  const std::string lock = fs::join(a.dir, usb::kRobotLock);
  ASSERT_TRUE(stdfs::exists(lock));
  const std::string found = std::string("Робот: порт COM3, серийный номер ") + kSerial;
  struct Case {
    const char* what;
    bool lockThere;
    std::string line;
    std::size_t requests;
  } cases[] = {
      {"lock there", true, "✓ " + found + ", отвечает ключом привязки\n", 1},
      {"no lock", false,
       "✗ " + found + "; ключ не проверен: нет файла " + lock + ", запустите velmor install\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.lockThere) stdfs::remove(lock);
    robotSigning({&signer});
    out.clear();
    (void)doctor(a, world);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(robot->requests().size(), c.requests);
    for (const auto& line : robot->requests()) EXPECT_EQ(line.substr(36), " Velmor status -");
    EXPECT_EQ(stdfs::exists(lock), c.lockThere);
  }
}

// The copy the assistants start is not this program: the version it answers says whether it is
// older; a copy that does not answer, or a tool that hangs, is named as such.
TEST_F(Modes, DoctorNamesAnotherCopyAndASilentTool) {
  robotSigning({&signer});
  ASSERT_TRUE(install(a, world).ok()) << out;
  test::writeAll(a.binary(), "another build");
  const std::string title = "✗ Копия для помощников " + a.binary() + ": ";
  const std::string self(mcp::kVersion);
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // what the copy prints to --version; none: it fails
    std::string line;
  } cases[] = {
      {"older", "velmor 0.9.9\n",
       title + "версия 0.9.9, эта программа " + self +
           ". Помощники запускают старую копию: запустите velmor install\n"},
      {"newer", "velmor 99.0\n",
       title + "версия 99.0, не эта программа " + self +
           ". Помощники запускают другую копию: запустите velmor install\n"},
      {"silent", std::nullopt,
       title + "версия неизвестна, не эта программа " + self +
           ". Помощники запускают другую копию: запустите velmor install\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world.run = [&](const std::string& program, const std::vector<std::string>& args,
                    process::Output, std::chrono::milliseconds) -> Result<process::Exit> {
      if (program == a.binary()) {
        EXPECT_EQ(args, std::vector<std::string>{"--version"});
        if (!c.answer) return fail("not a program");
        process::Exit e;
        e.out = *c.answer;
        return e;
      }
      // Codex's tool hangs; Claude Code's knows no server.
      if (stdfs::path(program).stem() == "codex") return fail(ErrorKind::Timeout, "ended");
      process::Exit e;
      e.status = 1;
      return e;
    };
    out.clear();
    Status st = doctor(a, world);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(out.find(title), std::string::npos) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("\n✗ Codex: " + toolSilent("codex") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n✗ Claude Code: Velmor не подключён (claude mcp get velmor), запустите "
                       "velmor install\n"),
              std::string::npos)
        << out;
  }
}

// The journal and the receipts: the time of the last whole entry (a torn last line is a crash's
// and passed over), and a folder or a link in a file's place is a fault that says what to do.
TEST_F(Modes, DoctorReadsTheKeptFiles) {
  const std::string journal = journalPath(a), receipts = receipts::path(a);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string journalLine, receiptsLine;
  } cases[] = {
      {"none yet", [] {}, "✓ Журнал " + journal + ": записей пока нет",
       "✓ Квитанции " + receipts + ": записей пока нет"},
      {"entries, the last one torn",
       [&] {
         test::writeAll(journal,
                        "{\"at\":\"2026-01-01T00:00:00Z\"}\n{\"at\":\"2026-02-02T02:02:"
                        "02Z\",\"tool\":\"x\"}\n{\"at\":\"2026-03");
         test::writeAll(receipts, "{\"at\":\"2026-04-04T04:04:04Z\"}\n");
       },
       "✓ Журнал " + journal + ": последняя запись 2026-02-02T02:02:02Z",
       "✓ Квитанции " + receipts + ": последняя запись 2026-04-04T04:04:04Z"},
      {"empty files",
       [&] {
         test::writeAll(journal, "");
         test::writeAll(receipts, "torn");
       },
       "✓ Журнал " + journal + ": записей нет", "✓ Квитанции " + receipts + ": записей нет"},
      {"folders in their place",
       [&] {
         stdfs::create_directories(journal);
         stdfs::create_directories(receipts);
       },
       "✗ Журнал " + journal + ": не обычный файл, записи не пишутся. Уберите его",
       "✗ Квитанции " + receipts + ": не обычный файл, записи не пишутся. Уберите его"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(journal);
    stdfs::remove_all(receipts);
    c.make();
    const auto before = test::snapshot(t.path());
    out.clear();
    (void)doctor(a, world);
    EXPECT_NE(out.find("\n" + c.journalLine + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + c.receiptsLine + "\n"), std::string::npos) << out;
    EXPECT_EQ(test::snapshot(t.path()), before);
  }
  // A link is refused by every writer of these files; Wine follows a link made on the Linux side,
  // so the Linux build shows it.
  if (!os::kWindows) {
    stdfs::remove_all(journal);
    test::writeAll(t / "elsewhere", "");
    stdfs::create_symlink(t / "elsewhere", journal);
    out.clear();
    (void)doctor(a, world);
    EXPECT_NE(out.find("\n✗ Журнал " + journal +
                       ": ссылка, а не файл, записи не пишутся. Удалите ссылку\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace velmor
