#pragma once
/// `velmor receipts`: the receipts of approved actions, listed for a person or checked.

#include <string>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// `receipts` lists the agent directory's receipts, one line each: time, client, tool, label.
/// `receipts verify [FILE] [--key KEY]` checks every receipt of FILE (the agent directory's by
/// default) against KEY (the pinned key of robot.json by default): the robot's signature, the
/// key, the nonce re-derived from the salt and arguments, the chain. Success prints the count;
/// the first bad line is the error, named with why. Both open the file once, never through a
/// link and only as a regular file (a pipe or a device there is refused: "Файл квитанций не
/// читается: open <path>: not a regular file", with " (a link)" for a link), and read it through
/// that handle in pieces, never whole. Text taken from the file is shown with every control
/// character escaped (text::printable).
Status receiptsCommand(const agent& a, const std::vector<std::string>& args, const World& world);

}  // namespace velmor
