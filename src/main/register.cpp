#include "main/register.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "main/codex_config.h"
#include "main/local.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/process.h"
#include "platform/system.h"
#include "text/text.h"

namespace velmor {

namespace {

// An assistant's settings file is small; anything bigger is not one we should rewrite.
constexpr std::size_t kMaxSettings = 8 << 20;
static_assert(kMaxSettings == 8388608, "kTooLarge names the bound");

Error error(std::string_view text) { return fail(std::string(text)); }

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

// The client names the copy serves (the second argument of `mcp`): an entry that starts our
// copy with any of them is ours, whichever assistant it stands in.
constexpr std::array<std::string_view, 3> kClientNames = {"Codex", "Claude", "Velmor"};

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

// kNotFound without the Claude folder; kConfigUnreadable for a file that is not a JSON object;
// `badServers` for an mcpServers that is not one.
Result<Desktop> readDesktop(const agent& a, std::string_view badServers) {
  // The agent directory sits in the user's configuration folder; Claude keeps its own beside it.
  const std::string folder = fs::join(fs::join(a.dir, ".."), "Claude");
  if (!fs::isDirectory(folder)) return error(kNotFound);
  Desktop d;
  d.file = fs::join(folder, "claude_desktop_config.json");
  auto first = fs::readRegularFile(d.file, kMaxSettings);
  if (!first) return first.error();
  d.before = std::move(*first);
  if (d.before) {
    auto t = json::readRawTable(*d.before);
    if (!t) return error(kConfigUnreadable);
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

// True when the raw entry `raw` is the one we write for `copy`, in any layout, with any of our
// client names.
bool desktopOurs(const std::string& raw, const std::string& copy) {
  auto v = json::parse(raw);
  std::string present = v && v->type == json::Type::Object ? generic(*v).dump() : "null";
  return std::any_of(kClientNames.begin(), kClientNames.end(),
                     [&](std::string_view client) { return present == wantedEntry(copy, client); });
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
Status writeDesktop(const agent& a, Desktop& d, std::string_view changed, const Registration& with,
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
  if (w.tooLarge()) return error(kTooLarge);
  if (w.failed()) return error(kConfigUnreadable);
  const std::string text = w.take();

  if (with.betweenReads) with.betweenReads();
  // Another program may have rewritten the file while we worked: then it is theirs to keep.
  auto again = fs::readRegularFile(d.file, kMaxSettings);
  if (!again || again->value_or("") != d.before.value_or("")) return error(changed);

  // Taking our entry out never makes a deleted agent directory again just to hold a backup.
  if (d.before && (!removing || fs::isDirectory(a.dir))) {
    if (auto saved = saveBackup(a, *d.before); !saved) return saved;
  }
  return atomicFile(d.file, text, 0600);
}

Status claudeDesktop(const agent& a, const Registration& with) {
  auto d = readDesktop(a, kNameTaken);
  if (!d) return d.error();
  if (auto it = d->servers.find("velmor"); it != d->servers.end())
    return desktopOurs(it->second, a.binary()) ? Status{} : error(kNameTaken);
  d->servers["velmor"] = wantedEntry(a.binary());
  return writeDesktop(a, *d, kNameTaken, with);
}

Result<Removal> claudeDesktopRemove(const agent& a, const Registration& with) {
  auto d = readDesktop(a, kConfigUnreadable);
  if (!d) return d.error();
  auto it = d->servers.find("velmor");
  if (it == d->servers.end()) return Removal::Absent;
  if (!desktopOurs(it->second, a.binary())) return error(kNotOurs);
  d->servers.erase(it);
  if (auto st = writeDesktop(a, *d, kChangedMeanwhile, with, true); !st) return st.error();
  return Removal::Removed;
}

// ---- Claude Code ----

// What `claude mcp get velmor` says of the entry it found. It answers with the entry of the
// scope that wins in the current folder (local, then project, then user), one "  Key: value"
// line per field:
//   velmor:
//     Scope: User config (available in all your projects)
//     Status: ✔ Connected
//     Type: stdio
//     Command: <path>
//     Args: mcp Claude
//     Environment:
//       NAME=value
struct ClaudeAnswer {
  std::optional<std::string> scope, type, command, args;
  bool twice = false;    // a field came twice: the text cannot be read for sure
  bool foreign = false;  // a field that changes how the server runs (environment, and anything
                         // unknown), or lines that belong to one
};

ClaudeAnswer readClaudeAnswer(std::string_view out) {
  ClaudeAnswer r;
  // The health check's own lines describe the server and may run on; nothing else may.
  bool inReport = false;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (indent == 0 || indent == line.size()) continue;  // the name, the closing hint, blanks
    line.remove_prefix(indent);
    const std::size_t colon = line.find(':');
    if (indent != 2 || colon == std::string_view::npos) {
      if (!inReport) r.foreign = true;
      continue;
    }
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    inReport = text::equalAscii(key, "Status") || text::equalAscii(key, "Issue");
    if (inReport) continue;
    std::optional<std::string>* field = nullptr;
    for (auto [name, f] : {std::pair{std::string_view("Scope"), &r.scope},
                           std::pair{std::string_view("Type"), &r.type},
                           std::pair{std::string_view("Command"), &r.command},
                           std::pair{std::string_view("Args"), &r.args}})
      if (text::equalAscii(key, name)) field = f;
    if (!field) {
      r.foreign = true;
      continue;
    }
    if (field->has_value()) r.twice = true;
    *field = std::string(value);
  }
  return r;
}

// The scope named in the answer is the user's ("User config (…)").
bool userScope(const ClaudeAnswer& r) {
  if (!r.scope) return false;
  std::string_view s = *r.scope;
  return s.size() >= 4 && text::equalAscii(s.substr(0, 4), "User") &&
         (s.size() == 4 || s[4] == ' ');
}

// Ours only when it is the user-scope entry and starts our copy, by its exact path, with "mcp"
// and one of our client names, and nothing else that changes how it runs.
bool claudeOurs(const ClaudeAnswer& r, const std::string& copy) {
  if (r.twice || r.foreign || !userScope(r) || !r.command || !r.args || *r.command != copy)
    return false;
  if (r.type && *r.type != "stdio") return false;
  return std::any_of(kClientNames.begin(), kClientNames.end(), [&](std::string_view client) {
    return *r.args == "mcp " + std::string(client);
  });
}

// One run of `claude` within the limit; one that passed it gives toolSilent.
Result<process::Exit> runClaude(const std::string& program, const std::vector<std::string>& args,
                                process::Output output, const Registration& with) {
  auto r = process::run(program, args, output, with.toolLimit);
  if (!r && r.errorKind() == ErrorKind::Timeout)
    return fail(ErrorKind::Timeout, toolSilent("claude"));
  return r;
}

// The entry `claude mcp get velmor` describes; nothing when it knows none (or failed).
Result<std::optional<ClaudeAnswer>> askClaude(const std::string& program,
                                              const Registration& with) {
  auto got = runClaude(program, {"mcp", "get", "velmor"}, process::Output::Capture, with);
  if (!got && got.errorKind() == ErrorKind::Timeout) return got.error();
  if (!got || got->status != 0) return std::optional<ClaudeAnswer>();
  return std::optional<ClaudeAnswer>(readClaudeAnswer(got->out));
}

Status claudeCode(const agent& a, const Registration& with) {
  const std::string program = executable("claude", a.home);
  if (program.empty()) return error(kNotFound);
  const std::vector<std::string> add = {"mcp",
                                        "add",
                                        "--scope",
                                        "user",
                                        "--transport",
                                        "stdio",
                                        "velmor",
                                        "--",
                                        a.binary(),
                                        "mcp",
                                        std::string(row(Assistant::ClaudeCode).client)};
  // A tool installed as a batch file runs through cmd.exe, which would rewrite a path holding
  // "%": better a clear refusal than a registration of some other path.
  if (auto st = process::passable(program, add); !st) return st;
  auto answer = askClaude(program, with);
  if (!answer) return answer.error();
  if (!*answer) {
    auto added = runClaude(program, add, process::Output::Discard, with);
    if (!added && added.errorKind() == ErrorKind::Timeout) return added.error();
    if (!added || added->status != 0) return error(kAddFailed);
    return {};
  }
  // An entry of another scope hides the user's, where ours goes: the name is taken here.
  return claudeOurs(**answer, a.binary()) ? Status{} : error(kNameTaken);
}

Result<Removal> claudeCodeRemove(const agent& a, const Registration& with) {
  const std::string program = executable("claude", a.home);
  if (program.empty()) return error(kNotFound);
  auto answer = askClaude(program, with);
  if (!answer) return answer.error();
  if (!*answer) return Removal::Absent;
  // Only the user-scope entry is ours to remove; one of another scope answering instead says
  // nothing of it.
  if ((*answer)->scope && !(*answer)->twice && !userScope(**answer)) return error(kOtherScope);
  if (!claudeOurs(**answer, a.binary())) return error(kNotOurs);
  auto removed = runClaude(program, {"mcp", "remove", "--scope", "user", "velmor"},
                           process::Output::Discard, with);
  if (!removed && removed.errorKind() == ErrorKind::Timeout) return removed.error();
  if (!removed || removed->status != 0) return error(kRemoveFailed);
  return Removal::Removed;
}

// The folders a tool's own installer puts it in when it is not on PATH.
std::string fallback(const std::string& tool, const std::string& home) {
  const std::string file = os::programFile(tool);
  std::vector<std::string> folders = {fs::join(home, ".local/bin")};
  folders.insert(folders.end(), os::kSharedProgramFolders.begin(), os::kSharedProgramFolders.end());
  folders.push_back(fs::join(home, ".npm-global/bin"));
  for (const auto& folder : folders) {
    std::string candidate = fs::join(folder, file);
    if (fs::isRegularFile(candidate)) return candidate;
  }
  return {};
}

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
                        const std::string& after, std::string_view changed,
                        const Registration& with) {
  auto existing = fs::File::openAppendExisting(file);
  if (!existing) return existing.error();
  auto mode = existing->permissions();
  (void)existing->close();
  if (!mode) return mode.error();
  if (with.betweenReads) with.betweenReads();
  auto again = fs::readRegularFile(file, kMaxSettings);
  if (!again || again->value_or("") != before) return error(changed);
  return atomicFile(file, after, *mode);
}

// Codex's config.toml at `file` as it is now: kNotFound when there is none (it is never made).
Result<std::string> readCodexFile(const std::string& file) {
  auto text = fs::readRegularFile(file, kMaxSettings);
  if (!text) return text.error();
  if (!text->has_value()) return error(kNotFound);
  return std::move(**text);
}

Status codexFile(const agent& a, const Registration& with) {
  const std::string file = fs::join(fs::join(a.home, ".codex"), "config.toml");
  auto text = readCodexFile(file);
  if (!text) return text.error();
  const std::string& before = *text;
  const std::string copy = a.binary();
  // Codex refuses a file that is not TOML, and what we add could not make it one.
  auto ours = codex::startsCopy(before, copy);
  if (!ours) return error(kConfigUnreadable);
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

  return replaceCodexFile(file, before, after, kNameTaken, with);
}

// Codex's config.toml without our server's table: its lines (with the approval settings a
// person may have added to it) go, and every other byte stays.
Result<Removal> codexFileRemove(const agent& a, const Registration& with) {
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

  if (auto st = replaceCodexFile(file, before, *after, kChangedMeanwhile, with); !st)
    return st.error();
  return Removal::Removed;
}

// The command and arguments of the entry a tool's "mcp get velmor" describes.
struct Entry {
  std::string command;
  std::vector<std::string> args;
  bool plain = true;  // false: it sets an environment or a working folder of its own
};

// The text form: one "Key: value" line per field, the arguments joined by single spaces
// ("  Command: <path>" and "  Args: mcp Claude" from claude, "  command: <path>" and
// "  args: mcp Codex" from codex). Nothing when either line is missing or comes twice: a reply
// we cannot read is never taken for our entry.
std::optional<Entry> textEntry(std::string_view out) {
  std::optional<std::string> command, args;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    for (auto [key, field] : {std::pair{std::string_view("command:"), &command},
                              std::pair{std::string_view("args:"), &args}}) {
      if (line.size() < key.size() || !text::equalAscii(line.substr(0, key.size()), key)) continue;
      if (field->has_value()) return std::nullopt;
      std::string_view value = line.substr(key.size());
      *field = std::string(value.substr(std::min(value.find_first_not_of(' '), value.size())));
    }
  }
  if (!command || !args) return std::nullopt;
  Entry e{*command, {}};
  for (std::size_t start = 0; start <= args->size();) {
    std::size_t space = std::min(args->find(' ', start), args->size());
    if (space > start) e.args.push_back(args->substr(start, space - start));
    start = space + 1;
  }
  return e;
}

// The JSON form ("codex mcp get velmor --json"): {"transport": {"command": …, "args": […]}}.
// Nothing when that is not what came, or not wholly strings.
std::optional<Entry> jsonEntry(std::string_view out) {
  auto doc = json::parse(out);
  if (!doc || doc->type != json::Type::Object) return std::nullopt;
  auto member = [](const json::Value& object, std::string_view name) -> const json::Value* {
    const json::Value* found = nullptr;
    for (const auto& [key, value] : object.members)
      if (key == name) found = &value;  // the last of a repeated name, as our reader takes it
    return found;
  };
  const json::Value* transport = member(*doc, "transport");
  if (!transport || transport->type != json::Type::Object) return std::nullopt;
  const json::Value* command = member(*transport, "command");
  const json::Value* args = member(*transport, "args");
  if (!command || command->type != json::Type::String || !args || args->type != json::Type::Array)
    return std::nullopt;
  Entry e{command->text, {}};
  for (const auto& item : args->items) {
    if (item.type != json::Type::String) return std::nullopt;
    e.args.push_back(item.text);
  }
  // Variables set or passed on, or another working folder, change how the copy runs.
  const json::Value* env = member(*transport, "env");
  const json::Value* passed = member(*transport, "env_vars");
  const json::Value* cwd = member(*transport, "cwd");
  e.plain = (!env || env->type == json::Type::Null ||
             (env->type == json::Type::Object && env->members.empty())) &&
            (!passed || passed->type == json::Type::Null ||
             (passed->type == json::Type::Array && passed->items.empty())) &&
            (!cwd || cwd->type == json::Type::Null);
  return e;
}

// Codex's text answer shows the variables an entry sets or passes on ("  env: A=*****") and its
// working folder ("  cwd: /tmp"), each "-" when there is none.
bool codexTextPlain(std::string_view out) {
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    for (std::string_view key : {"env:", "cwd:"}) {
      if (line.substr(0, key.size()) != key) continue;
      std::string_view value = line.substr(key.size());
      value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
      if (value != "-") return false;
    }
  }
  return true;
}

// Ours only when it starts our copy, by its exact path, with exactly our arguments, as it is:
// the same copy with "--debug" added, with the other client's name, or with variables or a
// working folder of its own, is someone else's entry. Codex's entry may name any of our
// clients, as a person adds it by hand from the line an installation with no assistant prints.
bool isOurs(const std::optional<Entry>& e, const std::string& copy, Assistant which,
            const std::vector<std::string>& args) {
  if (!e || e->command != copy || !e->plain) return false;
  if (which == Assistant::Codex)
    return e->args.size() == 2 && e->args[0] == "mcp" && isClient(e->args[1]);
  return e->args == args;
}

// One run of an assistant's tool, within kToolLimit; a run that passed it gives the line that
// says so.
Result<process::Exit> runTool(const std::string& program, const std::string& tool,
                              const std::vector<std::string>& args, process::Output output,
                              std::chrono::milliseconds limit) {
  auto r = process::run(program, args, output, limit);
  if (!r && r.errorKind() == ErrorKind::Timeout) return fail(ErrorKind::Timeout, toolSilent(tool));
  return r;
}

// The command that adds our entry through the assistant's tool.
std::vector<std::string> addCommand(Assistant which, const std::string& copy) {
  const std::string client(row(which).client);
  switch (which) {
    case Assistant::Codex: return {"mcp", "add", "velmor", "--", copy, "mcp", client};
    case Assistant::ClaudeCode:
      return {"mcp",    "add", "--scope", "user", "--transport", "stdio",
              "velmor", "--",  copy,      "mcp",  client};
    case Assistant::ClaudeDesktop: break;  // no tool: its file is edited
  }
  return {};
}

// What a tool's "mcp get velmor" said. `known` is false when it failed or did not start: then it
// knows no such server (or cannot say); `entry` is the entry it described, when it could be read.
struct Answer {
  bool known = false;
  std::optional<Entry> entry;
};

// Asks the tool `program` (the tool of `which`) for the server "velmor"; only a run that passed
// the time limit is an error.
Result<Answer> ask(const std::string& program, Assistant which, const Registration& with) {
  const std::string tool(row(which).tool);
  const std::vector<std::string> get = {"mcp", "get", "velmor"};
  bool json = false;
  Result<process::Exit> query = process::Exit{};
  if (which == Assistant::Codex) {
    // Codex answers in JSON when asked; a Codex without that option fails, and then its text
    // answer is the one to read (a failure is never taken for "no such server" alone: its add
    // command would replace a server of that name).
    auto getJson = get;
    getJson.push_back("--json");
    query = runTool(program, tool, getJson, process::Output::Capture, with.toolLimit);
    if (!query && query.errorKind() == ErrorKind::Timeout) return query.error();
    json = query && query->status == 0;
  }
  if (!json) query = runTool(program, tool, get, process::Output::Capture, with.toolLimit);
  if (!query && query.errorKind() == ErrorKind::Timeout) return query.error();
  if (!query || query->status != 0) return Answer{};
  auto entry = json ? jsonEntry(query->out) : textEntry(query->out);
  if (entry && which == Assistant::Codex && !json) entry->plain = codexTextPlain(query->out);
  return Answer{true, entry};
}

std::vector<std::string> ourArgs(Assistant which) {
  return {"mcp", std::string(row(which).client)};
}

Status throughTool(const agent& a, Assistant which, const Registration& with) {
  const std::string tool(row(which).tool);
  const std::string program = executable(tool, a.home);
  if (program.empty()) return which == Assistant::Codex ? codexFile(a, with) : error(kNotFound);
  const auto add = addCommand(which, a.binary());
  // A tool installed as a batch file runs through cmd.exe, which would rewrite a path holding
  // "%": better a clear refusal than a registration of some other path.
  if (auto st = process::passable(program, add); !st) return st;
  auto answer = ask(program, which, with);
  if (!answer) return answer.error();
  if (!answer->known) {
    auto added = runTool(program, tool, add, process::Output::Discard, with.toolLimit);
    if (!added && added.errorKind() == ErrorKind::Timeout) return added.error();
    if (!added || added->status != 0) return error(kAddFailed);
    return {};
  }
  if (isOurs(answer->entry, a.binary(), which, ourArgs(which))) return {};
  return error(kNameTaken);
}

// The command that removes our entry through the assistant's tool: the scope the add used.
std::vector<std::string> removeCommand(Assistant which) {
  switch (which) {
    case Assistant::Codex: return {"mcp", "remove", "velmor"};
    case Assistant::ClaudeCode: return {"mcp", "remove", "--scope", "user", "velmor"};
    case Assistant::ClaudeDesktop: break;  // no tool: its file is edited
  }
  return {};
}

Result<Removal> throughToolRemove(const agent& a, Assistant which, const Registration& with) {
  const std::string tool(row(which).tool);
  const std::string program = executable(tool, a.home);
  if (program.empty())
    return which == Assistant::Codex ? codexFileRemove(a, with) : error(kNotFound);
  auto answer = ask(program, which, with);
  if (!answer) return answer.error();
  if (!answer->known) return Removal::Absent;
  if (!isOurs(answer->entry, a.binary(), which, ourArgs(which))) return error(kNotOurs);
  auto removed =
      runTool(program, tool, removeCommand(which), process::Output::Discard, with.toolLimit);
  if (!removed && removed.errorKind() == ErrorKind::Timeout) return removed.error();
  if (!removed || removed->status != 0) return error(kRemoveFailed);
  return Removal::Removed;
}

}  // namespace

