#include <algorithm>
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

}  // namespace velmor::process::detail
