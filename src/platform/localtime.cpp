#include "platform/localtime.h"

#include <cstdio>

namespace velmor::os {

std::string stamp(const std::tm& local) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace velmor::os
