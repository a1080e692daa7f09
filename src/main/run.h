#pragma once
/// The command line and the console menu.

#include <string>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"

namespace velmor {

inline constexpr std::string_view kUsage =
    "usage: velmor [install | uninstall | station | mcp Codex | mcp Claude]";

/// Runs the mode the arguments (after the program name) pick.
Status run(agent& a, const std::vector<std::string>& args);

/// The whole program: context, mode, error line, press-Enter wait; returns the exit status.
int entry(const std::vector<std::string>& args);

}  // namespace velmor
