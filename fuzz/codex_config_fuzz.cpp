// Feeds arbitrary bytes to the reading of Codex's config.toml: a copy path up to the first NUL,
// the file's text after it. Any text reads as TOML or gives an error, never a crash; the table
// we would add reads back as naming exactly that path, unless the path is no UTF-8 (which TOML
// cannot hold), and then it is no TOML at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/codex_config.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view copy = in.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  const std::string table =
      "\n[mcp_servers.velmor]\ncommand = " + velmor::codex::basicString(copy) +
      "\nargs = [\"mcp\", \"Codex\"]\n";
  auto alone = velmor::codex::startsCopy(table, copy);
  if (velmor::text::valid(copy) != (alone.ok() && *alone)) std::abort();
  if (!alone.ok() && alone.errorText().rfind("invalid TOML: ", 0) != 0) std::abort();

  auto before = velmor::codex::startsCopy(text, copy);
  if (!before.ok()) return 0;
  // What the registration writes: the user's bytes, then the table, checked whole.
  (void)velmor::codex::startsCopy(std::string(text) + table, copy);
  return 0;
}
