#include "main/register.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/process.h"
#include "testsupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::nestedArrays;
using test::snapshot;
using test::Snapshot;
using test::temporaries;
using test::u8;

stdfs::path path8(const std::string& s) { return stdfs::u8path(s); }

// A user's folders under `root`: home, and the configuration folder holding the agent directory
// (created) and, when wanted, the Claude folder.
agent userAt(const stdfs::path& root) {
  agent a;
  a.home = u8(root / "home");
  a.dir = fs::join(u8(root / "config"), "Velmor");
  stdfs::create_directories(path8(a.home));
  stdfs::create_directories(path8(a.dir));
  return a;
}

stdfs::path claudeFolder(const agent& a) { return path8(a.dir).parent_path() / "Claude"; }
stdfs::path desktopFile(const agent& a) { return claudeFolder(a) / "claude_desktop_config.json"; }
stdfs::path codexFile(const agent& a) { return path8(a.home) / ".codex" / "config.toml"; }

std::vector<stdfs::path> backups(const agent& a) {
  std::vector<stdfs::path> found;
  for (auto& e : stdfs::directory_iterator(path8(a.dir)))
    if (u8(e.path().filename()).rfind("claude-desktop-", 0) == 0) found.push_back(e.path());
  return found;
}

// The assistant printed as `name`.
Assistant named(const std::string& name) {
  for (Assistant which : kAssistants)
    if (row(which).name == name) return which;
  ADD_FAILURE() << "no assistant " << name;
  return Assistant::Codex;
}

std::string jsonString(const std::string& s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

#ifndef _WIN32
// The system's own (3.11 or later, for tomllib); a wrapper found on PATH may need PATH itself,
// which some tests narrow.
const std::string kPython =
    ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : process::searchPath("python3");

// Python's own parsers stand beside ours: what we write must read back in them.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  const std::string& py = kPython;
  EXPECT_FALSE(py.empty()) << "python3 is needed to check the files we write";
  std::vector<std::string> argv = {"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run(py, argv, process::Output::Capture, test::kNoHurry);
  EXPECT_TRUE(r.ok());
  if (!r) return "";
  EXPECT_EQ(r->status, 0) << script;
  return r->out;
}
#endif

// ---- Claude Desktop ----

TEST(ClaudeDesktop, RewritesInKeyOrderKeepingEveryOtherValue) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  // Numbers no double holds, inner member order, escapes as sent, and characters our writer
  // always escapes written raw.
  const std::string before =
      "{\"zeta\": {\"b\": 1.10, \"a\": [1e400, 123456789012345678901234, -0.0]},\r\n"
      " \"mcpServers\": {\"other\": {\"command\": \"x\", \"args\": [], \"env\": {}}},\n"
      " \"alpha\": \"\\u0041<b>&\xE2\x80\xA8\\/\", \"Beta\": [true, false, null],"
      " \"globalShortcut\": \"\"}\n";
  test::writeAll(desktopFile(a), before);

  ASSERT_TRUE(registerAssistant(a, Assistant::ClaudeDesktop, World{}).ok());

  const std::string expected =
      "{\n"
      "  \"Beta\": [\n"
      "    true,\n"
      "    false,\n"
      "    null\n"
      "  ],\n"
      "  \"alpha\": \"\\u0041\\u003cb\\u003e\\u0026\\u2028\\/\",\n"
      "  \"globalShortcut\": \"\",\n"
      "  \"mcpServers\": {\n"
      "    \"other\": {\n"
      "      \"command\": \"x\",\n"
      "      \"args\": [],\n"
      "      \"env\": {}\n"
      "    },\n"
      "    \"velmor\": {\n"
      "      \"args\": [\n"
      "        \"mcp\",\n"
      "        \"Claude\"\n"
      "      ],\n"
      "      \"command\": " +
      jsonString(a.binary()) +
      "\n"
      "    }\n"
      "  },\n"
      "  \"zeta\": {\n"
      "    \"b\": 1.10,\n"
      "    \"a\": [\n"
      "      1e400,\n"
      "      123456789012345678901234,\n"
      "      -0.0\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(test::readAll(desktopFile(a)), expected);

  auto saved = backups(a);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      u8(saved[0].filename()),
      std::regex(R"(claude-desktop-20\d\d[01]\d[0-3]\d-[0-2]\d[0-5]\d[0-6]\d\.bak)")))
      << saved[0];
  EXPECT_EQ(test::readAll(saved[0]), before);
#ifndef _WIN32
  EXPECT_EQ(test::modeOf(desktopFile(a)), 0600u);
  EXPECT_EQ(test::modeOf(saved[0]), 0600u);
  // The same document to an independent reader, with our entry added and nothing else changed.
  EXPECT_EQ(python(R"(
import json, sys
old = json.load(open(sys.argv[1], encoding="utf-8"))
new = json.load(open(sys.argv[2], encoding="utf-8"))
old["mcpServers"]["velmor"] = {"command": sys.argv[3], "args": ["mcp", "Claude"]}
print(old == new and list(new["zeta"]) == ["b", "a"])
)",
                   {u8(saved[0]), u8(desktopFile(a)), a.binary()}),
            "True\n");
#endif

  // Once there, a second registration writes nothing at all: no backup, no new file.
  auto after = snapshot(t.path());
  EXPECT_TRUE(registerAssistant(a, Assistant::ClaudeDesktop, World{}).ok());
  EXPECT_EQ(snapshot(t.path()), after);
}

TEST(ClaudeDesktop, MissingFileOrFolder) {
  test::TempDir t;
  agent a = userAt(t.path());
  // No Claude folder: Claude Desktop is not on this computer, and nothing is created.
  auto st = registerAssistant(a, Assistant::ClaudeDesktop, World{});
  EXPECT_EQ(st.errorText(), kNotFound);
  EXPECT_FALSE(stdfs::exists(claudeFolder(a)));
  // A file where the folder should be is no Claude folder either.
  test::writeAll(claudeFolder(a), "x");
  EXPECT_EQ(registerAssistant(a, Assistant::ClaudeDesktop, World{}).errorText(), kNotFound);
  stdfs::remove(claudeFolder(a));

  // The folder without the file: a new file holding only our entry, and nothing to back up.
  stdfs::create_directories(claudeFolder(a));
  ASSERT_TRUE(registerAssistant(a, Assistant::ClaudeDesktop, World{}).ok());
  EXPECT_EQ(test::readAll(desktopFile(a)),
            "{\n  \"mcpServers\": {\n    \"velmor\": {\n      \"args\": [\n        \"mcp\",\n"
            "        \"Claude\"\n      ],\n      \"command\": " +
                jsonString(a.binary()) + "\n    }\n  }\n}");
  EXPECT_TRUE(backups(a).empty());
}

TEST(ClaudeDesktop, BadOrForeignSettingsChangeNothing) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  const std::string copy = jsonString(a.binary());
  const std::string ours = R"({"command":)" + copy + R"(,"args":["mcp","Claude"]})";
  struct Case {
    std::string text;
    std::string_view error;  // empty: success, the entry being ours already
  } cases[] = {
      {"", kConfigUnreadable},
      {"null", kConfigUnreadable},
      {"[]", kConfigUnreadable},
      {"\"text\"", kConfigUnreadable},
      {"{", kConfigUnreadable},
      {"{\"a\":1} {}", kConfigUnreadable},
      {"{'a':1}", kConfigUnreadable},
      {R"({"mcpServers":null})", kNameTaken},
      {R"({"mcpServers":"velmor"})", kNameTaken},
      {R"({"mcpServers":[]})", kNameTaken},
      {R"({"mcpServers":{"velmor":"x"}})", kNameTaken},
      {R"({"mcpServers":{"velmor":null}})", kNameTaken},
      {R"({"mcpServers":{"velmor":{"command":"/elsewhere/velmor","args":["mcp","Claude"]}}})",
       kNameTaken},
      {R"({"mcpServers":{"velmor":{"command":)" + copy + R"(,"args":["mcp","claude"]}}})",
       kNameTaken},
      {R"({"mcpServers":{"velmor":{"command":)" + copy + R"(,"args":["mcp","Claude"],"env":{}}}})",
       kNameTaken},
      {R"({"mcpServers":{"velmor":{"command":)" + copy + R"(,"args":["mcp","Claude"],"cwd":"/"}}})",
       kNameTaken},
      // Our copy with another of its client names, as the installation's hint shows it.
      {R"({"mcpServers":{"velmor":{"command":)" + copy + R"(,"args":["mcp","Codex"]}}})", ""},
      {R"({"mcpServers":{"velmor":{"command":)" + copy + R"(,"args":["mcp","Velmor"]}}})", ""},
      // Names our reader cannot keep apart: two servers to the client, one key to us.
      {R"({"mcpServers":{"a\ud800":{"command":"/x"},"a\udc00":{"command":"/y"}}})", kLoneSurrogate},
      {R"({"mcpServers":{"a\ud800\u0041":{"command":"/x"}}})", kLoneSurrogate},
      {R"({"b\udfff":1,"mcpServers":{}})", kLoneSurrogate},
      {R"({"mcpServers":{"velmor":)" + ours + "}}", ""},
      {"{ \"mcpServers\" : {\n \"velmor\" : { \"args\" : [ \"mcp\" , \"Claude\" ] ,\n"
       "  \"command\" : " +
           copy + " } } , \"x\": 1.10 }",
       ""},
      {R"({"mcpServers":{"velmor":{"command":"/elsewhere","command":)" + copy +
           R"(,"args":["mcp","Claude"]}}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::writeAll(desktopFile(a), c.text);
    auto before = snapshot(t.path());
    auto st = registerAssistant(a, Assistant::ClaudeDesktop, World{});
    if (c.error.empty())
      EXPECT_TRUE(st.ok()) << st.errorText();
    else
      EXPECT_EQ(st.errorText(), c.error);
    EXPECT_EQ(snapshot(t.path()), before);
  }
}

