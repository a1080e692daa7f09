#pragma once
/// Reading Codex's config.toml: the one place the program reads TOML.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmor::codex {

/// Reads `text` as a whole TOML document, as Codex reads config.toml. Not TOML (invalid UTF-8
/// included): an error whose text is the parser's own description, in English, with the line
/// and column. Otherwise true exactly when the table mcp_servers.velmor holds nothing but
/// `command`, the string `copy`, and `args`, the strings "mcp" and "Codex" in that order.
Result<bool> startsCopy(std::string_view text, std::string_view copy);

/// Reads `text` as startsCopy does; true when mcp_servers holds a member "velmor" of any kind.
Result<bool> namesServer(std::string_view text);

/// `s` as a TOML basic string, quotes included: `"` and `\` escaped by a backslash, \b \t \n
/// \f \r, the other control characters and DEL as \u00XX (upper-case hex); every other byte as
/// it is, so text that is not UTF-8 stays not UTF-8 (and a document holding it is no TOML).
std::string basicString(std::string_view s);

}  // namespace velmor::codex
