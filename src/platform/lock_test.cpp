// Locks on a shared file: the robot's lock between the links (shared) and the firmware update
// (exclusive), on both builds; across processes and a holder's death on POSIX (the Windows
// build shows that in the black-box tests, where two velmor.exe share one Wine server).
#include "platform/lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "testsupport.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmor::lock {
namespace {

namespace stdfs = std::filesystem;
using test::u8;

TEST(Lock, SharedHoldersTogetherExclusiveAlone) {
  test::TempDir t;
  const std::string path = u8(t / "robot.lock");
  const std::string busy = "lock " + path + ": held by another process";
  struct Step {
    const char* what;
    Mode mode;
    bool taken;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // each taken lock is kept until the case ends
  } cases[] = {
      {"two shared", {{"first", Mode::Shared, true}, {"second", Mode::Shared, true}}},
      {"exclusive after shared",
       {{"shared", Mode::Shared, true}, {"exclusive", Mode::Exclusive, false}}},
      {"shared after exclusive",
       {{"exclusive", Mode::Exclusive, true}, {"shared", Mode::Shared, false}}},
      {"two exclusive", {{"first", Mode::Exclusive, true}, {"second", Mode::Exclusive, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Held> kept;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      auto h = tryLock(path, s.mode);
      ASSERT_EQ(h.ok(), s.taken) << (h ? "" : h.errorText());
      if (h) {
        EXPECT_TRUE(h->held());
        kept.push_back(std::move(*h));
      } else {
        EXPECT_EQ(h.errorKind(), ErrorKind::Busy);
        EXPECT_EQ(h.errorText(), busy);
      }
    }
  }
  // Every holder above went with its case: the lock is free again, for either mode.
  auto again = tryLock(path, Mode::Exclusive);
  ASSERT_TRUE(again) << again.errorText();
  // Released by hand, moved from or assigned over, a holder gives the lock up at once.
  again->release();
  EXPECT_FALSE(again->held());
  auto shared = tryLock(path, Mode::Shared);
  ASSERT_TRUE(shared) << shared.errorText();
  Held moved = std::move(*shared);
  EXPECT_FALSE(tryLock(path, Mode::Exclusive));
  moved = Held{};
  EXPECT_TRUE(tryLock(path, Mode::Exclusive));
}

// A lock file removed while held (uninstall, a failed run taking back its own) guards nothing
// for whoever opened it before: a holder checks that the name still leads to the file it holds,
// and the next lock is taken on the file that is there now.
TEST(Lock, RemovedWhileHeldIsTakenAnew) {
  test::TempDir d;
  const std::string path = u8(d / "robot.lock");
  auto first = tryLock(path, Mode::Exclusive);
  ASSERT_TRUE(first) << first.errorText();
  auto opened = fs::openLockFile(path, 0600);  // opened before the removal, as a racer would
  ASSERT_TRUE(opened) << opened.errorText();
  EXPECT_TRUE(fs::isAt(*opened, path));
  ASSERT_TRUE(fs::removeFile(path));
#ifndef _WIN32
  // (Windows keeps a removed file's name, leading to it, until its last handle closes, and makes
  // no new file there meanwhile: a racer's lock is then the only one.)
  EXPECT_FALSE(fs::isAt(*opened, path)) << "the name no longer leads to it";
  auto second = tryLock(path, Mode::Exclusive);  // a new file: free, though the old one is held
  ASSERT_TRUE(second) << second.errorText();
#endif
  test::writeAll(d / "robot.lock.new", "");
  auto again = fs::openLockFile(u8(d / "robot.lock.new"), 0600);
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::isAt(*again, path)) << "another file at the name is not the one held";
  EXPECT_TRUE(fs::isAt(*again, u8(d / "robot.lock.new")));
}

TEST(Lock, MissingFolderIsTheOpensError) {
  test::TempDir t;
  const std::string path = u8(t / "missing" / "robot.lock");
  auto h = tryLock(path, Mode::Shared);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.errorKind(), ErrorKind::NotFound);
  EXPECT_EQ(h.errorText().rfind("open " + path + ": ", 0), 0u) << h.errorText();
}

#ifndef _WIN32
// The file is the owner's only, and nothing but a plain file is locked: a link or a FIFO in its
// place is refused at once, and what a link points at is left alone.
TEST(Lock, FileIsPlainAndOwnerOnly) {
  test::ClearedUmask clear;
  test::TempDir t;
  const stdfs::path name = t / "robot.lock";
  ASSERT_TRUE(tryLock(u8(name), Mode::Shared));
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
  ASSERT_TRUE(tryLock(u8(name), Mode::Exclusive));
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  test::writeAll(t / "precious", "keep\n");
  ASSERT_EQ(::chmod((t / "precious").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((t / "precious").c_str(), (t / "linked.lock").c_str()), 0);
  ASSERT_EQ(::symlink((t / "nothing").c_str(), (t / "dangling.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo.lock").c_str(), 0600), 0);
  struct Case {
    const char* name;
    ErrorKind kind;
  } cases[] = {{"linked.lock", ErrorKind::LinkRefused},
               {"dangling.lock", ErrorKind::LinkRefused},
               {"fifo.lock", ErrorKind::NotRegular}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = tryLock(u8(t / c.name), Mode::Exclusive);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.errorKind(), c.kind);
  }
  EXPECT_EQ(test::readAll(t / "precious"), "keep\n");
  ASSERT_EQ(::stat((t / "precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(stdfs::exists(t / "nothing"));
}

// Another process's lock counts as much as our own, and the system drops it when that process
// dies, however it dies.
TEST(Lock, AnotherProcessHoldsItUntilItEnds) {
  test::TempDir t;
  const std::string path = u8(t / "robot.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto h = tryLock(path, Mode::Exclusive);
    char c = h ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  auto shared = tryLock(path, Mode::Shared);
  EXPECT_FALSE(shared);
  EXPECT_EQ(shared.errorKind(), ErrorKind::Busy);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(tryLock(path, Mode::Shared));
}
#endif

}  // namespace
}  // namespace velmor::lock
