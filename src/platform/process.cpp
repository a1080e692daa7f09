#include <algorithm>
#include <chrono>
#include <string>

#include "platform/process.h"

namespace velmor::process::detail {

void keep(std::string& out, const char* data, std::size_t n) {
  std::size_t room = kMaxCapture - std::min(kMaxCapture, out.size());
  out.append(data, std::min(room, n));
}

Error timedOut(const std::string& program, std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  std::string shown =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return fail(ErrorKind::Timeout, program + " did not end within " + shown);
}

int msUntil(std::chrono::steady_clock::time_point until) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 20));
}

bool Waiting::goOn(bool exited, bool reading) {
  const auto now = Clock::now();
  if (exited && !ended_) ended_ = now;
  if (ended_ && !reading) return false;
  if (ended_ && now >= *ended_ + kStrayGrace) {
    strays_ = true;
    return false;
  }
  if (now >= deadline_) {
    late_ = true;
    return false;
  }
  return true;
}

int Waiting::pause() const {
  return msUntil(ended_ ? std::min(deadline_, *ended_ + kStrayGrace) : deadline_);
}

}  // namespace velmor::process::detail
