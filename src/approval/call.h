#pragma once
/// The approval of one tool call: nothing runs unless the pinned robot signed this request.

#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"
#include "tools/limits.h"
#include "tools/table.h"
#include "usb/limits.h"
#include "usb/link.h"
#include "world/world.h"

namespace velmor {

// The robot's request line takes every label a checked call carries.
static_assert(tools::kMaxCallLabel <= usb::kMaxLabel, "a call's label fits the robot's line");

inline constexpr std::string_view kUnknownTool = "Неизвестный инструмент";
inline constexpr std::string_view kAccessOff = "Доступ отключён в Velmor";

/// Runs the request the MCP server or the phone station decoded (its tool and checked arguments)
/// through the robot's approval as the client `a.client`: the robot is shown the request's label
/// and its arguments' exact bytes, the journal records the client, the tool and the label; the
/// result text on success, an error carrying the text the caller shows otherwise ("Доступ отключён
/// в Velmor" while the binding is not the one read at start, before anything is journalled).
/// `cancel`, when given and set before the operation starts, ends the call as a refusal: the
/// robot's wait ends within one read, the journal says "denied", nothing runs, and the error has
/// kind Cancelled. Set later, it changes nothing: the operation has run and its result stands. The
/// robot, the desktop and the workspace folder are reached through `world`.
Result<std::string> call(const agent& a, const tools::request& rq, const usb::Cancel* cancel,
                         const World& world);

/// The name of this operating system as the status check's text gives it.
std::string_view hostName();

}  // namespace velmor
