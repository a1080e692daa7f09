#include "platform/localtime.h"

namespace velmor::os {

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

}  // namespace velmor::os
