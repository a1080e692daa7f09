#include "main/local.h"
#include "main/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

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
const std::string kKey = "04" + std::string(128, 'a');

int temporaries(const stdfs::path& dir) {
  int n = 0;
  for (auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".velmor-", 0) == 0) ++n;
  return n;
}

TEST(Local, FoldersAndMissingBinding) {
  test::TempDir t;
  test::useFolders(t.path());
  auto a = local();
  ASSERT_TRUE(a.ok()) << a.errorText();
  EXPECT_EQ(a->home, (t.path() / "home").string());
  EXPECT_EQ(a->dir, fs::join((t.path() / "config").string(), "Velmor"));
  EXPECT_EQ(a->workspace, fs::join((t.path() / "home").string(), "Velmor"));
  EXPECT_EQ(a->client, "Velmor");
  EXPECT_TRUE(a->cfg.Serial.empty());
  EXPECT_TRUE(a->cfg.Public.empty());
  EXPECT_FALSE(bound(*a));
  // Building the context creates nothing.
  EXPECT_FALSE(stdfs::exists(t.path() / "config" / "Velmor"));
  EXPECT_FALSE(stdfs::exists(t.path() / "home" / "Velmor"));
}

TEST(Local, BindingRecordIsCheckedAtStart) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"Serial":"A1","Public":")" + kKey + R"("})", true},
      {R"({"serial":"A1","public":")" + kKey + R"(","Extra":[1,{"x":2}]})", true},
      {R"( {"SERIAL":"x","Serial":"A1","Public":")" + kKey + R"("} )", true},
      {R"({"Serial":"A1","Public":")" + kKey.substr(1) + R"("})", false},
      {R"({"Serial":"A1","Public":")" + kKey + R"(a"})", false},
      {R"({"Serial":"","Public":")" + kKey + R"("})", false},
      {R"({"Serial":1,"Public":")" + kKey + R"("})", false},
      {"not json", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    test::TempDir t;
    test::useFolders(t.path());
    stdfs::create_directories(t.path() / "config" / "Velmor");
    test::writeAll(t.path() / "config" / "Velmor" / "robot.json", c.text);
    auto a = local();
    if (c.valid) {
      ASSERT_TRUE(a.ok()) << c.text << ": " << a.errorText();
      EXPECT_EQ(a->cfg.Serial, "A1");
      EXPECT_EQ(a->cfg.Public, kKey);
      EXPECT_TRUE(bound(*a));
    } else {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_EQ(a.errorText(), "Ошибка файла привязки робота");
    }
  }
}

TEST(Bound, FollowsTheFileOnDisk) {
  test::TempDir t;
  test::useFolders(t.path());
  auto dir = t.path() / "config" / "Velmor";
  stdfs::create_directories(dir);
  test::writeAll(dir / "robot.json", R"({"Serial":"A1","Public":")" + kKey + R"("})");
  auto a = local();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(bound(*a));
  // Same record, other spelling and member order: still bound.
  test::writeAll(dir / "robot.json", "{\n  \"public\": \"" + kKey + "\",\n  \"serial\": \"A1\"\n}");
  EXPECT_TRUE(bound(*a));
  // Another robot paired after this process started: cut off, though the record is valid.
  test::writeAll(dir / "robot.json", R"({"Serial":"B2","Public":")" + kKey + R"("})");
  EXPECT_FALSE(bound(*a));
  test::writeAll(dir / "robot.json", "garbage");
  EXPECT_FALSE(bound(*a));
  stdfs::remove(dir / "robot.json");
  EXPECT_FALSE(bound(*a));
}

TEST(AtomicFile, ReplacesAndLeavesNoTemporary) {
  test::TempDir t;
  std::string target = (t.path() / "robot.json").string();
  ASSERT_TRUE(atomicFile(target, "first", 0600).ok());
  EXPECT_EQ(test::readAll(target), "first");
  ASSERT_TRUE(atomicFile(target, "second, longer", 0600).ok());
  EXPECT_EQ(test::readAll(target), "second, longer");
  EXPECT_EQ(temporaries(t.path()), 0);
#ifndef _WIN32
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_TRUE(atomicFile((t.path() / "prog").string(), "x", 0700).ok());
  EXPECT_EQ(stdfs::status(t.path() / "prog").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);
#endif
  // A folder that does not exist: fails at once and creates nothing.
  auto missing = atomicFile((t.path() / "nowhere" / "robot.json").string(), "x", 0600);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(stdfs::exists(t.path() / "nowhere"));
  // The rename fails (a folder stands in the way): the old content stays, no temporary is left.
  stdfs::create_directories(t.path() / "taken" / "inner");
  auto blocked = atomicFile((t.path() / "taken").string(), "x", 0600);
  EXPECT_FALSE(blocked.ok());
  EXPECT_TRUE(stdfs::is_directory(t.path() / "taken" / "inner"));
  EXPECT_EQ(temporaries(t.path()), 0);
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
      10, [&] { return atomicFile(target, std::string(100, 'x'), 0600).errorText(); });
  EXPECT_EQ(got.rfind("write " + t.str() + "/.velmor-", 0), 0u) << got;
  EXPECT_NE(got.find(": File too large"), std::string::npos) << got;
  EXPECT_EQ(temporaries(t.path()), 0);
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
      (void)atomicFile(target, content, 0600);
      ::_exit(0);
    }
    test::setEnv("VELMOR_TEST_PAUSE_REPLACE", nullptr);
    // The child waits before the rename once the whole content is in its temporary file.
    bool written = false;
    for (int i = 0; i < 3000 && !written; ++i) {
      for (auto& e : stdfs::directory_iterator(t.path()))
        if (e.path().filename().string().rfind(".velmor-", 0) == 0 &&
            e.file_size() == content.size())
          written = true;
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(temporaries(t.path()), 0);
    EXPECT_EQ(test::readAll(target), "old");
  }

  test::TempDir t;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  ASSERT_TRUE(atomicFile((t.path() / "a").string(), "x", 0600).ok());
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
