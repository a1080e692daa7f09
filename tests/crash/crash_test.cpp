// What an operation leaves on disk when the program is killed or the power goes at any moment.
// The shim (shim.cpp, loaded with LD_PRELOAD) counts the program's changing file calls (and
// its writes to standard output and error, and its forks) and ends the program at the K-th;
// the test runs each operation to every K and looks at the files three ways:
//  - killed: the files as the process left them (the system keeps everything it was handed);
//  - power cut, folders kept: what a file got after its last fsync is gone, its name stays;
//  - power cut: that, and every name made, removed or renamed in a folder that was not synced
//    after it is put back as it was.
// A crash point at a write to standard output is the moment the program tells someone it is
// done, so what it reports must already survive a power cut there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "approval/receipt.h"
#include "emulator_client.h"
#include "flashimage.h"
#include "json/json.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSerial = "VM-CRASH";

enum class Cut { Killed, DataLost, Everything };
const Cut kCuts[] = {Cut::Killed, Cut::DataLost, Cut::Everything};
std::string name(Cut c) {
  switch (c) {
    case Cut::Killed: return "killed";
    case Cut::DataLost: return "power cut (folders kept)";
    case Cut::Everything: return "power cut";
  }
  return "";
}

using Id = std::pair<unsigned long, unsigned long>;  // device and inode

struct Event {
  char kind = 0;
  std::vector<std::string> f;
};

// One crash: the program's folders (`root`, the same path for every run, so what a full run
// writes is what every run would), the shim's log and what it kept.
struct Sandbox {
  test::TempDir t;
  stdfs::path root = t.path() / "u";
  stdfs::path shadow = t.path() / "shadow";
  stdfs::path log = t.path() / "log";

