#pragma once
/// Starting other programs.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/wsdir.h"

namespace velmor::process {

/// This process's identifier, as the system's tools show it.
unsigned long selfId();
/// How many cores this process may run on: those of its affinity (Linux sched_getaffinity,
/// Windows the process's affinity mask), at least 1.
unsigned cores();

/// Starts `program` (a full path, never looked up on a search path) with `args`, standard
/// streams on the null device, without waiting; the child is released at once and never
/// becomes a zombie.
Status spawnDetached(const std::string& program, const std::vector<std::string>& args);

/// Where the standard output of a program that `run` waits for goes: captured, to the null
/// device (its standard error too), or to ours (its standard error too), so that what it writes
/// shows on the console as it runs.
enum class Output { Capture, Discard, Console };

/// How a program that `run` waited for ended.
struct Exit {
  int status = 0;   // the exit status; a program killed by a signal counts as 128 + the signal
  std::string out;  // standard output with Output::Capture, at most kMaxCapture bytes of it
  int signal = 0;   // POSIX: the signal that ended it; 0 when it exited
};

inline constexpr std::size_t kMaxCapture = 1 << 20;

/// How long `run` keeps reading the output of a program that has ended while a process it left
/// behind still holds that output open.
inline constexpr std::chrono::milliseconds kStrayGrace{1000};

/// Starts `program` (a full path, never looked up) with `args` and waits at most `limit` for it
/// to end: standard input reads the null device; standard output is captured (what passes
/// kMaxCapture is read and dropped, so the program never stalls), goes to the null device with
/// standard error, or goes to ours with standard error (`output`). The program and everything
/// it starts form a tree of their own, which a process that leaves for a session or group of its
/// own does not leave (POSIX: a keeper process, a child subreaper that every orphan of the tree
/// comes to; Windows: a job object):
///  - when `limit` passes, the whole tree is ended and the error has kind Timeout:
///    "PROGRAM did not end within N s";
///  - when the program has ended but a process it left still holds its output open, reading
///    stops kStrayGrace later, that tree is ended, and the result is the program's own exit;
///  - when the program has ended with its output closed, what it left running is its own;
///  - when this process is ended meanwhile, however it ends (SIGKILL included), the tree goes
///    too: on Windows with the job's last handle, on POSIX by the keeper, which sees its end.
/// Other errors only when the program could not be started; any exit status, non-zero
/// included, is a result. On Windows a ".cmd" or ".bat" program runs through cmd.exe with every
/// argument quoted for it (batchCommandLine).
Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output,
                 std::chrono::milliseconds limit);

/// The same for the program `name`, a file in `folder`, with that folder as its working folder,
/// so that the program and the plain names in `args` are found in the folder the handle holds,
/// never by a path that someone may have pointed elsewhere since: POSIX starts `./name` after
/// changing into the folder by its handle; Windows starts it from the path the system keeps for
/// the handle now (wsdir::Dir::pathOf), which follows the folder wherever it was moved. `shown`
/// names the program in errors. Not for batch files.
Result<Exit> runIn(const wsdir::Dir& folder, const std::string& name, const std::string& shown,
                   const std::vector<std::string>& args, Output output,
                   std::chrono::milliseconds limit);

/// Whether `run` can hand `args` to `program` unchanged: always, except for a Windows batch
/// file given an argument that cmd.exe would alter (batchCommandLine's error).
Status passable(const std::string& program, const std::vector<std::string>& args);

/// The full path of the program `name` as the system's command search finds it along PATH: the
/// folders in order, on Windows each with every PATHEXT extension (".COM;.EXE;.BAT;.CMD" when
/// PATHEXT is unset). Empty when it is not found, and also when the search would take it from
/// the current folder (an empty or relative PATH entry, or on Windows the current folder,
/// which the system searches first): a program planted there is never run.
std::string searchPath(std::string_view name);

#ifdef _WIN32
/// The command line that runs the batch file `script` through `cmd` (cmd.exe) with `args`:
/// cmd.exe /d /v:off /s /c "…", where every word is quoted so that "&", "|", "<", ">", "^",
/// "(", ")", "!" and spaces in it stay literal. A word holding "%" (which cmd.exe would expand
/// as %NAME%, or drop), a double quote or a control character cannot be passed through
/// cmd.exe unchanged: the error names it.
Result<std::wstring> batchCommandLine(const std::wstring& cmd, const std::wstring& script,
                                      const std::vector<std::wstring>& args);

/// Quotes one argument by the standard Windows command-line rules (CommandLineToArgvW).
std::wstring quoteArg(const std::wstring& arg);
#endif

namespace detail {
/// Keeps `n` bytes of `data` in `out` as far as kMaxCapture allows, dropping the rest.
void keep(std::string& out, const char* data, std::size_t n);
/// The error of a run whose time limit passed (kind Timeout).
Error timedOut(const std::string& program, std::chrono::milliseconds limit);

/// Milliseconds from now until `until`, from 0 to 20: the longest `run` waits between two
/// looks at a program, so that it notices the program's end soon.
int msUntil(std::chrono::steady_clock::time_point until);

/// The wait `run` keeps over a program: until it ends and its output is closed, at most until
/// `deadline`, and for kStrayGrace after its end while something it left holds the output open.
class Waiting {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Waiting(Clock::time_point deadline) : deadline_(deadline) {}

  /// Whether an earlier look saw the program ended.
  bool ended() const { return ended_.has_value(); }
  /// One look at the program: `exited` when it has ended since the last look, `reading` while
  /// its output is still open. False when the wait is over: the program ended with its output
  /// closed, the grace for strays ran out (strays()), or the deadline passed (late()).
  bool goOn(bool exited, bool reading);
  /// How long to wait for the program before the next look, in milliseconds (msUntil).
  int pause() const;
  bool late() const { return late_; }
  bool strays() const { return strays_; }

 private:
  Clock::time_point deadline_;
  std::optional<Clock::time_point> ended_;
  bool late_ = false;
  bool strays_ = false;  // the program ended, something it left holds its output
};
}  // namespace detail

}  // namespace velmor::process
