#include "world/world.h"

#include "platform/fs.h"

namespace velmor {

Result<std::string> World::shippedResources() {
  auto exe = fs::executablePath();
  if (!exe) return exe.error();
  return fs::join(fs::join(*exe, ".."), "resources");
}

}  // namespace velmor
