#pragma once
// A clock that writes each wait down instead of sleeping it, so tests of the program's pauses
// take no real time and can say exactly which pauses were made.

#include <chrono>
#include <vector>

#include "platform/clock.h"

namespace velmor::test {

class RecordingClock : public Clock {
 public:
  /// `turn`: really waited at each wait (a moment, so that another thread gets a turn).
  explicit RecordingClock(std::chrono::milliseconds turn = std::chrono::milliseconds(0))
      : turn_(turn) {}
  void wait(std::chrono::milliseconds d) override {
    waits.push_back(d);
    if (turn_.count() > 0) systemClock().wait(turn_);
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  std::chrono::milliseconds turn_;
};

}  // namespace velmor::test