  void reset() {
    stdfs::remove_all(root);
    stdfs::remove_all(shadow);
    stdfs::remove(log);
    stdfs::create_directories(root / "home");
    stdfs::create_directories(root / "config");
    stdfs::create_directories(shadow);
  }
  std::map<std::string, std::string> env(long crashAt) const {
    auto e = test::homeEnv(root);
    e["PATH"] = "/usr/bin:/bin";  // no assistant's tool: their files are written by us
    e["LD_PRELOAD"] = VELMOR_CRASH_SHIM;
    e["VELMOR_CRASH_ROOT"] = root.string();
    e["VELMOR_CRASH_LOG"] = log.string();
    e["VELMOR_CRASH_SHADOW"] = shadow.string();
    e["VELMOR_CRASH_AT"] = std::to_string(crashAt);
    e["VELMOR_CRASH_MAIN"] = "";
    // A sanitizer build wants its runtime first among the preloaded libraries.
    e["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return e;
  }
  std::vector<Event> events() const {
    std::vector<Event> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 2) continue;
      Event e;
      e.kind = line[0];
      std::istringstream words(line.substr(2));
      std::string w;
      if (e.kind == 'P') {
        words >> w;
        e.f.push_back(w);
        std::getline(words, w);
        e.f.push_back(w.empty() ? w : w.substr(1));
      } else {
        while (words >> w) e.f.push_back(w);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  /// The crash points of the last run, in order.
  std::vector<std::string> points() const {
    std::vector<std::string> p;
    for (auto& e : events())
      if (e.kind == 'P') p.push_back(e.f[1]);
    return p;
  }

  static Id idOf(const std::string& dev, const std::string& ino) {
    return {std::stoul(dev), std::stoul(ino)};
  }
  std::map<Id, stdfs::path> folders() const {
    std::map<Id, stdfs::path> m;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) m[{st.st_dev, st.st_ino}] = root;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        m[{st.st_dev, st.st_ino}] = it->path();
    }
    return m;
  }
  std::vector<stdfs::path> filesOf(Id id) const {
    std::vector<stdfs::path> out;
    struct stat st {};
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec))
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          Id{st.st_dev, st.st_ino} == id)
        out.push_back(it->path());
    return out;
  }

  /// Puts back what `cut` loses of the last run's changes.
  void powerCut(Cut cut) const {
    if (cut == Cut::Killed) return;
    auto ev = events();
    if (cut == Cut::Everything) {
      // A folder change lasts when its folder was synced after it.
      auto syncedAfter = [&](size_t i, const Id& dir) {
        for (size_t j = i + 1; j < ev.size(); ++j)
          if (ev[j].kind == 'S' && idOf(ev[j].f[0], ev[j].f[1]) == dir) return true;
        return false;
      };
      for (size_t i = ev.size(); i-- > 0;) {
        const Event& e = ev[i];
        std::error_code ec;
        if (e.kind == 'N') {
          Id dir = idOf(e.f[0], e.f[1]);
          if (syncedAfter(i, dir)) continue;
          auto m = folders();
          if (m.count(dir)) stdfs::remove_all(m[dir] / e.f[2], ec);
        } else if (e.kind == 'X') {
          Id dir = idOf(e.f[0], e.f[1]);
          if (syncedAfter(i, dir)) continue;
          auto m = folders();
          if (!m.count(dir)) continue;
          const stdfs::path back = m[dir] / e.f[2];
          if (e.f[3] == "d")
            stdfs::create_directory(back, ec);
          else if (e.f[3] != "-")
            stdfs::create_hard_link(e.f[3], back, ec);
        } else if (e.kind == 'R') {
          Id from = idOf(e.f[0], e.f[1]), to = idOf(e.f[3], e.f[4]);
          if (syncedAfter(i, from) && syncedAfter(i, to)) continue;
          auto m = folders();
          if (!m.count(from) || !m.count(to)) continue;
          stdfs::rename(m[to] / e.f[5], m[from] / e.f[2], ec);
          if (e.f[6] != "-") stdfs::create_hard_link(e.f[6], m[to] / e.f[5], ec);
        }
      }
    }
    // A file's contents since its last fsync are gone: it holds what it held then.
    std::map<Id, std::string> pending;
    for (auto& e : ev) {
      if (e.kind == 'W') {
        Id id = idOf(e.f[0], e.f[1]);
        if (!pending.count(id)) pending[id] = e.f[2];
      } else if (e.kind == 'S') {
        pending.erase(idOf(e.f[0], e.f[1]));
      }
    }
    for (auto& [id, snap] : pending) {
      auto paths = filesOf(id);
      if (paths.empty()) continue;
      std::string data = snap == "-" ? "" : test::readAll(snap);
      std::ofstream(paths.front(), std::ios::binary | std::ios::trunc) << data;
    }
  }
};

