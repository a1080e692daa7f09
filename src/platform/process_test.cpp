#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/testsupport.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/winstr.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

/// Waits for a file that the started program writes last; the program runs on its own.
bool waitFor(const stdfs::path& p) {
  // Only existence is checked, so a program whose file is then read should write it under another
  // name and rename it into place.
  return test::waitUntil([&] { return stdfs::exists(p); }, 15s, 50ms);
}

#ifdef _WIN32

// Lets the system's own parser judge the quoting. The list and its strings are one block, so they
// are copied out before the single LocalFree; a failed parse gives an empty vector, which the
// callers' size checks turn into a test failure.
std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

// Tries each argument between two plain words, then all of them on one line. The word after it
// shows whether the quoting ended where it should: if `a b\` became "a b\", the backslash would
// escape the closing quote and `next` would be swallowed, giving two parts instead of three.
TEST(QuoteArg, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::wstring> nasty = {
      L"plain",
      L"",
      L"a b",
      L"  ",
      L"tab\there",
      L"\"",
      L"\"\"",
      L"say \"hi\"",
      L"a\\",
      L"a\\\\",
      L"C:\\Program Files\\Velmor\\",
      L"\\\\server\\share\\",
      L"a\\\"b",
      L"a\\\\\"b\"",
      L"\\",
      L"\\\"",
      L"end with space ",
      L"C:\\Users\\Пользователь\\Velmor\\Мои заметки.txt",
      L"line\nbreak",
      L"%PATH% & | < > ^",
  };
  // The parser treats the first word as the program name, under rules of its own, so each line
  // starts with a plain name and argument i is found at got[i + 1].
  std::wstring all = L"C:\\windows\\system32\\notepad.exe";
  for (const auto& arg : nasty) {
    SCOPED_TRACE(win::narrow(arg));
    auto got = splitCommandLine(L"prog.exe " + process::quoteArg(arg) + L" next");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], arg);
    EXPECT_EQ(got[2], L"next");
    all += L" " + process::quoteArg(arg);
  }
  auto got = splitCommandLine(all);
  ASSERT_EQ(got.size(), nasty.size() + 1);
  for (std::size_t i = 0; i < nasty.size(); ++i) EXPECT_EQ(got[i + 1], nasty[i]);
  // The round trip would also pass if everything were quoted, so the exact text is checked too: a
  // plain word stays bare, while an empty argument needs its two quotes or it would vanish from
  // the line.
  EXPECT_EQ(process::quoteArg(L"plain"), L"plain");
  EXPECT_EQ(process::quoteArg(L""), L"\"\"");
}

std::string systemFolder() {
  // On success the returned length leaves out the terminating zero, so it is the length of the
  // path as it stands. The callers need this full path because a bare "cmd.exe" is refused.
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  return win::narrow(std::wstring_view(buf, n));
}

TEST(SpawnDetached, StartsAProgramWithoutWaiting) {
  test::TempDir dir;
  auto marker = dir / "ran.txt";
  auto st =
      process::spawnDetached(systemFolder() + "\\cmd.exe", {"/c", "echo ran>" + marker.string()});
  ASSERT_TRUE(st.ok()) << st.errorText();
  ASSERT_TRUE(waitFor(marker));
  systemClock().wait(std::chrono::milliseconds(200));  // let cmd finish and close the file
}

// A search of the system's folders would find cmd.exe, yet both a bare name and a path with a
// folder but no root must be refused.
TEST(SpawnDetached, MissingOrRelativeProgramIsAnError) {
  test::TempDir dir;
  EXPECT_FALSE(process::spawnDetached((dir / "missing.exe").string(), {}).ok());
  EXPECT_FALSE(process::spawnDetached("cmd.exe", {"/c", "exit"}).ok());
  EXPECT_FALSE(process::spawnDetached("system32\\cmd.exe", {"/c", "exit"}).ok());
}

TEST(Run, WaitsAndReportsHowTheProgramEnded) {
  const std::string cmd = systemFolder() + "\\cmd.exe";
  // There is no space before & because echo would print it. Only the first three characters are
  // compared, since cmd adds a line end after them.
  auto r = process::run(cmd, {"/c", "echo out& exit 3"}, process::Output::Capture, test::kNoHurry);
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out.substr(0, 3), "out");
  r = process::run(cmd, {"/c", "echo out& exit 0"}, process::Output::Discard, test::kNoHurry);
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "");
  test::TempDir dir;
  EXPECT_FALSE(
      process::run((dir / "missing.exe").string(), {}, process::Output::Capture, test::kNoHurry)
          .ok());
  EXPECT_FALSE(
      process::run("cmd.exe", {"/c", "exit"}, process::Output::Capture, test::kNoHurry).ok());
}

