#pragma once
/// The robot's line protocol "VL1": a request line with a fresh nonce, client, op and label;
/// the robot answers with its public key and an ECDSA P-256 signature over the line.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "usb/limits.h"
#include "usb/transport.h"

namespace velmor::usb {

/// The error of an exchange whose request was withdrawn (kind Cancelled). The caller that
/// withdrew it no longer listens, so the text reaches only logs.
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
  const Cancel* cancel = nullptr;  // ends a waiting exchange early when set; none: never

  void close() {
    if (io) io->close();
  }
};

/// Finds the robot with `serialNumber`, opens its port (newTransport()), drops pending input.
Result<link> connect(std::string_view serialNumber, std::string pinned, std::string client);

/// One request with a nonce drawn from 32 random bytes and `payload`; returns the approving
/// answer's public key.
Result<std::string> ask(link& l, std::string_view op, std::string_view label,
                        std::string_view payload, Duration timeout);

/// One request with the given nonce; returns the signature when `wantSignature`, else the key.
/// Errors: "bad nonce"; "robot disconnected" when the request cannot be written whole; the
/// transport's error when a read fails; kNoAnswer when `timeout` passes without a decision;
/// kWithdrawn (kind Cancelled) once the link's `cancel` is set, the request then unsent if it
/// was set before.
Result<std::string> exchange(link& l, std::string_view op, std::string_view label,
                             std::string_view nonce, Duration timeout, bool wantSignature);

/// Checks `signature` (128 hex) by `key` (130 hex) over SHA-256 of `line`.
bool verify(std::string_view line, std::string_view key, std::string_view signature);

/// The key of the robot (with `pinned` when not empty) that answers a status request.
Result<std::string> proof(std::string_view serialNumber, std::string pinned);

}  // namespace velmor::usb
