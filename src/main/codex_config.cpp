#include "main/codex_config.h"

// toml++ is header-only; this is the one source that includes it, so it is compiled once. It
// reports errors as values here (no exceptions), and the parts the program does not use (the
// writers, Windows' wide-character paths) are left out.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include <algorithm>
#include <vector>

#include "approval/agent.h"
#include "text/text.h"

namespace velmor::codex {

namespace {

// The parser's own description of a text that is not TOML, with the line and column.
Error invalid(const toml::parse_error& e) {
  return fail("invalid TOML: " + std::string(e.description()) + " at line " +
              std::to_string(e.source().begin.line) + ", column " +
              std::to_string(e.source().begin.column));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A line without its line end and the blanks before it.
std::string_view bare(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  return line;
}

// A line that holds nothing, or only a comment.
bool quiet(std::string_view line) {
  const std::string_view b = bare(line);
  return b.empty() || b.front() == '#';
}

bool isString(const toml::node& n) { return n.is_string(); }

// The approval settings of one tool: `approval_mode` alone.
bool toolApproval(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (!t) return false;
  return std::all_of(t->begin(), t->end(), [](const auto& member) {
    return member.first.str() == "approval_mode" && isString(member.second);
  });
}

// A server entry that starts `copy` as a Velmor server, with at most the approval settings the
// installation guide tells a person to add.
bool runsCopy(const toml::table& entry, std::string_view copy) {
  bool command = false, args = false;
  for (const auto& [key, value] : entry) {
    const std::string_view name = key.str();
    if (name == "command") {
      const auto path = value.value_exact<std::string>();
      if (!path || *path != copy) return false;
      command = true;
    } else if (name == "args") {
      const toml::array* list = value.as_array();
      if (!list || list->size() != 2) return false;
      const auto mode = (*list)[0].value_exact<std::string>();
      const auto client = (*list)[1].value_exact<std::string>();
      if (!mode || *mode != "mcp" || !client || !isClient(*client)) return false;
      args = true;
    } else if (name == "default_tools_approval_mode") {
      if (!isString(value)) return false;
    } else if (name == "tools") {
      const toml::table* tools = value.as_table();
      if (!tools || !std::all_of(tools->begin(), tools->end(),
                                 [](const auto& tool) { return toolApproval(tool.second); }))
        return false;
    } else {
      return false;
    }
  }
  return command && args;
}

}  // namespace

Result<bool> startsCopy(std::string_view text, std::string_view copy) {
  toml::parse_result doc = toml::parse(text);
  if (!doc) return invalid(doc.error());
  const toml::table* entry = doc.table()["mcp_servers"]["velmor"].as_table();
  return entry && runsCopy(*entry, copy);
}

Result<bool> namesServer(std::string_view text, Letters letters) {
  toml::parse_result doc = toml::parse(text);
  if (!doc) return invalid(doc.error());
  const toml::table* servers = doc.table()["mcp_servers"].as_table();
  if (!servers) return false;
  for (const auto& [name, server] : *servers) {
    (void)server;
    if (letters == Letters::Exact ? name.str() == "velmor" : text::equalAscii(name.str(), "velmor"))
      return true;
  }
  return false;
}

Result<Servers> serversForm(std::string_view text) {
  toml::parse_result doc = toml::parse(text);
  if (!doc) return invalid(doc.error());
  const toml::node* servers = doc.table().get("mcp_servers");
  if (!servers) return Servers::Absent;
  if (const toml::table* t = servers->as_table())
    return t->is_inline() ? Servers::Inline : Servers::Table;
  return Servers::NotTable;
}

std::optional<std::string> withoutServer(std::string_view text, std::string_view appended) {
  std::vector<std::string_view> lines;  // each with its line feed
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::vector<bool> cut(lines.size(), false);
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = bare(lines[i]);
    if (!startsWith(line, "[mcp_servers.velmor]") && !startsWith(line, "[mcp_servers.velmor."))
      continue;
    if (startsWith(line, "[mcp_servers.velmor]")) header = header.value_or(i);
    std::size_t end = i + 1;
    while (end < lines.size() && !startsWith(bare(lines[end]), "[")) ++end;
    while (end > i + 1 && quiet(lines[end - 1])) --end;
    for (std::size_t k = i; k < end; ++k) cut[k] = true;
  }
  if (!header) return std::nullopt;
  // The table came after an empty line of its own, or as it was appended to a file without a
  // last line feed, after the one it brought.
  bool lastFeed = false;
  if (*header > 0 && !cut[*header - 1]) {
    const std::size_t at = static_cast<std::size_t>(lines[*header].data() - text.data()) - 1;
    if (lines[*header - 1].find_first_not_of("\r\n") == std::string_view::npos)
      cut[*header - 1] = true;
    else if (text.substr(at, appended.size()) == appended)
      lastFeed = std::all_of(cut.begin() + static_cast<std::ptrdiff_t>(*header), cut.end(),
                             [](bool c) { return c; });
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!cut[i]) out += lines[i];
  if (lastFeed && !out.empty() && out.back() == '\n') out.pop_back();

  // What went must be the entry and nothing else, as Codex reads the file.
  toml::parse_result before = toml::parse(text);
  toml::parse_result after = toml::parse(out);
  if (!before || !after) return std::nullopt;
  toml::table want = before.table();
  toml::table* servers = want["mcp_servers"].as_table();
  if (!servers || !servers->contains("velmor")) return std::nullopt;
  servers->erase("velmor");
  toml::table got = std::move(after.table());
  for (toml::table* t : {&want, &got})
    if (const toml::table* s = (*t)["mcp_servers"].as_table(); s && s->empty())
      t->erase("mcp_servers");
  if (want != got) return std::nullopt;
  return out;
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
