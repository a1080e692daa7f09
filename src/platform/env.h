#pragma once
/// The process's environment variables, as UTF-8.

#include <string>

namespace velmor::env {

/// The variable's value; empty when it is unset or set to nothing, which callers treat alike.
/// On Windows read through GetEnvironmentVariableW, so a value set by the process itself and
/// non-ASCII values are seen as they are.
std::string get(const char* name);

}  // namespace velmor::env