TEST(RunOnConsole, WaitsAndTellsTheExitStatus) {
  const std::string cmd = systemFolder() + "\\cmd.exe";
  auto on = [](const std::string& program, const std::vector<std::string>& args) {
    return process::run(program, args, process::Output::Console, test::kNoHurry);
  };
  auto r = on(cmd, {"/c", "exit 3"});
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->signal, 0);
  test::TempDir dir;
  auto missing = (dir / "missing.exe").string();
  auto gone = on(missing, {});
  ASSERT_FALSE(gone.ok());
  // Searching backwards from position 0 finds the text only at the very start, so this is a prefix
  // check. The system's own wording after the colon varies with its language and is left open.
  EXPECT_EQ(gone.errorText().rfind("cannot start " + missing + ": ", 0), 0u) << gone.errorText();
  EXPECT_FALSE(on("cmd.exe", {"/c", "exit 0"}).ok());
}

#else

/// Processes whose parent is this test process.
std::vector<int> ourChildren() {
  // A child that has ended but was not waited for still has its entry in /proc, so an empty result
  // shows both that no child runs and that each one was reaped.
  std::vector<int> kids;
  DIR* d = opendir("/proc");
  if (!d) return kids;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::readAll("/proc/" + name + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is looked for. From `12 (a) b) S 7` the scan starts at `S 7`, skips the state and
    // reads parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's id.
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == getpid())
      kids.push_back(std::stoi(name));
  }
  closedir(d);
  return kids;
}

TEST(SpawnDetached, RunsWithNullStreamsAndNothingElseInherited) {
  test::TempDir dir;
  auto marker = dir / "marker";
  // A descriptor this process leaves inheritable: the program must not get it.
  int null = open("/dev/null", O_RDONLY);
  // dup2 gives the copy no close-on-exec flag, so 77 would pass to the program unless the start
  // itself closes it.
  ASSERT_EQ(dup2(null, 77), 77);
  close(null);
  // The links are read through $$, the shell's own id, because inside $(...) descriptor 1 is a
  // pipe to the shell. The mv makes the marker appear only when complete. Of the arguments after
  // the script, "sh" becomes $0, the marker $1 and the odd text $2.
  const std::string script =
      "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
      "if [ -e /proc/$$/fd/77 ]; then l=leaked; else l=closed; fi; "
      "printf '%s\\n%s\\n%s\\n%s\\n%s\\n[%s]' \"$i\" \"$o\" \"$e\" \"$l\" \"$PPID\" \"$2\" > "
      "\"$1.tmp\" && "
      "mv \"$1.tmp\" \"$1\"";
  const std::string odd = "two words 'single' \"double\" $HOME \\ ;|*";
  auto st = process::spawnDetached("/bin/sh", {"-c", script, "sh", marker.string(), odd});
  close(77);
  ASSERT_TRUE(st.ok()) << st.errorText();
  ASSERT_TRUE(waitFor(marker));
  std::string got = test::readAll(marker);
  const std::string streams = "/dev/null\n/dev/null\n/dev/null\nclosed\n";
  ASSERT_EQ(got.substr(0, streams.size()), streams) << got;
  // What remains is the parent's id, a line end and the odd argument in brackets; the brackets
  // would show spaces lost or added at its ends.
  std::string rest = got.substr(streams.size());
  EXPECT_NE(rest.substr(0, rest.find('\n')), std::to_string(getpid()))
      << "the program is our child";
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), "[" + odd + "]");
  // The middle process was reaped at once; the program was never ours to wait for.
  EXPECT_TRUE(ourChildren().empty());
}

TEST(SpawnDetached, ReturnsWhileTheProgramRuns) {
  test::TempDir dir;
  // The script gives up after 400 rounds of 0.05 s, about 20 s. A start that blocked until then
  // would leave "gave-up" in the result, because `go` is created only after it returns.
  auto go = dir / "go", result = dir / "result";
  // The program waits for a file that we create only after the start has returned; had the
  // start waited for the program, it would have given up first.
  const std::string script =
      "i=0; while [ ! -e \"$1\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
      "if [ -e \"$1\" ]; then r=went; else r=gave-up; fi; echo $r > \"$2.tmp\" && mv \"$2.tmp\" "
      "\"$2\"";
  auto st = process::spawnDetached("/bin/sh", {"-c", script, "sh", go.string(), result.string()});
  ASSERT_TRUE(st.ok()) << st.errorText();
  test::writeAll(go, "");
  ASSERT_TRUE(waitFor(result));
  EXPECT_EQ(test::readAll(result), "went\n");
}

