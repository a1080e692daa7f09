#pragma once
// Helpers shared by the tests: temporary folders, and running the built program as a child
// process over pipes (POSIX side; the Windows executable is run under Wine the same way).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const {
    return path_ / std::filesystem::u8path(rel);
  }

 private:
  std::filesystem::path path_;
};

std::string readAll(const std::filesystem::path& p);
void writeAll(const std::filesystem::path& p, const std::string& data);
/// The path as UTF-8 text, the form the program's own functions take.
std::string u8(const std::filesystem::path& p);
/// The names of the program's temporary files (".velmor-…") in `folder`, none when there is no
/// such folder: what a replacement that was cut short or went wrong would leave behind.
std::vector<std::string> temporaries(const std::filesystem::path& folder);
/// A settings file for the assistants that is valid JSON and hard to read: its "deep" member
/// nests `depth` arrays around `items` ones.
std::string nestedArrays(int depth, std::size_t items);

/// Every entry under a folder by its path there (UTF-8): a file's bytes (past 64 KiB its size
/// and a hash, so a failure prints short) and its modification time, anything else
/// "(not a file)". Two equal snapshots mean nothing was written, created or removed.
using Snapshot = std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>;
Snapshot snapshot(const std::filesystem::path& root);

/// The time limit for a program a test runs when the run is not about the limit: far more than
/// any program here needs.
inline constexpr std::chrono::minutes kNoHurry{2};

/// The folder of the Windows test kit the tests run from (VELMOR_TEST_ROOT, which its
/// run-tests.cmd sets; for a test program started by hand from the kit's bin folder, the folder
/// above), or empty in a build tree. Tests reach the files they read and the helper
/// programs they start through sourceFile and builtProgram, so the kit runs wherever it is
/// unpacked, and the build tree's paths are only the fallback of a build-tree run.
std::filesystem::path kitRoot();
/// A file of the source tree the tests read at run time, by its path there
/// ("src/json/testdata/…"): under the kit's folder, else in the source tree this was built from.
/// The kit carries every module's testdata/ folder and tests/service/service.mjs.
std::filesystem::path sourceFile(const std::string& rel);
/// A helper program the build made (the stand-in tool, esptool's stand-in), given by its path in
/// the build tree: in the kit's bin folder, else that path as this build's programs reach it
/// (under Wine the Linux root is drive Z:).
std::filesystem::path builtProgram(const std::string& built);
/// Asks `done` every `step` until it holds or `limit` has passed; true once it held. For what a
/// test waits on in another process (a file it writes, a line it prints), never for a time.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));
/// Waits up to `limit` for the process `pid` to end; true once it has (or there is no such
/// process). A process that has ended but was not yet waited for by its parent counts as ended.
bool processEnds(unsigned long pid, std::chrono::milliseconds limit);

/// Clears this process's file-creation mask while it lives and puts the old one back after, so
/// a test sees exactly the mode a function sets rather than what the umask left of it. Nothing
/// to do on Windows, which has no mask.
class ClearedUmask {
 public:
  ClearedUmask();
  ~ClearedUmask();
  ClearedUmask(const ClearedUmask&) = delete;
  ClearedUmask& operator=(const ClearedUmask&) = delete;

 private:
  unsigned old_ = 0;
};

#ifndef _WIN32
/// The permission bits of the file at `p` (after links), as a test compares them with the mode
/// a function sets; ~0u, which no mode equals, when there is no such file.
unsigned modeOf(const std::filesystem::path& p);

/// Sets or clears the immutable flag of the file or folder `p`, which nobody may then change,
/// root included (setting it needs CAP_LINUX_IMMUTABLE); false when the system refuses.
bool setImmutable(const std::filesystem::path& p, bool on);

