#pragma once
/// Registering the installed copy as the MCP server "velmor" with one assistant.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// The assistants the installation connects, in the order it connects them and prints them.
enum class Assistant { Codex, ClaudeCode, ClaudeDesktop };
inline constexpr std::array<Assistant, 3> kAssistants = {Assistant::Codex, Assistant::ClaudeCode,
                                                         Assistant::ClaudeDesktop};

/// What the program knows of one assistant.
struct AssistantRow {
  std::string_view name;    // as printed: "Codex", "Claude Code", "Claude Desktop"
  std::string_view client;  // its client name, the second argument of `mcp`: "Codex", "Claude"
  std::string_view tool;    // its command-line tool ("codex", "claude"); empty when it has none
};

constexpr AssistantRow row(Assistant which) {
  switch (which) {
    case Assistant::Codex: return {"Codex", "Codex", "codex"};
    case Assistant::ClaudeCode: return {"Claude Code", "Claude", "claude"};
    case Assistant::ClaudeDesktop: return {"Claude Desktop", "Claude", ""};
  }
  return {};
}

/// The fixed texts a registration can end with; file-system errors pass through unchanged.
inline constexpr std::string_view kNotFound = "не найден";
inline constexpr std::string_view kNameTaken =
    "имя velmor уже занято, настройки оставлены без изменений";
inline constexpr std::string_view kConfigUnreadable = "не удалось прочитать конфигурацию";
inline constexpr std::string_view kAddFailed =
    "не удалось добавить MCP, проверьте настройки клиента";
/// Codex's config.toml holds mcp_servers as something a [mcp_servers.velmor] table cannot
/// extend: a string, a number or an array.
inline constexpr std::string_view kServersNotTable =
    "mcp_servers в config.toml не таблица, настройки оставлены без изменений";
/// An assistant's settings file is small; anything bigger is not one we should rewrite.
inline constexpr std::size_t kMaxSettings = 8 << 20;
/// A settings file whose rewrite would pass kMaxSettings: "файл настроек стал бы больше 8388608
/// байт, настройки оставлены без изменений".
std::string tooLarge();

/// The Claude Desktop file is left as it is when a server name in it, or a top-level member's,
/// holds a lone surrogate escape: our reader cannot keep such names apart, and a rewrite would
/// rename them.
inline constexpr std::string_view kLoneSurrogate =
    "в файле настроек есть имя с непарным суррогатом \\ud800–\\udfff, настройки оставлены "
    "без изменений";

/// The further texts an unregistration can end with (besides kNotFound, kConfigUnreadable,
/// tooLarge and toolSilent).
inline constexpr std::string_view kNotOurs =
    "сервер velmor запускает другую программу, оставлен без изменений";
inline constexpr std::string_view kNotOurBlock =
    "запись velmor в config.toml отличается от добавленной при настройке, оставлена без "
    "изменений";
inline constexpr std::string_view kChangedMeanwhile =
    "файл настроек изменился во время удаления, оставлен без изменений";
inline constexpr std::string_view kRemoveFailed =
    "не удалось удалить MCP, проверьте настройки клиента";
/// `claude mcp get velmor` answered with an entry of another scope (a project's, or a local one
/// for the current folder), which hides the user-scope entry that registration adds.
inline constexpr std::string_view kOtherScope =
    "claude нашёл запись velmor не в настройках пользователя, оставлена без изменений";

/// The text a registration without the `codex` tool ends with when config.toml holds mcp_servers
/// as an inline table, which no table after it may extend: "mcp_servers в config.toml записан в
/// одну строку, настройки оставлены без изменений; добавьте в него сами: velmor = { command =
/// <copy as a TOML string>, args = ["mcp", "Codex"] }".
std::string serversInline(const std::string& copy);

/// The text a registration ends with when a run of the tool `tool` ("claude", "codex") passed
/// kToolLimit and was ended: "команда <tool> не ответила за 60 секунд и была остановлена,
/// проверьте настройки клиента".
std::string toolSilent(const std::string& tool);

