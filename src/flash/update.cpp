#include "flash/update.h"

#include <thread>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace velmor::flash {

Status runEsptool(const usb::device& found, const std::string& esptool,
                  const std::vector<std::string>& stepArgs) {
  // Another robot, or this one on another port, would get a write meant for the one backed up.
  auto now = usb::findDevice(found.serial);
  if (!now || now->port != found.port) return fail(std::string(kRobotMoved));
  std::vector<std::string> args = {"--chip", "esp32s3", "--port",  found.port,
                                   "--baud", "115200",  "--after", "hard-reset"};
  args.insert(args.end(), stepArgs.begin(), stepArgs.end());
  return process::runJoined(esptool, args);
}

Status update(std::string_view serial, const std::string& agentDir, const Setup& with) {
  const Shipped& fw = with.firmware;
  if (fw.imageDigest.empty()) return fail(std::string(kNoImage));
  auto found = usb::findDevice(serial);
  if (!found) return found.error();

  auto resources = with.resources();
  if (!resources) return resources.error();
  std::string imagePath = fs::join(*resources, "tova_os.bin");
  std::string esptool = fs::join(*resources, kEsptoolName);
  auto image = fs::readFile(imagePath);
  if (!image || image->size() < kMinImage || image->size() >= kSlotSize ||
      checksum(*image) != fw.imageDigest)
    return fail(std::string(kNoImage));
  if (auto tool = fs::readFile(esptool); !tool || checksum(*tool) != fw.esptoolDigest)
    return fail(std::string(kNoEsptool));

  auto backup = fs::makeUniqueDir(agentDir, "backup-", 0700);
  if (!backup) return backup.error();
  console::print(std::string(kBackupLine) + " " + *backup + "\n");
  std::string flashBin = fs::join(*backup, "flash.bin");
  if (auto st = runEsptool(*found, esptool, {"read-flash", "0", "0x1000000", flashBin}); !st)
    return st;
  auto before = fs::readFile(flashBin);
  if (!before) return before.error();
  if (auto st = verifyLayout(*before, fw.known); !st) return st;
  if (std::string_view(*before).substr(kSlotOffset, image->size()) == *image) {
    console::print(std::string(kAlreadyThere) + "\n");
    return {};
  }
  // Nothing has been written up to here; from the write on, flash.bin is the way back.
  with.wait(std::chrono::seconds(2));
  if (auto st = runEsptool(*found, esptool, {"write-flash", "0x20000", imagePath}); !st) return st;
  with.wait(std::chrono::seconds(2));
  std::string verifiedBin = fs::join(*backup, "verified.bin");
  if (auto st = runEsptool(*found, esptool,
                           {"read-flash", "0x20000", std::to_string(image->size()), verifiedBin});
      !st)
    return st;
  auto readBack = fs::readFile(verifiedBin);
  if (!readBack || *readBack != *image) return fail(std::string(kReadBackDiffers));
  console::print(std::string(kVerified) + "\n");
  with.wait(std::chrono::seconds(4));
  return {};
}

Status flash(std::string_view serial, const std::string& agentDir) {
  Setup with{[]() -> Result<std::string> {
               auto exe = fs::executablePath();
               if (!exe) return exe.error();
               return fs::join(fs::join(*exe, ".."), "resources");
             },
             shippedFirmware(), [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
  return update(serial, agentDir, with);
}

}  // namespace velmor::flash