std::string readIf(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(p, ec))) return {};
  return test::readAll(p);
}
bool there(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Runs `operation` once whole to learn its crash points, then once per crash point ending the
// program there (up to the first point that `last` names, given what the program was about to
// do and how many forks it had made), and checks what is left under each kind of cut. `prepare`
// makes the files the operation starts from; `check` gets the crash point's number (0: none, the
// operation ran to its end), what the program was about to do there, and the kind of cut. The
// failures of every point are gathered, so one run shows the whole picture.
void crashEverywhere(
    Sandbox& s, const std::function<void()>& prepare,
    const std::function<test::Outcome(const std::map<std::string, std::string>&)>& operation,
    const std::function<void(long, const std::vector<std::string>&, Cut)>& check,
    const std::function<bool(const std::string&, long)>& last = {}) {
  // The three cuts of one crash, each on top of the one before: what a power cut loses of a
  // file's data is lost whether or not it also loses names.
  auto everyCut = [&](long k) {
    auto seen = s.points();
    for (Cut cut : kCuts) {
      s.powerCut(cut);
      SCOPED_TRACE(name(cut) + (k ? " at point " + std::to_string(k) + " (" +
                                        (seen.empty() ? std::string("?") : seen.back()) + ")"
                                  : std::string(" after the operation")));
      check(k, seen, cut);
    }
  };
  s.reset();
  prepare();
  auto whole = operation(s.env(0));
  const auto points = s.points();
  ASSERT_FALSE(points.empty()) << whole.out << whole.err;
  std::cout << points.size() << " crash points\n";
  everyCut(0);
  long upTo = static_cast<long>(points.size());
  if (last) {
    long forks = 0;
    for (long k = 1; k <= upTo; ++k)
      if (last(points[static_cast<size_t>(k - 1)],
               points[static_cast<size_t>(k - 1)] == "fork" ? ++forks : forks)) {
        upTo = k;
        break;
      }
  }
  for (long k = 1; k <= upTo; ++k) {
    s.reset();
    prepare();
    (void)operation(s.env(k));
    everyCut(k);
  }
}

// A user with the robot emulator bound, as after an installation.
struct Paired {
  Sandbox s;
  test::Emulator robot;
  stdfs::path agentDir() const { return s.root / "config" / "Velmor"; }
  stdfs::path workspace() const { return s.root / "home" / "Velmor"; }
  std::string ports() const { return robot.port + ",303A,1001," + kSerial; }
  void bind() const {
    stdfs::create_directories(agentDir());
    test::writeAll(agentDir() / "robot.json",
                   R"({"Serial":")" + kSerial + R"(","Public":")" + robot.publicKey + R"("})");
    stdfs::create_directories(workspace());
  }
  std::string journal() const { return readIf(agentDir() / "audit.jsonl"); }
  std::string receipts() const { return readIf(agentDir() / "receipts.jsonl"); }
};

// The receipts as a crash left them: every whole line checks with the robot's key, is sealed
// and follows the one before (a torn last line may stand); the arguments of each.
std::vector<std::string> checkedReceipts(const std::string& text, const std::string& key) {
  receipts::Checker checker(key);
  checker.feed(text);
  checker.finish();
  EXPECT_FALSE(checker.failure()) << checker.failure()->line << ": " << checker.failure()->why;
  EXPECT_EQ(checker.unsealed(), 0u);
  std::vector<std::string> arguments;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line) && !in.eof();)
    if (auto r = receipts::parse(line)) arguments.push_back(r->arguments);
  return arguments;
}

// Journal lines: a torn one may stand alone, but no entry is ever glued onto another.
void expectJournalLines(const std::string& journal) {
  std::istringstream in(journal);
  std::string line;
  while (std::getline(in, line))
    EXPECT_EQ(line.find("{\"at\"", 1), std::string::npos) << "glued: " << line;
}

bool journalSays(const std::string& journal, const std::string& detail, const std::string& result) {
  std::istringstream in(journal);
  std::string line;
  while (std::getline(in, line))
    if (line.find(detail) != std::string::npos &&
        line.find("\"result\":\"" + result + "\"") != std::string::npos)
      return true;
  return false;
}

std::string callLine(int id, const std::string& name, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args +
         "}}\n";
}

// A run of tool calls: two notes made, one read, the folder listed. A note is whole or not
// there; one that is there was approved in the journal first; once its reply has gone out, the
// note and its "done" survive anything.
class ToolCalls : public ::testing::TestWithParam<bool> {};

