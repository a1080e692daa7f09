// The update procedure against the esptool stand-in (a real child process keeping the robot's
// flash in a file), with discovery reading its port list from the test.
#include "flash/update.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "flashimage.h"
#include "platform/process.h"
#include "support/scripted_robot.h"
#include "support/testsupport.h"
#include "usb/link.h"
#include "usb/transport.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmor::flash {
namespace {

namespace stdfs = std::filesystem;
namespace fx = velmor::fixture;

// The stand-in's path as this build's programs see it.
std::string fakeEsptool() { return test::builtProgram(VELMOR_FAKE_ESPTOOL).string(); }

const std::string kOlder = fx::appImage(150000, 2);
const std::string kPort = "COM7";

// The update's pauses, recorded in whole seconds instead of waited.
class RecordedWaits final : public Clock {
 public:
  Time now() override { return std::chrono::steady_clock::now(); }
  void wait(std::chrono::milliseconds d) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  std::vector<long long> waits;
};

// One robot on kPort with `slot` in ota_0, esptool and `image` in a resources folder, and the
// setup that pins exactly those files.
struct Bench {
  test::TempDir t;
  std::string flashFile = (t / "robot-flash.bin").string();
  std::string log = (t / "esptool.log").string();
  std::string agentDir = (t / "agent").string();
  std::string resources = (t / "resources").string();
  RecordedWaits clock;
  std::vector<long long>& waits = clock.waits;
  Shipped firmware;
  World world;

