#pragma once
/// The robot's line protocol "VL1": a request line with a fresh nonce, client, op and label;
/// the robot answers with its public key and an ECDSA P-256 signature over the line.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/result.h"
#include "usb/answer.h"
#include "usb/discovery.h"
#include "usb/limits.h"
#include "usb/transport.h"

namespace velmor::usb {

/// The error of an exchange whose request was withdrawn (kind Cancelled). Whoever withdrew it
/// no longer listens, so no one is shown the text: the approval (`call`) journals the call as
/// denied and the MCP server sends no reply.
inline constexpr std::string_view kWithdrawn = "request withdrawn before the robot answered";

/// Set by another thread when the one who asked for a call withdraws it. An exchange on a link
/// that carries it checks it before its request goes out and between reads (each waits at most
/// kReadWait), and then ends with kWithdrawn.
class Cancel {
 public:
  /// When set, called on the exchange's thread each time a request has gone out and its
  /// answer is awaited: from then on the caller is waiting on the robot.
  std::function<void()> onWait;

  void set() { flag_.store(true, std::memory_order_release); }
  void clear() { flag_.store(false, std::memory_order_release); }
  bool isSet() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

struct link {
  std::unique_ptr<Transport> io;   // the robot's port, held exclusively until closed
  std::string pinned;              // expected public key (130 hex), empty accepts any
  std::string client;              // "Velmor", "Codex" or "Claude"
  Clock* clock = nullptr;          // the time of every exchange's deadline; set by connect
  const Cancel* cancel = nullptr;  // ends a waiting exchange early when set; none: never

  void close() {
    if (io) io->close();
  }
};

/// The file in the agent directory through which the processes of this program take turns on
/// the robot beyond its port: every link holds its lock shared for as long as its port is open,
/// and the firmware update holds it exclusively for its whole run (holdRobot), so nothing else
/// talks to the robot while esptool has it, even between esptool's runs.
inline constexpr std::string_view kRobotLock = "robot.lock";

/// Whether a link may make kRobotLock: every link of the program's own work does (`Make`, created
/// for the owner alone, its permissions narrowed to that); a look that must change nothing takes
/// the one that is there, as it is (`Existing`), and fails when there is none.
enum class LockFile { Make, Existing };

/// Finds the robot with `serialNumber` through `find`, takes kRobotLock in `agentDir` shared, opens
/// the port through a transport from `transports` and drops pending input; the lock goes with the
/// port when the link closes. Errors: discovery's; "Serial port busy" (kind Busy) while the
/// firmware update holds the robot, before the port is touched; the lock file's own error (a link
/// or something other than a file in its place, a missing folder, with `LockFile::Existing` a
/// missing file); the port's errors. The link's exchanges reckon their deadlines on `clock`.
Result<link> connect(std::string_view serialNumber, std::string pinned, std::string client,
                     const std::string& agentDir, const Transports& transports, const Find& find,
                     Clock& clock, LockFile lockFile = LockFile::Make);

/// Takes the robot for the firmware update: kRobotLock in `agentDir`, exclusively, until the
/// result goes. "Serial port busy" (kind Busy) while any link holds it; the lock file's error.
Result<lock::Held> holdRobot(const std::string& agentDir);

/// One request with a nonce drawn from 32 random bytes and `payload`; returns the approving
/// answer's public key.
Result<std::string> ask(link& l, std::string_view op, std::string_view label,
                        std::string_view payload, Duration timeout);

/// What the robot signed when it approved one request: kept as the receipt of the action.
struct Signed {
  std::string line;       // the request line proper, exactly as signed
  std::string salt;       // the 32 random bytes the nonce was drawn from, in hex
  std::string key;        // the approving key (the link's pinned one), 130 hex
  std::string signature;  // the signature as the robot sent it, 128 hex
};

/// As `ask`, keeping what the robot signed. The link must pin a key ("no pinned key"
/// otherwise): only then is the approving key known to be that one.
Result<Signed> approve(link& l, std::string_view op, std::string_view label,
                       std::string_view payload, Duration timeout);

/// One request with the given nonce; returns the signature when `wantSignature`, else the key.
/// Errors: "bad nonce"; "robot disconnected" when the request cannot be written whole; the
/// transport's error when a read fails; kNoAnswer when `timeout` passes without a decision;
/// kWithdrawn (kind Cancelled) once the link's `cancel` is set, the request then unsent if it
/// was set before.
Result<std::string> exchange(link& l, std::string_view op, std::string_view label,
                             std::string_view nonce, Duration timeout, bool wantSignature);

/// The key of the robot (with `pinned` when not empty) that answers a status request; connects
/// as `connect` does with `agentDir`, `transports`, `find`, `clock` and `lockFile`.
Result<std::string> proof(std::string_view serialNumber, std::string pinned,
                          const std::string& agentDir, const Transports& transports,
                          const Find& find, Clock& clock, LockFile lockFile = LockFile::Make);

}  // namespace velmor::usb
