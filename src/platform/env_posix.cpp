#include <cstdlib>

#include "platform/env.h"

namespace velmor::env {

std::optional<std::string> find(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace velmor::env
