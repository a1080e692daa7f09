#pragma once
/// The firmware update: back up the robot's whole flash with esptool, check the backup, write
/// the image shipped beside the program into the first application slot, read it back and
/// compare. All access to the flash is esptool's; this program never opens the robot's port.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/firmware.h"
#include "platform/result.h"
#include "platform/system.h"
#include "platform/wsdir.h"
#include "usb/discovery.h"
#include "world/world.h"

namespace velmor::flash {

inline constexpr std::string_view kNoImage = "Не найден проверенный образ прошивки";
inline constexpr std::string_view kNoFirmware =
    "В этой сборке Velmor нет прошивки робота: обновление недоступно";
inline constexpr std::string_view kNoEsptool = "Не найден проверенный esptool";
inline constexpr std::string_view kRobotMoved = "Робот отключён или сменился USB-порт";
inline constexpr std::string_view kReadBackDiffers =
    "Прочитанная прошивка не совпадает. Сохраните резервную копию";
inline constexpr std::string_view kBackupLine =
    "Резервная копия, около двух минут. Оставьте USB подключённым.";
inline constexpr std::string_view kAlreadyThere = "Эта прошивка уже стоит.";
inline constexpr std::string_view kVerified = "Прошивка проверена";

/// The image size the update accepts: at least this many bytes and less than the slot.
inline constexpr std::size_t kMinImage = 100000;

/// The largest esptool read: the shipped program is a few megabytes.
inline constexpr std::size_t kMaxEsptool = std::size_t{64} << 20;
/// The name a backup folder has while it is made (then digits); it becomes "backup-<digits>" once
/// flash.bin is whole and on the disk.
inline constexpr std::string_view kPartialBackup = ".velmor-backup-";
/// The name of a whole backup folder, followed by the same digits.
inline constexpr std::string_view kBackupName = "backup-";

/// Removes what an ended update (a crash, a power cut) left in `agentDir`: in each folder named
/// kPartialBackup + digits, the esptool copy, the image copy, flash.bin and verified.bin, then
/// the folder once empty; in each backup ("backup-" + digits), the esptool copy, which an update
/// ended after its backup was named left there. Anything else stays. The caller holds the robot
/// (usb::holdRobot), so no update is making or using such a folder meanwhile.
void clearPartialBackups(const std::string& agentDir);

/// The longest one esptool run may take (world/world.h says why it is this long).
using velmor::kEsptoolLimit;

/// Whether this build ships firmware to update the robot with (a build made without
/// VELMOR_FIRMWARE_DIR, other than a test build, ships none).
inline bool shipsFirmware() { return !shippedFirmware().imageDigest.empty(); }

/// esptool's file name in the resources folder ("esptool.exe" on Windows).
inline std::string esptoolName() { return os::programFile("esptool"); }

/// The whole update for the robot with USB serial number `serial` (any single robot when
/// empty), its backup folder made in `agentDir`; resources from `world.resources` (the folder
/// "resources" beside the running executable), checked against the firmware this build ships;
/// the robot found, esptool run (each run within `world.esptoolLimit`) and the pauses that give
/// the robot time to restart made through `world`. The image and esptool
/// are read once (no link followed, regular files only, the image under kSlotSize bytes and
/// esptool up to kMaxEsptool), and the checked bytes are written into the backup folder: esptool
/// runs from there and writes the image from there. Every file of the backup folder is reached
/// through the handle of the folder made, never by its path. The robot is held (usb::holdRobot)
/// from before the backup folder is made to the end, so no link of this program opens its port
/// meanwhile. Prints the backup line, then "Эта прошивка уже стоит." or "Прошивка проверена".
/// Errors: kNoImage before anything else when the build ships no firmware; then discovery's
/// errors, kNoImage, kNoEsptool, "Serial port busy" (kind Busy) while a link holds the robot,
/// the folder's or the copies' error, kRobotMoved or esptool's error for each run, the backup's
/// read error, kUnknownLayout, kReadBackDiffers. Nothing is written to the robot unless the
/// backup was read and verified. The backup folder keeps the image's copy; esptool's goes.
Status flash(std::string_view serial, const std::string& agentDir, const World& world);

/// The same with other pinned firmware: the digests the shipped files must have and the builds
/// accepted on the robot (tests, and the way `flash` does its work).
Status update(std::string_view serial, const std::string& agentDir, const Shipped& firmware,
              const World& world);

/// One esptool run on the robot `found`: refused with kRobotMoved unless `world.find` finds that
/// robot on the same port now; then esptool's copy in the backup folder `backup` (held open;
/// `backupPath` names it in errors), run in that folder (`world.runIn`), with the common
/// arguments and `stepArgs`, whose file names are that folder's; its output on the console, its
/// input the null device, ended with everything it started when `world.esptoolLimit` passes.
/// Errors: the process facility's ("ESPTOOL did not end within N s", kind Timeout; "cannot start
/// …"), "ESPTOOL exited with status N", "ESPTOOL was ended by signal N", ESPTOOL being
/// backupPath/esptool.
Status runEsptool(const usb::device& found, const wsdir::Dir& backup, const std::string& backupPath,
                  const std::vector<std::string>& stepArgs, const World& world);

}  // namespace velmor::flash