  explicit Bench(const std::string& image, const std::string& slot = kOlder,
                 const std::string& fault = "") {
    stdfs::create_directories(t / "resources");
    stdfs::create_directories(t / "agent");
    test::writeAll(t / "resources" / "tova_os.bin", image);
    stdfs::copy_file(fakeEsptool(), t / "resources" / esptoolName());
    test::writeAll(flashFile, fx::robotFlash(slot));
    test::PortList::set((kPort + ",303A,1001,VM-1").c_str());
    test::setEnv("VELMOR_FAKE_FLASH", flashFile.c_str());
    test::setEnv("VELMOR_FAKE_PORT", kPort.c_str());
    test::setEnv("VELMOR_FAKE_LOG", log.c_str());
    test::setEnv("VELMOR_FAKE_FAULT", fault.c_str());
    world.resources = [dir = resources]() -> Result<std::string> { return dir; };
    firmware.imageDigest = checksum(image);
    firmware.esptoolDigest = checksum(test::readAll(t / "resources" / esptoolName()));
    firmware.known = {{static_cast<std::uint32_t>(image.size()), checksum(image)},
                      {150000, checksum(kOlder)}};
    world.clock = &clock;
  }
  ~Bench() {
    test::PortList::set(nullptr);
    for (const char* v : {"VELMOR_FAKE_FLASH", "VELMOR_FAKE_PORT", "VELMOR_FAKE_LOG",
                          "VELMOR_FAKE_FAULT", "VELMOR_FAKE_REPLUG_FILE", "VELMOR_FAKE_REPLUG_TEXT",
                          "VELMOR_FAKE_SELF_LOG", "VELMOR_FAKE_PAUSE"})
      test::setEnv(v, nullptr);
  }
  Status run() { return update("VM-1", agentDir, firmware, world); }
  std::string robot() const { return test::readAll(flashFile); }
  std::vector<stdfs::path> backups() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(agentDir))
      if (e.path().filename().string().rfind("backup-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::size_t runs() const {
    if (!stdfs::exists(log)) return 0;
    std::string text = test::readAll(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

#ifndef _WIN32
// The shipped file `name` moved aside and a link to it (or to `target`) put in its place.
void shippedAsLink(Bench& b, const std::string& name, const std::string& target) {
  const stdfs::path file = stdfs::path(b.resources) / name;
  const stdfs::path aside = b.t / ("aside-" + name);
  stdfs::rename(file, aside);
  stdfs::create_symlink(target.empty() ? aside : stdfs::path(target), file);
}

// The shipped file `name` replaced by a FIFO nobody writes to.
void shippedAsFifo(Bench& b, const std::string& name) {
  const stdfs::path file = stdfs::path(b.resources) / name;
  stdfs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}
#endif

TEST(Update, WritesTheImageReadsItBackAndWaitsBetween) {
  const std::string image = fx::appImage(100000, 1);
  Bench b(image);
  const std::string before = b.robot();
  ASSERT_TRUE(b.run().ok());
  std::string after = b.robot();
  EXPECT_EQ(after.substr(0x20000, image.size()), image);
  // Only ota_0's sectors that the image covers changed; the erase ran to the sector's end.
  std::size_t end = (0x20000 + image.size() + 0xFFF) / 0x1000 * 0x1000;
  EXPECT_EQ(after.substr(0, 0x20000), before.substr(0, 0x20000));
  EXPECT_EQ(after.substr(end), before.substr(end));
  EXPECT_EQ(b.waits, (std::vector<long long>{2, 2, 4}));
  auto backups = b.backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string().rfind("backup-", 0), 0u);
  EXPECT_TRUE(test::readAll(backups[0] / "flash.bin") == before);
  EXPECT_EQ(test::readAll(backups[0] / "verified.bin"), image);
#ifndef _WIN32
  EXPECT_EQ(stdfs::status(backups[0]).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
#endif
}

TEST(Update, ImageSizeBounds) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (auto c : {Case{99999, false}, Case{100000, true}, Case{kSlotSize - 1, true},
                 Case{kSlotSize, false}}) {
    SCOPED_TRACE(c.size);
    // Pinned as shipped, so only the size can refuse it.
    Bench b(fx::appImage(c.size, 5));
    const std::string before = b.robot();
    auto st = b.run();
    EXPECT_EQ(st.ok(), c.accepted) << (st ? "" : st.errorText());
    if (!c.accepted) {
      EXPECT_EQ(st.errorText(), kNoImage);
      EXPECT_TRUE(b.robot() == before);
      EXPECT_EQ(b.runs(), 0u);
      EXPECT_TRUE(b.backups().empty());
    }
  }
}

// Everything that stops the update before the write: the robot's flash stays as it was, and
// what was created says how far it went.
TEST(Update, RefusalsBeforeTheWriteLeaveTheRobotAlone) {
  const std::string image = fx::appImage(100000, 1);
  struct Case {
    const char* name;
    void (*change)(Bench&);
    std::string error;  // empty: only that it fails
    std::size_t runs;   // esptool runs made
    bool backupFolder;
  };
  const std::vector<Case> cases = {
      {"no firmware in the build",
       [](Bench& b) {
         b.firmware = Shipped{};
         test::PortList::set("");  // not even discovery is asked
       },
       std::string(kNoImage), 0, false},
      {"robot not found", [](Bench&) { test::PortList::set("COM3,1234,5678,X"); }, "", 0, false},
      {"image missing", [](Bench& b) { stdfs::remove(stdfs::path(b.resources) / "tova_os.bin"); },
       std::string(kNoImage), 0, false},
      {"image of another digest", [](Bench& b) { b.firmware.imageDigest = checksum("other"); },
       std::string(kNoImage), 0, false},
      {"esptool missing", [](Bench& b) { stdfs::remove(stdfs::path(b.resources) / esptoolName()); },
       std::string(kNoEsptool), 0, false},
      {"esptool of another digest",
       [](Bench& b) { test::writeAll(stdfs::path(b.resources) / esptoolName(), "#!/bin/sh\n"); },
       std::string(kNoEsptool), 0, false},
      // The shipped files are read as every file kept by path: never through a link, never
      // waiting on a FIFO or reading a device without end, never past the size bound.
      {"esptool larger than any esptool",
       [](Bench& b) {
         stdfs::resize_file(stdfs::path(b.resources) / esptoolName(), kMaxEsptool + 1);
       },
       std::string(kNoEsptool), 0, false},
#ifndef _WIN32
      {"image is a link to the checked image",
       [](Bench& b) { shippedAsLink(b, "tova_os.bin", ""); }, std::string(kNoImage), 0, false},
      {"esptool is a link to the checked esptool",
       [](Bench& b) { shippedAsLink(b, esptoolName(), ""); }, std::string(kNoEsptool), 0, false},
      {"image is a link to an endless device",
       [](Bench& b) { shippedAsLink(b, "tova_os.bin", "/dev/zero"); }, std::string(kNoImage), 0,
       false},
      {"esptool is a link to an endless device",
       [](Bench& b) { shippedAsLink(b, esptoolName(), "/dev/zero"); }, std::string(kNoEsptool), 0,
       false},
      {"image is a FIFO", [](Bench& b) { shippedAsFifo(b, "tova_os.bin"); }, std::string(kNoImage),
       0, false},
      {"esptool is a FIFO", [](Bench& b) { shippedAsFifo(b, esptoolName()); },
       std::string(kNoEsptool), 0, false},
#endif
      {"esptool fails the backup",
       [](Bench&) { test::setEnv("VELMOR_FAKE_FAULT", "fail read-flash 0"); }, "", 1, false},
      {"backup not written",
       [](Bench&) { test::setEnv("VELMOR_FAKE_FAULT", "nothing read-flash 0"); }, "", 1, false},
      {"backup one byte short",
       [](Bench&) { test::setEnv("VELMOR_FAKE_FAULT", "short read-flash 0"); },
       std::string(kUnknownLayout), 1, false},
      {"unknown build on the robot",
       [](Bench& b) { test::writeAll(b.flashFile, fx::robotFlash(fx::appImage(150000, 3))); },
       std::string(kUnknownLayout), 1, true},
      {"boot records pick ota_1",
       [](Bench& b) {
         test::writeAll(b.flashFile, fx::variantFlash("boot-sequences-1-and-2", kOlder));
       },
       std::string(kUnknownLayout), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(image);
    c.change(b);
    const std::string before = b.robot();
    auto st = b.run();
    ASSERT_FALSE(st.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(st.errorText(), c.error);
    }
    EXPECT_FALSE(st.errorText().empty());
    EXPECT_TRUE(b.robot() == before);
    EXPECT_EQ(b.runs(), c.runs);
    EXPECT_TRUE(b.waits.empty());
    auto backups = b.backups();
    EXPECT_EQ(backups.size(), c.backupFolder ? 1u : 0u);
    // Whatever esptool left as the backup is the robot's flash as it was, or nothing.
    for (const auto& dir : backups) {
      auto bin = dir / "flash.bin";
      if (stdfs::exists(bin) && std::string(c.name) != "backup one byte short") {
        EXPECT_TRUE(test::readAll(bin) == before);
      }
    }
  }
}

// What esptool runs and writes is what was checked: a shipped file replaced while the update
// runs (here by esptool itself, after each run) is neither run nor written. esptool runs from
// the backup folder, writes the image's copy there, and is gone from it at the end.
TEST(Update, TheCheckedBytesAreTheBytesUsed) {
  const std::string image = fx::appImage(100000, 1);
  struct Case {
    const char* what;
    std::string file;
    std::string text;
  } cases[] = {
      {"image replaced", "tova_os.bin", "not the checked firmware"},
      {"esptool replaced", esptoolName(), "#!/bin/sh\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(image);
    const std::string self = (b.t / "self.log").string();
    test::setEnv("VELMOR_FAKE_REPLUG_FILE", (stdfs::path(b.resources) / c.file).string().c_str());
    test::setEnv("VELMOR_FAKE_REPLUG_TEXT", c.text.c_str());
    test::setEnv("VELMOR_FAKE_SELF_LOG", self.c_str());
    auto st = b.run();
    ASSERT_TRUE(st.ok()) << st.errorText();
    EXPECT_EQ(test::readAll(stdfs::path(b.resources) / c.file), c.text);  // it was replaced
    EXPECT_EQ(b.robot().substr(0x20000, image.size()), image);
    auto backups = b.backups();
    ASSERT_EQ(backups.size(), 1u);
    const stdfs::path backup = backups[0];
    std::string runs = test::readAll(self);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 3);
    for (std::size_t at = 0; at < runs.size();) {
      const auto end = runs.find('\n', at);
      const stdfs::path ran = stdfs::u8path(runs.substr(at, end - at));
      EXPECT_EQ(ran.filename().string(), esptoolName()) << ran;
      // The read ran while the folder still had its temporary name, the rest after.
      const std::string folder = ran.parent_path().filename().string();
      EXPECT_TRUE(folder == backup.filename().string() ||
                  folder == std::string(kPartialBackup) + backup.filename().string().substr(7))
          << ran;
      at = end + 1;
    }
    // esptool runs in the backup folder and writes the copy there by its name.
    const std::string log = test::readAll(b.log);
    EXPECT_NE(log.find("\twrite-flash\t0x20000\ttova_os.bin\n"), std::string::npos) << log;
    EXPECT_EQ(test::readAll(backup / "tova_os.bin"), image);
    EXPECT_FALSE(stdfs::exists(backup / esptoolName()));
#ifndef _WIN32
    EXPECT_EQ(stdfs::status(backup / "tova_os.bin").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif
  }
}

// While the update runs, no link of this program opens the robot's port, not even while
// esptool is between runs; an update finds the robot taken while a link holds it. Both are
// "Serial port busy", which every caller already reads as a robot in use.

// Whether an update started with VELMOR_FAKE_PAUSE=`pause` has come to its pause (esptool's
// stand-in waits there until the file `pause` appears), given a minute.
bool heldAt(const std::string& pause) {
  return test::waitUntil([&] { return stdfs::exists(pause + ".waiting"); }, std::chrono::minutes(1),
                         std::chrono::milliseconds(50));
}
TEST(Update, TheRobotIsTheUpdatesAlone) {
  test::ScriptedRobot robot(test::RobotScript{});
  const usb::Transports port = [&robot] { return robot.transport(); };
  Bench b(fx::appImage(100000, 1));
  {
    auto l = usb::connect("VM-1", "", "Codex", b.agentDir, port, usb::findDevice, systemClock());
    ASSERT_TRUE(l) << l.errorText();
    auto st = b.run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), "Serial port busy");
    EXPECT_EQ(st.errorKind(), ErrorKind::Busy);
    EXPECT_EQ(b.runs(), 0u);
    EXPECT_TRUE(b.backups().empty());
  }
  // The link is gone: the update runs, held at its backup until the test lets it go on.
  const std::string pause = (b.t / "go").string();
  test::setEnv("VELMOR_FAKE_PAUSE", pause.c_str());
  Status outcome;
  std::thread update([&] { outcome = b.run(); });
  ASSERT_TRUE(heldAt(pause));
  auto during = usb::connect("VM-1", "", "Codex", b.agentDir, port, usb::findDevice, systemClock());
  test::writeAll(pause, "");
  update.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.errorText(), "Serial port busy");
  EXPECT_EQ(during.errorKind(), ErrorKind::Busy);
  EXPECT_EQ(robot.opened(), std::vector<std::string>{"COM7"});  // the first link's alone
  ASSERT_TRUE(outcome.ok()) << outcome.errorText();
  // Once the update has ended, the robot is free again.
  EXPECT_TRUE(usb::connect("VM-1", "", "Codex", b.agentDir, port, usb::findDevice, systemClock()));
}

#ifndef _WIN32
// The backup folder moved away while esptool reads the robot and another put at its name, with a
// program of the same name in it: the update never runs, reads or names the other one as its
// backup, and stops before it writes the robot. (Windows keeps the folder a running
// program works in from being renamed, so there the swap itself fails.)
TEST(Update, AFolderSwappedInMeanwhileIsNeverUsed) {
  const std::string image = fx::appImage(100000, 1);
  Bench b(image);
  const std::string pause = (b.t / "go").string();
  test::setEnv("VELMOR_FAKE_PAUSE", pause.c_str());
  Status outcome;
  std::thread update([&] { outcome = b.run(); });
  ASSERT_TRUE(heldAt(pause));
  // The read runs while the folder has its temporary name.
  std::vector<stdfs::path> partial;
  for (const auto& e : stdfs::directory_iterator(b.agentDir))
    if (e.path().filename().string().rfind(kPartialBackup, 0) == 0) partial.push_back(e.path());
  ASSERT_EQ(partial.size(), 1u);
  const stdfs::path made = partial[0], moved = b.t / "moved";
  stdfs::rename(made, moved);
  stdfs::create_directory(made);
  const stdfs::path planted = b.t / "planted-ran";
  test::writeAll(made / esptoolName(), "#!/bin/sh\ntouch " + planted.string() + "\n");
  stdfs::permissions(made / esptoolName(), stdfs::perms::owner_all);
  test::writeAll(made / "tova_os.bin", "not the checked firmware");
  test::writeAll(pause, "");
  update.join();
  // The planted folder never becomes the backup, and the robot is not written.
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(stdfs::exists(planted));
  EXPECT_NE(b.robot().substr(0x20000, image.size()), image);
  EXPECT_TRUE(b.backups().empty());
  EXPECT_FALSE(stdfs::exists(moved / "flash.bin"));  // a backup that never was, taken back
  EXPECT_EQ(test::readAll(made / "tova_os.bin"), "not the checked firmware");
  EXPECT_TRUE(stdfs::exists(made / esptoolName()));
}
#endif

// An esptool that never ends is ended when its limit passes, and the robot is free again at
// once: the update does not hold it for as long as esptool would hang.
TEST(Update, AHungEsptoolEndsAtItsLimitAndFreesTheRobot) {
  test::ScriptedRobot robot(test::RobotScript{});
  const usb::Transports port = [&robot] { return robot.transport(); };
  Bench b(fx::appImage(100000, 1), kOlder, "hang read-flash 0");
  const std::string before = b.robot();
  // Ended at its limit wherever it then is: starting, or hanging.
  b.world.esptoolLimit = std::chrono::milliseconds(500);
  auto st = b.run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.errorKind(), ErrorKind::Timeout);
  // The backup was not yet whole: its folder, under its temporary name, is gone with the update.
  EXPECT_TRUE(b.backups().empty());
  EXPECT_EQ(st.errorText().find(" did not end within 500 ms"),
            st.errorText().size() - std::string(" did not end within 500 ms").size())
      << st.errorText();
  EXPECT_NE(st.errorText().find(std::string(kPartialBackup)), std::string::npos);
  for (const auto& e : stdfs::directory_iterator(b.agentDir))
    EXPECT_NE(e.path().filename().string().rfind(kPartialBackup, 0), 0u) << e.path();
  EXPECT_TRUE(b.robot() == before);
  EXPECT_TRUE(usb::connect("VM-1", "", "Codex", b.agentDir, port, usb::findDevice, systemClock()));
}

TEST(Update, EsptoolFailureIsTheProcessError) {
  Bench b(fx::appImage(100000, 1), kOlder, "fail read-flash 0");
  auto st = b.run();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.errorText().find("exited with status 2"), std::string::npos) << st.errorText();
}