/// Makes the assistant `which` start `a.binary()` with the arguments "mcp" and its client name
/// (row(which).client), under the server name "velmor". A server of that name that starts anything
/// else is never replaced: that gives kNameTaken and changes nothing. Registering again when the
/// entry is already there succeeds and writes nothing.
///  - Claude Desktop: edits claude_desktop_config.json in the Claude folder beside `a.dir`,
///    after a backup "claude-desktop-YYYYMMDD-HHMMSS.bak" (local time) in `a.dir`.
///  - Claude Code: through the `claude` tool ("mcp get", then "mcp add --scope user").
///  - Codex: through the `codex` tool, or without it by adding the table [mcp_servers.velmor]
///    after the last byte of `a.home`/.codex/config.toml when that file exists (it is never
///    created). The file must read as TOML before (else kConfigUnreadable) and the whole new
///    text must read as TOML with that entry naming the copy (else serversInline(copy) for an
///    mcp_servers written as an inline table, kServersNotTable for one that is no table, and
///    kAddFailed for a copy path TOML cannot hold); then it is replaced whole, with its
///    permissions kept, by atomicFile, so a full disk leaves it as it was (a file that changed
///    since it was read is left to its writer: kNameTaken). An entry that is ours already, in
///    any layout (codex::startsCopy: our copy, "mcp" and a client name, at most the approval
///    settings the installation guide describes), is success with nothing written; any other
///    server under mcp_servers named "velmor" in any letter case is kNameTaken. The word
///    elsewhere in the file (a project folder, a comment) names no server.
///  The Claude Desktop file is rewritten with indentation; a rewrite that would pass 8 MiB is
///  refused with tooLarge().
/// The assistants' tools are run through `world.run`, each run within `world.toolLimit`
/// (kToolLimit in the program), and `world.betweenReads` is called between the first read of a
/// settings file and the read that guards its rewrite. Each run of `claude` or `codex` has
/// kToolLimit; one that passes it is ended with everything it started, and the registration ends
/// with toolSilent. A tool's answer names our entry only when it gives our copy's exact path and
/// exactly our two arguments (for Codex "mcp" and any of the client names, "Codex", "Claude" or
/// "Velmor"), and for Codex no variables (`env`, `env_vars`) and no working folder (`cwd`) of its
/// own (read from `codex mcp get --json` where Codex has that option, else from the tools' text
/// answer). An assistant that is not on this computer gives kNotFound. A tool that is a Windows
/// batch file is never run with a copy path that cmd.exe would change (one holding
/// "%"): that gives the process facility's refusal, naming the path.
Status registerAssistant(const agent& a, Assistant which, const World& world);

/// What an unregistration did.
enum class Removal {
  Removed,  // our entry was there and is gone
  Absent,   // the assistant is there, with no server "velmor"
};

/// Takes back what registerAssistant added, in the same places and with the same care: the
/// entry "velmor" goes only when it is ours as registerAssistant reads it (our copy's path, our
/// arguments, nothing that changes how it runs);
/// anything else under that name stays, with kNotOurs. An assistant that is not on this
/// computer gives kNotFound.
///  - Claude Desktop: the member "velmor" of mcpServers goes (an mcpServers left empty stays,
///    as an empty object); the rest of the file, its backup, the re-read guard (kChangedMeanwhile)
///    and the rewrite are as registerAssistant's, except that without the agent directory there
///    is no backup (the directory is not made again for it). A file that is not a JSON object, or
///    an mcpServers that is not one, gives kConfigUnreadable.
///  - Claude Code, Codex: the tool's "mcp get velmor", then "mcp remove" (Claude Code: in the
///    user scope, where it was added); a remove that fails gives kRemoveFailed.
///  - Codex without its tool: when mcp_servers.velmor is ours (as registerAssistant takes it),
///    the lines of its table and of the tables under it are cut out of config.toml
///    (codex::withoutServer: what the file then reads as must be what it read as less that
///    entry) and the file replaced whole with its permissions kept; every other byte stays. A
///    "velmor" server that is not ours, or written where its lines cannot be cut alone (an
///    inline table, dotted keys), gives kNotOurBlock; a file that is not TOML gives
///    kConfigUnreadable.
/// Each run of a tool has kToolLimit, as in registerAssistant.
Result<Removal> unregisterAssistant(const agent& a, Assistant which, const World& world);

/// What an assistant holds under the server name "velmor", as inspectAssistant reads it.
struct Registration {
  enum class State {
    Missing,     // the assistant is not on this computer
    Absent,      // it is, with no server "velmor"
    Ours,        // the server starts our copy with our arguments, as registerAssistant adds it
    Other,       // the server starts something else, or the same copy differently
    Unreadable,  // its settings cannot be read (`shown` says why)
  };
  State state = State::Missing;
  /// Where the answer came from: the settings file's path, or the tool's query ("claude mcp get
  /// velmor", "codex mcp get velmor"). Empty for an assistant that is not there.
  std::string source;
  /// Other: what the entry starts, as far as its settings say (may be empty); Unreadable: why.
  std::string shown;
  /// Ours: the client name the entry gives the copy (the second argument of `mcp`), which may be
  /// another assistant's; empty where the answer does not say (Codex's file).
  std::string client;
  /// Claude Code: the tool's own word on the server's health, as `claude mcp get` gives it
  /// ("✔ Connected", "✘ Failed to connect", "- Not checked (…)"), with its "Issue:" line after
  /// "; " when it gave one; empty when it gave none.
  std::string health;
};

/// Reads what `which` holds under "velmor" where registerAssistant writes it (the same file
/// or the same "mcp get velmor" query of its tool, and the same reading of what is ours) and
/// changes nothing: no file is written, no entry added. The only error is a tool run that passed
/// `world.toolLimit` (toolSilent).
Result<Registration> inspectAssistant(const agent& a, Assistant which, const World& world);

/// The full path of the command-line tool `tool` ("codex" or "claude"): found along PATH as
/// the system finds commands (never in the current folder), else in the folders its installers
/// use: `home`/.local/bin, /opt/homebrew/bin, /usr/local/bin, `home`/.npm-global/bin (on
/// Windows `tool`.exe in the two under `home`). Empty when it is nowhere.
std::string executable(const std::string& tool, const std::string& home);

}  // namespace velmor