TEST_P(ToolCalls, LeaveWholeNotesAndTheirJournal) {
  Paired p;
  ASSERT_TRUE(p.robot.ok()) << p.robot.error;
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"first.txt", "the first note, whole"}, {"second.txt", "второй: и он целиком\n"}};
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";
  int id = 2;
  for (auto& [name, text] : notes) {
    std::string args;
    json::Table t;
    t["path"] = name;
    t["text"] = text;
    input += callLine(id++, "create_note", json::Out(std::move(t)).dump());
  }
  input += callLine(id++, "read_text", R"({"path":"first.txt"})");
  input += callLine(id++, "list_dir", R"({"path":"."})");
  auto cmd = test::programCommand();
  cmd.insert(cmd.end(), {"mcp", "Codex"});
  crashEverywhere(
      p.s, [&] { p.bind(); },
      [&](const std::map<std::string, std::string>& e) {
        auto env = e;
        env["VELMOR_TEST_PORTS"] = p.ports();
        if (GetParam()) env["VELMOR_CRASH_NO_TMPFILE"] = "1";
        return test::runCommand(cmd, input, env, 120s);
      },
      [&](long k, const std::vector<std::string>& seen, Cut) {
        const std::string journal = p.journal();
        expectJournalLines(journal);
        const auto receipts = checkedReceipts(p.receipts(), p.robot.publicKey);
        auto receiptFor = [&](const std::string& name) {
          return std::any_of(receipts.begin(), receipts.end(), [&](const std::string& args) {
            return args.find("\"" + name + "\"") != std::string::npos;
          });
        };
        // Replies already sent: the stdout writes before this point (the initialize reply first).
        long replies = 0;
        for (size_t i = 0; i + (k ? 1 : 0) < seen.size(); ++i)
          if (seen[i] == "write stdout") ++replies;
        for (size_t n = 0; n < notes.size(); ++n) {
          const auto& [name, text] = notes[n];
          SCOPED_TRACE(name);
          const stdfs::path file = p.workspace() / name;
          if (there(file)) {
            EXPECT_EQ(readIf(file), text) << "a note is whole or not there";
            EXPECT_TRUE(journalSays(journal, name, "touch approved"))
                << "a note is approved in the journal before it is made";
            EXPECT_TRUE(receiptFor(name)) << "a note's receipt is kept before it is made";
          }
          if (k == 0 || replies >= static_cast<long>(n) + 2) {
            EXPECT_EQ(readIf(file), text) << "the note was reported made";
            EXPECT_TRUE(journalSays(journal, name, "done")) << journal;
          }
        }
      });
}

// A user whose assistants are there to be connected: Claude Desktop's settings with a server of
// its own, Codex's file with settings of its own (the tool itself is not on the search path).
struct Assistants : Paired {
  const std::string desktop =
      "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/opt/other\"}\n  },\n  \"theme\": "
      "\"dark\"\n}\n";
  const std::string codex = "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"/opt/other\"\n";
  stdfs::path desktopFile() const {
    return s.root / "config" / "Claude" / "claude_desktop_config.json";
  }
  stdfs::path codexFile() const { return s.root / "home" / ".codex" / "config.toml"; }
  stdfs::path copy() const { return agentDir() / "velmor"; }
  void place() const {
    stdfs::create_directories(desktopFile().parent_path());
    test::writeAll(desktopFile(), desktop);
    stdfs::create_directories(codexFile().parent_path());
    test::writeAll(codexFile(), codex);
  }
  std::map<std::string, std::string> plain() const {
    auto e = test::homeEnv(s.root);
    e["PATH"] = "/usr/bin:/bin";
    e["VELMOR_TEST_PORTS"] = ports();
    return e;
  }
  test::Outcome run(const std::string& command, std::map<std::string, std::string> env) const {
    env["VELMOR_TEST_PORTS"] = ports();
    auto cmd = test::programCommand();
    if (!command.empty()) cmd.push_back(command);
    return test::runCommand(cmd, command.empty() ? "3\n\n" : "", env, 120s);
  }
  /// The files an installation replaces whole, as they are now (empty: not there).
  std::map<std::string, std::string> replaced() const {
    return {{"copy", readIf(copy())},
            {"robot.json", readIf(agentDir() / "robot.json")},
            {"config.toml", readIf(codexFile())},
            {"claude_desktop_config.json", readIf(desktopFile())}};
  }
  /// Backups of Claude Desktop's file: each must hold the bytes it saved, whole.
  std::vector<stdfs::path> desktopBackups() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto& dir : {agentDir(), desktopFile().parent_path()})
      for (auto it = stdfs::directory_iterator(dir, ec); it != stdfs::directory_iterator();
           it.increment(ec))
        if (it->path().filename().string().rfind("claude-desktop-", 0) == 0) out.push_back(*it);
    return out;
  }
};

// True when, before the crash point `k` (0: none), the program removed `file` and then wrote to
// its standard output: it has told the person the file is gone.
bool toldRemoved(const std::vector<std::string>& seen, long k, const stdfs::path& file) {
  const size_t done = k ? seen.size() - 1 : seen.size();
  bool removed = false;
  for (size_t i = 0; i < done; ++i) {
    if (seen[i] == "unlink " + file.string())
      removed = true;
    else if (removed && seen[i] == "write stdout")
      return true;
  }
  return false;
}

