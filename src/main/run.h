#pragma once
/// The command line and the console menu.

#include <functional>
#include <string>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

inline constexpr std::string_view kUsage =
    "usage: velmor [install | uninstall | station | mcp Codex | mcp Claude]";

/// Runs the mode the arguments (after the program name) pick, through `world`: the console menu
/// with no arguments, `install`, `uninstall`, `station`, `mcp <client>`. `workerLeft` is set
/// when phone mode ended with a job still running on the robot. `mcp` runs `firstAnswered`
/// once its first line is answered (mcp::serve); no other mode runs it.
Status run(agent& a, const std::vector<std::string>& args, const World& world, bool& workerLeft,
           const std::function<void()>& firstAnswered);

/// The whole program: context, mode, error line, press-Enter wait; returns the exit status.
int entry(const std::vector<std::string>& args);

}  // namespace velmor
