#pragma once
/// The command line and the console menu.

#include <functional>
#include <string>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// The answer to a command line that is none: every command the program takes.
inline constexpr std::string_view kUsage =
    "usage: velmor [install | uninstall | doctor | station | receipts [key | verify [FILE] [--key "
    "KEY]] "
    "| mcp Codex | mcp Claude | mcp Velmor | --version]";

/// Runs the mode the arguments (after the program name) pick, through `world`: the console menu
/// with no arguments, `install`, `uninstall`, `station`, `mcp <client>`. `workerLeft` is set
/// when phone mode ended with a job still running on the robot. `mcp` runs `firstAnswered`
/// once its first line is answered (mcp::serve); no other mode runs it.
Status run(agent& a, const std::vector<std::string>& args, const World& world, bool& workerLeft,
           const std::function<void()>& firstAnswered);

/// The whole program: context, mode, error line, press-Enter wait; returns the exit status: 0,
/// 1 for an error, 2 for an error of kind Unproven (`receipts verify` on receipts of which some
/// were written before the chain was sealed).
int entry(const std::vector<std::string>& args);

}  // namespace velmor
