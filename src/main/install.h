#pragma once
/// Pairing the robot on the desk and connecting the assistants: the command `install`, menu
/// item 1, and the end of a successful firmware update.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

inline constexpr std::string_view kNotAFolder = "Velmor должна быть обычной папкой";
/// The line after an upgrade: the copy the assistants start was another program until now.
inline constexpr std::string_view kCopyReplaced = "Копия программы для помощников заменена: ";
/// In that line, for a copy that cannot say its version (made before `--version`).
inline constexpr std::string_view kEarlierVersion = "более ранняя версия";
/// The last line of an installation that connected an assistant: where the key to keep away
/// from the computer is found.
inline constexpr std::string_view kKeyLine =
    "Ключ робота для проверки квитанций покажет velmor receipts key: храните его не на этом "
    "компьютере.";
/// The longest version a copy's `--version` line is read with.
inline constexpr std::size_t kMaxVersion = 32;

/// The version the program's copy at `copy` gives for `--version` ("velmor X.Y.Z"), run through
/// `world` for at most 30 s; nothing when it gives anything else (a copy made before the option
/// answers with a usage error), a version longer than kMaxVersion or not printable ASCII.
std::optional<std::string> copyVersion(const std::string& copy, const World& world);

/// Finds the one robot (the bound one when `a.cfg` holds a binding), proves twice, 1.7 s
/// apart, that it answers and signs with one key, and only then pins it in `a.cfg`. Then:
/// makes the workspace folder (0700; refused with kNotAFolder when it is a link or not a
/// folder), puts the running program's bytes at `a.binary()` (0700, written only when they
/// differ), writes robot.json (0600), prints "Робот проверен. Рабочая папка: <workspace>",
/// then, when a copy of other bytes was replaced, kCopyReplaced + "версия <X.Y.Z> → <this
/// version>" (the old copy's own `--version`, run through `world` before it is replaced; for one
/// that gives no version, kEarlierVersion in its place), and
/// registers the copy with Codex, Claude Code and Claude Desktop, one line each ("<name> —
/// подключён" or "<name> — <error>"). Succeeds when at least one assistant took it, printing
/// how to load the tools and then kKeyLine; otherwise fails with a text naming the copy's path.
/// Errors of the robot and of the file system pass through unchanged; a copy that Windows refuses
/// to replace because it runs gives a text naming it and asking to close the assistants. Nothing is
/// written before both proofs passed, except that the temporary files earlier runs left are removed
/// first (removeLeftovers). The robot is found and asked, the pause between the proofs made, the
/// assistants' tools run and the lines printed through `world`.
Status install(agent& a, const World& world);

/// Removes the temporary files an ended run of the program left (fs::removeLeftoverTemps with
/// ".velmor-") where it replaces files: the agent directory, Codex's `.codex` folder in the
/// home folder and the Claude folder beside the agent directory. Files a running process still
/// holds stay. Install and uninstall start with it.
void removeLeftovers(const agent& a);

}  // namespace velmor
