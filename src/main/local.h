#pragma once
/// Building the run's context, and replacing files atomically.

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

/// Replaces `path` with `data` through a temporary ".velmor-*" file in the same folder and a
/// rename, then `mode`: a reader sees the old file or the new one, never a mix, and no
/// temporary file outlives the call, whichever step fails (a full disk, say), nor the process
/// when Ctrl+C or a termination signal ends it meanwhile. The bytes are flushed to the disk
/// before the rename and the folder after it (Linux), so a power cut leaves the old or the new
/// file, never an empty one. Errors are the first failing step's, unchanged. In a test build
/// only, when VELMOR_TEST_PAUSE_REPLACE holds the file name of `path`, it waits two minutes with
/// the new content written to its temporary file, so a test can end the process at that moment;
/// it says so first with the line "paused before the rename" on standard error.
Status atomicFile(const std::string& path, std::string_view data, unsigned mode);

/// The start of the name of atomicFile's temporary files.
inline constexpr std::string_view kTempPrefix = ".velmor-";

}  // namespace velmor
