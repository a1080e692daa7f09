// Codex's config.toml, edited by the program itself where Codex's own tool is not there: our
// server's table added after the user's bytes and cut out again.
#include <string>
#include <utility>

#include "main/codex_config.h"
#include "main/register_settings.h"
#include "platform/fs.h"

namespace velmor {

namespace settings {

namespace {

std::string codexBlock(const std::string& copy) {
  return "\n[mcp_servers.velmor]\ncommand = " + codex::basicString(copy) +
         "\nargs = [\"mcp\", \"Codex\"]\n";
}

// Replaces Codex's config.toml, read as `before`, with `after`: written whole through a
// temporary file, so a full disk leaves the old file as it was. Opening it for writing first
// keeps the refusals of a file we may not change (a link, one without write permission) and
// gives its permissions to the new one. Codex may have written the file meanwhile: then it is
// theirs to keep, and the error is `changed`.
Status replaceCodexFile(const std::string& file, const std::string& before,
                        const std::string& after, std::string_view changed, const World& world) {
  auto existing = fs::File::openAppendExisting(file);
  if (!existing) return existing.error();
  auto mode = existing->permissions();
  (void)existing->close();
  if (!mode) return mode.error();
  if (world.betweenReads) world.betweenReads();
  auto again = fs::readRegularFile(file, kMaxSettings);
  if (!again || again->value_or("") != before) return error(changed);
  return fs::atomicFile(file, after, *mode);
}

// Codex's config.toml at `file` as it is now: kNotFound when there is none (it is never made).
Result<std::string> readCodexFile(const std::string& file) {
  auto text = fs::readRegularFile(file, kMaxSettings);
  if (!text) return text.error();
  if (!text->has_value()) return error(kNotFound);
  return std::move(**text);
}

}  // namespace

Status codexFile(const agent& a, const World& world) {
  const std::string file = fs::join(fs::join(a.home, ".codex"), "config.toml");
  auto text = readCodexFile(file);
  if (!text) return text.error();
  const std::string& before = *text;
  const std::string copy = a.binary();
  // Codex refuses a file that is not TOML, and what we add could not make it one.
  auto ours = codex::startsCopy(before, copy);
  if (!ours) return error(kConfigUnreadable, file + ": " + ours.errorText());
  if (*ours) return {};
  // Another server under the name, in any letter case; the word elsewhere (a project folder,
  // a comment) names no server.
  auto named = codex::namesServer(before, codex::Letters::AnyCase);
  if (!named) return error(kConfigUnreadable);
  if (*named) return error(kNameTaken);

  // The user's bytes as they are and our table after them, checked whole before anything is
  // written: the table cannot be added to a file that made mcp_servers an inline table, a
  // string or an array of tables, and a path that TOML cannot hold is not registered as some
  // other path.
  const std::string after = before + codexBlock(copy);
  auto added = codex::startsCopy(after, copy);
  if (!added || !*added) {
    auto form = codex::serversForm(before);
    if (form && *form == codex::Servers::Inline) return error(serversInline(copy));
    if (form && *form == codex::Servers::NotTable) return error(kServersNotTable);
    return error(kAddFailed);
  }

  return replaceCodexFile(file, before, after, kNameTaken, world);
}

// Codex's config.toml without our server's table: its lines (with the approval settings a
// person may have added to it) go, and every other byte stays.
Result<Removal> codexFileRemove(const agent& a, const World& world) {
  const std::string file = fs::join(fs::join(a.home, ".codex"), "config.toml");
  auto text = readCodexFile(file);
  if (!text) return text.error();
  const std::string& before = *text;
  auto named = codex::namesServer(before);
  if (!named) return error(kConfigUnreadable);
  if (!*named) return Removal::Absent;

  // Only the entry's own lines go, and only when they were the whole entry: the file read
  // without them must be the file read with them, less the server.
  auto ours = codex::startsCopy(before, a.binary());
  if (!ours || !*ours) return error(kNotOurBlock);
  auto after = codex::withoutServer(before, codexBlock(a.binary()));
  if (!after) return error(kNotOurBlock);

  if (auto st = replaceCodexFile(file, before, *after, kChangedMeanwhile, world); !st)
    return st.error();
  return Removal::Removed;
}

Registration codexFileInspect(const agent& a) {
  Registration r;
  const std::string file = fs::join(fs::join(a.home, ".codex"), "config.toml");
  auto text = fs::readRegularFile(file, kMaxSettings);
  if (text && !text->has_value()) return r;  // no Codex here: its file is never made
  r.source = file;
  r.state = Registration::State::Unreadable;
  if (!text) {
    r.shown = text.errorText();
    return r;
  }
  auto ours = codex::startsCopy(**text, a.binary());
  auto named = codex::namesServer(**text, codex::Letters::AnyCase);
  if (!ours || !named) {
    r.shown = std::string(kConfigUnreadable);
    return r;
  }
  r.state = *ours    ? Registration::State::Ours
            : *named ? Registration::State::Other
                     : Registration::State::Absent;
  return r;
}

}  // namespace settings

std::string serversInline(const std::string& copy) {
  return "mcp_servers в config.toml записан в одну строку, настройки оставлены без изменений; "
         "добавьте в него сами: velmor = { command = " +
         codex::basicString(copy) + ", args = [\"mcp\", \"Codex\"] }";
}

}  // namespace velmor
