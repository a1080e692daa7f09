#pragma once
/// The diagnostics log: velmor.log in the agent directory, in English, for whoever helps the
/// person. One line for each start of the program and one for each failure with its causes (the
/// system's error, the file, the step). It records error texts and causes only: never a token,
/// a key, a signature, a note's text or a tool call's arguments, so no caller hands it those.
///
/// Best effort throughout: a log that cannot be written changes nothing the program does or
/// prints, and its own failures are not logged. It never creates the agent directory: a run
/// in a folder that is not there (yet) writes nothing. Bounded: a line that would take the file
/// past the bound first moves it to velmor.log.1 (the one older file kept, replacing the one
/// before). Opened as every kept file is (0600, no link followed, regular files only); the
/// program's writers take turns through the file's lock, as the journal's do.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmor::diag {

/// The bound of velmor.log in bytes: 1 MiB.
inline constexpr std::uint64_t kMaxLog = std::uint64_t{1} << 20;

/// <dir>/velmor.log, and the older file it is rotated to, <dir>/velmor.log.1.
std::string logPath(const std::string& dir);
std::string oldLogPath(const std::string& dir);

/// Appends one line "<UTC time> [<process id>] <entry>" to the log in `dir`; line feeds and
/// other control characters in `entry` are written escaped, so a line is always one entry.
/// `bound` is kMaxLog but in tests.
void append(const std::string& dir, std::string_view entry, std::uint64_t bound = kMaxLog);

/// The start line: `start version=<version> command=<command> [client=<client>] copy="<copy>"`.
void started(const std::string& dir, std::string_view version, std::string_view command,
             std::string_view client, std::string_view copy);

/// A failure line: `error step="<step>" kind=<kind> shown="<text>" cause="<cause>"`, the text the
/// person saw and what lay under it (left out when the error has no cause).
void failed(const std::string& dir, std::string_view step, const Error& e,
            std::uint64_t bound = kMaxLog);

/// The word of an error kind in the log ("NotFound", "LinkRefused", ...).
std::string_view kindWord(ErrorKind kind);

/// The last `n` failure lines of the log in `dir` (velmor.log.1, then velmor.log), oldest first;
/// none when there is no log. Reads at most the two files' bounds.
std::vector<std::string> lastFailures(const std::string& dir, std::size_t n);

}  // namespace velmor::diag
