#pragma once
/// The audit journal: audit.jsonl in the agent directory, one JSON object per line, appended
/// by every process with one write per line, never rewritten.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"

namespace velmor {

/// How far a call got: each entry of the journal records one stage. Error stays the last, so
/// that `stage` can try each in turn (audit.cpp asserts it).
enum class Stage {
  Requested,      // the call passed its checks and is about to go to the robot
  Offline,        // no robot could be reached
  Unverified,     // the robot did not prove it is the bound one
  Verified,       // a status call proved it is
  Denied,         // refused on the robot, timed out or withdrawn
  Disconnected,   // the robot went away after the touch
  TouchApproved,  // approved on the robot
  Done,           // carried out
  Error,          // carried out and failed
};

/// The stage's word in the journal's "result" member: "requested", "offline", "unverified",
/// "verified", "denied", "disconnected", "touch approved", "done", "error".
std::string_view word(Stage stage);
/// The stage whose word is exactly `word`, or nothing.
std::optional<Stage> stage(std::string_view word);

std::string journalPath(const agent& a);

/// One journal line (with its LF) as written at time `at`.
std::string journalLine(const agent& a, std::string_view tool, std::string_view detail,
                        Stage result, std::chrono::system_clock::time_point at);

/// Appends one line, always on a line of its own: after a last line left without its line feed
/// (its writer died or met a full disk) a line feed goes first, in the same single write.
/// Errors: "Не удалось открыть журнал", "Не удалось записать журнал".
Status audit(const agent& a, std::string_view tool, std::string_view detail, Stage result);

}  // namespace velmor
