#pragma once
/// The command line and the console menu.

#include <functional>
#include <string>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// The answer to a command line that is none, naming every command the program takes, as the
/// command table has them: "usage: velmor [install | uninstall | doctor | station | receipts |
/// receipts key | receipts verify [FILE] [--key KEY] | mcp Codex | mcp Claude | --version]"
/// (`mcp Velmor`, the phone's own name, is taken but not offered).
std::string usage();

/// Runs the command the arguments (after the program name) pick from the command table, through
/// `world`: the console menu with no arguments, `install`, `uninstall`, `doctor`, `station`,
/// `receipts`, `receipts key`, `receipts verify`, `mcp <client>`, `--version`; a command line
/// that is none gets the usage text as its error. `workerLeft` is set
/// when phone mode ended with a job still running on the robot. `mcp` runs `firstAnswered`
/// once its first line is answered (mcp::serve); no other mode runs it.
Status run(agent& a, const std::vector<std::string>& args, const World& world, bool& workerLeft,
           const std::function<void()>& firstAnswered);

/// The whole program: context, mode, error line, press-Enter wait; returns the exit status: 0,
/// 1 for an error, 2 for an error of kind Unproven (`receipts verify` on receipts of which some
/// were written before the chain was sealed).
int entry(const std::vector<std::string>& args);

}  // namespace velmor