// Every change backs up the file as it was under a name of its own: rounds of registering and
// taking back within one second, and backups already there under this second's names, leave
// every earlier copy as it was, the original bytes among them.
TEST(ClaudeDesktop, BackupsNeverReplaceEachOther) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  // A surrogate pair is one character, kept as it was.
  const std::string original = R"({"theme":"dark","mcpServers":{"\ud83d\ude00":{"command":"/x"}}})";
  test::writeAll(desktopFile(a), original);
  std::map<std::string, std::string> earlier;
  const std::string now = os::stamp(os::localNow());
  for (const std::string& name :
       {"claude-desktop-" + now + ".bak", "claude-desktop-" + now + "-2.bak"}) {
    earlier[name] = "kept: " + name;
    test::writeAll(path8(a.dir) / name, earlier[name]);
  }

  std::vector<std::string> written = {original};
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(registerAssistant(a, Assistant::ClaudeDesktop, World{}).ok());
    written.push_back(test::readAll(desktopFile(a)));
    auto removed = unregisterAssistant(a, Assistant::ClaudeDesktop, World{});
    ASSERT_TRUE(removed.ok()) << removed.errorText();
    written.push_back(test::readAll(desktopFile(a)));
  }
  written.pop_back();  // the file as it is now was never backed up

  std::multiset<std::string> saved, expected(written.begin(), written.end());
  for (const auto& b : backups(a)) {
    const std::string name = u8(b.filename());
    if (auto it = earlier.find(name); it != earlier.end()) {
      EXPECT_EQ(test::readAll(b), it->second);
      earlier.erase(it);
      continue;
    }
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(claude-desktop-20\d{6}-\d{6}(-[0-9]+)?\.bak)")))
        << name;
    saved.insert(test::readAll(b));
#ifndef _WIN32
    EXPECT_EQ(test::modeOf(b), 0600u);
#endif
  }
  EXPECT_TRUE(earlier.empty());
  EXPECT_EQ(saved, expected);
  EXPECT_TRUE(temporaries(path8(a.dir)).empty());
}

TEST(ClaudeDesktop, ChangedByAnotherProgramMeanwhile) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  const std::string theirs = R"({"mcpServers":{"mine":{"command":"/x"}}})";
  struct Case {
    bool existed;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existed);
    stdfs::remove(desktopFile(a));
    if (c.existed) test::writeAll(desktopFile(a), "{}");
    World world;
    world.betweenReads = [&] { test::writeAll(desktopFile(a), theirs); };
    auto st = registerAssistant(a, Assistant::ClaudeDesktop, world);
    EXPECT_EQ(st.errorText(), kNameTaken);
    EXPECT_EQ(test::readAll(desktopFile(a)), theirs);
    EXPECT_TRUE(backups(a).empty());
  }
}

TEST(ClaudeDesktop, BackupFailureLeavesTheSettings) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  test::writeAll(desktopFile(a), R"({"a":1})");
  // The agent directory is gone, so the backup cannot be written: the settings stay as they were.
  stdfs::remove_all(path8(a.dir));
  auto st = registerAssistant(a, Assistant::ClaudeDesktop, World{});
  EXPECT_FALSE(st.ok());
#ifndef _WIN32
  EXPECT_NE(st.errorText().find(a.dir), std::string::npos) << st.errorText();
#endif
  EXPECT_EQ(test::readAll(desktopFile(a)), R"({"a":1})");
}

