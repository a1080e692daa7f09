#include "flash/update.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/wsdir.h"
#include "text/text.h"
#include "usb/link.h"

namespace velmor::flash {

Status runEsptool(const usb::device& found, const wsdir::Dir& backup, const std::string& backupPath,
                  const std::vector<std::string>& stepArgs, const World& world) {
  // Another robot, or this one on another port, would get a write meant for the one backed up.
  auto now = world.find(found.serial);
  if (!now || now->port != found.port) return fail(std::string(kRobotMoved));
  std::vector<std::string> args = {"--chip", "esp32s3", "--port",  found.port,
                                   "--baud", "115200",  "--after", "hard-reset"};
  args.insert(args.end(), stepArgs.begin(), stepArgs.end());
  const std::string esptool = fs::join(backupPath, esptoolName());
  auto ran = world.runIn(backup, esptoolName(), esptool, args, process::Output::Console,
                         world.esptoolLimit);
  if (!ran) return ran.error();
  if (ran->signal != 0)
    return fail(esptool + " was ended by signal " + std::to_string(ran->signal));
  if (ran->status != 0) return fail(esptool + " exited with status " + std::to_string(ran->status));
  return {};
}

namespace {

// The files of one backup folder, reached through the handle of the folder the update made, so
// that a folder put in its place by path (or a link) never receives or gives a byte.
class Backup {
 public:
  Backup(wsdir::Dir folder, std::string path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  const wsdir::Dir& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  /// Writes `bytes` as the new file `name` with `mode`: only a name nobody has used is written,
  /// and a copy that could not be written whole is not left behind.
  Status place(const std::string& name, std::string_view bytes, unsigned mode) const {
    if (auto st = folder_.createExclusive(name, bytes, mode); !st) return named(name, st.error());
    return {};
  }
  /// At most `max` bytes of the file `name` (more shows as max + 1 bytes).
  Result<std::string> read(const std::string& name, std::size_t max) const {
    auto f = folder_.openRead(name);
    if (!f) return named(name, f.error());
    auto bytes = f->read(max + 1);
    if (!bytes) return named(name, bytes.error());
    return bytes;
  }
  void remove(const std::string& name) const { (void)folder_.removeFile(name); }
  /// The file `name`, written by esptool, made the owner's alone and put on the disk.
  Status settle(const std::string& name) const {
    if (auto st = folder_.settle(name, 0600); !st) return named(name, st.error());
    return {};
  }
  /// Gives the folder, whole and on the disk, its name as a backup: until then it carries a
  /// temporary name, so a folder left by a crash before this never looks like a backup.
  Status complete(const std::string& name, const std::string& agentDir) {
    if (auto st = folder_.settle("flash.bin", 0600); !st) return named("flash.bin", st.error());
    if (fs::exists(name)) return fail(ErrorKind::Exists, name + ": exists");
    if (auto st = fs::renameReplace(path_, name); !st) return st;
    // Only the folder this update made may carry the name; one put in its place meanwhile is
    // given its own name back and nothing is written to the robot.
    // The folder is held anew under its new name (a system may keep a handle's path as it was
    // when it was opened).
    auto reopened = wsdir::Dir::open(name);
    if (!reopened || !folder_.isAt(name)) {
      (void)fs::renameReplace(name, path_);
      return fail(name + ": not the folder the update made");
    }
    folder_ = std::move(*reopened);
    path_ = name;
    return fs::syncFolder(agentDir);
  }

 private:
  Error named(const std::string& name, const Error& e) const {
    return fail(e.kind, fs::join(path_, name) + ": " + e.text);
  }
  wsdir::Dir folder_;
  std::string path_;
};

}  // namespace

namespace {

// Whether `name` is `prefix` followed by one digit or more.
bool numbered(const std::string& name, std::string_view prefix) {
  return name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     text::isDigit);
}

}  // namespace

void clearPartialBackups(const std::string& agentDir) {
  auto names = fs::listFolder(agentDir);
  if (!names) return;
  for (const std::string& name : *names) {
    const bool partial = numbered(name, kPartialBackup);
    if (!partial && !numbered(name, kBackupName)) continue;
    const std::string path = fs::join(agentDir, name);
    // Reached through the folder's handle, so a link put in its place leads nowhere.
    auto folder = wsdir::Dir::open(path);
    if (!folder) continue;
    // A named backup keeps what it holds of the robot; the program that wrote it is no part of
    // it.
    (void)folder->removeFile(esptoolName());
    if (!partial) continue;
    for (const char* file : {"tova_os.bin", "flash.bin", "verified.bin"})
      (void)folder->removeFile(file);
    (void)fs::removeEmptyFolder(path);
  }
}

Status update(std::string_view serial, const std::string& agentDir, const Shipped& fw,
              const World& world) {
  if (fw.imageDigest.empty()) return fail(std::string(kNoImage));
  auto found = world.find(serial);
  if (!found) return found.error();

  auto resources = world.resources();
  if (!resources) return resources.error();
  // The shipped files are read once, as every file kept by path is: a link, a FIFO, a device or
  // an oversized file there is refused at once, never followed or waited on.
  auto image = fs::readRegularFile(fs::join(*resources, "tova_os.bin"), kSlotSize - 1);
  if (!image || !image->has_value() || (*image)->size() < kMinImage ||
      checksum(**image) != fw.imageDigest)
    return fail(std::string(kNoImage));
  auto tool = fs::readRegularFile(fs::join(*resources, esptoolName()), kMaxEsptool);
  if (!tool || !tool->has_value() || checksum(**tool) != fw.esptoolDigest)
    return fail(std::string(kNoEsptool));

  // From here to the end nothing else of ours opens the robot's port, not even between the
  // runs of esptool; a link that holds it now refuses the update instead.
  auto robot = usb::holdRobot(agentDir);
  if (!robot) return robot.error();
  clearPartialBackups(agentDir);
  // Made under a temporary name and named as a backup only once flash.bin is whole and on the
  // disk, before anything is written to the robot.
  auto made = fs::makeUniqueDir(agentDir, kPartialBackup, 0700);
  if (!made) return made.error();
  // The backup's name has the same digits: makeUniqueDir gives <agentDir>/<prefix><digits>.
  const std::string named = fs::join(
      agentDir, std::string(kBackupName) + made->substr(fs::join(agentDir, kPartialBackup).size()));
  // The folder was made just now under a name never used before, in the agent directory that
  // only its owner may change (0700 on POSIX, checked at start; on Windows the user-only access
  // of the profile); from here on it is reached through its handle alone.
  auto folder = wsdir::Dir::open(*made);
  if (!folder) return fail(folder.errorKind(), *made + ": " + folder.errorText());
  Backup backup(std::move(*folder), *made);
  // The bytes checked above are the bytes used: esptool runs from its checked copy and writes
  // the checked copy of the image, both written here into the backup folder, never from the
  // resources folder, whose files may change while the update runs.
  if (auto st = backup.place(esptoolName(), **tool, 0700); !st) return st;
  tool->reset();  // megabytes no longer needed
  // A folder that never became a backup holds nothing of use: it goes when the update fails
  // before that (a crash leaves it under its temporary name, which no backup has).
  os::Defer dropPartial([&backup, &named] {
    if (backup.path() == named) return;
    for (const char* name : {"tova_os.bin", "flash.bin"}) backup.remove(name);
    (void)fs::removeEmptyFolder(backup.path());
  });
  // The program is no backup of anything: it goes when the update ends, however it ends.
  os::Defer dropEsptool([&backup] { backup.remove(esptoolName()); });
  if (auto st = backup.place("tova_os.bin", **image, 0600); !st) return st;
  const std::string& bytes = **image;
  auto esptool = [&](const std::vector<std::string>& step) {
    return runEsptool(*found, backup.folder(), backup.path(), step, world);
  };

  world.print(std::string(kBackupLine) + " " + named + "\n");
  // esptool works in the backup folder: the names it is given are that folder's files.
  if (auto st = esptool({"read-flash", "0", "0x1000000", "flash.bin"}); !st) return st;
  auto before = backup.read("flash.bin", kFlashSize);
  if (!before) return before.error();
  // Only a read of the whole flash is a backup; a shorter one fails the layout check below.
  if (before->size() == kFlashSize) {
    if (auto st = backup.complete(named, agentDir); !st) return st;
  }
  if (auto st = verifyLayout(*before, fw.known); !st) return st;
  if (std::string_view(*before).substr(kSlotOffset, bytes.size()) == bytes) {
    world.print(std::string(kAlreadyThere) + "\n");
    return {};
  }
  // Nothing has been written up to here; from the write on, flash.bin is the way back.
  world.clock->wait(std::chrono::seconds(2));
  if (auto st = esptool({"write-flash", "0x20000", "tova_os.bin"}); !st) return st;
  world.clock->wait(std::chrono::seconds(2));
  if (auto st = esptool({"read-flash", "0x20000", std::to_string(bytes.size()), "verified.bin"});
      !st)
    return st;
  // Only a check, not a backup: a file esptool did not write fails the comparison below.
  (void)backup.settle("verified.bin");
  auto readBack = backup.read("verified.bin", bytes.size());
  if (!readBack || *readBack != bytes) return fail(std::string(kReadBackDiffers));
  world.print(std::string(kVerified) + "\n");
  world.clock->wait(std::chrono::seconds(4));
  return {};
}

Status flash(std::string_view serial, const std::string& agentDir, const World& world) {
  return update(serial, agentDir, shippedFirmware(), world);
}

}  // namespace velmor::flash