TEST(Update, AlreadyInstalledWritesNothing) {
  const std::string image = fx::appImage(100000, 1);
  Bench b(image, image);
  const std::string before = b.robot();
  ASSERT_TRUE(b.run().ok());
  EXPECT_TRUE(b.robot() == before);
  EXPECT_EQ(b.runs(), 1u);
  EXPECT_TRUE(b.waits.empty());
  ASSERT_EQ(b.backups().size(), 1u);
  EXPECT_TRUE(test::readAll(b.backups()[0] / "flash.bin") == before);
}

// What an update ended by a crash before its backup was whole left under the temporary name is
// removed by the next update; anything else there stays.
TEST(Update, LeftoversOfAnEndedUpdateGo) {
  const std::string image = fx::appImage(100000, 1);
  Bench b(image);
  const stdfs::path agent = b.agentDir;
  const stdfs::path left = agent / (std::string(kPartialBackup) + "4242");
  const stdfs::path kept = agent / (std::string(kPartialBackup) + "77");
  const stdfs::path other = agent / (std::string(kPartialBackup) + "x1");
  for (const auto& dir : {left, kept, other}) {
    stdfs::create_directories(dir);
    test::writeAll(dir / esptoolName(), "esptool");
    test::writeAll(dir / "tova_os.bin", image);
    test::writeAll(dir / "flash.bin", "part of a flash");
  }
  test::writeAll(kept / "notes.txt", "someone's");
  ASSERT_TRUE(b.run().ok());
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_EQ(test::readAll(kept / "notes.txt"), "someone's");
  EXPECT_FALSE(stdfs::exists(kept / "flash.bin"));
  EXPECT_TRUE(stdfs::exists(other / "flash.bin"));
  EXPECT_EQ(b.backups().size(), 1u);
}

