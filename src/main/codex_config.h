#pragma once
/// Reading Codex's config.toml: the one place the program reads TOML.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmor::codex {

/// Reads `text` as a whole TOML document, as Codex reads config.toml. Not TOML (invalid UTF-8
/// included): an error whose text is the parser's own description, in English, with the line
/// and column. Otherwise true exactly when the table mcp_servers.velmor starts the copy the way
/// a Velmor server runs: `command` the string `copy`, `args` the strings "mcp" and a client
/// name ("Codex", "Claude" or "Velmor"), and besides them only the approval settings the
/// installation guide describes: `default_tools_approval_mode` (a string) and `tools`, a table
/// of tables that each hold only `approval_mode` (a string). Anything else there (`env`, `cwd`,
/// another argument) starts something else: false.
Result<bool> startsCopy(std::string_view text, std::string_view copy);

/// How a server's name is matched: as TOML keys are, or in any letter case.
enum class Letters { Exact, AnyCase };

/// Reads `text` as startsCopy does; true when mcp_servers holds a member "velmor" of any kind
/// (with `AnyCase`, "Velmor" and the like too).
Result<bool> namesServer(std::string_view text, Letters letters = Letters::Exact);

/// How a document holds mcp_servers.
enum class Servers {
  Absent,    // no mcp_servers at all
  Table,     // a table that a [mcp_servers.name] table may extend
  Inline,    // an inline table, closed where it is written
  NotTable,  // a string, a number, an array (of tables too)
};

/// Reads `text` as startsCopy does and says how it holds mcp_servers.
Result<Servers> serversForm(std::string_view text);

/// `text` without the lines of the table [mcp_servers.velmor] and of the tables under it
/// ([mcp_servers.velmor.tools.name]): each table's header and its lines up to the next header,
/// less the blank and comment lines that end it (they belong to what follows). The empty line
/// before [mcp_servers.velmor] goes with it; where no empty line stands before it and the text
/// from the line feed before it on starts with `appended` (the table as the installation
/// appends it, its line feed first), that line feed goes too when nothing stays after it: a
/// file that had no last line feed gets back its last line as it was. Nothing
/// when the result would not read, as TOML, exactly as `text` does without mcp_servers.velmor
/// (an mcp_servers left empty counting as none): then some byte that went was not the
/// entry's, or some byte of it stayed (an entry written as an inline table or with dotted
/// keys, or the same lines inside a string).
std::optional<std::string> withoutServer(std::string_view text, std::string_view appended);

/// `s` as a TOML basic string, quotes included: `"` and `\` escaped by a backslash, \b \t \n
/// \f \r, the other control characters and DEL as \u00XX (upper-case hex); every other byte as
/// it is, so text that is not UTF-8 stays not UTF-8 (and a document holding it is no TOML).
std::string basicString(std::string_view s);

}  // namespace velmor::codex
