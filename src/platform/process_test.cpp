#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/winstr.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;

/// Waits for a file that the started program writes last; the program runs on its own.
bool waitFor(const stdfs::path& p) {
  for (int i = 0; i < 300; ++i) {
    if (stdfs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

#ifdef _WIN32

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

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
  EXPECT_EQ(process::quoteArg(L"plain"), L"plain");
  EXPECT_EQ(process::quoteArg(L""), L"\"\"");
}

std::string systemFolder() {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let cmd finish and close the file
}

TEST(SpawnDetached, MissingOrRelativeProgramIsAnError) {
  test::TempDir dir;
  EXPECT_FALSE(process::spawnDetached((dir / "missing.exe").string(), {}).ok());
  EXPECT_FALSE(process::spawnDetached("cmd.exe", {"/c", "exit"}).ok());
  EXPECT_FALSE(process::spawnDetached("system32\\cmd.exe", {"/c", "exit"}).ok());
}

TEST(Run, WaitsAndReportsHowTheProgramEnded) {
  const std::string cmd = systemFolder() + "\\cmd.exe";
  auto r = process::run(cmd, {"/c", "echo out& exit 3"}, process::Output::Capture);
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out.substr(0, 3), "out");
  r = process::run(cmd, {"/c", "echo out& exit 0"}, process::Output::Discard);
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "");
  test::TempDir dir;
  EXPECT_FALSE(process::run((dir / "missing.exe").string(), {}, process::Output::Capture).ok());
  EXPECT_FALSE(process::run("cmd.exe", {"/c", "exit"}, process::Output::Capture).ok());
}

TEST(RunJoined, WaitsAndNamesTheExitStatus) {
  const std::string cmd = systemFolder() + "\\cmd.exe";
  EXPECT_TRUE(process::runJoined(cmd, {"/c", "exit 0"}).ok());
  auto st = process::runJoined(cmd, {"/c", "exit 3"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.errorText(), cmd + " exited with status 3");
  test::TempDir dir;
  auto missing = (dir / "missing.exe").string();
  auto gone = process::runJoined(missing, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.errorText().rfind("cannot start " + missing + ": ", 0), 0u) << gone.errorText();
  EXPECT_FALSE(process::runJoined("cmd.exe", {"/c", "exit 0"}).ok());
}

#else

/// Processes whose parent is this test process.
std::vector<int> ourChildren() {
  std::vector<int> kids;
  DIR* d = opendir("/proc");
  if (!d) return kids;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::readAll("/proc/" + name + "/stat");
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
  ASSERT_EQ(dup2(null, 77), 77);
  close(null);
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
  std::string rest = got.substr(streams.size());
  EXPECT_NE(rest.substr(0, rest.find('\n')), std::to_string(getpid()))
      << "the program is our child";
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), "[" + odd + "]");
  // The middle process was reaped at once; the program was never ours to wait for.
  EXPECT_TRUE(ourChildren().empty());
}

TEST(SpawnDetached, ReturnsWhileTheProgramRuns) {
  test::TempDir dir;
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

TEST(SpawnDetached, UnstartableProgramIsAnError) {
  test::TempDir dir;
  auto plain = dir / "not-executable";
  test::writeAll(plain, "#!/bin/sh\nexit 0\n");
  auto broken = dir / "bad-interpreter";
  test::writeAll(broken, "#!/nonexistent/interpreter\n");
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

TEST(Run, WaitsAndReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    process::Output output;
    int status;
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
    auto r = process::run("/bin/sh", {"-c", c.script}, c.output);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, c.out);
  }
  EXPECT_TRUE(ourChildren().empty());
}

TEST(Run, UnstartableProgramIsAnError) {
  test::TempDir dir;
  auto plain = dir / "not-executable";
  test::writeAll(plain, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(process::run(plain.string(), {}, process::Output::Capture).errorText(),
            "cannot start " + plain.string() + ": Permission denied");
  EXPECT_EQ(process::run((dir / "missing").string(), {}, process::Output::Capture).errorText(),
            "cannot start " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(process::run("sh", {}, process::Output::Capture).errorText(),
            "program path is not absolute: sh");
  EXPECT_TRUE(ourChildren().empty());
}

// Runs `program` with our standard output and error sent to files; returns what they got.
struct Joined {
  Status st;
  std::string out, err;
};
Joined runCaptured(const std::string& program, const std::vector<std::string>& args) {
  test::TempDir dir;
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int savedOut = dup(1), savedErr = dup(2);
  dup2(out, 1);
  dup2(err, 2);
  Joined j{process::runJoined(program, args), "", ""};
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {out, err, savedOut, savedErr}) close(fd);
  j.out = test::readAll(dir / "out");
  j.err = test::readAll(dir / "err");
  return j;
}

TEST(RunJoined, OutputOnOursInputFromTheNullDeviceArgumentsAsGiven) {
  const std::string odd = "two words 'single' \"double\" $HOME \\ ;|*";
  // A descriptor this process leaves inheritable: the program must not get it.
  int null = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(null, 77), 77);
  close(null);
  auto j =
      runCaptured("/bin/sh", {"-c",
                              "readlink /proc/$$/fd/0; printf '[%s]\\n' \"$1\"; echo to-err >&2; "
                              "if [ -e /proc/$$/fd/77 ]; then echo leaked; fi",
                              "sh", odd});
  close(77);
  ASSERT_TRUE(j.st.ok()) << j.st.errorText();
  EXPECT_EQ(j.out, "/dev/null\n[" + odd + "]\n");
  EXPECT_EQ(j.err, "to-err\n");
  EXPECT_TRUE(ourChildren().empty());
}

TEST(RunJoined, ErrorsNameTheStatusTheSignalOrWhyItDidNotStart) {
  auto exited = process::runJoined("/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.errorText(), "/bin/sh exited with status 3");
  auto killed = process::runJoined("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.errorText(), "/bin/sh was ended by signal 9");
  test::TempDir dir;
  auto missing = (dir / "missing").string();
  auto gone = process::runJoined(missing, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.errorText(), "cannot start " + missing + ": No such file or directory");
  EXPECT_FALSE(process::runJoined("sh", {"-c", "exit 0"}).ok());
  EXPECT_TRUE(ourChildren().empty());
}

#endif

}  // namespace
}  // namespace velmor