std::string serversInline(const std::string& copy) {
  return "mcp_servers в config.toml записан в одну строку, настройки оставлены без изменений; "
         "добавьте в него сами: velmor = { command = " +
         codex::basicString(copy) + ", args = [\"mcp\", \"Codex\"] }";
}

std::string toolSilent(const std::string& tool) {
  static_assert(kToolLimit == std::chrono::seconds(60), "the text names the limit");
  return "команда " + tool +
         " не ответила за 60 секунд и была остановлена, проверьте настройки клиента";
}

std::string executable(const std::string& tool, const std::string& home) {
  std::string found = process::searchPath(tool);
  if (!found.empty()) return found;
  return fallback(tool, home);
}

Status registerAssistant(const agent& a, Assistant which, const Registration& with) {
  switch (which) {
    case Assistant::ClaudeDesktop: return claudeDesktop(a, with);
    case Assistant::ClaudeCode: return claudeCode(a, with);
    case Assistant::Codex: return throughTool(a, which, with);
  }
  return error(kNotFound);
}

Result<Removal> unregisterAssistant(const agent& a, Assistant which, const Registration& with) {
  switch (which) {
    case Assistant::ClaudeDesktop: return claudeDesktopRemove(a, with);
    case Assistant::ClaudeCode: return claudeCodeRemove(a, with);
    case Assistant::Codex: return throughToolRemove(a, which, with);
  }
  return error(kNotFound);
}

}  // namespace velmor