// Indentation grows with depth, so a small file of deeply nested arrays would be rewritten
// hundreds of times bigger (a 2 MB one as 405 MB): a rewrite that would pass the 8 MiB bound is
// refused, and the file, the agent folder and the Claude folder stay as they were. Nesting past
// the reader's limit is no JSON it accepts. A deep file whose rewrite fits is written.
TEST(ClaudeDesktop, RewriteOverTheBoundIsRefused) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  const std::string kTooLarge = tooLarge();
  struct Case {
    std::string name;
    std::string text;
    std::string_view error;  // empty: rewritten
  } cases[] = {
      {"2 MB at depth 200", nestedArrays(200, 1'000'000), kTooLarge},
      {"8 MB at depth 200", nestedArrays(200, (8u << 20) / 2 - 300), kTooLarge},
      {"40 KB at depth 510", nestedArrays(510, 20'000), kTooLarge},
      {"deeper than the reader goes", nestedArrays(600, 1), kConfigUnreadable},
      {"fits: 80 KB at depth 100", nestedArrays(100, 40'000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeAll(desktopFile(a), c.text);
    for (const auto& b : backups(a)) stdfs::remove(b);
    auto before = snapshot(t.path());
    auto st = registerAssistant(a, Assistant::ClaudeDesktop, World{});
    if (!c.error.empty()) {
      EXPECT_EQ(st.errorText(), c.error);
      EXPECT_EQ(snapshot(t.path()), before);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.errorText();
    EXPECT_LE(stdfs::file_size(desktopFile(a)), 8u << 20);
    EXPECT_TRUE(temporaries(claudeFolder(a)).empty());
#ifndef _WIN32
    EXPECT_EQ(python(R"(
import json, sys
old = json.load(open(sys.argv[1], encoding="utf-8"))
new = json.load(open(sys.argv[2], encoding="utf-8"))
old["mcpServers"] = {"velmor": {"command": sys.argv[3], "args": ["mcp", "Claude"]}}
print(old == new)
)",
                     {u8(backups(a).at(0)), u8(desktopFile(a)), a.binary()}),
              "True\n");
#endif
  }
}

TEST(ClaudeDesktop, OnlyAnOrdinaryFileIsRead) {
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(claudeFolder(a));
  const std::string file = u8(desktopFile(a));
  // A folder in the file's place.
  stdfs::create_directory(desktopFile(a));
  EXPECT_EQ(registerAssistant(a, Assistant::ClaudeDesktop, World{}).errorText(),
            "open " + file + ": not a regular file");
  stdfs::remove(desktopFile(a));
  // Bigger than any settings file: refused, not read whole.
  test::writeAll(desktopFile(a), "{\"a\":\"" + std::string(9 << 20, 'x') + "\"}");
  EXPECT_EQ(registerAssistant(a, Assistant::ClaudeDesktop, World{}).errorText(),
            "read " + file + ": larger than 8388608 bytes");
  stdfs::remove(desktopFile(a));
#ifndef _WIN32
  // A link would be replaced by a plain file, cutting the user's own link: refused, and neither
  // the link nor what it points at changes.
  test::writeAll(t.path() / "elsewhere.json", "{}");
  stdfs::create_symlink(t.path() / "elsewhere.json", desktopFile(a));
  auto before = snapshot(t.path());
  EXPECT_EQ(registerAssistant(a, Assistant::ClaudeDesktop, World{}).errorText(),
            "open " + file + ": not a regular file (a link)");
  EXPECT_EQ(snapshot(t.path()), before);
  EXPECT_TRUE(stdfs::is_symlink(desktopFile(a)));
  stdfs::remove(desktopFile(a));
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(registerAssistant(a, Assistant::ClaudeDesktop, World{}).errorText(),
            "open " + file + ": not a regular file");
#endif
}

// ---- Codex without its tool ----

// No PATH entry and no fallback folder holds the tools while this lives.
class NoTools {
 public:
  NoTools() {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    test::setEnv("PATH", u8(empty_.path()).c_str());
  }
  ~NoTools() { test::setEnv("PATH", saved_.c_str()); }

 private:
  test::TempDir empty_;
  std::string saved_;
};

// The table we add after the user's bytes, for a copy path already written as a TOML string.
std::string codexTable(const std::string& command) {
  return "\n[mcp_servers.velmor]\ncommand = " + command + "\nargs = [\"mcp\", \"Codex\"]\n";
}

#ifndef _WIN32
const char* kTomlSame = R"(
import sys, tomllib
old = tomllib.load(open(sys.argv[1], "rb"))
new = tomllib.load(open(sys.argv[2], "rb"))
old.setdefault("mcp_servers", {})["velmor"] = {"command": sys.argv[3], "args": ["mcp", "Codex"]}
print(old == new)
)";
#endif

// What the settings files hold under "velmor", read as registration reads them and left as they
// are: no Claude folder or no config.toml is an assistant that is not here.
TEST(Inspect, SettingsFilesAsRegistrationReadsThem) {
  NoTools none;
  test::TempDir t;
  agent a = userAt(t.path());
  const std::string copy = jsonString(a.binary());
  using State = Registration::State;
  struct Case {
    std::string name;
    Assistant which;
    std::optional<std::string> file;  // the settings file's bytes; none: no file (nor folder)
    State state;
    std::string shown;
  } cases[] = {
      {"desktop: not here", Assistant::ClaudeDesktop, std::nullopt, State::Missing, ""},
      {"desktop: no file yet", Assistant::ClaudeDesktop, "", State::Absent, ""},
      {"desktop: ours", Assistant::ClaudeDesktop,
       R"({"mcpServers":{"velmor":{"args":["mcp","Claude"],"command":)" + copy + "}}}", State::Ours,
       ""},
      {"desktop: other arguments", Assistant::ClaudeDesktop,
       R"({"mcpServers":{"velmor":{"command":)" + copy + R"(,"args":["mcp","Claude","-v"]}}})",
       State::Other, R"({"args":["mcp","Claude","-v"],"command":)" + copy + "}"},
      {"desktop: another server only", Assistant::ClaudeDesktop,
       R"({"mcpServers":{"other":{"command":"x"}}})", State::Absent, ""},
      // Where the file stops reading as JSON, as an editor counts.
      {"desktop: not JSON", Assistant::ClaudeDesktop, "{", State::Unreadable,
       std::string(kConfigUnreadable) + ": строка 1, столбец 2"},
      {"codex: not here", Assistant::Codex, std::nullopt, State::Missing, ""},
      {"codex: no entry", Assistant::Codex, "model = \"o4\"\n", State::Absent, ""},
      {"codex: ours", Assistant::Codex,
       "[mcp_servers.velmor]\ncommand = " + copy + "\nargs = [\"mcp\", \"Codex\"]\n", State::Ours,
       ""},
      {"codex: another program", Assistant::Codex,
       "[mcp_servers.Velmor]\ncommand = \"/opt/other\"\nargs = [\"mcp\", \"Codex\"]\n",
       State::Other, ""},
      {"codex: not TOML", Assistant::Codex, "[mcp_servers", State::Unreadable,
       std::string(kConfigUnreadable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(claudeFolder(a));
    stdfs::remove_all(codexFile(a).parent_path());
    const stdfs::path file = c.which == Assistant::Codex ? codexFile(a) : desktopFile(a);
    if (c.file) {
      stdfs::create_directories(file.parent_path());
      if (!c.file->empty() || c.which == Assistant::Codex) test::writeAll(file, *c.file);
    }
    const Snapshot before = snapshot(t.path());
    // No tool on PATH: Codex is read from its file, as its registration then does.
    auto seen = inspectAssistant(a, c.which, World{});
    ASSERT_TRUE(seen.ok()) << seen.errorText();
    EXPECT_EQ(seen->state, c.state);
    EXPECT_EQ(seen->shown, c.shown);
    EXPECT_EQ(seen->source, c.state == State::Missing ? "" : u8(file));
    EXPECT_EQ(snapshot(t.path()), before);
  }
}

// The user's file keeps every byte (comments, layout, line ends) and gets our table after them;
// the copy's path is written with TOML's escapes and reads back as the same path, to our parser
// and to another one. A second registration writes nothing.
TEST(CodexFile, AddsTheTableAfterTheUsersBytes) {
  NoTools none;
  if (!executable("codex", "/nonexistent").empty()) GTEST_SKIP() << "codex is installed here";
  const std::string odd =
      "# my settings\r\n\r\nmodel   =   'o3'   # why not\r\n[mcp_servers.other]\r\n"
      "command = \"/x\"\r\n\t# indented, no line feed";
  struct Case {
    std::string folder;   // where the user's folders lie
    std::string escaped;  // that folder as the table must write it
    std::string before;   // config.toml as the user left it
  } cases[] = {
      {"plain", "plain", "model = \"o3\"\n"},
      {"no line feed", "no line feed", "[profiles.x]\nmodel = \"o3\""},
      {"empty", "empty", ""},
      {"odd layout", "odd layout", odd},
      // Dotted keys may make mcp_servers; a [table] below it is still TOML.
      {"dotted", "dotted", "mcp_servers.other.command = \"x\"\n"},
      {"inline sibling", "inline sibling", "mcp_servers.other = { command = \"x\", args = [] }\n"},
      // A line-ending backslash before a non-ASCII character.
      {"string", "string", "s = \"\"\"\\\n\u00A7\"\"\"\n"},
      // The word velmor names no server outside mcp_servers, nor in another server's name.
      {"velmor elsewhere", "velmor elsewhere",
       "# VELMOR is mine\nx = \"vElMoR\"\n[projects.\"/home/me/Velmor\"]\ntrust_level = "
       "\"trusted\"\n[mcp_servers.velmor_old]\ncommand = \"/opt/velmor\"\n"},
#ifdef _WIN32
      {"Пользователь & (co) 100%", "Пользователь & (co) 100%", "# settings\n"},
#else
      {"Пользователь & <co> 100%", "Пользователь & <co> 100%", "# settings\n"},
      {"quote\" back\\slash", "quote\\\" back\\\\slash", odd},
      {"tab\tlf\ncr\r", "tab\\tlf\\ncr\\r", "a = 1"},
      {"del\x7F ctl\x01\x1F bs\b ff\f", "del\\u007F ctl\\u0001\\u001F bs\\b ff\\f", ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    test::TempDir t;
    agent a = userAt(t.path() / path8(c.folder));
    stdfs::create_directories(codexFile(a).parent_path());
    test::writeAll(codexFile(a), c.before);
    stdfs::permissions(codexFile(a), stdfs::perms::owner_read | stdfs::perms::owner_write |
                                         stdfs::perms::group_read);

    ASSERT_TRUE(registerAssistant(a, Assistant::Codex, World{}).ok());
    // Backslashes of the folders around the user's are doubled; the user's folder is as given.
    std::string command;
    const std::string copy = a.binary();
    const std::size_t at = copy.find(c.folder);
    ASSERT_NE(at, std::string::npos);
    for (char ch : copy.substr(0, at))
      command += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
    command += c.escaped;
    for (char ch : copy.substr(at + c.folder.size()))
      command += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
    EXPECT_EQ(test::readAll(codexFile(a)), c.before + codexTable("\"" + command + "\""));
    EXPECT_TRUE(temporaries(codexFile(a).parent_path()).empty());
#ifndef _WIN32
    EXPECT_EQ(test::modeOf(codexFile(a)), 0640u);
    test::writeAll(t.path() / "before.toml", c.before);
    EXPECT_EQ(python(kTomlSame, {u8(t.path() / "before.toml"), u8(codexFile(a)), copy}), "True\n");
#endif
    auto after = snapshot(t.path());
    EXPECT_TRUE(registerAssistant(a, Assistant::Codex, World{}).ok());
    EXPECT_EQ(snapshot(t.path()), after);
  }
}

// A file Codex could not read, one where our table cannot go, or one that names velmor already:
// the line says which, and not a byte changes. An entry that is ours already, in whatever
// layout, is success.
TEST(CodexFile, ForeignOrBadSettingsChangeNothing) {
  NoTools none;
  if (!executable("codex", "/nonexistent").empty()) GTEST_SKIP() << "codex is installed here";
  test::TempDir t;
  agent a = userAt(t.path());
  // Neither the folder nor the file is ever created.
  EXPECT_EQ(registerAssistant(a, Assistant::Codex, World{}).errorText(), kNotFound);
  EXPECT_FALSE(stdfs::exists(codexFile(a).parent_path()));
  stdfs::create_directories(codexFile(a).parent_path());
  EXPECT_EQ(registerAssistant(a, Assistant::Codex, World{}).errorText(), kNotFound);
  EXPECT_FALSE(stdfs::exists(codexFile(a)));

  const std::string copy = a.binary();
  std::string literal = "'" + copy + "'";  // no escapes in a literal string
  const std::string inlineServers = serversInline(copy);
  struct Case {
    std::string text;
    std::string_view error;  // empty: success, the entry being ours already
  } cases[] = {
      // Not TOML.
      {"model = \n", kConfigUnreadable},
      {"a = \"\"\"never closed\n", kConfigUnreadable},
      {"[a]\nx = 1\n[a]\n", kConfigUnreadable},
      {"a = 1\nb = 2\na = 3\n", kConfigUnreadable},
      {"a = \"\xFF\"\n", kConfigUnreadable},
      {"[mcp_servers\u0489velmor]\n", kConfigUnreadable},
      {"[mcp_servers.velmor]\ncommand = " + literal + "\nargs = [\"mcp\", \"Codex\"\n",
       kConfigUnreadable},
      // TOML, but a [mcp_servers.velmor] table after it would not be, or would land elsewhere:
      // the line says why.
      {"mcp_servers = { other = { command = \"x\" } }\n", inlineServers},
      {"mcp_servers = { other.command = \"x\" }\n", inlineServers},
      {"mcp_servers = {}", inlineServers},
      {"mcp_servers = \"none\"\n", kServersNotTable},
      {"mcp_servers = []\n", kServersNotTable},
      {"[[mcp_servers]]\nname = \"x\"\n", kServersNotTable},
      // Another server velmor, in any letter case.
      {"[mcp_servers.Velmor]\ncommand = \"/x\"\n", kNameTaken},
      {"[mcp_servers.velmor.tools.create_note]\napproval_mode = \"prompt\"\n", kNameTaken},
      {"[mcp_servers.velmor]\ncommand = \"/elsewhere/velmor\"\nargs = [\"mcp\", \"Codex\"]\n",
       kNameTaken},
      {"[mcp_servers.velmor]\ncommand = " + literal + "\n", kNameTaken},
      {"[mcp_servers.velmor]\ncommand = " + literal +
           "\nargs = [\"mcp\", \"Codex\", \"--debug\"]\n",
       kNameTaken},
      {"[mcp_servers.velmor]\ncommand = " + literal + "\nargs = [\"mcp\", \"codex\"]\n",
       kNameTaken},
      // Ours with what changes how it runs, or with settings we never described.
      {codexTable(literal) + "env = { A = \"1\" }\n", kNameTaken},
      {codexTable(literal) + "[mcp_servers.velmor.env]\nHOME = \"/elsewhere\"\n", kNameTaken},
      {codexTable(literal) + "env_vars = [\"HOME\"]\n", kNameTaken},
      {codexTable(literal) + "cwd = \"/tmp\"\n", kNameTaken},
      {codexTable(literal) + "enabled = false\n", kNameTaken},
      {codexTable(literal) + "default_tools_approval_mode = 1\n", kNameTaken},
      {codexTable(literal) + "[mcp_servers.velmor.tools.create_note]\nenabled = false\n",
       kNameTaken},
      // Ours already, however it is written, with any of our client names, and with the
      // approval settings the installation guide describes.
      {codexTable(literal) + "default_tools_approval_mode = \"approve\"\n", ""},
      {codexTable(literal) +
           "default_tools_approval_mode = \"approve\"\n[mcp_servers.velmor.tools.create_note]\n"
           "approval_mode = \"prompt\"\n",
       ""},
      {codexTable(literal) + "tools = { list_dir = { approval_mode = \"auto\" } }\n", ""},
      {"[mcp_servers.velmor]\ncommand = " + literal + "\nargs = [\"mcp\", \"Claude\"]\n", ""},
      {"[mcp_servers.velmor]\ncommand = " + literal + "\nargs = [\"mcp\", \"Velmor\"]\n", ""},
      {codexTable(literal), ""},
      {"model = 1\n" + codexTable(jsonString(copy)), ""},
      {"mcp_servers = { velmor = { args = ['mcp', 'Codex'], command = " + literal + " } }\n", ""},
      {"mcp_servers.velmor.command = " + literal +
           "  # mine\nmcp_servers.velmor.args = [\n"
           "  \"mcp\",\n  \"Codex\",\n]\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::writeAll(codexFile(a), c.text);
    auto before = snapshot(t.path());
    auto st = registerAssistant(a, Assistant::Codex, World{});
    if (c.error.empty())
      EXPECT_TRUE(st.ok()) << st.errorText();
    else
      EXPECT_EQ(st.errorText(), c.error);
    EXPECT_EQ(snapshot(t.path()), before);
#ifndef _WIN32
    // Another parser agrees: no TOML, or no TOML once our table follows, or our entry.
    const std::string verdict =
        c.error == kConfigUnreadable ? "bad"
        : c.error == kAddFailed || c.error == inlineServers || c.error == kServersNotTable
            ? "refused"
            : "ok";
    EXPECT_EQ(python(R"(
import sys, tomllib
table = '\n[mcp_servers.velmor]\ncommand = "x"\nargs = ["mcp", "Codex"]\n'
try:
    text = open(sys.argv[1], "rb").read().decode()
    tomllib.loads(text)
except Exception:
    print("bad"); sys.exit()
try:
    doc = tomllib.loads(text + table)
    ok = isinstance(doc["mcp_servers"], dict) and doc["mcp_servers"]["velmor"]["command"] == "x"
except Exception:
    ok = False
servers = tomllib.loads(text).get("mcp_servers")
named = isinstance(servers, dict) and any(k.lower() == "velmor" for k in servers)
print("ok" if ok or named else "refused")
)",
                     {u8(codexFile(a))}),
              verdict + "\n");
#endif
  }
#ifndef _WIN32
  // A copy path that is not UTF-8 cannot be written in TOML: nothing is registered under some
  // other path.
  agent bad = userAt(t.path() / "bad\xFF");
  stdfs::create_directories(codexFile(bad).parent_path());
  test::writeAll(codexFile(bad), "a = 1\n");
  auto before = snapshot(t.path());
  EXPECT_EQ(registerAssistant(bad, Assistant::Codex, World{}).errorText(), kAddFailed);
  EXPECT_EQ(snapshot(t.path()), before);

  // Writing through a link would change a file elsewhere: refused.
  stdfs::remove(codexFile(a));
  test::writeAll(t.path() / "elsewhere.toml", "a = 1\n");
  stdfs::create_symlink(t.path() / "elsewhere.toml", codexFile(a));
  before = snapshot(t.path());
  EXPECT_EQ(registerAssistant(a, Assistant::Codex, World{}).errorText(),
            "open " + u8(codexFile(a)) + ": not a regular file (a link)");
  EXPECT_EQ(snapshot(t.path()), before);
#endif
}

// Codex rewrites its file between our read and our write: theirs stays, nothing of ours is
// added, and the line says the name is not ours to take.
TEST(CodexFile, ChangedByCodexMeanwhile) {
  NoTools none;
  if (!executable("codex", "/nonexistent").empty()) GTEST_SKIP() << "codex is installed here";
  test::TempDir t;
  agent a = userAt(t.path());
  stdfs::create_directories(codexFile(a).parent_path());
  test::writeAll(codexFile(a), "model = \"o3\"\n");
  const std::string theirs = "model = \"o4\"\n";
  World world;
  world.betweenReads = [&] { test::writeAll(codexFile(a), theirs); };
  auto st = registerAssistant(a, Assistant::Codex, world);
  EXPECT_EQ(st.errorText(), kNameTaken);
  EXPECT_EQ(test::readAll(codexFile(a)), theirs);
  EXPECT_TRUE(temporaries(codexFile(a).parent_path()).empty());
}

#ifndef _WIN32
// The disk fills up while the new file is written (here: the file size limit of a child
// process, which makes the write fail part-way, as a full disk does). The file stays byte for
// byte as it was, no temporary file stays beside it, and the next registration adds the table.
TEST(CodexFile, FullDiskLeavesTheFileAsItWas) {
  NoTools none;
  if (!executable("codex", "/nonexistent").empty()) GTEST_SKIP() << "codex is installed here";
  test::TempDir t;
  agent a = userAt(t.path());
  const stdfs::path folder = codexFile(a).parent_path();
  stdfs::create_directories(folder);
  const std::string before = "# mine\nmodel = \"o3\"\n";
  test::writeAll(codexFile(a), before);

  // Room for the old bytes and the first few of the table.
  std::string got = test::withFileSizeLimit(before.size() + 12, [&] {
    return std::string(registerAssistant(a, Assistant::Codex, World{}).errorText());
  });
  EXPECT_EQ(got.rfind("write " + u8(folder) + "/.velmor-", 0), 0u) << got;
  EXPECT_NE(got.find("File too large"), std::string::npos) << got;
  EXPECT_EQ(test::readAll(codexFile(a)), before);
  EXPECT_TRUE(temporaries(folder).empty());

  ASSERT_TRUE(registerAssistant(a, Assistant::Codex, World{}).ok());
  EXPECT_EQ(test::readAll(codexFile(a)), before + codexTable("\"" + a.binary() + "\""));
}
#endif

// ---- Claude Code and Codex through their tools ----

// The stand-in tool under the name `tool` in `folder`, found along PATH like the real one.
void placeTool(const stdfs::path& folder, const std::string& tool) {
  stdfs::create_directories(folder);
#ifdef _WIN32
  stdfs::copy_file(test::builtProgram(VELMOR_FAKE_TOOL), folder / (tool + ".exe"));
#else
  stdfs::copy_file(test::builtProgram(VELMOR_FAKE_TOOL), folder / tool);
#endif
}

std::vector<std::string> calls(const stdfs::path& log) {
  std::vector<std::string> lines;
  std::string all = test::readAll(log);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    lines.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  return lines;
}

class WithTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    test::setEnv("PATH", u8(t_.path() / "bin").c_str());
    test::setEnv("VELMOR_FAKE_LOG", u8(t_.path() / "calls.log").c_str());
  }
  void TearDown() override {
    test::setEnv("PATH", saved_.c_str());
    for (const char* v :
         {"VELMOR_FAKE_LOG", "VELMOR_FAKE_GET_STATUS", "VELMOR_FAKE_GET_OUT",
          "VELMOR_FAKE_JSON_STATUS", "VELMOR_FAKE_JSON_OUT", "VELMOR_FAKE_ADD_STATUS",
          "VELMOR_FAKE_HANG", "VELMOR_FAKE_STRAY", "VELMOR_FAKE_PIDS", "VELMOR_FAKE_REMOVE_STATUS"})
      test::setEnv(v, nullptr);
  }
  test::TempDir t_;
  std::string saved_;
};

TEST_F(WithTools, QueryThenAdd) {
  agent a = userAt(t_.path() / "user");
  placeTool(t_.path() / "bin", "claude");
  placeTool(t_.path() / "bin", "codex");
  const std::string copy = jsonString(a.binary());
  const std::string get = R"(["mcp","get","velmor"])";
  const std::string getJson = R"(["mcp","get","velmor","--json"])";
  const std::string addClaude =
      R"(["mcp","add","--scope","user","--transport","stdio","velmor","--",)" + copy +
      R"(,"mcp","Claude"])";
  const std::string addCodex = R"(["mcp","add","velmor","--",)" + copy + R"(,"mcp","Codex"])";
  const std::string codexJson = R"({"name":"velmor","transport":{"type":"stdio","command":)" +
                                copy + R"(,"args":["mcp","Codex"]}})";
  struct Case {
    std::string assistant;
    const char* jsonStatus;  // Codex's answer with --json; nullptr: a Codex without the option
    std::string jsonOut;
    const char* getStatus;  // the text answer
    std::string getOut;
    const char* addStatus;
    std::string_view error;
    std::vector<std::string> calls;
  } cases[] = {
      // Not registered yet: added.
      {"Claude Code", nullptr, "", "1", "", "0", "", {get, addClaude}},
      {"Codex", "1", "", "1", "", "0", "", {getJson, get, addCodex}},
      {"Codex", nullptr, "", "1", "", "0", "", {getJson, get, addCodex}},
      // The add command fails.
      {"Claude Code", nullptr, "", "1", "", "1", kAddFailed, {get, addClaude}},
      {"Codex", "3", "", "3", "", "7", kAddFailed, {getJson, get, addCodex}},
      // Registered already, naming our copy: nothing to do.
      {"Claude Code",
       nullptr,
       "",
       "0",
       "velmor:\n  Scope: User config\n  Command: " + a.binary() + "\n  Args: mcp Claude\n",
       "",
       "",
       {get}},
      {"Codex", "0", codexJson, "", "", "", "", {getJson}},
      {"Codex",
       nullptr,
       "",
       "0",
       "velmor\n  command: " + a.binary() + "\n  args: mcp Codex\n",
       "",
       "",
       {getJson, get}},
      // Another velmor: left as it is, even when the text answer would name ours.
      {"Claude Code",
       nullptr,
       "",
       "0",
       "velmor:\n  Command: /opt/other/velmor\n",
       "",
       kNameTaken,
       {get}},
      {"Codex", "0", "", "0", "", "", kNameTaken, {getJson}},
      {"Codex",
       "0",
       R"({"transport":{"command":"/opt/other/velmor","args":["mcp","Codex"]}})",
       "0",
       "velmor\n  command: " + a.binary() + "\n  args: mcp Codex\n",
       "",
       kNameTaken,
       {getJson}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assistant + " json=" + (c.jsonStatus ? c.jsonStatus : "-") +
                 " get=" + c.getStatus + " add=" + c.addStatus);
    stdfs::remove(t_.path() / "calls.log");
    test::setEnv("VELMOR_FAKE_JSON_STATUS", c.jsonStatus);
    test::setEnv("VELMOR_FAKE_JSON_OUT", c.jsonOut.c_str());
    test::setEnv("VELMOR_FAKE_GET_STATUS", c.getStatus);
    test::setEnv("VELMOR_FAKE_GET_OUT", c.getOut.c_str());
    test::setEnv("VELMOR_FAKE_ADD_STATUS", c.addStatus);
    auto st = registerAssistant(a, named(c.assistant), World{});
    if (c.error.empty())
      EXPECT_TRUE(st.ok()) << st.errorText();
    else
      EXPECT_EQ(st.errorText(), c.error);
    EXPECT_EQ(calls(t_.path() / "calls.log"), c.calls);
  }
}

// Only an entry that starts our copy, by its exact path, with exactly our two arguments is
// ours: the same copy with "--debug" added or with the other client's name starts something
// else (Codex's entry may name any of our clients), and so does a Codex entry with variables or
// a working folder of its own. The answers are shaped as the real tools print them.
TEST_F(WithTools, AnswersNamingOurEntry) {
  agent a = userAt(t_.path() / "user");
  placeTool(t_.path() / "bin", "claude");
  placeTool(t_.path() / "bin", "codex");
  const std::string copy = a.binary();
  auto claudeText = [](const std::string& command, const std::string& args,
                       const std::string& more = "",
                       const std::string& scope = "User config (available in all your projects)") {
    return "velmor:\n  Scope: " + scope + "\n  Status: \xE2\x9C\x94 Connected\n  Type: stdio\n" +
           "  Command: " + command + "\n  Args: " + args + "\n" + more +
           "\nTo remove this server, run: claude mcp remove velmor -s user\n";
  };
  auto codexText = [](const std::string& command, const std::string& args,
                      const std::string& cwd = "-", const std::string& env = "-") {
    return "velmor\n  enabled: true\n  transport: stdio\n  command: " + command +
           "\n  args: " + args + "\n  cwd: " + cwd + "\n  env: " + env +
           "\n  default_tools_approval_mode: approve\n  remove: codex mcp remove velmor\n";
  };
  auto codexJson = [](const std::string& command, const std::string& args,
                      const std::string& runs = R"("env": null, "env_vars": [], "cwd": null)") {
    return R"({"name": "velmor", "enabled": true, "transport": {"type": "stdio", "command": )" +
           jsonString(command) + R"(, "args": )" + args + ", " + runs +
           R"(}, "enabled_tools": null})";
  };
  struct Case {
    std::string name;
    std::string assistant;
    bool json;  // Codex answers with --json
    std::string answer;
    bool ours;
  } cases[] = {
      {"claude: ours", "Claude Code", false, claudeText(copy, "mcp Claude"), true},
      {"claude: ours, CRLF", "Claude Code", false,
       std::regex_replace(claudeText(copy, "mcp Claude"), std::regex("\n"), "\r\n"), true},
      {"claude: --debug", "Claude Code", false, claudeText(copy, "mcp Claude --debug"), false},
      {"claude: Codex's client name", "Claude Code", false, claudeText(copy, "mcp Codex"), true},
      {"claude: Velmor's client name", "Claude Code", false, claudeText(copy, "mcp Velmor"), true},
      {"claude: a client name in lower case", "Claude Code", false, claudeText(copy, "mcp claude"),
       false},
      {"claude: another environment", "Claude Code", false,
       claudeText(copy, "mcp Claude", "  Environment:\n    HOME=/elsewhere\n"), false},
      {"claude: a field we do not know", "Claude Code", false,
       claudeText(copy, "mcp Claude", "  Cwd: /tmp\n"), false},
      {"claude: the health check's report", "Claude Code", false,
       std::regex_replace(claudeText(copy, "mcp Claude"), std::regex("Connected\n"),
                          "Failed to connect\n  Issue: CONNECTION_CLOSED: closed\n"),
       true},
      {"claude: no scope", "Claude Code", false,
       std::regex_replace(claudeText(copy, "mcp Claude"), std::regex("  Scope: [^\n]*\n"), ""),
       false},
      {"claude: the local scope", "Claude Code", false,
       claudeText(copy, "mcp Claude", "", "Local config (private to you in this project)"), false},
      {"claude: two scopes", "Claude Code", false,
       claudeText(copy, "mcp Claude", "  Scope: Local config\n"), false},
      {"claude: another transport", "Claude Code", false,
       std::regex_replace(claudeText(copy, "mcp Claude"), std::regex("stdio"), "sse"), false},
      {"claude: no arguments", "Claude Code", false,
       "velmor:\n  Type: stdio\n  Command: " + copy + "\n", false},
      {"claude: other path", "Claude Code", false, claudeText("/opt/other/velmor", "mcp Claude"),
       false},
      {"claude: our path and more", "Claude Code", false, claudeText(copy + ".old", "mcp Claude"),
       false},
      {"claude: two commands", "Claude Code", false,
       claudeText(copy, "mcp Claude") + "  Command: /opt/other/velmor\n", false},
      {"codex json: ours", "Codex", true, codexJson(copy, R"(["mcp", "Codex"])"), true},
      {"codex json: --debug", "Codex", true, codexJson(copy, R"(["mcp", "Codex", "--debug"])"),
       false},
      {"codex json: Claude's arguments", "Codex", true, codexJson(copy, R"(["mcp", "Claude"])"),
       true},
      {"codex json: Velmor's arguments", "Codex", true, codexJson(copy, R"(["mcp", "Velmor"])"),
       true},
      {"codex json: no client", "Codex", true, codexJson(copy, R"(["mcp", "codex"])"), false},
      {"codex json: older answer", "Codex", true,
       codexJson(copy, R"(["mcp", "Codex"])", "\"a\": 1"), true},
      {"codex json: empty environment", "Codex", true,
       codexJson(copy, R"(["mcp", "Codex"])", R"("env": {}, "env_vars": null, "cwd": null)"), true},
      {"codex json: env", "Codex", true,
       codexJson(copy, R"(["mcp", "Codex"])",
                 R"("env": {"HOME": "/elsewhere"}, "env_vars": [], "cwd": null)"),
       false},
      {"codex json: env_vars", "Codex", true,
       codexJson(copy, R"(["mcp", "Codex"])", R"("env": null, "env_vars": ["HOME"], "cwd": null)"),
       false},
      {"codex json: cwd", "Codex", true,
       codexJson(copy, R"(["mcp", "Codex"])", R"("env": null, "env_vars": [], "cwd": "/tmp")"),
       false},
      {"codex json: env not an object", "Codex", true,
       codexJson(copy, R"(["mcp", "Codex"])", R"("env": "HOME=/x", "env_vars": [], "cwd": null)"),
       false},
      {"codex json: other path", "Codex", true,
       codexJson("/opt/other/velmor", R"(["mcp", "Codex"])"), false},
      {"codex json: not strings", "Codex", true, codexJson(copy, R"(["mcp", 1])"), false},
      {"codex json: a text answer", "Codex", true, codexText(copy, "mcp Codex"), false},
      {"codex text: ours", "Codex", false, codexText(copy, "mcp Codex"), true},
      {"codex text: --debug", "Codex", false, codexText(copy, "mcp Codex --debug"), false},
      {"codex text: Claude's arguments", "Codex", false, codexText(copy, "mcp Claude"), true},
      {"codex text: Velmor's arguments", "Codex", false, codexText(copy, "mcp Velmor"), true},
      {"codex text: env", "Codex", false, codexText(copy, "mcp Codex", "-", "HOME=*****"), false},
      {"codex text: cwd", "Codex", false, codexText(copy, "mcp Codex", "/tmp"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::setEnv("VELMOR_FAKE_JSON_STATUS", c.json ? "0" : nullptr);
    test::setEnv("VELMOR_FAKE_JSON_OUT", c.json ? c.answer.c_str() : "");
    test::setEnv("VELMOR_FAKE_GET_STATUS", "0");
    test::setEnv("VELMOR_FAKE_GET_OUT", c.json ? "" : c.answer.c_str());
    // The inspection reads the answer as the registration does, and asks nothing more.
    const stdfs::path log = t_.path() / "calls.log";
    const std::size_t before = stdfs::exists(log) ? test::readAll(log).size() : 0;
    auto seen = inspectAssistant(a, named(c.assistant), World{});
    ASSERT_TRUE(seen.ok()) << seen.errorText();
    EXPECT_EQ(seen->state, c.ours ? Registration::State::Ours : Registration::State::Other);
    EXPECT_EQ(seen->source,
              (c.assistant == "Codex" ? "codex" : "claude") + std::string(" mcp get velmor"));
    const std::string asked = test::readAll(log).substr(before);
    EXPECT_NE(asked.find("\"get\""), std::string::npos) << asked;
    EXPECT_EQ(asked.find("\"add\""), std::string::npos) << asked;
    auto st = registerAssistant(a, named(c.assistant), World{});
    if (c.ours)
      EXPECT_TRUE(st.ok()) << st.errorText();
    else
      EXPECT_EQ(st.errorText(), kNameTaken);
  }
}

// A tool that never ends, or leaves a child holding its output, is ended with everything it
// started when the time limit passes, and the line says why. A tool that answered and ended is
// believed although its child lingers.
TEST_F(WithTools, AToolThatDoesNotEndIsStopped) {
  agent a = userAt(t_.path() / "user");
  placeTool(t_.path() / "bin", "claude");
  placeTool(t_.path() / "bin", "codex");
  test::setEnv("VELMOR_FAKE_PIDS", u8(t_.path() / "pids").c_str());
  World world;
  world.toolLimit = 3s;
  const std::string claudeSilent =
      "команда claude не ответила за 60 секунд и была остановлена, проверьте настройки клиента";
  const std::string codexSilent =
      "команда codex не ответила за 60 секунд и была остановлена, проверьте настройки клиента";
  const std::string get = R"(["mcp","get","velmor"])";
  const std::string getJson = R"(["mcp","get","velmor","--json"])";
  struct Case {
    std::string assistant;
    const char* hang;
    const char* stray;
    const char* getStatus;
    std::string error;
    std::size_t calls;
    std::size_t processes;
  } cases[] = {
      {"Claude Code", "get", "", "0", claudeSilent, 1, 1},
      {"Claude Code", "get", "get", "0", claudeSilent, 1, 2},
      {"Codex", "get", "", "0", codexSilent, 1, 1},
      {"Claude Code", "add", "", "1", claudeSilent, 2, 2},
      {"Claude Code", "", "get", "1", "", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assistant + " hang=" + c.hang + " stray=" + c.stray);
    stdfs::remove(t_.path() / "calls.log");
    stdfs::remove(t_.path() / "pids");
    test::setEnv("VELMOR_FAKE_HANG", c.hang);
    test::setEnv("VELMOR_FAKE_STRAY", c.stray);
    test::setEnv("VELMOR_FAKE_GET_STATUS", c.getStatus);
    test::setEnv("VELMOR_FAKE_GET_OUT", c.getStatus[0] == '0' ? "velmor:\n" : "");
    test::setEnv("VELMOR_FAKE_JSON_STATUS", c.getStatus);
    auto st = registerAssistant(a, named(c.assistant), world);
    if (c.error.empty())
      EXPECT_TRUE(st.ok()) << st.errorText();
    else
      EXPECT_EQ(st.errorText(), c.error);
    EXPECT_EQ(calls(t_.path() / "calls.log").size(), c.calls);
    std::istringstream noted(test::readAll(t_.path() / "pids"));
    unsigned long pid = 0, parent = 0;
    std::size_t processes = 0;
    for (; noted >> pid >> parent; ++processes) EXPECT_TRUE(test::processEnds(pid, 30s)) << pid;
    EXPECT_EQ(processes, c.processes);
  }
}

TEST_F(WithTools, MissingTool) {
  agent a = userAt(t_.path() / "user");
  if (!executable("claude", a.home).empty()) GTEST_SKIP() << "claude is installed here";
  EXPECT_EQ(registerAssistant(a, Assistant::ClaudeCode, World{}).errorText(), kNotFound);
  // With its tool present, Codex is never registered through its file.
  placeTool(t_.path() / "bin", "codex");
  stdfs::create_directories(codexFile(a).parent_path());
  test::writeAll(codexFile(a), "a = 1\n");
  ASSERT_TRUE(registerAssistant(a, Assistant::Codex, World{}).ok());
  EXPECT_EQ(test::readAll(codexFile(a)), "a = 1\n");
  EXPECT_EQ(calls(t_.path() / "calls.log").size(), 3u);
}

TEST_F(WithTools, FallbackFolders) {
  agent a = userAt(t_.path() / "user");
  if (!executable("claude", a.home).empty()) GTEST_SKIP() << "claude is installed here";
  // Installers that skip PATH put the tool here.
  for (const char* sub : {".npm-global/bin", ".local/bin"}) {
    stdfs::path folder = path8(a.home) / path8(sub);
    placeTool(folder, "claude");
#ifdef _WIN32
    EXPECT_EQ(executable("claude", a.home), u8((folder / "claude.exe").make_preferred()));
#else
    EXPECT_EQ(executable("claude", a.home), u8(folder / "claude"));
#endif
  }
}

#ifndef _WIN32
TEST(ToolSearch, AsTheShellFindsCommands) {
  test::TempDir t;
  for (const char* d : {"a", "b", "c", "cwd"}) stdfs::create_directories(t.path() / d);
  placeTool(t.path() / "b", "claude");
  placeTool(t.path() / "cwd", "claude");
  // Not a program: a file without execute permission, and a folder of the name.
  test::writeAll(t.path() / "a" / "claude", "#!/bin/sh\n");
  stdfs::create_directories(t.path() / "c" / "claude");

  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  auto here = stdfs::current_path();
  stdfs::current_path(t.path() / "cwd");
  const std::string a = u8(t.path() / "a"), b = u8(t.path() / "b"), c = u8(t.path() / "c");
  struct Case {
    std::string path;
    std::string found;
  } cases[] = {
      {a + ":" + c + ":" + b, b + "/claude"},
      {c + "::" + b, ""},  // the empty entry is the current folder, whose program is never run
      {a + ":.:" + b, ""},
      {"../cwd:" + b, ""},
      {"..:" + b, b + "/claude"},  // relative, but no program there
      {b + ":.", b + "/claude"},
      {a + ":" + c, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    test::setEnv("PATH", k.path.c_str());
    EXPECT_EQ(process::searchPath("claude"), k.found);
  }
  stdfs::current_path(here);
  test::setEnv("PATH", saved.c_str());
}
#endif

#ifdef _WIN32
TEST(ToolSearch, AsCmdFindsCommands) {
  test::TempDir t;
  for (const char* d : {"a", "b", "cwd"}) stdfs::create_directories(t.path() / d);
  test::writeAll(t.path() / "a" / "claude.txt", "");
  test::writeAll(t.path() / "b" / "claude.cmd", "@exit /b 0\r\n");
  test::writeAll(t.path() / "b" / "claude.exe", "");
  test::writeAll(t.path() / "cwd" / "claude.bat", "@exit /b 0\r\n");
  const std::string a = u8(t.path() / "a"), b = u8(t.path() / "b");
  auto here = stdfs::current_path();
  struct Case {
    std::string path, pathext, cwd, found;
  } cases[] = {
      {a + ";" + b, "", "a", b + "\\claude.exe"},  // the system's order: .COM .EXE .BAT .CMD
      {a + ";\"" + b + "\"", ".CMD;.EXE", "a", b + "\\claude.cmd"},
      {a + ";;" + b, ".BAT;.CMD", "a", b + "\\claude.cmd"},
      {a, "", "a", ""},
      {b, ".BAT;.CMD", "cwd", ""},             // the current folder comes first and is never used
      {"..\\cwd;" + b, ".BAT;.CMD", "a", ""},  // a relative entry is the current folder's too
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " | " + k.pathext);
    stdfs::current_path(t.path() / k.cwd);
    test::setEnv("PATH", k.path.c_str());
    test::setEnv("PATHEXT", k.pathext.empty() ? nullptr : k.pathext.c_str());
    EXPECT_EQ(process::searchPath("claude"), k.found);
  }
  stdfs::current_path(here);
  test::setEnv("PATHEXT", nullptr);
}

TEST(BatchCommandLine, RefusesWhatCmdCannotCarry) {
  for (std::wstring bad : {L"a\"b", L"line\nbreak", L"cr\rx", L"tab\tx"}) {
    auto line = process::batchCommandLine(L"C:\\windows\\system32\\cmd.exe", L"C:\\t\\claude.cmd",
                                          {L"mcp", bad});
    EXPECT_FALSE(line.ok());
    EXPECT_NE(line.errorText().find("cannot pass"), std::string::npos) << line.errorText();
  }
}

// A tool installed by npm is a .cmd file that cmd.exe runs, and the user's folder holds
// characters cmd.exe would act on: the tool gets the copy's path as one unchanged argument, or,
// where cmd.exe cannot be trusted with it, nothing runs and the error says why.
TEST_F(WithTools, BatchToolGetsThePathWhole) {
  struct Case {
    std::string folder;
    bool passes;
  } cases[] = {
      {"A&B", true},        {"x^y", true},      {"a b (1)", true},      {"!x!", true},
      {"semi;colon", true}, {"a|b>c<d", false}, {"Пользователь", true}, {"100%", false},
      {"%PATH%", false},    {"%%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    stdfs::path user = t_.path() / path8(c.folder);
    std::error_code ec;
    if (!stdfs::create_directories(user, ec)) continue;  // not a name Windows allows
    agent a = userAt(user);
    // npm's own layout: the shim in the user's roaming folder, next to what it starts.
    stdfs::path npm = user / "npm";
    stdfs::create_directories(npm);
    stdfs::copy_file(test::builtProgram(VELMOR_FAKE_TOOL), npm / "velmor_fake_tool.exe");
    test::writeAll(npm / "claude.cmd",
                   "@ECHO off\r\nSETLOCAL\r\n\"%~dp0velmor_fake_tool.exe\" %*\r\n");
    test::setEnv("PATH", ("\"" + u8(npm) + "\"").c_str());
    test::setEnv("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    stdfs::remove(t_.path() / "calls.log");
    auto st = registerAssistant(a, Assistant::ClaudeCode, World{});
    if (c.passes) {
      EXPECT_TRUE(st.ok()) << st.errorText();
      EXPECT_EQ(calls(t_.path() / "calls.log"),
                (std::vector<std::string>{
                    R"(["mcp","get","velmor"])",
                    R"(["mcp","add","--scope","user","--transport","stdio","velmor","--",)" +
                        jsonString(a.binary()) + R"(,"mcp","Claude"])"}));
    } else {
      EXPECT_EQ(st.errorText(), "cannot pass \"" + u8(npm / "claude.cmd") +
                                    "\" through cmd.exe unchanged: it holds a percent sign, a "
                                    "double quote or a control character");
      EXPECT_FALSE(stdfs::exists(t_.path() / "calls.log"));
    }
  }
  test::setEnv("PATHEXT", nullptr);
}
#endif

// ---- Taking the entries back ----

std::string removal(const Result<Removal>& r) {
  if (!r) return r.errorText();
  return *r == Removal::Removed ? "removed" : "absent";
}

// Only our own entry goes; every other member stays as the rewrite keeps it, an emptied
// mcpServers stays an object, and a file that is foreign, damaged or changing stays byte for byte.
TEST(Unregister, ClaudeDesktopTakesBackOnlyOurs) {
  test::TempDir t;
  agent a = userAt(t.path());
  const std::string ours = R"({"args":["mcp","Claude"],"command":)" + jsonString(a.binary()) + "}";
  const std::string spaced =
      "{ \"command\" : " + jsonString(a.binary()) + ", \"args\" : [ \"mcp\", \"Claude\" ] }";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string result;
    std::optional<std::string> after;  // nullopt: byte for byte as before
    std::string theirs;                // written between the reads
  } cases[] = {
      {"ours among others",
       R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"velmor":)" + ours + "}}",
       "removed",
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  },\n"
       "  \"theme\": \"dark\"\n}",
       ""},
      {"ours alone, in another layout", R"({"mcpServers":{"velmor":)" + spaced + "}}", "removed",
       "{\n  \"mcpServers\": {}\n}", ""},
      {"another program",
       R"({"mcpServers":{"velmor":{"command":"/opt/other/velmor","args":["mcp","Claude"]}}})",
       std::string(kNotOurs), std::nullopt, ""},
      {"ours and one more member",
       R"({"mcpServers":{"velmor":{"command":)" + jsonString(a.binary()) +
           R"(,"args":["mcp","Claude"],"env":{}}}})",
       std::string(kNotOurs), std::nullopt, ""},
      {"ours with another client name",
       R"({"mcpServers":{"velmor":{"command":)" + jsonString(a.binary()) +
           R"(,"args":["mcp","Velmor"]}}})",
       "removed", "{\n  \"mcpServers\": {}\n}", ""},
      {"names a rewrite would merge",
       R"({"mcpServers":{"velmor":)" + ours + R"(,"a\ud800":{},"a\udc00":{}}})",
       std::string(kLoneSurrogate), std::nullopt, ""},
      {"damaged", "{\"mcpServers\":", std::string(kConfigUnreadable), std::nullopt, ""},
      {"mcpServers null", R"({"mcpServers":null})", std::string(kConfigUnreadable), std::nullopt,
       ""},
      {"no velmor", R"({"mcpServers":{"other":{}}})", "absent", std::nullopt, ""},
      {"no file", std::nullopt, "absent", std::nullopt, ""},
      {"changed meanwhile", R"({"mcpServers":{"velmor":)" + ours + "}}",
       std::string(kChangedMeanwhile), R"({"mcpServers":{"velmor":{"command":"theirs"}}})",
       R"({"mcpServers":{"velmor":{"command":"theirs"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(claudeFolder(a));
    for (const auto& b : backups(a)) stdfs::remove(b);
    stdfs::create_directories(claudeFolder(a));
    if (c.before) test::writeAll(desktopFile(a), *c.before);
    World world;
    if (!c.theirs.empty()) world.betweenReads = [&] { test::writeAll(desktopFile(a), c.theirs); };
    auto before = snapshot(claudeFolder(a));
    for (int run = 0; run < (c.theirs.empty() ? 2 : 1); ++run) {
      auto r = unregisterAssistant(a, Assistant::ClaudeDesktop, world);
      world.betweenReads = nullptr;
      // Twice: the second run finds nothing of ours and changes nothing.
      const bool removedFirst = c.result == "removed" && run == 1;
      EXPECT_EQ(removal(r), removedFirst ? "absent" : c.result);
      if (c.after) {
        EXPECT_EQ(test::readAll(desktopFile(a)), *c.after);
      } else {
        EXPECT_EQ(snapshot(claudeFolder(a)), before);
      }
    }
    std::vector<std::string> saved;
    for (const auto& b : backups(a)) saved.push_back(test::readAll(b));
    if (c.result == "removed") {
      EXPECT_EQ(saved, std::vector<std::string>{*c.before});
    } else {
      EXPECT_TRUE(saved.empty());
    }
    EXPECT_TRUE(temporaries(claudeFolder(a)).empty());
  }
  stdfs::remove_all(claudeFolder(a));
  EXPECT_EQ(removal(unregisterAssistant(a, Assistant::ClaudeDesktop, World{})), kNotFound);
}

// Through the tools: our entry is removed in the scope it was added in; anything else under the
// name, or a failing remove, is said and left.
TEST_F(WithTools, UnregisterThroughTheTools) {
  agent a = userAt(t_.path() / "user");
  placeTool(t_.path() / "bin", "claude");
  placeTool(t_.path() / "bin", "codex");
  const std::string get = R"(["mcp","get","velmor"])";
  const std::string getJson = R"(["mcp","get","velmor","--json"])";
  const std::string removeClaude = R"(["mcp","remove","--scope","user","velmor"])";
  const std::string removeCodex = R"(["mcp","remove","velmor"])";
  auto claudeAnswer = [](const std::string& scope, const std::string& command,
                         const std::string& more = "") {
    return "velmor:\n  Scope: " + scope + "\n  Status: \xE2\x9C\x94 Connected\n  Type: stdio\n" +
           "  Command: " + command + "\n  Args: mcp Claude\n" + more +
           "\nTo remove this server, run: claude mcp remove velmor -s " +
           (scope[0] == 'U' ? "user" : "local") + "\n";
  };
  const std::string user = "User config (available in all your projects)";
  const std::string local = "Local config (private to you in this project)";
  const std::string claudeOurs = claudeAnswer(user, a.binary());
  const std::string codexOurs =
      R"({"transport":{"command":)" + jsonString(a.binary()) + R"(,"args":["mcp","Codex"]}})";
  struct Case {
    std::string assistant;
    const char* getStatus;
    std::string getOut;
    const char* jsonStatus;
    std::string jsonOut;
    const char* removeStatus;
    std::string result;
    std::vector<std::string> calls;
  } cases[] = {
      {"Claude Code", "0", claudeOurs, nullptr, "", "0", "removed", {get, removeClaude}},
      {"Claude Code", "1", "", nullptr, "", "0", "absent", {get}},
      // An entry of the current folder hides the user's: neither is touched, whoever's it is.
      {"Claude Code",
       "0",
       claudeAnswer(local, a.binary()),
       nullptr,
       "",
       "0",
       std::string(kOtherScope),
       {get}},
      {"Claude Code",
       "0",
       claudeAnswer("Project config (shared via .mcp.json)", "/opt/other/velmor"),
       nullptr,
       "",
       "0",
       std::string(kOtherScope),
       {get}},
      // Our copy, run with another environment: someone else's entry.
      {"Claude Code",
       "0",
       claudeAnswer(user, a.binary(), "  Environment:\n    HOME=/elsewhere\n"),
       nullptr,
       "",
       "0",
       std::string(kNotOurs),
       {get}},
      {"Claude Code",
       "0",
       claudeAnswer(user, "/opt/other/velmor"),
       nullptr,
       "",
       "0",
       std::string(kNotOurs),
       {get}},
      {"Claude Code",
       "0",
       claudeOurs,
       nullptr,
       "",
       "1",
       std::string(kRemoveFailed),
       {get, removeClaude}},
      {"Codex", "", "", "0", codexOurs, "0", "removed", {getJson, removeCodex}},
      {"Codex", "1", "", "1", "", "0", "absent", {getJson, get}},
      {"Codex",
       "",
       "",
       "0",
       R"({"transport":{"command":"/opt/other/velmor","args":["mcp","Codex"]}})",
       "0",
       std::string(kNotOurs),
       {getJson}},
      {"Codex",
       "",
       "",
       "0",
       R"({"transport":{"command":)" + jsonString(a.binary()) +
           R"(,"args":["mcp","Codex"],"env":{"HOME":"/elsewhere"}}})",
       "0",
       std::string(kNotOurs),
       {getJson}},
      {"Codex",
       "",
       "",
       "0",
       R"({"transport":{"command":)" + jsonString(a.binary()) + R"(,"args":["mcp","Velmor"]}})",
       "0",
       "removed",
       {getJson, removeCodex}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assistant + " " + c.result);
    stdfs::remove(t_.path() / "calls.log");
    test::setEnv("VELMOR_FAKE_GET_STATUS", c.getStatus);
    test::setEnv("VELMOR_FAKE_GET_OUT", c.getOut.c_str());
    test::setEnv("VELMOR_FAKE_JSON_STATUS", c.jsonStatus);
    test::setEnv("VELMOR_FAKE_JSON_OUT", c.jsonOut.c_str());
    test::setEnv("VELMOR_FAKE_REMOVE_STATUS", c.removeStatus);
    EXPECT_EQ(removal(unregisterAssistant(a, named(c.assistant), World{})), c.result);
    EXPECT_EQ(calls(t_.path() / "calls.log"), c.calls);
  }
  test::setEnv("VELMOR_FAKE_REMOVE_STATUS", nullptr);
}

// Codex without its tool: the lines of our table go, with the approval settings a person added
// to it and with the line feed the table brought, wherever it now stands; every other line
// stays as it was, so the file reads as before less our server. A velmor table that is not
// ours, one whose lines cannot go alone, a file that is not TOML or changes meanwhile stays
// byte for byte.
TEST_F(WithTools, UnregisterFromCodexSettings) {
  agent a = userAt(t_.path() / "user");
  if (!executable("codex", a.home).empty()) GTEST_SKIP() << "codex is installed here";
  const std::string block = "\n[mcp_servers.velmor]\ncommand = " + jsonString(a.binary()) +
                            "\nargs = [\"mcp\", \"Codex\"]\n";
  const std::string head = "model = \"o4\" # velmor below\n";
  const std::string tail = "\n[profiles.x]\nmodel = \"o3\"\n";
  struct Case {
    std::string name;
    std::string before;
    std::string result;
    std::string after;  // empty: as before
    std::string theirs;
  } cases[] = {
      {"appended last", head + block, "removed", head, ""},
      {"with tables after it", head + block + tail, "removed", head + tail, ""},
      {"ours in another layout",
       head + "[mcp_servers.velmor]\nargs = [\"mcp\", \"Codex\"]\ncommand = " +
           jsonString(a.binary()) + "\n",
       "removed", head, ""},
      // The user's last line had no line feed: the one the table brought stays before what
      // came after the table, and goes with the table when nothing came.
      {"no last line feed, a table added after ours",
       "model = \"o3\"  # my default" + block + "[profiles.yolo]\napproval_policy = \"never\"\n",
       "removed", "model = \"o3\"  # my default\n[profiles.yolo]\napproval_policy = \"never\"\n",
       ""},
      {"no last line feed", "model = \"o3\"  # my default" + block, "removed",
       "model = \"o3\"  # my default", ""},
      {"with the approval settings",
       head + block + "default_tools_approval_mode = \"approve\"\n\n# mine\n[profiles.x]\n" +
           "model = \"o3\"\n[mcp_servers.velmor.tools.create_note]\napproval_mode = \"prompt\"\n" +
           "\n# the end\n",
       "removed", head + "\n# mine\n[profiles.x]\nmodel = \"o3\"\n\n# the end\n", ""},
      {"another client name",
       head + "[mcp_servers.velmor]\ncommand = " + jsonString(a.binary()) +
           "\nargs = [\"mcp\", \"Velmor\"]\n" + tail,
       "removed", head + tail, ""},
      {"our block extended by the lines after it", head + block + "env = { A = \"1\" }\n",
       std::string(kNotOurBlock), "", ""},
      {"our block with a working folder", head + block + "cwd = \"/tmp\"\n" + tail,
       std::string(kNotOurBlock), "", ""},
      {"ours as an inline table",
       head + "mcp_servers = { velmor = { command = " + jsonString(a.binary()) +
           ", args = [\"mcp\", \"Codex\"] } }\n",
       std::string(kNotOurBlock), "", ""},
      {"ours as dotted keys",
       head + "mcp_servers.velmor.command = " + jsonString(a.binary()) +
           "\nmcp_servers.velmor.args = [\"mcp\", \"Codex\"]\n",
       std::string(kNotOurBlock), "", ""},
      {"our lines inside a string too", "s = \"\"\"" + block + "\"\"\"\n" + block,
       std::string(kNotOurBlock), "", ""},
      {"another program",
       head +
           "\n[mcp_servers.velmor]\ncommand = \"/opt/other/velmor\"\nargs = [\"mcp\", \"Codex\"]\n",
       std::string(kNotOurBlock), "", ""},
      {"no velmor server", head, "absent", "", ""},
      {"not TOML", head + block + "= =\n", std::string(kConfigUnreadable), "", ""},
      {"changed meanwhile", head + block, std::string(kChangedMeanwhile), "", "model = \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(codexFile(a).parent_path());
    test::writeAll(codexFile(a), c.before);
    World world;
    if (!c.theirs.empty()) world.betweenReads = [&] { test::writeAll(codexFile(a), c.theirs); };
    auto before = snapshot(codexFile(a).parent_path());
    EXPECT_EQ(removal(unregisterAssistant(a, Assistant::Codex, world)), c.result);
    if (!c.after.empty()) {
      EXPECT_EQ(test::readAll(codexFile(a)), c.after);
      EXPECT_EQ(removal(unregisterAssistant(a, Assistant::Codex, World{})), "absent");
      EXPECT_EQ(test::readAll(codexFile(a)), c.after);
    } else if (!c.theirs.empty()) {
      EXPECT_EQ(test::readAll(codexFile(a)), c.theirs);
    } else {
      EXPECT_EQ(snapshot(codexFile(a).parent_path()), before);
    }
    EXPECT_TRUE(temporaries(codexFile(a).parent_path()).empty());
  }
  stdfs::remove_all(codexFile(a).parent_path());
  EXPECT_EQ(removal(unregisterAssistant(a, Assistant::Codex, World{})), kNotFound);
  EXPECT_EQ(removal(unregisterAssistant(a, Assistant::ClaudeCode, World{})), kNotFound);
}

// ---- The real tools ----

#ifndef _WIN32
// The assistants' own tools from npm (scripts/setup.sh installs them into tests/clients) run
// against the program itself as the installed copy, in a throw-away home.
class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = u8(test::sourceFile("tests/clients/node_modules/.bin"));
    if (!stdfs::exists(bin_ + "/claude") || !stdfs::exists(bin_ + "/codex"))
      GTEST_SKIP() << "the assistants' tools are not installed: run scripts/setup.sh";
    for (const char* v : {"PATH", "HOME", "XDG_CONFIG_HOME", "CODEX_HOME"}) {
      const char* old = std::getenv(v);
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    here_ = stdfs::current_path();
    a_ = userAt(t_.path());
    // The copy's folders come from the environment the assistants pass on to it.
    test::setEnv("HOME", a_.home.c_str());
    test::setEnv("XDG_CONFIG_HOME", u8(t_.path() / "config").c_str());
    test::setEnv("CODEX_HOME", (a_.home + "/.codex").c_str());
    test::setEnv("PATH", (bin_ + ":" + saved_["PATH"].value_or("/usr/bin:/bin")).c_str());
    test::setEnv("DISABLE_TELEMETRY", "1");
    test::setEnv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    stdfs::create_directories(a_.home + "/.codex");
    stdfs::copy_file(test::builtProgram(VELMOR_PROGRAM), a_.binary());
    stdfs::permissions(a_.binary(), stdfs::perms::owner_all);
    test::writeAll(path8(a_.dir) / "robot.json",
                   R"({"Serial":"VM-1","Public":"04)" + std::string(128, 'a') + R"("})");
    // Claude Code checks a server's health only in a folder the user trusts; the home folder is
    // one without asking.
    stdfs::current_path(a_.home);
  }
  void TearDown() override {
    if (here_.empty()) return;  // skipped before anything was changed
    stdfs::current_path(here_);
    for (auto& [name, value] : saved_) test::setEnv(name.c_str(), value ? value->c_str() : nullptr);
    test::setEnv("DISABLE_TELEMETRY", nullptr);
    test::setEnv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", nullptr);
  }
  process::Exit tool(const std::string& name, const std::vector<std::string>& args) {
    auto r = process::run(bin_ + "/" + name, args, process::Output::Capture, test::kNoHurry);
    EXPECT_TRUE(r.ok()) << r.errorText();
    return r ? *r : process::Exit{-1, ""};
  }
  // What registration may write: the agent directory and the servers in the tools' settings
  // (the tools keep their own bookkeeping in the same files).
  Snapshot settings() {
    auto all = snapshot(path8(a_.dir));
    // The tools check a server's health by starting it, and each such run of our copy logs its
    // start: the tools' doing, not registration's.
    all.erase("velmor.log");
    auto claude = json::readRawTable(test::readAll(a_.home + "/.claude.json"));
    all["claude mcpServers"] = {claude ? (*claude)["mcpServers"] : claude.errorText(), {}};
    std::string codex = a_.home + "/.codex/config.toml";
    std::error_code absent;
    all[codex] = {test::readAll(codex), stdfs::last_write_time(codex, absent)};
    return all;
  }

  test::TempDir t_;
  agent a_;
  std::string bin_;
  std::map<std::string, std::optional<std::string>> saved_;
  stdfs::path here_;
};

TEST_F(RealTools, RegisteredAndConnected) {
  EXPECT_NE(tool("claude", {"mcp", "get", "velmor"}).status, 0);
  ASSERT_TRUE(registerAssistant(a_, Assistant::ClaudeCode, World{}).ok());
  ASSERT_TRUE(registerAssistant(a_, Assistant::Codex, World{}).ok());

  // The health check starts the copy and speaks MCP with it.
  auto claude = tool("claude", {"mcp", "get", "velmor"});
  EXPECT_EQ(claude.status, 0);
  EXPECT_NE(claude.out.find("Command: " + a_.binary() + "\n"), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("Args: mcp Claude\n"), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("Connected"), std::string::npos) << claude.out;
  auto codex = tool("codex", {"mcp", "get", "velmor"});
  EXPECT_EQ(codex.status, 0);
  EXPECT_NE(codex.out.find("command: " + a_.binary() + "\n"), std::string::npos) << codex.out;
  EXPECT_NE(codex.out.find("args: mcp Codex\n"), std::string::npos) << codex.out;

  // Without a binding the copy refuses to serve, and the health check says so: it really
  // started our program.
  stdfs::rename(path8(a_.dir) / "robot.json", t_.path() / "robot.json");
  EXPECT_EQ(tool("claude", {"mcp", "get", "velmor"}).out.find("Connected"), std::string::npos);
  stdfs::rename(t_.path() / "robot.json", path8(a_.dir) / "robot.json");

  // Again: both succeed and write nothing.
  auto before = settings();
  EXPECT_TRUE(registerAssistant(a_, Assistant::ClaudeCode, World{}).ok());
  EXPECT_TRUE(registerAssistant(a_, Assistant::Codex, World{}).ok());
  EXPECT_EQ(settings(), before);
}

// Our copy registered by hand with other arguments starts something else than the server an
// assistant should get: the real tools' answers say so, and the entry stays as it is.
TEST_F(RealTools, OurCopyWithOtherArgumentsIsNotOurs) {
  struct Case {
    std::string assistant;
    std::vector<std::string> args;
  } cases[] = {
      {"Claude Code", {"mcp", "Claude", "--debug"}},
      {"Claude Code", {"mcp", "claude"}},
      {"Codex", {"mcp", "Codex", "--debug"}},
      {"Codex", {"mcp", "codex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assistant + " " + ::testing::PrintToString(c.args));
    const bool claude = c.assistant == "Claude Code";
    std::vector<std::string> add = {"mcp", "add"};
    if (claude) add.insert(add.end(), {"--scope", "user"});
    add.insert(add.end(), {"velmor", "--", a_.binary()});
    add.insert(add.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(tool(claude ? "claude" : "codex", add).status, 0);
    auto before = settings();
    EXPECT_EQ(registerAssistant(a_, named(c.assistant), World{}).errorText(), kNameTaken);
    EXPECT_EQ(settings(), before);
    std::vector<std::string> remove = {"mcp", "remove", "velmor"};
    if (claude) remove.insert(remove.end(), {"-s", "user"});
    ASSERT_EQ(tool(claude ? "claude" : "codex", remove).status, 0);
  }
}

// Codex's entry as a person may change it: the approval line the installation guide gives keeps
// it ours (registering again writes nothing, removing takes it all), any client name of ours
// keeps it ours, and variables of its own make it another program's, which stays.
TEST_F(RealTools, CodexEntryAsAPersonChangedIt) {
  const std::string toml = a_.home + "/.codex/config.toml";
  struct Case {
    std::string name;
    std::vector<std::string> add;  // after "codex mcp add velmor"
    std::string appended;          // then added to config.toml
    bool ours;
  } cases[] = {
      {"the approval line",
       {"--", a_.binary(), "mcp", "Codex"},
       "default_tools_approval_mode = \"approve\"\n",
       true},
      {"the approval of one tool",
       {"--", a_.binary(), "mcp", "Codex"},
       "[mcp_servers.velmor.tools.create_note]\napproval_mode = \"prompt\"\n",
       true},
      {"the program's own client name", {"--", a_.binary(), "mcp", "Velmor"}, "", true},
      {"another home", {"--env", "HOME=/elsewhere", "--", a_.binary(), "mcp", "Codex"}, "", false},
      {"a working folder", {"--", a_.binary(), "mcp", "Codex"}, "cwd = \"/tmp\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> add = {"mcp", "add", "velmor"};
    add.insert(add.end(), c.add.begin(), c.add.end());
    ASSERT_EQ(tool("codex", add).status, 0);
    std::ofstream(toml, std::ios::app) << c.appended;
    auto before = settings();
    auto again = registerAssistant(a_, Assistant::Codex, World{});
    if (c.ours)
      EXPECT_TRUE(again.ok()) << again.errorText();
    else
      EXPECT_EQ(again.errorText(), kNameTaken);
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(removal(unregisterAssistant(a_, Assistant::Codex, World{})),
              c.ours ? "removed" : std::string(kNotOurs));
    EXPECT_EQ(tool("codex", {"mcp", "get", "velmor"}).status == 0, !c.ours);
    if (!c.ours) {
      ASSERT_EQ(tool("codex", {"mcp", "remove", "velmor"}).status, 0);
    }
  }
}

// The real tool's answers: only the user-scope entry is ours to keep or remove. An entry of the
// current folder (local scope) answers `claude mcp get` in its place; then neither entry is
// touched, whatever each of them runs. Our copy run with another environment is someone else's;
// with another of our client names it is ours.
TEST_F(RealTools, ClaudeCodeActsOnlyOnOurUserEntry) {
  const std::string folder = a_.home + "/project";
  stdfs::create_directories(folder);
  auto inFolder = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "cd \"$0\" && exec \"$@\"", folder, bin_ + "/claude"});
    auto r = process::run("/bin/sh", args, process::Output::Capture, test::kNoHurry);
    EXPECT_TRUE(r.ok()) << r.errorText();
    return r ? *r : process::Exit{-1, ""};
  };
  auto unregisterIn = [&](const std::string& where) {
    stdfs::current_path(where);
    auto r = unregisterAssistant(a_, Assistant::ClaudeCode, World{});
    stdfs::current_path(a_.home);
    return r ? std::string(*r == Removal::Removed ? "removed" : "absent") : r.errorText();
  };

  // Another program's user-scope velmor, and our copy in the folder's local scope.
  ASSERT_EQ(tool("claude", {"mcp", "add", "--scope", "user", "velmor", "--", "/opt/other/velmor",
                            "mcp", "Claude"})
                .status,
            0);
  ASSERT_EQ(
      inFolder({"mcp", "add", "--scope", "local", "velmor", "--", a_.binary(), "mcp", "Claude"})
          .status,
      0);
  auto before = settings();
  EXPECT_EQ(unregisterIn(folder), kOtherScope);
  stdfs::current_path(folder);
  EXPECT_EQ(registerAssistant(a_, Assistant::ClaudeCode, World{}).errorText(), kNameTaken);
  stdfs::current_path(a_.home);
  EXPECT_EQ(settings(), before);
  EXPECT_NE(tool("claude", {"mcp", "get", "velmor"}).out.find("/opt/other/velmor"),
            std::string::npos);
  ASSERT_EQ(tool("claude", {"mcp", "remove", "velmor", "-s", "user"}).status, 0);

  // Our copy with another home: not ours, from any folder.
  ASSERT_EQ(tool("claude", {"mcp", "add", "--scope", "user", "velmor", "--env", "HOME=/elsewhere",
                            "--", a_.binary(), "mcp", "Claude"})
                .status,
            0);
  before = settings();
  EXPECT_EQ(registerAssistant(a_, Assistant::ClaudeCode, World{}).errorText(), kNameTaken);
  EXPECT_EQ(unregisterIn(a_.home), kNotOurs);
  EXPECT_EQ(settings(), before);
  ASSERT_EQ(tool("claude", {"mcp", "remove", "velmor", "-s", "user"}).status, 0);

  // Our copy as the hint's `mcp Velmor`: ours, kept by registration and taken back by removal,
  // which leaves the folder's local entry alone.
  ASSERT_EQ(tool("claude",
                 {"mcp", "add", "--scope", "user", "velmor", "--", a_.binary(), "mcp", "Velmor"})
                .status,
            0);
  before = settings();
  EXPECT_TRUE(registerAssistant(a_, Assistant::ClaudeCode, World{}).ok());
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(unregisterIn(a_.home), "removed");
  EXPECT_NE(tool("claude", {"mcp", "get", "velmor"}).status, 0);
  auto local = inFolder({"mcp", "get", "velmor"});
  EXPECT_NE(local.out.find("Local config"), std::string::npos) << local.out;
}

TEST_F(RealTools, AnotherVelmorStays) {
  ASSERT_EQ(tool("claude", {"mcp", "add", "--scope", "user", "velmor", "--", "/opt/other/velmor",
                            "mcp", "Claude"})
                .status,
            0);
  ASSERT_EQ(
      tool("codex", {"mcp", "add", "velmor", "--", "/opt/other/velmor", "mcp", "Codex"}).status, 0);
  auto before = settings();
  EXPECT_EQ(registerAssistant(a_, Assistant::ClaudeCode, World{}).errorText(), kNameTaken);
  EXPECT_EQ(registerAssistant(a_, Assistant::Codex, World{}).errorText(), kNameTaken);
  EXPECT_EQ(settings(), before);
  EXPECT_NE(tool("codex", {"mcp", "get", "velmor"}).out.find("/opt/other/velmor"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace velmor
