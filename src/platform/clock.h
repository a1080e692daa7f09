#pragma once
/// Every wait of the program (the installation's pause between its proofs, phone mode's polls,
/// the firmware update's pauses for the robot, the writers' turn at the journal), so that tests
/// record them instead of sleeping. This is the one place the program sleeps.

#include <chrono>

namespace velmor {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  virtual void wait(std::chrono::milliseconds d) = 0;
};

/// Real waits: the calling thread sleeps.
class SystemClock final : public Clock {
 public:
  void wait(std::chrono::milliseconds d) override;
};

/// The system's clock, which keeps no state: one for the whole process.
Clock& systemClock();

}  // namespace velmor
