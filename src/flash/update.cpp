#include "flash/update.h"

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "usb/link.h"

namespace velmor::flash {

Status runEsptool(const usb::device& found, const std::string& esptool,
                  const std::vector<std::string>& stepArgs, std::chrono::milliseconds limit) {
  // Another robot, or this one on another port, would get a write meant for the one backed up.
  auto now = usb::findDevice(found.serial);
  if (!now || now->port != found.port) return fail(std::string(kRobotMoved));
  std::vector<std::string> args = {"--chip", "esp32s3", "--port",  found.port,
                                   "--baud", "115200",  "--after", "hard-reset"};
  args.insert(args.end(), stepArgs.begin(), stepArgs.end());
  auto ran = process::run(esptool, args, process::Output::Console, limit);
  if (!ran) return ran.error();
  if (ran->signal != 0)
    return fail(esptool + " was ended by signal " + std::to_string(ran->signal));
  if (ran->status != 0) return fail(esptool + " exited with status " + std::to_string(ran->status));
  return {};
}

namespace {

// Writes `bytes` as the new file `path` with `mode`: only a name nobody has used is written,
// and a copy that could not be written whole is not left behind.
Status place(const std::string& path, std::string_view bytes, unsigned mode) {
  auto f = fs::File::createNew(path, mode);
  if (!f) return f.error();
  Status st = f->write(bytes);
  if (st) st = f->close();
  if (!st) {
    (void)f->close();
    (void)fs::removeFile(path);
  }
  return st;
}

}  // namespace

Status update(std::string_view serial, const std::string& agentDir, const Setup& with) {
  const Shipped& fw = with.firmware;
  if (fw.imageDigest.empty()) return fail(std::string(kNoImage));
  auto found = usb::findDevice(serial);
  if (!found) return found.error();

  auto resources = with.resources();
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
  auto backup = fs::makeUniqueDir(agentDir, "backup-", 0700);
  if (!backup) return backup.error();
  // The bytes checked above are the bytes used: esptool runs from its checked copy and writes
  // the checked copy of the image, both written here into the backup folder, never from the
  // resources folder, whose files may change while the update runs. The folder was made just
  // now under a name never used before, and only its owner may add, replace or change anything
  // in it (0700 on POSIX; on Windows it keeps the user-only access of the agent directory in
  // the profile); whoever has the owner's rights could as well change this program itself.
  const std::string esptool = fs::join(*backup, esptoolName());
  const std::string imagePath = fs::join(*backup, "tova_os.bin");
  if (auto st = place(esptool, **tool, 0700); !st) return st;
  tool->reset();  // megabytes no longer needed
  // The program is no backup of anything: it goes when the update ends, however it ends.
  os::Defer dropEsptool([&esptool] { (void)fs::removeFile(esptool); });
  if (auto st = place(imagePath, **image, 0600); !st) return st;
  const std::string& bytes = **image;

  console::print(std::string(kBackupLine) + " " + *backup + "\n");
  std::string flashBin = fs::join(*backup, "flash.bin");
  if (auto st = runEsptool(*found, esptool, {"read-flash", "0", "0x1000000", flashBin},
                           with.esptoolLimit);
      !st)
    return st;
  auto before = fs::readFile(flashBin);
  if (!before) return before.error();
  if (auto st = verifyLayout(*before, fw.known); !st) return st;
  if (std::string_view(*before).substr(kSlotOffset, bytes.size()) == bytes) {
    console::print(std::string(kAlreadyThere) + "\n");
    return {};
  }
  // Nothing has been written up to here; from the write on, flash.bin is the way back.
  with.clock->wait(std::chrono::seconds(2));
  if (auto st =
          runEsptool(*found, esptool, {"write-flash", "0x20000", imagePath}, with.esptoolLimit);
      !st)
    return st;
  with.clock->wait(std::chrono::seconds(2));
  std::string verifiedBin = fs::join(*backup, "verified.bin");
  if (auto st = runEsptool(*found, esptool,
                           {"read-flash", "0x20000", std::to_string(bytes.size()), verifiedBin},
                           with.esptoolLimit);
      !st)
    return st;
  auto readBack = fs::readFile(verifiedBin);
  if (!readBack || *readBack != bytes) return fail(std::string(kReadBackDiffers));
  console::print(std::string(kVerified) + "\n");
  with.clock->wait(std::chrono::seconds(4));
  return {};
}

Status flash(std::string_view serial, const std::string& agentDir) {
  SystemClock clock;
  Setup with{[]() -> Result<std::string> {
               auto exe = fs::executablePath();
               if (!exe) return exe.error();
               return fs::join(fs::join(*exe, ".."), "resources");
             },
             shippedFirmware(), &clock};
  return update(serial, agentDir, with);
}

}  // namespace velmor::flash
