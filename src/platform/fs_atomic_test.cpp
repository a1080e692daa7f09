// Replacing a file whole: the old bytes or the new ones, and no temporary file left behind
// whatever fails or ends the process meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "testsupport.h"

#ifndef _WIN32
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
#endif

}  // namespace
}  // namespace velmor
