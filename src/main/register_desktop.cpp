// Claude Desktop's settings file: our server's member of mcpServers, added and taken back.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "json/json.h"
#include "main/register_settings.h"
#include "platform/fs.h"
#include "platform/localtime.h"

namespace velmor::settings {

namespace {

// Any JSON value as we would write it: objects with their members in byte order of name (the
// last of a repeated name), strings re-escaped, number tokens as written.
json::Out generic(const json::Value& v) {
  switch (v.type) {
    case json::Type::Null: return nullptr;
    case json::Type::Bool: return v.boolean;
    case json::Type::Number: return json::Out::raw(v.text);
    case json::Type::String: return v.text;
    case json::Type::Array: {
      json::Array items;
      for (const auto& item : v.items) items.push_back(generic(item));
      return items;
    }
    case json::Type::Object: {
      json::Table table;
      for (const auto& [name, member] : v.members) table[name] = generic(member);
      return table;
    }
  }
  return nullptr;
}

std::string wantedEntry(const std::string& copy,
                        std::string_view client = row(Assistant::ClaudeDesktop).client) {
  return json::Out(json::Table{{"command", copy}, {"args", json::Array{"mcp", client}}}).dump();
}

// Claude Desktop's settings as read: the file's bytes (none when it is absent), its top-level
// members and those of mcpServers, each as raw JSON text.
struct Desktop {
  std::string file;
  std::optional<std::string> before;
  std::map<std::string, std::string> top;
  std::map<std::string, std::string> servers;
};

// The agent directory sits in the user's configuration folder; Claude keeps its own beside it.
std::string claudeFolder(const agent& a) { return fs::join(fs::join(a.dir, ".."), "Claude"); }
std::string desktopFile(const agent& a) {
  return fs::join(claudeFolder(a), "claude_desktop_config.json");
}

// kNotFound without the Claude folder; kConfigUnreadable for a file that is not a JSON object;
// `badServers` for an mcpServers that is not one.
Result<Desktop> readDesktop(const agent& a, std::string_view badServers) {
  if (!fs::isDirectory(claudeFolder(a))) return error(kNotFound);
  Desktop d;
  d.file = desktopFile(a);
  auto first = fs::readRegularFile(d.file, kMaxSettings);
  if (!first) return first.error();
  d.before = std::move(*first);
  if (d.before) {
    auto t = json::readRawTable(*d.before);
    if (!t) return error(kConfigUnreadable, d.file + ": " + t.errorText());
    // Names are read as keys and written again: one that our reader cannot keep exactly would
    // come out renamed, or merged with another.
    if (json::loneSurrogateName(*d.before)) return error(kLoneSurrogate);
    d.top = std::move(*t);
  }
  if (auto it = d.top.find("mcpServers"); it != d.top.end()) {
    auto s = json::readRawTable(it->second);
    if (!s) return error(badServers);
    if (json::loneSurrogateName(it->second)) return error(kLoneSurrogate);
    d.servers = std::move(*s);
  }
  return d;
}

// The raw entry `raw` as we would write it, in one line; "null" for one that is not an object.
std::string compact(const std::string& raw) {
  auto v = json::parse(raw);
  return v && v->type == json::Type::Object ? generic(*v).dump() : "null";
}

// The client name of the raw entry `raw` when it is the one we write for `copy`, in any layout,
// with any of our client names; nothing when it is not.
std::optional<std::string_view> desktopClient(const std::string& raw, const std::string& copy) {
  const std::string present = compact(raw);
  for (std::string_view client : kClients)
    if (present == wantedEntry(copy, client)) return client;
  return std::nullopt;
}

bool desktopOurs(const std::string& raw, const std::string& copy) {
  return desktopClient(raw, copy).has_value();
}

// Saves `bytes` as a new backup "claude-desktop-<local time>.bak" in the agent directory, or
// "…-2.bak" and on when that second's name is taken: written whole and flushed under a
// temporary name, then given a name no file holds, so no backup ever replaces another.
Status saveBackup(const agent& a, const std::string& bytes) {
  const std::string stem = fs::join(a.dir, "claude-desktop-" + os::stamp(os::localNow()));
  constexpr int kTries = 100;
  Status placed = {};
  for (int n = 1; n <= kTries; ++n) {
    auto tmp = fs::File::createTemp(a.dir, ".velmor-");
    if (!tmp) return tmp.error();
    if (auto st = tmp->write(bytes); !st) return st;
    if (auto st = tmp->chmod(0600); !st) return st;
    if (auto st = tmp->sync(); !st) return st;
    placed = tmp->place(stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".bak");
    if (placed) return fs::syncFolder(a.dir);
    if (placed.errorKind() != ErrorKind::Exists) return placed;
  }
  return placed;
}

// Writes `d.servers` as the file's mcpServers: after a backup of the bytes read, only when the
// file still holds them (else `changed`), and never past kMaxSettings.
Status writeDesktop(const agent& a, Desktop& d, std::string_view changed, const World& world,
                    bool removing = false) {
  d.top["mcpServers"].clear();  // its place in the order; written from `servers`
  // Indentation grows with depth: a small file of deeply nested arrays would come out hundreds
  // of times its size. The writer stops soon after the bound, and such a file stays as it is.
  json::Writer w(true, kMaxSettings);
  w.beginObject();
  for (const auto& [name, raw] : d.top) {
    if (name != "mcpServers") {
      w.key(name).raw(raw);
      continue;
    }
    w.key(name).beginObject();
    for (const auto& [server, entry] : d.servers) w.key(server).raw(entry);
    w.endObject();
  }
  w.endObject();
  if (w.tooLarge()) return error(tooLarge());
  if (w.failed()) return error(kConfigUnreadable);
  const std::string text = w.take();

  if (world.betweenReads) world.betweenReads();
  // Another program may have rewritten the file while we worked: then it is theirs to keep.
  auto again = fs::readRegularFile(d.file, kMaxSettings);
  if (!again || again->value_or("") != d.before.value_or("")) return error(changed);

  // Taking our entry out never makes a deleted agent directory again just to hold a backup.
  if (d.before && (!removing || fs::isDirectory(a.dir))) {
    if (auto saved = saveBackup(a, *d.before); !saved) return saved;
  }
  return fs::atomicFile(d.file, text, 0600);
}

}  // namespace

Status claudeDesktop(const agent& a, const World& world) {
  auto d = readDesktop(a, kNameTaken);
  if (!d) return d.error();
  if (auto it = d->servers.find("velmor"); it != d->servers.end())
    return desktopOurs(it->second, a.binary()) ? Status{} : error(kNameTaken);
  d->servers["velmor"] = wantedEntry(a.binary());
  return writeDesktop(a, *d, kNameTaken, world);
}

Result<Removal> claudeDesktopRemove(const agent& a, const World& world) {
  auto d = readDesktop(a, kConfigUnreadable);
  if (!d) return d.error();
  auto it = d->servers.find("velmor");
  if (it == d->servers.end()) return Removal::Absent;
  if (!desktopOurs(it->second, a.binary())) return error(kNotOurs);
  d->servers.erase(it);
  if (auto st = writeDesktop(a, *d, kChangedMeanwhile, world, true); !st) return st.error();
  return Removal::Removed;
}

Registration claudeDesktopInspect(const agent& a) {
  Registration r;
  if (!fs::isDirectory(claudeFolder(a))) return r;
  r.source = desktopFile(a);
  auto d = readDesktop(a, kConfigUnreadable);
  if (!d) {
    r.state = Registration::State::Unreadable;
    r.shown = d.errorText();
    // Where the file stops reading as JSON, so the person can find the place in an editor.
    auto bytes = fs::readRegularFile(r.source, kMaxSettings);
    if (bytes && *bytes)
      if (auto at = json::failurePlace(**bytes))
        r.shown +=
            ": строка " + std::to_string(at->line) + ", столбец " + std::to_string(at->column);
    return r;
  }
  auto it = d->servers.find("velmor");
  if (it == d->servers.end()) {
    r.state = Registration::State::Absent;
  } else if (auto client = desktopClient(it->second, a.binary())) {
    r.state = Registration::State::Ours;
    r.client = std::string(*client);
  } else {
    r.state = Registration::State::Other;
    r.shown = compact(it->second);
  }
  return r;
}

}  // namespace velmor::settings

namespace velmor {

std::string tooLarge() {
  return "файл настроек стал бы больше " + std::to_string(kMaxSettings) +
         " байт, настройки оставлены без изменений";
}

}  // namespace velmor