// Every file replaced whole is its old bytes or its new ones at every point (with `before` and
// `after` the same: it is exactly that).
void expectOldOrNew(const std::map<std::string, std::string>& now,
                    const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  for (auto& [file, bytes] : now)
    EXPECT_TRUE(bytes == before.at(file) || bytes == after.at(file))
        << file << " is neither as it was nor as the operation leaves it (" << bytes.size()
        << " bytes)";
}

// Pairing and connecting the assistants: every file it replaces is old or new at every point,
// and once it has said what it connected, all of it survives a power cut.
TEST(Crash, InstallReplacesFilesWhole) {
  Assistants a;
  ASSERT_TRUE(a.robot.ok()) << a.robot.error;
  a.s.reset();
  a.place();
  const auto before = a.replaced();
  (void)a.run("install", a.plain());
  const auto after = a.replaced();
  ASSERT_EQ(after.at("copy"), test::readAll(test::programCommand().back()));
  ASSERT_NE(after.at("robot.json"), "");
  ASSERT_NE(after.at("config.toml"), before.at("config.toml"));
  ASSERT_NE(after.at("claude_desktop_config.json"), before.at("claude_desktop_config.json"));
  crashEverywhere(
      a.s, [&] { a.place(); }, [&](const auto& env) { return a.run("install", env); },
      [&](long k, const std::vector<std::string>&, Cut) {
        expectOldOrNew(a.replaced(), before, after);
        for (auto& b : a.desktopBackups()) EXPECT_EQ(readIf(b), a.desktop) << b;
        if (k == 0) {
          expectOldOrNew(a.replaced(), after, after);
          EXPECT_TRUE(stdfs::is_directory(a.workspace()));
        }
      });
}

// Taking it all back: old or new at every point, and once uninstall has said the pairing and the
// copy are gone, a power cut does not bring them back.
TEST(Crash, UninstallRemovesForGood) {
  Assistants a;
  ASSERT_TRUE(a.robot.ok()) << a.robot.error;
  test::TempDir keep;
  const stdfs::path installed = keep.path() / "installed";
  a.s.reset();
  a.place();
  (void)a.run("install", a.plain());
  const auto before = a.replaced();
  stdfs::copy(a.s.root, installed, stdfs::copy_options::recursive);
  (void)a.run("uninstall", a.plain());
  const auto after = a.replaced();
  ASSERT_EQ(after.at("copy"), "");
  ASSERT_EQ(after.at("robot.json"), "");
  auto restore = [&] {
    stdfs::remove_all(a.s.root);
    stdfs::copy(installed, a.s.root, stdfs::copy_options::recursive);
  };
  crashEverywhere(
      a.s, restore, [&](const auto& env) { return a.run("uninstall", env); },
      [&](long k, const std::vector<std::string>& seen, Cut) {
        expectOldOrNew(a.replaced(), before, after);
        for (auto& gone : {a.agentDir() / "robot.json", a.copy()})
          if (toldRemoved(seen, k, gone)) {
            EXPECT_FALSE(there(gone)) << gone;
          }
        if (k == 0) {
          expectOldOrNew(a.replaced(), after, after);
        }
      });
}

// Menu item 3 cuts the robot off at once: once it says so, the pairing is gone for good.
TEST(Crash, RemovedPairingStaysRemoved) {
  Assistants a;
  ASSERT_TRUE(a.robot.ok()) << a.robot.error;
  crashEverywhere(
      a.s, [&] { a.bind(); }, [&](const auto& env) { return a.run("", env); },
      [&](long k, const std::vector<std::string>& seen, Cut) {
        const stdfs::path pairing = a.agentDir() / "robot.json";
        if (toldRemoved(seen, k, pairing)) {
          EXPECT_FALSE(there(pairing));
        }
      });
}