// After the write the robot may hold anything; the error asks the person to keep the backup,
// which must then be the flash as it was.
TEST(Update, ReadBackThatDiffersIsReported) {
  const std::string image = fx::appImage(100000, 1);
  struct Case {
    const char* fault;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing write-flash 0x20000", std::string(kReadBackDiffers)},
           {"short write-flash 0x20000", std::string(kReadBackDiffers)},
           {"corrupt write-flash 0x20000", std::string(kReadBackDiffers)},
           {"corrupt read-flash 0x20000", std::string(kReadBackDiffers)},
           {"short read-flash 0x20000", std::string(kReadBackDiffers)},
           {"nothing read-flash 0x20000", std::string(kReadBackDiffers)},
           {"fail write-flash 0x20000", ""},
           {"fail read-flash 0x20000", ""},
       }) {
    SCOPED_TRACE(c.fault);
    Bench b(image, kOlder, c.fault);
    const std::string before = b.robot();
    auto st = b.run();
    ASSERT_FALSE(st.ok());
    if (c.error.empty()) {
      EXPECT_NE(st.errorText().find("exited with status 2"), std::string::npos) << st.errorText();
    } else {
      EXPECT_EQ(st.errorText(), c.error);
    }
    ASSERT_EQ(b.backups().size(), 1u);
    EXPECT_TRUE(test::readAll(b.backups()[0] / "flash.bin") == before);
  }
}

