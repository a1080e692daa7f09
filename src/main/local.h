#pragma once
/// Building the run's context, and replacing files atomically.

#include <string>
#include <string_view>

#include "mcp/agent.h"
#include "platform/result.h"

namespace velmor {

/// The context from the user's folders and robot.json (a missing file is no error).
Result<agent> local();

/// Replaces `path` with `data` through a temporary ".velmor-*" file in the same folder and a
/// rename, then `mode`: a reader sees the old file or the new one, never a mix, and no
/// temporary file outlives the call. The bytes are flushed to the disk before the rename and
/// the folder after it (Linux), so a power cut leaves the old or the new file, never an empty
/// one.
Status atomicFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace velmor
