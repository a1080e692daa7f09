#pragma once
/// The activity feed: one short Russian line per poll about the next new line of the audit
/// journal, so the phone sees who asked for what and how far it got. Only the client, the tool
/// and the stage leave the computer; a line's detail (paths, search texts) and time never do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::station {

/// The most a poll reads of the journal; a longer line is skipped in pieces of this size.
inline constexpr std::size_t kFeedRead = 8192;

/// The word of the tool named `tool` in the feed (its row's, "Поиск" for the file search and so
/// on); empty for a name that is no tool's.
std::string_view toolLabel(std::string_view tool);
/// "выполнено" for "done" and so on; empty for a word without a label.
std::string_view resultLabel(std::string_view result);

/// The summary of one journal line (without its LF): "Codex · Поиск · выполнено", or empty
/// when the line is not a JSON object with text members client, tool and result (names matched
/// without regard to case) whose tool and result have labels and whose client is exactly
/// Velmor, Codex or Claude.
std::string summary(std::string_view line);

/// Reads the journal at `journal` from `position` (at most kFeedRead bytes) and returns the
/// summary of the first whole line there, moving `position` just past its LF. Returns empty
/// text and leaves `position` when the file cannot be opened or read or holds no whole line
/// yet (a line still being written); skips kFeedRead bytes of a line too long to be a journal
/// line. Never fails.
std::string events(const std::string& journal, std::uint64_t& position);

}  // namespace velmor::station
