#pragma once
// A robot inside the test process: a transport that answers each request line with bytes
// that arrive after given delays, and fails opens, writes and reads where a test says. The
// protocol code runs on it unchanged, on every system, without a port.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb/transport.h"

namespace velmor::test {

/// Something the robot does after a request line, `after` the line was written.
struct Reply {
  std::chrono::milliseconds after{0};
  std::string bytes;  // arrive then (read in as many pieces as the reader and maxRead make)
  std::string error;  // when not empty: the read at that time fails with this text instead
};

struct RobotScript {
  /// The replies to one request line (without its LF); nothing leaves the robot silent.
  std::function<std::vector<Reply>(const std::string& line)> answer;
  /// Bytes already waiting on the line when a transport opens.
  std::string waiting;
  /// At most this many bytes per read (0: as many as asked for): short reads.
  std::size_t maxRead = 0;
  /// Opening fails with this text (a busy or vanished port).
  std::string openError;
  /// The write with this index (counted from 0 over all transports) fails: with an error, or
  /// when `shortWrite`, by writing one byte less than asked.
  int failWrite = -1;
  bool shortWrite = false;
  /// Once every reply has been read, reads fail at once with "Port has been closed" instead of
  /// waiting out their time: the robot was unplugged. Keeps a fuzz run free of waits.
  bool hangUpWhenDone = false;
};

class ScriptedRobot {
 public:
  explicit ScriptedRobot(RobotScript script) : script_(std::move(script)) {}

  /// A new transport to this robot (each connect() gets its own, as with a real port).
  std::unique_ptr<usb::Transport> transport();

  /// Request lines written so far, without their LF, in order.
  const std::vector<std::string>& requests() const { return requests_; }
  /// Port names opened so far, and how many transports were closed.
  const std::vector<std::string>& opened() const { return opened_; }
  int closed() const { return closed_; }
  /// Bytes still waiting unread (discarded ones excluded).
  std::size_t unread() const;

 private:
  friend class ScriptedTransport;
  struct Pending {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
    std::string error;
  };
  void schedule(const std::string& line);

  RobotScript script_;
  std::vector<std::string> requests_;
  std::vector<std::string> opened_;
  int closed_ = 0;
  int writes_ = 0;
  std::string partial_;  // written bytes after the last LF
  std::vector<Pending> pending_;
};

/// A reply of `bytes` after `ms` milliseconds.
inline Reply after(int ms, std::string bytes) {
  return Reply{std::chrono::milliseconds(ms), std::move(bytes), {}};
}

}  // namespace velmor::test
