#pragma once
/// The process's environment variables, as UTF-8. Every read of the environment goes through
/// here. On Windows they are read through GetEnvironmentVariableW, so a value set by the process
/// itself and non-ASCII values are seen as they are.

#include <optional>
#include <string>

namespace velmor::env {

/// The variable's value, or nothing when it is unset: for the few variables where set to
/// nothing means something else than unset (PATH, a test's list of ports).
std::optional<std::string> find(const char* name);

/// The variable's value; empty when it is unset or set to nothing, which callers treat alike.
inline std::string get(const char* name) { return find(name).value_or(std::string()); }

}  // namespace velmor::env
