#pragma once
/// `velmor doctor`: whether everything the assistants need works, and if not, what to do.

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// Prints one line per check through `world.print`, in this order: the program that runs and
/// its version; the installed copy (there, the running program's bytes, else the version it
/// answers to --version); robot.json (missing, damaged, the serial it pins); the robot (its port
/// and serial, and whether it answers a status request with the pinned key: no touch needed);
/// the workspace folder; the journal and the receipts (a regular file of this user's, not a
/// link, and the time of the last entry); Codex, Claude Code and Claude Desktop (registered,
/// running our copy with our arguments, and which file or tool answer says so); the phone
/// service's address, when the build has one. A line that is right starts with "✓", one that
/// is not with "✗" and says what to do; "·" marks what is neither (an assistant that is not
/// on this computer). Fails with "Найдены неполадки: N. Что сделать, сказано в отмеченных
/// строках." when any line is marked "✗".
///
/// Changes nothing: no file or folder is made, written or removed. The robot is asked only
/// when robot.lock is already in the agent directory, since the link takes that lock and would
/// make the file. The assistants' tools are asked as registration asks them, each run within
/// `world.toolLimit`; the installed copy is asked for its version the same way.
Status doctor(const agent& a, const World& world);

}  // namespace velmor
