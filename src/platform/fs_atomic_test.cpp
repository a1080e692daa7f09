// Replacing a file whole: the old bytes or the new ones, and no temporary file left behind
// whatever fails or ends the process meanwhile.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "testsupport.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

#include "platform/winstr.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;

TEST(AtomicFile, ReplacesAndLeavesNoTemporary) {
  test::TempDir t;
  std::string target = (t.path() / "robot.json").string();
  ASSERT_TRUE(fs::atomicFile(target, "first", 0600).ok());
  EXPECT_EQ(test::readAll(target), "first");
  ASSERT_TRUE(fs::atomicFile(target, "second, longer", 0600).ok());
  EXPECT_EQ(test::readAll(target), "second, longer");
  EXPECT_TRUE(test::temporaries(t.path()).empty());
#ifndef _WIN32
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_TRUE(fs::atomicFile((t.path() / "prog").string(), "x", 0700).ok());
  EXPECT_EQ(stdfs::status(t.path() / "prog").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);
#endif
  // A folder that does not exist: fails at once and creates nothing.
  auto missing = fs::atomicFile((t.path() / "nowhere" / "robot.json").string(), "x", 0600);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(stdfs::exists(t.path() / "nowhere"));
  // The rename fails (a folder stands in the way): the old content stays, no temporary is left.
  stdfs::create_directories(t.path() / "taken" / "inner");
  auto blocked = fs::atomicFile((t.path() / "taken").string(), "x", 0600);
  EXPECT_FALSE(blocked.ok());
  EXPECT_TRUE(stdfs::is_directory(t.path() / "taken" / "inner"));
  EXPECT_TRUE(test::temporaries(t.path()).empty());
}

#ifndef _WIN32
// The disk fills up while the temporary file is written (the file size limit of a child
// process makes the write fail part-way): the error names the temporary file, which is gone,
// and the target keeps its bytes.
TEST(AtomicFile, FailedWriteLeavesNoTemporary) {
  test::TempDir t;
  const std::string target = (t.path() / "robot.json").string();
  test::writeAll(target, "old");
  std::string got = test::withFileSizeLimit(
      10, [&] { return fs::atomicFile(target, std::string(100, 'x'), 0600).errorText(); });
  EXPECT_EQ(got.rfind("write " + t.str() + "/.velmor-", 0), 0u) << got;
  EXPECT_NE(got.find(": File too large"), std::string::npos) << got;
  EXPECT_TRUE(test::temporaries(t.path()).empty());
  EXPECT_EQ(test::readAll(target), "old");
}

// Ctrl+C or a termination signal while the new content waits in the temporary file: the
// process ends by that signal as before, the temporary file goes first, and the target keeps
// its bytes. A signal the process ignores stays ignored, and the signals are as they were
// once the file is replaced.
TEST(AtomicFile, InterruptionLeavesNoTemporary) {
  const std::string content(1 << 20, 'n');
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    test::TempDir t;
    const std::string target = (t.path() / "settings.json").string();
    test::writeAll(target, "old");
    test::setEnv("VELMOR_TEST_PAUSE_REPLACE", "settings.json");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)fs::atomicFile(target, content, 0600);
      ::_exit(0);
    }
    test::setEnv("VELMOR_TEST_PAUSE_REPLACE", nullptr);
    // The child waits before the rename once the whole content is in its temporary file.
    const bool written = test::waitUntil(
        [&] {
          for (auto& e : stdfs::directory_iterator(t.path()))
            if (e.path().filename().string().rfind(".velmor-", 0) == 0 &&
                e.file_size() == content.size())
              return true;
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    EXPECT_TRUE(written);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(test::temporaries(t.path()).empty());
    EXPECT_EQ(test::readAll(target), "old");
  }

  test::TempDir t;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  ASSERT_TRUE(fs::atomicFile((t.path() / "a").string(), "x", 0600).ok());
  struct sigaction now {};
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGHUP, &saved, nullptr);
}

// Two temporary files live at once when the process is told to end: it ends by that signal,
// neither file stays, and neither is put in place, whether the program goes on to discard
// them or to replace its targets with them.
TEST(AtomicFile, InterruptionWithTwoTemporariesLeavesNone) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replace" : "discard");
    test::TempDir t;
    const std::string first = (t.path() / "first.json").string();
    const std::string second = (t.path() / "second.json").string();
    test::writeAll(first, "old");
    test::writeAll(second, "old");
    std::array<int, 2> ready{}, go{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    ASSERT_EQ(::pipe(go.data()), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)::close(ready[0]);
      (void)::close(go[1]);
      {
        auto a = fs::File::createTemp(t.str(), ".velmor-");
        auto b = fs::File::createTemp(t.str(), ".velmor-");
        if (!a || !b || !a->write("new") || !b->write("new")) ::_exit(2);
        // Tells the test both files are there, then waits until it has sent the signal.
        (void)::write(ready[1], "r", 1);
        char c = 0;
        while (::read(go[0], &c, 1) > 0) {
        }
        if (replacing) {
          (void)b->replace(second);
          (void)a->replace(first);
        }
      }
      ::_exit(0);
    }
    (void)::close(ready[1]);
    (void)::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(test::temporaries(t.path()).size(), 2u);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    (void)::close(go[1]);
    (void)::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(test::temporaries(t.path()).size(), 0u);
    EXPECT_EQ(test::readAll(first), "old");
    EXPECT_EQ(test::readAll(second), "old");
  }
}
#endif

#ifdef _WIN32
// The child of the test below: makes two temporary files in the folder it is given, says so on
// its standard output with a byte the test framework's own lines never hold, and waits on its
// standard input for the end.
TEST(AtomicFile, TwoTemporariesChild) {
  const char* dir = std::getenv("VELMOR_FS_TEST_TEMPS");
  if (dir == nullptr) GTEST_SKIP() << "run by KilledWithTwoTemporariesLeavesNone";
  auto a = fs::File::createTemp(dir, ".velmor-");
  auto b = fs::File::createTemp(dir, ".velmor-");
  ASSERT_TRUE(a && b && a->write("new") && b->write("new"));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "\a", 1, &n, nullptr));
  char c = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
}

// A process killed while it holds two temporary files leaves neither behind.
TEST(AtomicFile, KilledWithTwoTemporariesLeavesNone) {
  if (std::getenv("VELMOR_FS_TEST_TEMPS") != nullptr) GTEST_SKIP() << "the child";
  test::TempDir t;
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  ASSERT_FALSE(self.empty());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inherit, 0));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMOR_FS_TEST_TEMPS", win::widen(t.str()).c_str()));
  std::wstring command = L"\"" + self + L"\" --gtest_filter=AtomicFile.TwoTemporariesChild";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &si, &pi);
  SetEnvironmentVariableW(L"VELMOR_FS_TEST_TEMPS", nullptr);
  CloseHandle(outWrite);
  CloseHandle(inRead);
  ASSERT_TRUE(started);
  char c = 0;
  DWORD n = 0;
  while (c != '\a' && ReadFile(outRead, &c, 1, &n, nullptr) && n == 1) {
  }
  EXPECT_EQ(c, '\a');
  EXPECT_EQ(test::temporaries(t.path()).size(), 2u);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  for (HANDLE h : {pi.hProcess, pi.hThread, outRead, inWrite}) CloseHandle(h);
  EXPECT_EQ(test::temporaries(t.path()).size(), 0u);
}
#endif

}  // namespace
}  // namespace velmor