// Covers failures found by the system (a missing file, no execute permission, a missing
// interpreter, a folder) and paths that are not absolute, the empty one included. Each must come
// back as an error with a text, and leave no child behind.
TEST(SpawnDetached, UnstartableProgramIsAnError) {
  test::TempDir dir;
  auto plain = dir / "not-executable";
  test::writeAll(plain, "#!/bin/sh\nexit 0\n");
  auto broken = dir / "bad-interpreter";
  test::writeAll(broken, "#!/nonexistent/interpreter\n");
  // With execute permission given, the only thing left to fail is the interpreter named in the
  // first line.
  stdfs::permissions(broken, stdfs::perms::owner_all);
  for (const std::string& program :
       {(dir / "missing").string(), plain.string(), broken.string(), dir.str(), std::string("sh"),
        std::string("bin/sh"), std::string()}) {
    SCOPED_TRACE(program);
    auto st = process::spawnDetached(program, {"-c", "exit 0"});
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.errorText().empty());
  }
  EXPECT_TRUE(ourChildren().empty());
}

// The kind lets a caller tell a missing program from other failures without reading the text, so
// both are pinned.
TEST(SpawnDetached, FailedStartKeepsTheSystemsErrorKind) {
  test::TempDir dir;
  auto missing = (dir / "missing").string();
  auto st = process::spawnDetached(missing, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.errorKind(), ErrorKind::NotFound);
  EXPECT_EQ(st.errorText(), "cannot start " + missing + ": No such file or directory");
  EXPECT_TRUE(ourChildren().empty());
}

