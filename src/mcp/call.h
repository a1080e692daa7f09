#pragma once
/// The approval road of one tool call: nothing runs unless the pinned robot signed this request.

#include <string>
#include <string_view>

#include "mcp/agent.h"
#include "platform/result.h"

namespace velmor {

inline constexpr std::string_view kUnknownTool = "Неизвестный инструмент";
inline constexpr std::string_view kAccessOff = "Доступ отключён в Velmor";

/// Runs tool `name` with the raw JSON `arguments` (possibly empty) through the approval road;
/// the result text on success, an error carrying the text the caller shows otherwise.
Result<std::string> call(const agent& a, std::string_view name, std::string_view arguments);

/// The name of this operating system as the robot_status text gives it.
std::string_view hostName();

}  // namespace velmor
