#include "platform/clock.h"

#include <thread>

namespace velmor {

Clock::Time SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::wait(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace velmor
