#include "main/codex_config.h"

// toml++ is header-only; this is the one source that includes it, so it is compiled once. It
// reports errors as values here (no exceptions), and the parts the program does not use (the
// writers, Windows' wide-character paths) are left out.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include "text/text.h"

namespace velmor::codex {

namespace {

// The parser's own description of a text that is not TOML, with the line and column.
Error invalid(const toml::parse_error& e) {
  return fail("invalid TOML: " + std::string(e.description()) + " at line " +
              std::to_string(e.source().begin.line) + ", column " +
              std::to_string(e.source().begin.column));
}

}  // namespace

Result<bool> startsCopy(std::string_view text, std::string_view copy) {
  toml::parse_result doc = toml::parse(text);
  if (!doc) return invalid(doc.error());
  const toml::table* entry = doc.table()["mcp_servers"]["velmor"].as_table();
  if (!entry || entry->size() != 2) return false;
  const auto command = (*entry)["command"].value_exact<std::string>();
  const toml::array* args = (*entry)["args"].as_array();
  if (!command || *command != copy || !args || args->size() != 2) return false;
  const auto first = (*args)[0].value_exact<std::string>();
  const auto second = (*args)[1].value_exact<std::string>();
  return first && *first == "mcp" && second && *second == "Codex";
}

Result<bool> namesServer(std::string_view text) {
  toml::parse_result doc = toml::parse(text);
  if (!doc) return invalid(doc.error());
  return static_cast<bool>(doc.table()["mcp_servers"]["velmor"]);
}

std::string basicString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (auto e = text::shortEscape(b); !e.empty()) {
      out += e;
    } else if (text::isControl(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace velmor::codex