// The stand-in takes only the command lines esptool takes as the update spells them, so a
// misspelt option or command in the update fails here as it would with esptool.
TEST(EsptoolStandIn, RefusesOtherCommandLines) {
  Bench b(fx::appImage(100000, 1));
  const std::string tool = (stdfs::path(b.resources) / esptoolName()).string();
  const std::string out = (b.t / "out.bin").string();
  const std::string before = b.robot();
  const std::vector<std::string> common = {"--chip", "esp32s3", "--port",  kPort,
                                           "--baud", "115200",  "--after", "hard-reset"};
  auto with = [&](std::vector<std::string> args, const std::vector<std::string>& step) {
    args.insert(args.end(), step.begin(), step.end());
    return args;
  };
  auto status = [&tool](const std::vector<std::string>& args) {
    auto r = process::run(tool, args, process::Output::Console, test::kNoHurry);
    return r ? r->status : -1;
  };
  ASSERT_EQ(status(with(common, {"read-flash", "0x20000", "16", out})), 0);
  EXPECT_EQ(test::readAll(out), before.substr(0x20000, 16));
  const std::vector<std::vector<std::string>> refused = {
      with(common, {"read_flash", "0", "16", out}),
      with(common, {"read-flash", "0", "16"}),
      with(common, {"read-flash", "0", "0x1000001", out}),
      with(common, {"read-flash", "zero", "16", out}),
      with(common, {"write-flash", "0x20001", out}),
      with(common, {"write_flash", "0x20000", out}),
      with(common, {"erase-flash"}),
      with({"--chip", "esp32", "--port", kPort}, {"read-flash", "0", "16", out}),
      with({"--chip", "esp32s3", "--port", "COM8"}, {"read-flash", "0", "16", out}),
      with({"--chip", "esp32s3", "--port", kPort, "--after", "hard_reset"},
           {"read-flash", "0", "16", out}),
      with({"--chip", "esp32s3", "--port", kPort, "--before", "default-reset"},
           {"read-flash", "0", "16", out}),
      with({"--chip", "esp32s3", "--port", kPort, "--chip", "esp32s3"},
           {"read-flash", "0", "16", out}),
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(status(args), 2);
  }
  EXPECT_TRUE(b.robot() == before);
}

}  // namespace
}  // namespace velmor::flash
