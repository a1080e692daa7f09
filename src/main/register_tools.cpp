// The assistants' command-line tools (`claude`, `codex`): asked what they hold under our name,
// then told to add or remove it, each run within its time limit.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/register_settings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "text/text.h"

namespace velmor {

namespace settings {

namespace {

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
  std::string status, issue;  // the health check's own words, when it gave them
  bool twice = false;         // a field came twice: the text cannot be read for sure
  bool foreign = false;       // a field that changes how the server runs (environment, and anything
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
    if (inReport) {
      (text::equalAscii(key, "Status") ? r.status : r.issue) = std::string(value);
      continue;
    }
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
  return std::any_of(kClients.begin(), kClients.end(), [&](std::string_view client) {
    return *r.args == "mcp " + std::string(client);
  });
}

// One run of `claude` within the limit; one that passed it gives toolSilent.
Result<process::Exit> runClaude(const std::string& program, const std::vector<std::string>& args,
                                process::Output output, const World& world) {
  auto r = world.run(program, args, output, world.toolLimit);
  if (!r && r.errorKind() == ErrorKind::Timeout)
    return fail(ErrorKind::Timeout, toolSilent("claude"));
  return r;
}

// The entry `claude mcp get velmor` describes; nothing when it knows none (or failed).
Result<std::optional<ClaudeAnswer>> askClaude(const std::string& program, const World& world) {
  auto got = runClaude(program, {"mcp", "get", "velmor"}, process::Output::Capture, world);
  if (!got && got.errorKind() == ErrorKind::Timeout) return got.error();
  if (!got || got->status != 0) return std::optional<ClaudeAnswer>();
  return std::optional<ClaudeAnswer>(readClaudeAnswer(got->out));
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

// The command and arguments of the entry a tool's "mcp get velmor" describes.
struct Entry {
  std::string command;
  std::vector<std::string> args;
  bool plain = true;  // false: it sets an environment or a working folder of its own
};

// Hands `each` every line of a tool's answer `out`, without its line end ("\n" or "\r\n") and
// leading blanks, until `each` returns false; whether it never did.
template <typename Each>
bool eachLine(std::string_view out, Each each) {
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!each(line)) return false;
  }
  return true;
}

// The text form: one "Key: value" line per field, the arguments joined by single spaces
// ("  Command: <path>" and "  Args: mcp Claude" from claude, "  command: <path>" and
// "  args: mcp Codex" from codex). Nothing when either line is missing or comes twice: a reply
// we cannot read is never taken for our entry.
std::optional<Entry> textEntry(std::string_view out) {
  std::optional<std::string> command, args;
  const bool once = eachLine(out, [&](std::string_view line) {
    for (auto [key, field] : {std::pair{std::string_view("command:"), &command},
                              std::pair{std::string_view("args:"), &args}}) {
      if (line.size() < key.size() || !text::equalAscii(line.substr(0, key.size()), key)) continue;
      if (field->has_value()) return false;
      std::string_view value = line.substr(key.size());
      *field = std::string(value.substr(std::min(value.find_first_not_of(' '), value.size())));
    }
    return true;
  });
  if (!once) return std::nullopt;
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
  return eachLine(out, [](std::string_view line) {
    for (std::string_view key : {"env:", "cwd:"}) {
      if (line.substr(0, key.size()) != key) continue;
      std::string_view value = line.substr(key.size());
      value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
      if (value != "-") return false;
    }
    return true;
  });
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
Result<process::Exit> runTool(const World& world, const std::string& program,
                              const std::string& tool, const std::vector<std::string>& args,
                              process::Output output) {
  auto r = world.run(program, args, output, world.toolLimit);
  if (!r && r.errorKind() == ErrorKind::Timeout) return fail(ErrorKind::Timeout, toolSilent(tool));
  return r;
}

// Why a run of an assistant's tool did not do its part: the run's own error, or how it ended.
std::string howItEnded(const std::string& program, const Result<process::Exit>& r) {
  if (!r) return program + ": " + r.errorText();
  return program + " exited with status " + std::to_string(r->status);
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
Result<Answer> ask(const std::string& program, Assistant which, const World& world) {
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
    query = runTool(world, program, tool, getJson, process::Output::Capture);
    if (!query && query.errorKind() == ErrorKind::Timeout) return query.error();
    json = query && query->status == 0;
  }
  if (!json) query = runTool(world, program, tool, get, process::Output::Capture);
  if (!query && query.errorKind() == ErrorKind::Timeout) return query.error();
  if (!query || query->status != 0) return Answer{};
  auto entry = json ? jsonEntry(query->out) : textEntry(query->out);
  if (entry && which == Assistant::Codex && !json) entry->plain = codexTextPlain(query->out);
  return Answer{true, entry};
}

std::vector<std::string> ourArgs(Assistant which) {
  return {"mcp", std::string(row(which).client)};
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

// The words of an entry's command line, joined by single spaces.
std::string commandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

}  // namespace

Status claudeCode(const agent& a, const World& world) {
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
  auto answer = askClaude(program, world);
  if (!answer) return answer.error();
  if (!*answer) {
    auto added = runClaude(program, add, process::Output::Discard, world);
    if (!added && added.errorKind() == ErrorKind::Timeout) return added.error();
    if (!added || added->status != 0) return error(kAddFailed, howItEnded(program, added));
    return {};
  }
  // An entry of another scope hides the user's, where ours goes: the name is taken here.
  return claudeOurs(**answer, a.binary()) ? Status{} : error(kNameTaken);
}

Result<Removal> claudeCodeRemove(const agent& a, const World& world) {
  const std::string program = executable("claude", a.home);
  if (program.empty()) return error(kNotFound);
  auto answer = askClaude(program, world);
  if (!answer) return answer.error();
  if (!*answer) return Removal::Absent;
  // Only the user-scope entry is ours to remove; one of another scope answering instead says
  // nothing of it.
  if ((*answer)->scope && !(*answer)->twice && !userScope(**answer)) return error(kOtherScope);
  if (!claudeOurs(**answer, a.binary())) return error(kNotOurs);
  auto removed = runClaude(program, {"mcp", "remove", "--scope", "user", "velmor"},
                           process::Output::Discard, world);
  if (!removed && removed.errorKind() == ErrorKind::Timeout) return removed.error();
  if (!removed || removed->status != 0) return error(kRemoveFailed);
  return Removal::Removed;
}

Status codexToolOrFile(const agent& a, const World& world) {
  constexpr Assistant which = Assistant::Codex;
  const std::string tool(row(which).tool);
  const std::string program = executable(tool, a.home);
  if (program.empty()) return codexFile(a, world);
  const auto add = addCommand(which, a.binary());
  // A tool installed as a batch file runs through cmd.exe, which would rewrite a path holding
  // "%": better a clear refusal than a registration of some other path.
  if (auto st = process::passable(program, add); !st) return st;
  auto answer = ask(program, which, world);
  if (!answer) return answer.error();
  if (!answer->known) {
    auto added = runTool(world, program, tool, add, process::Output::Discard);
    if (!added && added.errorKind() == ErrorKind::Timeout) return added.error();
    if (!added || added->status != 0) return error(kAddFailed, howItEnded(program, added));
    return {};
  }
  if (isOurs(answer->entry, a.binary(), which, ourArgs(which))) return {};
  return error(kNameTaken);
}

Result<Removal> codexToolOrFileRemove(const agent& a, const World& world) {
  constexpr Assistant which = Assistant::Codex;
  const std::string tool(row(which).tool);
  const std::string program = executable(tool, a.home);
  if (program.empty()) return codexFileRemove(a, world);
  auto answer = ask(program, which, world);
  if (!answer) return answer.error();
  if (!answer->known) return Removal::Absent;
  if (!isOurs(answer->entry, a.binary(), which, ourArgs(which))) return error(kNotOurs);
  auto removed = runTool(world, program, tool, removeCommand(which), process::Output::Discard);
  if (!removed && removed.errorKind() == ErrorKind::Timeout) return removed.error();
  if (!removed || removed->status != 0) return error(kRemoveFailed);
  return Removal::Removed;
}

Result<Registration> claudeCodeInspect(const agent& a, const World& world) {
  const std::string program = executable("claude", a.home);
  if (program.empty()) return Registration{};
  auto answer = askClaude(program, world);
  if (!answer) return answer.error();
  Registration r{Registration::State::Absent, "claude mcp get velmor", {}, {}, {}};
  if (!*answer) return r;
  if (claudeOurs(**answer, a.binary())) {
    r.state = Registration::State::Ours;
    r.client = (*answer)->args->substr(std::string_view("mcp ").size());
    r.health = (*answer)->status;
    if (!(*answer)->issue.empty()) r.health += "; " + (*answer)->issue;
    return r;
  }
  r.state = Registration::State::Other;
  const ClaudeAnswer& e = **answer;
  r.shown = e.command.value_or("") + (e.args && !e.args->empty() ? " " + *e.args : "");
  if (e.scope && !userScope(e)) r.shown += " (" + *e.scope + ")";
  return r;
}

Result<Registration> codexToolOrFileInspect(const agent& a, const World& world) {
  constexpr Assistant which = Assistant::Codex;
  const std::string tool(row(which).tool);
  const std::string program = executable(tool, a.home);
  if (program.empty()) return codexFileInspect(a);
  auto answer = ask(program, which, world);
  if (!answer) return answer.error();
  Registration r{Registration::State::Absent, tool + " mcp get velmor", {}, {}, {}};
  if (!answer->known) return r;
  if (isOurs(answer->entry, a.binary(), which, ourArgs(which))) {
    r.state = Registration::State::Ours;
    r.client = answer->entry->args[1];
    return r;
  }
  r.state = Registration::State::Other;
  if (answer->entry) r.shown = commandLine(answer->entry->command, answer->entry->args);
  return r;
}

}  // namespace settings

std::string toolSilent(const std::string& tool) {
  return "команда " + tool + " не ответила за " + std::to_string(kToolLimit.count()) +
         " секунд и была остановлена, проверьте настройки клиента";
}

std::string executable(const std::string& tool, const std::string& home) {
  std::string found = process::searchPath(tool);
  if (!found.empty()) return found;
  return settings::fallback(tool, home);
}

}  // namespace velmor
