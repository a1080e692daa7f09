#pragma once
/// The time of the program's own pauses and deadlines: the installation's pause between its
/// proofs, phone mode's polls, the firmware update's pauses for the robot, the pause between
/// tries at a file's lock and that wait's end, and the deadline of each exchange with the robot.
/// Tests hand in a clock of their own, which records the pauses instead of sleeping them or
/// runs faster than real time. (What the system waits for on the program's behalf, a read from
/// a port or a pipe with a time limit, is the system's.)

#include <chrono>

namespace velmor {

class Clock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  /// The moment every deadline is reckoned from. A run's threads share its clock (the station's
  /// loop and its job worker): both members may be called from several threads at once.
  virtual Time now() = 0;
  virtual void wait(std::chrono::milliseconds d) = 0;
};

/// Real time: the system's steady clock, and waits the calling thread sleeps.
class SystemClock final : public Clock {
 public:
  Time now() override;
  void wait(std::chrono::milliseconds d) override;
};

/// The system's clock, which keeps no state: one for the whole process.
Clock& systemClock();

}  // namespace velmor