// The number of forks among the points before the crash point `k` (0: all of them).
long forksBefore(const std::vector<std::string>& seen, long k) {
  const size_t done = k ? seen.size() - 1 : seen.size();
  long n = 0;
  for (size_t i = 0; i < done; ++i) n += seen[i] == "fork" ? 1 : 0;
  return n;
}

// The firmware update through the menu, up to the write: esptool's stand-in keeps the robot's
// flash in a file outside the user's folders, and the program runs from a copy of the build's
// with its resources.
struct Firmware : Paired {
  stdfs::path bin = s.t.path() / "bin";
  stdfs::path robotFlash = s.t.path() / "robot-flash.bin";
  std::string flashBefore = fixture::robotFlash(fixture::appImage(150000, 2));
  std::string shipped;
  std::vector<std::string> command = test::programCommand();
  Firmware() {
    stdfs::path exe = command.back();
    stdfs::create_directories(bin);
    stdfs::copy_file(exe, bin / exe.filename());
    stdfs::copy(exe.parent_path() / "resources", bin / "resources");
    command.back() = (bin / exe.filename()).string();
    shipped = test::readAll(bin / "resources" / "tova_os.bin");
  }
  void prepare() const {
    bind();
    test::writeAll(robotFlash, flashBefore);
  }
  test::Outcome update(std::map<std::string, std::string> env) const {
    env["VELMOR_TEST_PORTS"] = ports();
    env["VELMOR_FAKE_FLASH"] = robotFlash.string();
    env["VELMOR_FAKE_PORT"] = robot.port;
    env["VELMOR_FAKE_LOG"] = (s.t.path() / "esptool.log").string();
    return test::runCommand(command, "2\nда\n\n", env, 300s);
  }
  /// The folders that carry a backup's name.
  std::vector<stdfs::path> backups() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(agentDir(), ec); it != stdfs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().rfind("backup-", 0) == 0) out.push_back(*it);
    return out;
  }
};

// A folder named as a backup is a whole one at every point; by the time esptool is started to
// write the robot, one is there that survives a power cut.
TEST(Crash, FirmwareBackupIsWholeBeforeTheWrite) {
  Firmware f;
  ASSERT_TRUE(f.robot.ok()) << f.robot.error;
  crashEverywhere(
      f.s, [&] { f.prepare(); }, [&](const auto& env) { return f.update(env); },
      [&](long k, const std::vector<std::string>& seen, Cut cut) {
        const auto backups = f.backups();
        for (auto& b : backups) {
          SCOPED_TRACE(b.string());
          EXPECT_TRUE(readIf(b / "flash.bin") == f.flashBefore) << "flash.bin is not whole";
          EXPECT_EQ(readIf(b / "tova_os.bin"), f.shipped);
          if (cut == Cut::Killed) {
            EXPECT_EQ(test::modeOf(b / "flash.bin"), 0600u);
            EXPECT_EQ(test::modeOf(b / "tova_os.bin"), 0600u);
          }
        }
        // The second esptool run is the write.
        if (k == 0 || (seen.back() == "fork" && forksBefore(seen, k) == 1)) {
          EXPECT_EQ(backups.size(), 1u) << "no backup when the robot is written";
        }
      },
      [](const std::string& what, long forks) { return what == "fork" && forks == 2; });
}

