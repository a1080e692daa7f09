// The firmware update through the menu (2, then да) of the built program: the robot emulator
// presents the robot for discovery, esptool's stand-in keeps the robot's flash in a file, and
// the program runs from a copy of the build's executable with its resources folder, so a test
// can take files away or change them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator_client.h"
#include "flashimage.h"
#include "robot.h"
#include "testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
namespace fx = velmor::fixture;
using test::Outcome;

const std::string kSerial = "VM-FLASH";
const std::string kNoImage = "Не найден проверенный образ прошивки\n";
const std::string kNoEsptool = "Не найден проверенный esptool\n";
const std::string kUnknownLayout = "Неизвестная разметка или версия Tova OS. Запись отменена\n";
const std::string kReadBackDiffers =
    "Прочитанная прошивка не совпадает. Сохраните резервную копию\n";
const std::string kBackupLine = "Резервная копия, около двух минут. Оставьте USB подключённым. ";
const std::string kNotOneRobot =
    "Подключите один робот velmor по USB-C и закройте другие программы, использующие порт\n";
const std::string kRobotMoved = "Робот отключён или сменился USB-порт\n";
const std::string kQuestion = "Обновить Tova OS на Waveshare 2.16? Для записи введите ДА или YES: ";

struct Station {
  test::TempDir t;
  std::map<std::string, std::string> env = test::homeEnv(t.path());
  std::vector<std::string> command = test::programCommand();
  stdfs::path bin = t.path() / "bin";
  stdfs::path resources = bin / "resources";
  stdfs::path robotFlash = t.path() / "robot-flash.bin";
  stdfs::path log = t.path() / "esptool.log";
  std::string comLink;
  std::unique_ptr<test::Emulator> emu;
  std::string port;
  std::string shipped, older;

  // `rules`: the emulator's behaviours ("op=list:silent"), for the robot's other users.
  explicit Station(const std::vector<std::string>& rules = {}) {
    // The program and its resources, copied so a test may change them.
    stdfs::path exe = command.back();
    stdfs::create_directories(bin);
    stdfs::copy_file(exe, bin / exe.filename());
    stdfs::copy(exe.parent_path() / "resources", resources);
    command.back() = (bin / exe.filename()).string();
    shipped = test::readAll(resources / "tova_os.bin");
    older = fx::appImage(150000, 2);  // the older build the test firmware accepts

    std::vector<std::string> args;
    if (test::windowsProgram()) {
      int n = test::comNumber();
      comLink = test::winePrefix() + "/dosdevices/com" + std::to_string(n);
      stdfs::create_directories(test::winePrefix() + "/dosdevices");
      std::error_code ec;
      stdfs::remove(comLink, ec);
      args = {"--link", comLink};
      port = "COM" + std::to_string(n);
    }
    for (const auto& r : rules) args.insert(args.end(), {"--rule", r});
    emu = std::make_unique<test::Emulator>(args);
    if (port.empty()) port = emu->port;
    env["VELMOR_TEST_PORTS"] = port + ",303A,1001," + kSerial;
    env["VELMOR_FAKE_FLASH"] = test::programPath(robotFlash);
    env["VELMOR_FAKE_PORT"] = port;
    env["VELMOR_FAKE_LOG"] = test::programPath(log);
    setRobot(fx::robotFlash(older));
  }
  ~Station() {
    emu.reset();
    if (!comLink.empty()) {
      std::error_code ec;
      stdfs::remove(comLink, ec);
    }
  }
  // `text` with this station's folder (as the program names it) replaced by "ROOT", so the
  // outcomes of two stations compare.
  std::string withoutRoot(std::string text) const {
    for (const std::string& root : {test::programPath(t.path()), t.path().string()})
      for (auto at = text.find(root); at != std::string::npos; at = text.find(root))
        text.replace(at, root.size(), "ROOT");
    return text;
  }
  void setRobot(const std::string& flash) { test::writeAll(robotFlash, flash); }
  std::string robot() const { return test::readAll(robotFlash); }
  stdfs::path agentDir() const { return t.path() / "config" / "Velmor"; }

