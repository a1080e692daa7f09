#pragma once
/// Starting other programs.

#include <string>
#include <vector>

#include "platform/result.h"

namespace velmor::process {

/// Starts `program` (a full path, never looked up on a search path) with `args`, standard
/// streams on the null device, without waiting; the child is released at once and never
/// becomes a zombie.
Status spawnDetached(const std::string& program, const std::vector<std::string>& args);

#ifdef _WIN32
/// Quotes one argument by the standard Windows command-line rules (CommandLineToArgvW).
std::wstring quoteArg(const std::wstring& arg);
#endif

}  // namespace velmor::process