// A crash once the backup has its name (while the robot is written, read back, or before the
// update has tidied up) leaves the esptool copy in the backup folder: the next update takes it
// out, and every backup keeps what it holds of the robot.
TEST(Crash, NextUpdateTakesEsptoolOutOfABackup) {
  Firmware f;
  ASSERT_TRUE(f.robot.ok()) << f.robot.error;
  const std::string esptool = "esptool";
  auto withEsptool = [&] {
    std::vector<std::string> found;
    for (const auto& b : f.backups())
      if (there(b / esptool)) found.push_back(b.filename().string());
    return found;
  };
  f.s.reset();
  f.prepare();
  auto whole = f.update(f.s.env(0));
  ASSERT_NE(whole.out.find("Прошивка проверена"), std::string::npos) << whole.out << whole.err;
  EXPECT_TRUE(withEsptool().empty());
  auto plain = test::homeEnv(f.s.root);
  plain["PATH"] = "/usr/bin:/bin";
  const auto points = f.s.points();
  const auto named = std::find_if(points.begin(), points.end(), [](const std::string& p) {
    return p.rfind("rename ", 0) == 0 && p.find("/backup-") != std::string::npos;
  });
  ASSERT_NE(named, points.end());
  // From the naming of the backup up to the removal of the copy (a crash after it leaves none).
  const auto removed = std::find_if(named, points.end(), [&](const std::string& p) {
    return p.rfind("unlink ", 0) == 0 && p.ends_with("/" + esptool);
  });
  ASSERT_NE(removed, points.end());
  size_t left = 0;
  for (auto k = static_cast<long>(named - points.begin()) + 1;
       k <= static_cast<long>(removed - points.begin()) + 1; ++k) {
    f.s.reset();
    f.prepare();
    (void)f.update(f.s.env(k));
    const std::string at = f.s.points().empty() ? "" : f.s.points().back();
    SCOPED_TRACE("crash at point " + std::to_string(k) + " (" + at + ")");
    if (!withEsptool().empty()) {
      ++left;
      // The robot that the next update finds already holds the shipped firmware: it backs up,
      // finds nothing to write, and ends.
      test::writeAll(f.robotFlash, fixture::robotFlash(f.shipped));
      auto next = f.update(plain);
      EXPECT_NE(next.out.find("Эта прошивка уже стоит."), std::string::npos)
          << next.out << next.err;
      EXPECT_EQ(withEsptool(), std::vector<std::string>{});
      for (const auto& b : f.backups()) {
        const std::string flash = readIf(b / "flash.bin");
        EXPECT_TRUE(flash == f.flashBefore || flash == fixture::robotFlash(f.shipped)) << b;
      }
    }
  }
  EXPECT_GT(left, 0u) << "no crash left the esptool copy in a backup";
}

// What a crash leaves behind under a temporary name (the copy of the program among them) is
// removed by the next installation, and by uninstall; files of others that look alike stay.
TEST(Crash, NextRunClearsTemporaryLeftovers) {
  Assistants a;
  ASSERT_TRUE(a.robot.ok()) << a.robot.error;
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const stdfs::path& dir :
         {stdfs::path(a.agentDir()), a.codexFile().parent_path(), a.desktopFile().parent_path()})
      for (const std::string& name : test::temporaries(dir)) found.push_back((dir / name).string());
    return found;
  };
  // Someone else's file with a name like ours, which is not ours to remove.
  const std::string foreign = ".velmor-notes";
  auto prepare = [&] {
    a.place();
    test::writeAll(a.codexFile().parent_path() / foreign, "mine");
  };
  a.s.reset();
  prepare();
  (void)a.run("install", a.s.env(0));
  const auto points = a.s.points();
  size_t crashed = 0;
  for (const std::string& next : {std::string("install"), std::string("uninstall")}) {
    for (long k = 1; k <= static_cast<long>(points.size()); ++k) {
      const std::string& what = points[static_cast<size_t>(k - 1)];
      if (what.find("/.velmor-") == std::string::npos || what.rfind("rename", 0) == 0) continue;
      SCOPED_TRACE(next + " after a crash at " + what);
      a.s.reset();
      prepare();
      (void)a.run("install", a.s.env(k));
      if (leftovers().size() > 1) ++crashed;
      auto o = a.run(next, a.plain());
      EXPECT_EQ(leftovers(),
                std::vector<std::string>{(a.codexFile().parent_path() / foreign).string()})
          << o.out << o.err;
    }
  }
  EXPECT_GT(crashed, 0u) << "no crash left a temporary file to clear";
}

// Notes made as unnamed files, and under a hidden temporary name where the file system has none.
INSTANTIATE_TEST_SUITE_P(Crash, ToolCalls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "NamedTemporary" : "UnnamedFile");
                         });

}  // namespace
}  // namespace velmor