  Outcome run(const std::vector<std::string>& args, const std::string& input) {
    // The copy runs in place of the build's program.
    std::string saved;
    if (const char* r = std::getenv("VELMOR_RUN")) saved = r;
    std::string line;
    for (const auto& part : command) line += (line.empty() ? "" : " ") + part;
    test::setEnv("VELMOR_RUN", line.c_str());
    Outcome o = test::runProgram(args, input, env, std::chrono::seconds(300));
    test::setEnv("VELMOR_RUN", saved.empty() ? nullptr : saved.c_str());
    return o;
  }
  Outcome update(const std::string& answer = "да") { return run({}, "2\n" + answer + "\n\n"); }

  std::vector<stdfs::path> backups() const {
    std::vector<stdfs::path> out;
    if (!stdfs::exists(agentDir())) return out;
    for (const auto& e : stdfs::directory_iterator(agentDir()))
      if (e.path().filename().string().rfind("backup-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::vector<std::string> esptoolRuns() const {
    std::vector<std::string> out;
    std::string text = stdfs::exists(log) ? test::readAll(log) : "";
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // The shipped esptool (esptool or esptool.exe) in the resources folder.
  stdfs::path esptool() const {
    for (const auto& e : stdfs::directory_iterator(resources))
      if (e.path().stem() == "esptool") return e.path();
    return resources / "esptool";
  }
  // robot.json pairing this computer with the emulated robot, as the installation writes it.
  void bind() const {
    stdfs::create_directories(agentDir());
    test::writeAll(agentDir() / "robot.json",
                   R"({"Serial":")" + kSerial + R"(","Public":")" + emu->publicKey + R"("})");
  }
  std::string journal() const {
    return stdfs::exists(agentDir() / "audit.jsonl") ? test::readAll(agentDir() / "audit.jsonl")
                                                     : "";
  }
  std::string esptoolLine(const std::vector<std::string>& step) const {
    std::string line = "--chip\tesp32s3\t--port\t" + port + "\t--baud\t115200\t--after\thard-reset";
    for (const auto& a : step) line += "\t" + a;
    return line;
  }
};

// The shipped file `file` moved aside and a link to it (or to `target`) put in its place.
void shippedAsLink(const Station& s, const stdfs::path& file, const std::string& target) {
  const stdfs::path aside = s.t.path() / ("aside-" + file.filename().string());
  stdfs::rename(file, aside);
  stdfs::create_symlink(target.empty() ? aside : stdfs::path(target), file);
}

// The shipped file `file` replaced by a FIFO nobody writes to.
void shippedAsFifo(const stdfs::path& file) {
  stdfs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}

TEST(FirmwareUpdate, BacksUpWritesReadsBackThenInstalls) {
  Station s;
  ASSERT_TRUE(s.emu->ok()) << s.emu->error;
  const stdfs::path self = s.t.path() / "self.log";
  s.env["VELMOR_FAKE_SELF_LOG"] = test::programPath(self);
  const std::string before = s.robot();
  Outcome o = s.update();

  auto backups = s.backups();
  ASSERT_EQ(backups.size(), 1u) << o.out << o.err;
  const std::string backup = test::programPath(backups[0]);
  // The three lines of the update with esptool's own output between them, in order.
  auto line = o.out.find(kBackupLine + backup + "\n");
  ASSERT_NE(line, std::string::npos) << o.out;
  // (esptool's own lines end as its system ends them.)
  auto progress = o.out.find("Hard resetting via RTS pin...", line);
  auto verified = o.out.find("Прошивка проверена\n", progress);
  EXPECT_NE(progress, std::string::npos) << o.out;
  EXPECT_NE(verified, std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Эта прошивка уже стоит."), std::string::npos);

  // esptool runs in the backup folder and is given its files by their names there.
  EXPECT_EQ(s.esptoolRuns(), (std::vector<std::string>{
                                 s.esptoolLine({"read-flash", "0", "0x1000000", "flash.bin"}),
                                 s.esptoolLine({"write-flash", "0x20000", "tova_os.bin"}),
                                 s.esptoolLine({"read-flash", "0x20000", "100000", "verified.bin"}),
                             }));
  const std::string after = s.robot();
  EXPECT_EQ(after.substr(0x20000, s.shipped.size()), s.shipped);
  EXPECT_TRUE(test::readAll(backups[0] / "flash.bin") == before);
  EXPECT_EQ(test::readAll(backups[0] / "verified.bin"), s.shipped);
  // esptool ran, three times, from its checked copy in the backup folder, which it leaves
  // behind; the image's copy it wrote stays with the backup.
  const std::string sep = test::windowsProgram() ? "\\" : "/";
  const std::string esptoolCopy = backup + sep + s.esptool().filename().string();
  // The backup is made under a temporary name and named once flash.bin is whole, so the read
  // ran from there.
  std::string partial = esptoolCopy;
  partial.replace(partial.rfind("backup-"), 7, ".velmor-backup-");
  EXPECT_EQ(test::readAll(self), partial + "\n" + esptoolCopy + "\n" + esptoolCopy + "\n");
  EXPECT_FALSE(stdfs::exists(backups[0] / s.esptool().filename()));
  EXPECT_EQ(test::readAll(backups[0] / "tova_os.bin"), s.shipped);
  if (!test::windowsProgram()) {
    EXPECT_EQ(stdfs::status(backups[0]).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    EXPECT_EQ(stdfs::status(backups[0] / "tova_os.bin").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }

  // The installation follows and its outcome is the menu's: the same as `install` run alone
  // on the same robot.
  Station alone;
  Outcome install = alone.run({"install"}, "");
  EXPECT_EQ(s.withoutRoot(o.err), alone.withoutRoot(install.err));
  EXPECT_EQ(o.status, install.status);
}

TEST(FirmwareUpdate, AlreadyInstalledWritesNothingAndInstalls) {
  Station s;
  s.setRobot(fx::robotFlash(s.shipped));
  const std::string before = s.robot();
  Outcome o = s.update();
  auto backups = s.backups();
  ASSERT_EQ(backups.size(), 1u) << o.err;
  EXPECT_NE(o.out.find(kBackupLine + test::programPath(backups[0]) + "\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Эта прошивка уже стоит.\n"), std::string::npos) << o.out;
  EXPECT_EQ(s.esptoolRuns().size(), 1u);
  EXPECT_TRUE(s.robot() == before);
  EXPECT_TRUE(test::readAll(backups[0] / "flash.bin") == before);
  Station alone;
  Outcome install = alone.run({"install"}, "");
  EXPECT_EQ(s.withoutRoot(o.err), alone.withoutRoot(install.err));
  EXPECT_EQ(o.status, install.status);
}

// Every refusal before the write: its text, status 1, the robot's flash byte for byte as it
// was, and a backup (when one was made) that equals it.
TEST(FirmwareUpdate, RefusalsBeforeTheWriteLoseNothing) {
  struct Case {
    const char* name;
    void (*change)(Station&);
    std::string err;
    std::size_t runs;
    bool backupFolder;
    bool fileLinks = false;  // a link to a file, which Wine follows (the Linux program shows it)
  };
  const std::vector<Case> cases = {
      {"two robots and no binding",
       [](Station& s) { s.env["VELMOR_TEST_PORTS"] += ";" + s.port + "9,303A,1001,VM-OTHER"; },
       kNotOneRobot, 0, false},
      {"image of 99,999 bytes",
       [](Station& s) { test::writeAll(s.resources / "tova_os.bin", s.shipped.substr(0, 99999)); },
       kNoImage, 0, false},
      {"image of 0x3F0000 bytes",
       [](Station& s) {
         test::writeAll(s.resources / "tova_os.bin",
                        s.shipped + std::string(0x3F0000 - 100000, '\xFF'));
       },
       kNoImage, 0, false},
      {"image missing", [](Station& s) { stdfs::remove(s.resources / "tova_os.bin"); }, kNoImage, 0,
       false},
      {"esptool missing",
       [](Station& s) {
         for (const auto& e : stdfs::directory_iterator(s.resources))
           if (e.path().stem() == "esptool") stdfs::remove(e.path());
       },
       kNoEsptool, 0, false},
      {"esptool with another digest",
       [](Station& s) {
         for (const auto& e : stdfs::directory_iterator(s.resources))
           if (e.path().stem() == "esptool") {
             std::ofstream(e.path(), std::ios::binary | std::ios::app) << '\0';
           }
       },
       kNoEsptool, 0, false},
      // The shipped files are read as every file kept by path: never through a link, never
      // waiting on a FIFO or reading a device without end, never past the size bound.
      {"image a link to the shipped image",
       [](Station& s) { shippedAsLink(s, s.resources / "tova_os.bin", ""); }, kNoImage, 0, false,
       true},
      {"esptool a link to the shipped esptool",
       [](Station& s) { shippedAsLink(s, s.esptool(), ""); }, kNoEsptool, 0, false, true},
      {"image a link to an endless device",
       [](Station& s) { shippedAsLink(s, s.resources / "tova_os.bin", "/dev/zero"); }, kNoImage, 0,
       false},
      {"esptool a link to an endless device",
       [](Station& s) { shippedAsLink(s, s.esptool(), "/dev/zero"); }, kNoEsptool, 0, false},
      {"image a FIFO", [](Station& s) { shippedAsFifo(s.resources / "tova_os.bin"); }, kNoImage, 0,
       false},
      {"esptool a FIFO", [](Station& s) { shippedAsFifo(s.esptool()); }, kNoEsptool, 0, false},
      {"esptool larger than any esptool",
       [](Station& s) { stdfs::resize_file(s.esptool(), (std::uintmax_t{64} << 20) + 1); },
       kNoEsptool, 0, false},
      {"unknown build on the robot",
       [](Station& s) { s.setRobot(fx::robotFlash(fx::appImage(150000, 3))); }, kUnknownLayout, 1,
       true},
      {"table without its MD5 row",
       [](Station& s) { s.setRobot(fx::variantFlash("no-md5-row", s.older)); }, kUnknownLayout, 1,
       true},
      {"boot record with a bad CRC",
       [](Station& s) {
         s.setRobot(fx::variantFlash("boot-crc-wrong-beside-a-sound-record", s.older));
       },
       kUnknownLayout, 1, true},
      {"backup of the wrong size",
       [](Station& s) { s.env["VELMOR_FAKE_FAULT"] = "short read-flash 0"; }, kUnknownLayout, 1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fileLinks && test::windowsProgram()) continue;
    Station s;
    c.change(s);
    const std::string before = s.robot();
    Outcome o = s.update();
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(s.robot() == before);
    EXPECT_EQ(s.esptoolRuns().size(), c.runs);
    auto backups = s.backups();
    ASSERT_EQ(backups.size(), c.backupFolder ? 1u : 0u);
    if (c.backupFolder && std::string(c.name) != "backup of the wrong size") {
      EXPECT_TRUE(test::readAll(backups[0] / "flash.bin") == before);
    }
    EXPECT_EQ(o.out.find("Прошивка проверена"), std::string::npos);
  }
}

// The robot moved to another USB port, or was unplugged, while esptool backed it up: the check
// before the write finds it gone from its port, and esptool is not started again.
TEST(FirmwareUpdate, RobotMovedAfterTheBackupIsNotWritten) {
  for (bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "unplugged" : "moved");
    Station s;
    const stdfs::path ports = s.t.path() / "ports.txt";
    test::writeAll(ports, s.env["VELMOR_TEST_PORTS"] + "\n");
    s.env.erase("VELMOR_TEST_PORTS");
    s.env["VELMOR_TEST_PORTS_FILE"] = test::programPath(ports);
    s.env["VELMOR_FAKE_REPLUG_FILE"] = test::programPath(ports);
    s.env["VELMOR_FAKE_REPLUG_TEXT"] = unplugged ? "" : s.port + "9,303A,1001," + kSerial + "\n";
    const std::string before = s.robot();
    Outcome o = s.update();
    EXPECT_EQ(o.err, kRobotMoved);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(s.esptoolRuns().size(), 1u);
    EXPECT_TRUE(s.robot() == before);
    auto backups = s.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(test::readAll(backups[0] / "flash.bin") == before);
  }
}

TEST(FirmwareUpdate, ReadBackThatDiffersKeepsTheBackup) {
  for (const char* fault : {"corrupt read-flash 0x20000", "nothing read-flash 0x20000",
                            "nothing write-flash 0x20000"}) {
    SCOPED_TRACE(fault);
    Station s;
    s.env["VELMOR_FAKE_FAULT"] = fault;
    const std::string before = s.robot();
    Outcome o = s.update();
    EXPECT_EQ(o.err, kReadBackDiffers);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(s.esptoolRuns().size(), 3u);
    auto backups = s.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(test::readAll(backups[0] / "flash.bin") == before);
    EXPECT_EQ(o.out.find("Прошивка проверена"), std::string::npos);
  }
}

TEST(FirmwareUpdate, EsptoolThatFailsEndsTheUpdateWithItsStatus) {
  Station s;
  s.env["VELMOR_FAKE_FAULT"] = "fail write-flash 0x20000";
  Outcome o = s.update();
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("exited with status 2\n"), std::string::npos) << o.err;
  // esptool's own complaint reached the console's error stream before ours.
  EXPECT_NE(o.err.find("A fatal error occurred"), std::string::npos) << o.err;
  EXPECT_EQ(s.esptoolRuns().size(), 2u);
}

// One `velmor mcp Codex` of the station's program, initialised, as an assistant starts it.
struct Assistant {
  std::unique_ptr<test::Child> child;

  explicit Assistant(const Station& s) {
    auto argv = s.command;
    argv.insert(argv.end(), {"mcp", "Codex"});
    child = std::make_unique<test::Child>(argv, s.env);
    child->send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n");
    auto init = child->readLine(std::chrono::seconds(60));
    EXPECT_TRUE(init && init->find("\"serverInfo\"") != std::string::npos)
        << init.value_or("(nothing)") << child->errText();
  }
  void send(int id, const std::string& tool, const std::string& args) {
    child->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
                "}}\n");
  }
  static std::string busyReply(int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","result":{"content":[{"text":"Serial port busy","type":"text"}],"isError":true}})";
  }
};

// Until `path` exists (a file the esptool stand-in makes), at most two minutes.
bool appears(const stdfs::path& path) {
  return test::waitUntil([&] { return stdfs::exists(path); }, std::chrono::minutes(2),
                         std::chrono::milliseconds(100));
}

// While the update runs (held here inside its backup, esptool having the robot) an assistant's
// call is refused as the port's "busy" before anything reaches the robot, and journalled
// "offline"; the update then goes on to its end.
TEST(FirmwareUpdate, AssistantsAreRefusedWhileItRuns) {
  Station s;
  ASSERT_TRUE(s.emu->ok()) << s.emu->error;
  s.bind();
  const stdfs::path pause = s.t.path() / "go";
  s.env["VELMOR_FAKE_PAUSE"] = test::programPath(pause);
  Outcome o;
  std::thread update(
      [&] { o = test::runCommand(s.command, "2\nда\n\n", s.env, std::chrono::seconds(300)); });
  const bool held = appears(pause.string() + ".waiting");
  std::string reply;
  if (held) {
    Assistant codex(s);
    codex.send(2, "robot_status", "{}");
    reply = codex.child->readLine(std::chrono::seconds(120)).value_or("(no reply)");
    codex.child->closeInput();
    EXPECT_EQ(codex.child->wait(std::chrono::seconds(60)), 0);
  }
  const auto requestsMeanwhile = s.emu->requests();
  test::writeAll(pause, "");
  update.join();
  ASSERT_TRUE(held) << o.out << o.err;
  EXPECT_EQ(reply, Assistant::busyReply(2));
  EXPECT_TRUE(requestsMeanwhile.empty()) << ::testing::PrintToString(requestsMeanwhile);
  const std::string journal = s.journal();
  EXPECT_NE(journal.find(R"("result":"requested")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("result":"offline")"), std::string::npos) << journal;
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
  // The update was not disturbed: it wrote and verified the image.
  EXPECT_NE(o.out.find("Прошивка проверена\n"), std::string::npos) << o.out << o.err;
  EXPECT_EQ(s.robot().substr(0x20000, s.shipped.size()), s.shipped);
}

// An update started while an assistant's call holds the robot (here waiting for a touch) is
// refused at once with the port's "busy": no backup folder, esptool never started, the robot's
// flash as it was.
TEST(FirmwareUpdate, RefusedWhileAnAssistantHoldsTheRobot) {
  Station s({"op=list:silent"});
  ASSERT_TRUE(s.emu->ok()) << s.emu->error;
  s.bind();
  stdfs::create_directories(s.t.path() / "home" / "Velmor");
  const std::string before = s.robot();
  Assistant codex(s);
  codex.send(2, "list_dir", R"({"path":"."})");
  auto asked = s.emu->waitForRequests(2, std::chrono::seconds(60));
  ASSERT_EQ(asked.size(), 2u) << codex.child->errText();
  Outcome o = s.update();
  // The call is withdrawn: it ends as refused and is not answered.
  codex.child->send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"
      "\n");
  codex.child->closeInput();
  EXPECT_EQ(codex.child->wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(o.err, "Serial port busy\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(s.backups().empty());
  EXPECT_TRUE(s.esptoolRuns().empty());
  EXPECT_TRUE(s.robot() == before);
  EXPECT_EQ(o.out.find(kBackupLine), std::string::npos) << o.out;
}

}  // namespace
}  // namespace velmor
