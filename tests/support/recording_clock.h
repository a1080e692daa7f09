#pragma once
// Clocks for tests: one that writes each wait down instead of sleeping it, so tests of the
// program's pauses take no real time and can say exactly which pauses were made; one on which
// time runs faster, so a deadline of seconds is shown in milliseconds.

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace velmor::test {

class RecordingClock : public Clock {
 public:
  /// `turn`: really waited at each wait (a moment, so that another thread gets a turn).
  explicit RecordingClock(std::chrono::milliseconds turn = std::chrono::milliseconds(0))
      : turn_(turn) {}
  /// Real time, plus every wait recorded so far. A run's threads share its clock (the station's
  /// loop waits on it while its job worker reckons the robot's deadlines on it).
  Time now() override {
    std::lock_guard hold(m_);
    return std::chrono::steady_clock::now() + waited_;
  }
  void wait(std::chrono::milliseconds d) override {
    {
      std::lock_guard hold(m_);
      waits.push_back(d);
      waited_ += d;
    }
    if (turn_.count() > 0) systemClock().wait(turn_);
  }
  /// Read once the threads that wait on the clock are done.
  std::vector<std::chrono::milliseconds> waits;

 private:
  std::mutex m_;
  std::chrono::milliseconds turn_;
  std::chrono::milliseconds waited_{0};
};

/// A clock on which time runs `factor` times faster than real time from its making: a deadline
/// of seconds passes in milliseconds. Its waits are real waits of the shorter time.
class FastClock : public Clock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  Time now() override { return start_ + (std::chrono::steady_clock::now() - start_) * factor_; }
  void wait(std::chrono::milliseconds d) override { systemClock().wait(d / factor_); }

 private:
  int factor_;
  Time start_ = std::chrono::steady_clock::now();
};

}  // namespace velmor::test
