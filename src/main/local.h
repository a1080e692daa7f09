#pragma once
/// Building the run's context.

#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"

namespace velmor {

/// The context from the user's folders and robot.json (a missing file is no error). An agent
/// directory that someone else may change is refused first (checkAgentDir).
Result<agent> local();

/// The same context without reading robot.json (cfg left empty): for taking the installation
/// away, which a damaged binding record must not stop; an agent directory that someone else may
/// change stops it as it stops local().
Result<agent> localFolders();

}  // namespace velmor
