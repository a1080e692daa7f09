#pragma once
/// Everything a run reaches beyond its own memory and the files it names: the robot's port and
/// the search for it, the clock, the programs it runs, the desktop and the console. The program
/// makes one in `entry` (main/run.cpp) and hands it down; a test makes its own with a stand-in for
/// what cannot run here (a scripted robot, a recording clock, a recorder of launches, a scripted
/// console).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/wsdir.h"
#include "usb/discovery.h"
#include "usb/transport.h"
#include "world/desktop.h"

namespace velmor {

/// How long one run of an assistant's tool may take. `claude mcp get` starts the server it
/// describes to check it and gives that server 30 seconds of its own, so a broken server
/// registered under the name must still leave it time to answer.
inline constexpr std::chrono::seconds kToolLimit{60};

/// The longest one esptool run may take before it and everything it started are ended: the
/// longest run reads the whole 16 MiB flash, which over a serial bridge at 115200 baud (ten
/// bits a byte, with the protocol's frames and answers) takes about half an hour; over the
/// robot's own USB it takes about two minutes. A hung esptool holds the robot, and every
/// assistant's call finds it busy, for no longer than this.
inline constexpr std::chrono::milliseconds kEsptoolLimit = std::chrono::minutes(45);

/// Runs a program and waits for it within a time limit (process::run).
using Runner = std::function<Result<process::Exit>(
    const std::string& program, const std::vector<std::string>& args, process::Output output,
    std::chrono::milliseconds limit)>;
/// The same for a program kept in a folder held open, run in that folder (process::runIn).
using RunnerIn = std::function<Result<process::Exit>(
    const wsdir::Dir& folder, const std::string& name, const std::string& shown,
    const std::vector<std::string>& args, process::Output output, std::chrono::milliseconds limit)>;

/// The world as a run sees it. Every member is the program's own by default.
struct World {
  /// The robot: the transport of each link, and the robot with a USB serial number (any
  /// single robot for an empty one) among the devices plugged in.
  usb::Transports robot = usb::serialTransport;
  usb::Find find = usb::findDevice;
  /// Every pause and deadline of the program's own: the pause between the installation's two
  /// proofs, the station's polls, the firmware update's pauses, the deadlines of the robot's
  /// exchanges. Not owned; the system's clock by default.
  Clock* clock = &systemClock();
  /// Other programs, run and waited for: the assistants' tools, and esptool from the backup
  /// folder it was copied into.
  Runner run = process::run;
  RunnerIn runIn = process::runIn;
  /// The desktop: the editor, the file manager or the calculator.
  Launcher launch = desktop;
  /// The console: text out (as it is, line feeds included) and one line typed in (nothing at
  /// the end of input).
  std::function<void(std::string_view)> print = console::print;
  std::function<std::optional<std::string>()> readLine = console::readLine;
  /// The files: how the workspace folder's handle works, and the folder of the files shipped
  /// beside the program (esptool and the firmware image), asked for once the robot is found.
  wsdir::Ways ways;
  std::function<Result<std::string>()> resources = shippedResources;

  /// The time limits of the programs run, which tests of a program that hangs shorten: each
  /// run of an assistant's tool, each esptool run.
  std::chrono::milliseconds toolLimit = kToolLimit;
  std::chrono::milliseconds esptoolLimit = kEsptoolLimit;

  /// Moments a test acts at, to play another program changing the files meanwhile; unset in
  /// the program. `checked`: a folder or file to be opened on the desktop has been checked and
  /// is held, before its path is asked for. `betweenReads`: between the first read of the
  /// Claude Desktop file (or of Codex's config.toml) and the read that guards its rewrite.
  Checked checked;
  std::function<void()> betweenReads;
  /// Called each time the MCP server has decoded a request line; unset in the program.
  std::function<void()> decoded;

  /// The folder "resources" beside the running executable.
  static Result<std::string> shippedResources();
};

}  // namespace velmor