/// How to start the program under test: VELMOR_RUN (a command line split at spaces, e.g.
/// "cmake/wine-run.sh build-windows/velmor.exe") or the native build's velmor.
std::vector<std::string> programCommand();
/// True when VELMOR_RUN points at the Windows build.
bool windowsProgram();
/// A path as the program under test reads and prints it: as it is, or for the Windows build
/// under Wine, which shows the Unix root as drive Z:, "Z:\\…" with backslashes.
std::string programPath(const std::filesystem::path& p);
/// The Wine prefix the Windows build runs in (as cmake/wine-run.sh picks it).
std::string winePrefix();

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the program with `args`, feeding `input` on standard input and closing it.
/// `env` entries are added to (or, with an empty value that starts with "\0", removed from)
/// the environment.
Outcome runProgram(const std::vector<std::string>& args, const std::string& input,
                   const std::map<std::string, std::string>& env,
                   std::chrono::seconds limit = std::chrono::seconds(60));
/// The same with the whole command line given (another copy of the program, say).
Outcome runCommand(const std::vector<std::string>& argv, const std::string& input,
                   const std::map<std::string, std::string>& env,
                   std::chrono::seconds limit = std::chrono::seconds(60));

/// Checks a receipts file with tests/receipts/verify.mjs, which follows the steps of
/// docs/receipts.md in Node.js and uses nothing of the program's: "ok N" on its standard output
/// and status 0 when every receipt holds against `key`, "bad LINE: why" and status 1 otherwise.
Outcome checkReceiptsIndependently(const std::filesystem::path& file, const std::string& key);

/// A running child with pipes on its standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void send(const std::string& data);
  void closeInput();
  /// Stops reading the child's standard output (its next write there fails).
  void closeOutput();
  /// One line from standard output without its LF; nothing on end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Waits for the exit status (kills after `limit`).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Everything the child wrote on standard error so far (after wait: all of it).
  std::string errText();
  int pid() const { return pid_; }

 private:
  void drainErr(bool block);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  int status_ = -1;
  bool waited_ = false;
};

/// The environment for running the program with its folders under `root`: HOME and
/// XDG_CONFIG_HOME (and USERPROFILE/AppData for the Windows build).
std::map<std::string, std::string> homeEnv(const std::filesystem::path& root);

/// Whether a desktop start of `kind` ("folder", "editor", "calculator") by the program under
/// test finds a program where this test runs: under Wine notepad and explorer exist and
/// calc.exe does not; on Linux it depends on what the machine has installed.
bool desktopOpens(const std::string& kind);

/// Ends the desktop programs (Notepad, Explorer) a run of the Windows program started under
/// Wine, so none outlives the test; nothing for the Linux program.
void closeWindowsPrograms();

/// What a forked child gives back: a text, and the code it exits with once the text is written.
struct ChildReport {
  std::string text;
  int code = 0;
};
/// How a forked child ended: the text it gave back and its wait status (as waitpid reports it),
/// or a status of -1 with the text saying why no child could be started.
struct ChildEnd {
  std::string text;
  int status = -1;
};
/// Runs `body` in a forked child process and brings back what it returns over a pipe; the child
/// exits with the report's code, or with 1 when the text could not be written whole.
ChildEnd inChild(const std::function<ChildReport()>& body);

/// Runs `body` in a forked child process whose files can grow to `limit` bytes at most, as on
/// a disk that fills up: a write past the limit fails with EFBIG (the bytes before it land)
/// rather than ending the child. Returns what `body` returned, or a text saying how the child
/// ended when it did not return.
std::string withFileSizeLimit(std::uint64_t limit, const std::function<std::string()>& body);
#endif

}  // namespace velmor::test

namespace velmor::test {
/// Runs `writer(0)` to `writer(n - 1)` at the same time, as the program's processes share a file:
/// each in a forked process on POSIX, each on a thread of its own on Windows. True when every
/// one returned true.
bool sideBySide(int n, const std::function<bool(int)>& writer);

/// Sets (or with nullptr removes) a variable of this process's environment.
void setEnv(const char* name, const char* value);
/// Points this process's home and configuration folders at `root`/home and `root`/config.
void useFolders(const std::filesystem::path& root);

/// The test build's port list (VELMOR_TEST_PORTS) set for this process while it lives, as the
/// C library's getenv reads it; removed again at the end.
class PortList {
 public:
  explicit PortList(const std::string& list) { set(list.c_str()); }
  ~PortList() { set(nullptr); }
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;
  static void set(const char* value);
};
}  // namespace velmor::test