TEST(Run, WaitsAndReportsHowTheProgramEnded) {
  // Each script runs under /bin/sh. A program ended by a signal is reported as 128 plus its
  // number, so kill -9 gives 137.
  struct Case {
    std::string script;
    process::Output output;
    int status;
    // Standard output alone: the `err` that the first script writes to standard error must not
    // show up here.
    std::string out;
  } cases[] = {
      {"printf 'out\\n'; printf err >&2; exit 3", process::Output::Capture, 3, "out\n"},
      {"printf out", process::Output::Discard, 0, ""},
      // Standard input is the null device: a program that reads it ends at once.
      {"cat; printf done", process::Output::Capture, 0, "done"},
      {"kill -9 $$", process::Output::Capture, 128 + 9, ""},
      // Output past the limit is read and dropped, so the program still ends.
      {"head -c 3000000 /dev/zero | tr '\\0' x", process::Output::Capture, 0,
       std::string(process::kMaxCapture, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = process::run("/bin/sh", {"-c", c.script}, c.output, test::kNoHurry);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, c.out);
  }
  EXPECT_TRUE(ourChildren().empty());
}

// The three texts keep the causes apart: a file without execute permission, a file that is not
// there, and a path that is not absolute. The last is refused even though a search would find sh.
TEST(Run, UnstartableProgramIsAnError) {
  test::TempDir dir;
  auto plain = dir / "not-executable";
  test::writeAll(plain, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(process::run(plain.string(), {}, process::Output::Capture, test::kNoHurry).errorText(),
            "cannot start " + plain.string() + ": Permission denied");
  EXPECT_EQ(process::run((dir / "missing").string(), {}, process::Output::Capture, test::kNoHurry)
                .errorText(),
            "cannot start " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(process::run("sh", {}, process::Output::Capture, test::kNoHurry).errorText(),
            "program path is not absolute: sh");
  EXPECT_TRUE(ourChildren().empty());
}

// Runs `program` with our standard output and error sent to files; returns what they got.
struct Joined {
  // Both are -1 when the program did not start. After a plain exit signal is 0; after signal 9
  // status is 137 and signal is 9.
  int status, signal;
  std::string error;  // why it did not start
  std::string out, err;
};
Joined runCaptured(const std::string& program, const std::vector<std::string>& args) {
  test::TempDir dir;
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Console output goes to descriptors 1 and 2 themselves, so those are swapped rather than a C++
  // stream. The duplicates keep the real ones for putting back.
  int savedOut = dup(1), savedErr = dup(2);
  dup2(out, 1);
  dup2(err, 2);
  auto r = process::run(program, args, process::Output::Console, test::kNoHurry);
  Joined j{r ? r->status : -1, r ? r->signal : -1, r ? "" : r.errorText(), "", ""};
  // Restored before anything else is done, as a test message printed earlier would land in the
  // files. No check or early return may come between the swap and this point.
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {out, err, savedOut, savedErr}) close(fd);
  j.out = test::readAll(dir / "out");
  j.err = test::readAll(dir / "err");
  return j;
}

TEST(RunOnConsole, OutputOnOursInputFromTheNullDeviceArgumentsAsGiven) {
  const std::string odd = "two words 'single' \"double\" $HOME \\ ;|*";
  // A descriptor this process leaves inheritable: the program must not get it.
  int null = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(null, 77), 77);
  close(null);
  // The script mentions 77 only if it finds it, so a leaked descriptor adds a line and breaks the
  // exact comparison of j.out.
  auto j =
      runCaptured("/bin/sh", {"-c",
                              "readlink /proc/$$/fd/0; printf '[%s]\\n' \"$1\"; echo to-err >&2; "
                              "if [ -e /proc/$$/fd/77 ]; then echo leaked; fi",
                              "sh", odd});
  close(77);
  ASSERT_EQ(j.status, 0) << j.error;
  EXPECT_EQ(j.out, "/dev/null\n[" + odd + "]\n");
  EXPECT_EQ(j.err, "to-err\n");
  EXPECT_TRUE(ourChildren().empty());
}

// Goes through the three endings in turn: an exit code, a signal, and a start that failed, where
// only the error text is looked at.
TEST(RunOnConsole, TellsTheStatusTheSignalOrWhyItDidNotStart) {
  auto exited = runCaptured("/bin/sh", {"-c", "exit 3"});
  EXPECT_EQ(exited.status, 3);
  EXPECT_EQ(exited.signal, 0);
  auto killed = runCaptured("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.status, 128 + 9);
  EXPECT_EQ(killed.signal, 9);
  test::TempDir dir;
  auto missing = (dir / "missing").string();
  EXPECT_EQ(runCaptured(missing, {}).error,
            "cannot start " + missing + ": No such file or directory");
  EXPECT_EQ(runCaptured("sh", {"-c", "exit 0"}).error, "program path is not absolute: sh");
  EXPECT_TRUE(ourChildren().empty());
}

#endif

// ---- The time limit and the process tree ----

// The stand-in assistant tool (tests/fake/tool.cpp) in a folder of its own, doing what the
// variables set here say while this lives; it notes the ids of its processes.
class Tool {
 public:
  Tool() {
#ifdef _WIN32
    path_ = test::u8(dir_ / "tool.exe");
#else
    path_ = test::u8(dir_ / "tool");
#endif
    stdfs::copy_file(test::builtProgram(VELMOR_FAKE_TOOL), stdfs::u8path(path_));
    test::setEnv("VELMOR_FAKE_PIDS", test::u8(dir_ / "pids").c_str());
  }
  // The variables would otherwise outlive this object, and a tool told to hang in one case would
  // hang in the next. A test that sets another variable must add it to this list. For the same
  // reason two of these objects should not live at once.
  ~Tool() {
    for (const char* v : {"VELMOR_FAKE_PIDS", "VELMOR_FAKE_HANG", "VELMOR_FAKE_STRAY",
                          "VELMOR_FAKE_SESSION", "VELMOR_FAKE_GET_OUT", "VELMOR_FAKE_GET_STATUS"})
      test::setEnv(v, nullptr);
  }
  // A copy's destructor would clear the variables while the first object still needs them.
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  const std::string& path() const { return path_; }
  /// The processes the tool noted so far: itself, and the child it left.
  std::vector<unsigned long> pids() const {
    std::vector<unsigned long> all;
    // Each entry is two numbers, of which the second is read and dropped: `12 3` and `15 12` give
    // 12 and 15. An entry with only its first number written is left out, so this can be called
    // while the tool is still writing.
    std::istringstream lines(test::readAll(dir_ / "pids"));
    unsigned long pid = 0, parent = 0;
    while (lines >> pid >> parent) all.push_back(pid);
    return all;
  }

 private:
  test::TempDir dir_;
  std::string path_;
};

TEST(RunLimit, EndsAProgramThatNeverEndsWithEverythingItStarted) {
  struct Case {
    const char* name;
    const char* stray;    // whether it also leaves a child holding its output
    const char* session;  // whether that child leaves the tree (setsid; Windows: detached)
    // How many ids the tool must have noted: its own, and one more if it leaves a child.
    std::size_t processes;
  } cases[] = {{"hangs", "", "", 1},
               {"hangs, its child holding the output", "get", "", 2},
               {"hangs, its child in a session of its own", "get", "1", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool tool;
    test::setEnv("VELMOR_FAKE_HANG", "get");
    test::setEnv("VELMOR_FAKE_STRAY", c.stray);
    test::setEnv("VELMOR_FAKE_SESSION", c.session);
    test::setEnv("VELMOR_FAKE_GET_OUT", "partial");
    auto r = process::run(tool.path(), {"mcp", "get", "velmor"}, process::Output::Capture, 3s);
    // Running out of time is an error with a kind of its own, and the partial output does not turn
    // it into a result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorKind(), ErrorKind::Timeout);
    EXPECT_EQ(r.errorText(), tool.path() + " did not end within 3 s");
    auto pids = tool.pids();
    // Without this count, an empty list would let the loop below pass with nothing checked.
    EXPECT_EQ(pids.size(), c.processes);
    for (auto pid : pids) EXPECT_TRUE(test::processEnds(pid, 30s)) << pid;
  }
#ifndef _WIN32
  EXPECT_TRUE(ourChildren().empty());
#endif
}

// A program that answered and ended is read and believed even though a process it left keeps
// its output open: reading stops soon after, and that process is ended, also when it went off
// into a session of its own.
TEST(RunLimit, AnEndedProgramIsHeardThoughItsChildHoldsTheOutput) {
  for (const char* session : {"", "1"}) {
    SCOPED_TRACE(session);
    Tool tool;
    test::setEnv("VELMOR_FAKE_STRAY", "get");
    test::setEnv("VELMOR_FAKE_SESSION", session);
    test::setEnv("VELMOR_FAKE_GET_OUT", "an answer");
    test::setEnv("VELMOR_FAKE_GET_STATUS", "3");
    auto r = process::run(tool.path(), {"mcp", "get", "velmor"}, process::Output::Capture,
                          test::kNoHurry);
    // A status other than 0 is still a successful run: the error side is for a program that did
    // not start or did not end in time.
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ(r->out, "an answer");
    auto pids = tool.pids();
    EXPECT_EQ(pids.size(), 2u);
    // The child must end here too, though the run itself succeeded and no time limit was reached.
    for (auto pid : pids) EXPECT_TRUE(test::processEnds(pid, 30s)) << pid;
  }
}

#ifndef _WIN32
// This process ended by a signal while it waits, SIGKILL included: it ends as the signal ends
// it, and the program's whole tree ends too, the child that left for a session of its own
// included.
TEST(RunLimit, EndingThisProcessEndsTheTree) {
  // SIGKILL cannot be caught, so in that round no handler in the waiting process can do the
  // clearing up; the tree has to end without its help.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(sig);
    Tool tool;
    test::setEnv("VELMOR_FAKE_HANG", "get");
    test::setEnv("VELMOR_FAKE_STRAY", "get");
    test::setEnv("VELMOR_FAKE_SESSION", "1");
    // The forked copy does the waiting and takes the signal, while the test process stays alive to
    // watch what becomes of it and of the tree.
    pid_t waiter = fork();
    if (waiter == 0) {
      (void)process::run(tool.path(), {"mcp", "get", "velmor"}, process::Output::Capture,
                         test::kNoHurry);
      // _exit skips destructors and the test framework's own ending, which belong to the parent.
      // Getting here also fails the test, since the parent expects an end by signal.
      _exit(0);
    }
    ASSERT_GT(waiter, 0);
    // The signal is held back until both ids are noted; sent sooner, it could arrive before the
    // child exists.
    test::waitUntil([&] { return tool.pids().size() >= 2; }, 30s);
    auto pids = tool.pids();
    ASSERT_EQ(pids.size(), 2u);
    kill(waiter, sig);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    // The waiter must die of the signal itself: an exit code such as 130 after SIGINT would not
    // pass as being signalled.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    for (auto pid : pids) {
      const bool ended = test::processEnds(pid, 30s);
      EXPECT_TRUE(ended) << pid;
      // A process that outlived the wait is killed here, so that a failed check does not leave a
      // hanging tool on the machine.
      if (!ended) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}
#endif

}  // namespace
}  // namespace velmor
