#pragma once
// Runs the robot emulator (velmor-robot) as a child process for a test: starts it, reads the
// "PORT" and "PUBLIC" lines it prints, and stops it when the object goes away.

#include <chrono>
#include <string>
#include <vector>

namespace velmor::test {

class Emulator {
 public:
  /// Starts velmor-robot with `args` (e.g. {"--rule", "op=read:deny"}). A request log is
  /// added unless `args` names one with "--log".
  explicit Emulator(std::vector<std::string> args = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  /// False when the emulator did not start; `error` says why.
  bool ok() const { return !port.empty() && !publicKey.empty(); }

  /// Every line the emulator has received so far, exactly as received without its LF.
  std::vector<std::string> requests() const;
  /// Waits until at least `n` lines have been received; returns them.
  std::vector<std::string> waitForRequests(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  /// Stops the emulator (SIGTERM, then SIGKILL) and waits for it; the destructor does this too.
  void stop();

  /// The emulator's executable.
  static std::string executable();

  std::string port;       // the pseudo-terminal's slave path
  std::string publicKey;  // 130 lower-case hex digits
  std::string logPath;
  std::string error;
  int pid = -1;

 private:
  std::string tempDir_;
};

}  // namespace velmor::test
