#pragma once
/// The waits of the program's slow loops (phone mode's polls, the firmware update's pauses for
/// the robot), handed in so that tests record them instead of sleeping.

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

}  // namespace velmor
