#include <cstdlib>

#include "platform/env.h"

namespace velmor::env {

std::string get(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace velmor::env
