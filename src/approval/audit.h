#pragma once
/// The audit journal: audit.jsonl in the agent directory, one JSON object per line, appended
/// by every process with one write per line, never rewritten.

#include <chrono>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"

namespace velmor {

std::string journalPath(const agent& a);

/// One journal line (with its LF) as written at time `at`.
std::string journalLine(const agent& a, std::string_view tool, std::string_view detail,
                        std::string_view result, std::chrono::system_clock::time_point at);

/// Appends one line, always on a line of its own: after a last line left without its line feed
/// (its writer died or met a full disk) a line feed goes first, in the same single write.
/// Errors: "Не удалось открыть журнал", "Не удалось записать журнал".
Status audit(const agent& a, std::string_view tool, std::string_view detail,
             std::string_view result);

}  // namespace velmor
