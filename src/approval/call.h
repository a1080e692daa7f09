#pragma once
/// The approval road of one tool call: nothing runs unless the pinned robot signed this request.

#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"
#include "usb/link.h"
#include "world/world.h"

namespace velmor {

inline constexpr std::string_view kUnknownTool = "Неизвестный инструмент";
inline constexpr std::string_view kAccessOff = "Доступ отключён в Velmor";

/// Runs tool `name` with the raw JSON `arguments` (possibly empty) through the approval road;
/// the result text on success, an error carrying the text the caller shows otherwise.
/// `cancel`, when given and set before the operation starts, ends the call as a refusal: the
/// robot's wait ends within one read, the journal says "denied", nothing runs, and the error
/// has kind Cancelled. Set later, it changes nothing: the operation has run and its result
/// stands. The robot, the desktop and the workspace folder are reached through `world`.
Result<std::string> call(const agent& a, std::string_view name, std::string_view arguments,
                         const usb::Cancel* cancel, const World& world);

/// The name of this operating system as the robot_status text gives it.
std::string_view hostName();

}  // namespace velmor
