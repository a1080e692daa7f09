#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "recording_clock.h"
#include "testlink.h"
#include "testsupport.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor::fs {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::u8;

TEST(Join, CleansLexically) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\me", "Velmor", "C:\\Users\\me\\Velmor"},
      {"C:\\Users\\me\\", "robot.json", "C:\\Users\\me\\robot.json"},
      {"C:/Users//me/./x/..", "Velmor", "C:\\Users\\me\\Velmor"},
      {"C:\\", "..\\a", "C:\\a"},
      {"C:..", "a", "C:..\\a"},
      {"\\\\server\\share\\d", "..\\..\\e", "\\\\server\\share\\e"},
      {"a", "..\\..", ".."},
      {"", "", "."},
#else
      {"/home/me", "Velmor", "/home/me/Velmor"},
      {"/home/me/", "robot.json", "/home/me/robot.json"},
      {"/home//me/./x/..", "Velmor", "/home/me/Velmor"},
      {"/", "../a", "/a"},
      {"a", "../..", ".."},
      {"a/b", "../c", "a/c"},
      {"", "", "."},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// The one splitter of a path into its folder and its last name, for every caller that needs
// the folder to sync or make a file in, or the name a file is known by.
TEST(Join, SplitsAtTheLastSeparator) {
  struct Case {
    const char *path, *folder, *name;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\me\\robot.json", "C:\\Users\\me", "robot.json"},
      {"C:\\Users/me/robot.json", "C:\\Users/me", "robot.json"},
      {"\\robot.json", "\\", "robot.json"},
#else
      {"/home/me/robot.json", "/home/me", "robot.json"},
      {"a\\b", ".", "a\\b"},  // a backslash is part of a POSIX name
      {"/robot.json", "/", "robot.json"},
#endif
      {"robot.json", ".", "robot.json"},
      {"a/b/", "a/b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(fileName(c.path), c.name) << c.path;
  }
}

// What the program reads by path it opens without following a last link and without waiting
// on a pipe: each of these either gives the bytes, "nothing there", or an error naming it.
TEST(ReadRegularFile, OnlyPlainFiles) {
  test::TempDir t;
  test::writeAll(t / "plain", "bytes");
  std::filesystem::create_directory(t / "folder");
  struct Case {
    std::string name;
    std::size_t limit;
    std::optional<std::string> content;  // nullopt: nothing there
    bool fails;
  } cases[] = {
      {"plain", 5, "bytes", false},
      {"missing", 5, std::nullopt, false},
      {"plain", 4, std::nullopt, true},  // longer than the limit
      {"folder", 100, std::nullopt, true},
#ifndef _WIN32
      {"link", 100, std::nullopt, true},
      {"fifo", 100, std::nullopt, true},  // no writer: must not wait for one
#endif
  };
#ifndef _WIN32
  std::filesystem::create_symlink(t / "plain", t / "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
#endif
  for (const auto& c : cases) {
    std::string path = (t / c.name).string();
    auto r = readRegularFile(path, c.limit);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.errorText().find(path), std::string::npos) << r.errorText();
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.errorText();
      EXPECT_EQ(*r, c.content) << c.name;
    }
  }
}

// Under Wine a Unix link inside the drive is followed even with FILE_FLAG_OPEN_REPARSE_POINT and
// its handle carries no reparse attribute, so the link cases below cannot show there and are
// passed over. Real Windows opens the link itself, sees FILE_ATTRIBUTE_REPARSE_POINT on the
// handle and refuses it the same way.

// What may stand where a file of the program belongs, and how each must be refused. Each
// setup makes `name` in `dir` and tells what the refusal must leave alone.
struct Hostile {
  const char* what;
  ErrorKind kind;
  bool needsLinks;
  std::function<void(const TempDir&, const stdfs::path&)> make;
};

std::vector<Hostile> hostileNames() {
  std::vector<Hostile> all = {
      {"link to another file", ErrorKind::LinkRefused, true,
       [](const TempDir& t, const stdfs::path& name) {
         test::writeAll(t / "precious", "keep\n");
         ASSERT_TRUE(test::trackedLink(t / "precious", name, false));
       }},
      {"dangling link", ErrorKind::LinkRefused, true,
       [](const TempDir& t, const stdfs::path& name) {
         ASSERT_TRUE(test::trackedLink(t / "created-through-link", name, false));
       }},
      {"folder", ErrorKind::NotRegular, false,
       [](const TempDir&, const stdfs::path& name) { stdfs::create_directory(name); }},
#ifndef _WIN32
      {"FIFO", ErrorKind::NotRegular, false,
       [](const TempDir&, const stdfs::path& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"link to an endless device", ErrorKind::LinkRefused, true,
       [](const TempDir&, const stdfs::path& name) {
         ASSERT_TRUE(test::trackedLink("/dev/zero", name, false));
       }},
      {"link to the standard output", ErrorKind::LinkRefused, true,
       [](const TempDir&, const stdfs::path& name) {
         ASSERT_TRUE(test::trackedLink("/proc/self/fd/1", name, false));
       }},
#endif
  };
  return all;
}

// Nothing the refusal touched: the linked file keeps its text, a dangling link made nothing.
void expectUntouched(const TempDir& t) {
  EXPECT_EQ(test::readAll(t / "precious"), stdfs::exists(t / "precious") ? "keep\n" : "");
  EXPECT_FALSE(stdfs::exists(t / "created-through-link"));
}

TEST(RegularFile, ReadRefusesWhatIsNoRegularFile) {
  for (const auto& h : hostileNames()) {
    SCOPED_TRACE(h.what);
    if (h.needsLinks && !test::fileLinksShow()) continue;
    TempDir t;
    const stdfs::path name = t / "robot.json";
    h.make(t, name);
    auto r = readRegularFile(u8(name), 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorKind(), h.kind);
    EXPECT_EQ(r.errorText().rfind("open " + u8(name) + ": ", 0), 0u) << r.errorText();
    // The handle that a reader in pieces keeps is refused the same way.
    auto f = File::openForReading(u8(name));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.errorKind(), h.kind);
    EXPECT_EQ(f.errorText(), r.errorText());
    expectUntouched(t);
    test::removeTrackedLinks();
  }
}

TEST(RegularFile, AppendRefusesWhatIsNoRegularFile) {
  for (const auto& h : hostileNames()) {
    SCOPED_TRACE(h.what);
    if (h.needsLinks && !test::fileLinksShow()) continue;
    TempDir t;
    const stdfs::path name = t / "audit.jsonl";
    h.make(t, name);
    auto f = File::openAppend(u8(name), 0600);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.errorKind(), h.kind);
    expectUntouched(t);
    test::removeTrackedLinks();
  }
}

TEST(RegularFile, LockFileRefusesWhatIsNoRegularFile) {
  for (const auto& h : hostileNames()) {
    SCOPED_TRACE(h.what);
    if (h.needsLinks && !test::fileLinksShow()) continue;
    TempDir t;
    const stdfs::path name = t / "robot.lock";
    h.make(t, name);
    auto f = openLockFile(u8(name), 0600);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.errorKind(), h.kind);
    expectUntouched(t);
    test::removeTrackedLinks();
  }
}

// The copies the firmware update runs and writes: only a name nobody has used, whatever stands
// there, and the mode asked for exactly.
TEST(CreateNew, OnlyANewNameWithItsMode) {
  test::ClearedUmask clear;
  TempDir t;
  for (unsigned mode : {0700u, 0600u}) {
    const stdfs::path name = t / ("new-" + std::to_string(mode));
    auto f = File::createNew(u8(name), mode);
    ASSERT_TRUE(f) << f.errorText();
    ASSERT_TRUE(f->write("bytes"));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(test::readAll(name), "bytes");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
#endif
  }
  test::writeAll(t / "taken", "old");
  auto taken = File::createNew(u8(t / "taken"), 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.errorKind(), ErrorKind::Exists);
  EXPECT_EQ(taken.errorText().rfind("open " + u8(t / "taken") + ": ", 0), 0u) << taken.errorText();
  EXPECT_EQ(test::readAll(t / "taken"), "old");
  for (const auto& h : hostileNames()) {
    SCOPED_TRACE(h.what);
    if (h.needsLinks && !test::fileLinksShow()) continue;
    TempDir u;
    const stdfs::path name = u / "esptool";
    h.make(u, name);
    EXPECT_FALSE(File::createNew(u8(name), 0700));
    expectUntouched(u);
    test::removeTrackedLinks();
  }
}

// A temporary file placed under a free name holds its bytes there; a taken name, a link of that
// name included, stays as it was, the error says Exists, and no temporary file is left.
TEST(Place, OnlyAFreeName) {
  TempDir t;
  auto leftovers = [&] {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(t.path()))
      if (u8(e.path().filename()).rfind(".tmp-", 0) == 0) names.insert(u8(e.path().filename()));
    return names;
  };
  auto placed = [&](const stdfs::path& target) {
    auto f = File::createTemp(u8(t.path()), ".tmp-");
    EXPECT_TRUE(f) << f.errorText();
    if (!f) return Status{};
    EXPECT_TRUE(f->write("new"));
    return f->place(u8(target));
  };
  ASSERT_TRUE(placed(t / "free"));
  EXPECT_EQ(test::readAll(t / "free"), "new");
  auto again = placed(t / "free");
  EXPECT_EQ(again.errorKind(), ErrorKind::Exists) << again.errorText();
  EXPECT_NE(again.errorText().find(u8(t / "free") + ": "), std::string::npos) << again.errorText();
  EXPECT_EQ(test::readAll(t / "free"), "new");
  if (test::fileLinksShow()) {
    ASSERT_TRUE(test::trackedLink(t / "missing", t / "dangling", false));
    EXPECT_EQ(placed(t / "dangling").errorKind(), ErrorKind::Exists);
    EXPECT_FALSE(stdfs::exists(t / "missing"));
    test::removeTrackedLinks();
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST(RegularFile, LinkUnderWineIsFollowed) {
  // Pins the gap the skipped cases above leave under Wine, so a Wine that starts to show
  // reparse points is noticed and the cases run there too.
  if (test::fileLinksShow()) GTEST_SKIP() << "links show here; the cases above run";
  TempDir t;
  test::writeAll(t / "precious", "keep\n");
  if (!test::trackedLink(t / "precious", t / "robot.json", false))
    GTEST_SKIP() << test::noLinksHere();
  auto r = readRegularFile(u8(t / "robot.json"), 1024);
  test::removeTrackedLinks();
  ASSERT_TRUE(r) << r.errorText();
  EXPECT_EQ(r->value_or(""), "keep\n");
}

#ifndef _WIN32
// A FIFO with a reader at its other end opens for writing without waiting, and is still no
// journal.
TEST(RegularFile, AppendRefusesFifoWithReader) {
  TempDir t;
  const stdfs::path name = t / "audit.jsonl";
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  os::Fd reader(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto f = File::openAppend(u8(name), 0600);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.errorKind(), ErrorKind::NotRegular);
  char c;
  EXPECT_EQ(::read(reader.get(), &c, 1), 0);  // nothing was written into it
}

TEST(RegularFile, AppendNarrowsWiderModes) {
  test::ClearedUmask clear;
  struct Case {
    int before;  // -1: the file does not exist yet
    unsigned want;
  } cases[] = {{-1, 0600}, {0644, 0600}, {0666, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir t;
    const stdfs::path name = t / "audit.jsonl";
    if (c.before >= 0) {
      test::writeAll(name, "old\n");
      ASSERT_EQ(::chmod(name.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    auto f = File::openAppend(u8(name), 0600);
    // A file its owner made read-only stays read-only (only wider bits are taken away); only
    // the superuser may still open it for writing.
    if ((c.want & 0200) || ::geteuid() == 0) {
      ASSERT_TRUE(f) << f.errorText();
      ASSERT_TRUE(f->write("new\n"));
      ASSERT_TRUE(f->close());
    } else {
      EXPECT_FALSE(f);
    }
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}
#endif

// What an appender sees of the file's end, and the turns the program's appenders take: a second
// opening of the file does not get the lock while the first holds it, and gets it once the
// first is closed; reads and appends of the file go on meanwhile.
TEST(AppendFile, LastByteAndTurns) {
  TempDir t;
  const std::string name = u8(t / "audit.jsonl");
  auto first = File::openAppend(name, 0600);
  ASSERT_TRUE(first) << first.errorText();
  auto last = first->lastByte();
  ASSERT_TRUE(last) << last.errorText();
  EXPECT_FALSE(last->has_value());  // empty
  ASSERT_TRUE(first->write("{\"a\":1}\n{\"b\""));
  last = first->lastByte();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, '"');

  ASSERT_TRUE(first->lock(std::chrono::milliseconds(0), systemClock()));
  auto second = File::openAppend(name, 0600);
  ASSERT_TRUE(second) << second.errorText();
  // The writers' whole wait of 2 s, on a clock that records its pauses instead of sleeping:
  // tries 1 ms apart until the wait is over, then no lock.
  test::RecordingClock clock;
  const auto start = clock.now();
  EXPECT_FALSE(second->lock(std::chrono::milliseconds(2000), clock));
  EXPECT_GE(clock.now() - start, std::chrono::milliseconds(2000));
  ASSERT_FALSE(clock.waits.empty());
  for (auto w : clock.waits) EXPECT_EQ(w, std::chrono::milliseconds(1));
  // The lock stops no one's appends or reads of the file.
  ASSERT_TRUE(second->write(":2}\n"));
  last = second->lastByte();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, '\n');
  EXPECT_EQ(test::readAll(t / "audit.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(second->lock(std::chrono::milliseconds(0), systemClock()));
  ASSERT_TRUE(second->close());
}

// A file opened for reading is read through its handle alone: a file renamed over its name
// meanwhile is not what it reads; a missing one is NotFound.
TEST(ReadingFile, ReadsTheFileItOpened) {
  TempDir t;
  test::writeAll(t / "receipts.jsonl", "first\n");
  auto f = File::openForReading(u8(t / "receipts.jsonl"));
  ASSERT_TRUE(f) << f.errorText();
#ifndef _WIN32
  // Windows (Wine) refuses to rename over a file held open.
  test::writeAll(t / "other", "replaced\n");
  ASSERT_TRUE(renameReplace(u8(t / "other"), u8(t / "receipts.jsonl")));
#endif
  auto size = f->size();
  ASSERT_TRUE(size) << size.errorText();
  EXPECT_EQ(*size, 6u);
  const std::pair<std::uint64_t, std::string> reads[] = {{0, "first\n"}, {2, "rs"}, {6, ""}};
  for (const auto& [at, want] : reads) {
    auto got = f->readAt(at, want.empty() ? 100 : want.size() + (at == 0 ? 94 : 0));
    ASSERT_TRUE(got) << got.errorText();
    EXPECT_EQ(*got, want) << at;
  }
  EXPECT_EQ(File::openForReading(u8(t / "missing")).errorKind(), ErrorKind::NotFound);
}

TEST(ReadExecutable, IsThisProgram) {
  auto self = readExecutable();
  ASSERT_TRUE(self.ok()) << self.errorText();
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.errorText();
  EXPECT_EQ(*self, test::readAll(std::filesystem::u8path(*path)));
}

// File errors name the operation and the path on both systems.
TEST(FileErrors, NameOperationAndPath) {
  test::TempDir t;
  std::string missing = join(t.str(), "nothing.json");
  auto removed = removeFile(missing);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.errorText().rfind("remove " + missing + ": ", 0), 0u) << removed.errorText();
  auto read = readFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.errorText().rfind("open " + missing + ": ", 0), 0u) << read.errorText();
  auto renamed = renameReplace(missing, join(t.str(), "to"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.errorText().rfind("rename " + join(t.str(), "to") + ": ", 0), 0u)
      << renamed.errorText();
}

#ifdef _WIN32
// Windows answers "access denied" alike when the file to replace is in use and when it is
// read-only or open with every sharing allowed; only a file in use is Busy, with the system's
// sharing-violation text. (A program running from the file is the installation's own test.)
// Under Wine a read-only file is replaced; Windows refuses it: either way it is never Busy.
TEST(RenameReplace, BusyOnlyWhenTheFileIsInUse) {
  struct Case {
    const char* name;
    bool held;
    DWORD share;  // how it is held open meanwhile
    bool readOnly;
    bool busy;
  } cases[] = {
      {"open without FILE_SHARE_DELETE", true, FILE_SHARE_READ | FILE_SHARE_WRITE, false, true},
      {"open, every sharing allowed", true, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       false, false},
      {"read-only", false, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string from = join(t.str(), "new"), to = join(t.str(), "copy.exe");
    test::writeAll(stdfs::u8path(from), "new");
    test::writeAll(stdfs::u8path(to), "old");
    if (c.readOnly) SetFileAttributesW(stdfs::u8path(to).c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE holder = c.held ? CreateFileW(stdfs::u8path(to).c_str(), GENERIC_READ, c.share, nullptr,
                                         OPEN_EXISTING, 0, nullptr)
                           : INVALID_HANDLE_VALUE;
    auto st = renameReplace(from, to);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    SetFileAttributesW(stdfs::u8path(to).c_str(), FILE_ATTRIBUTE_NORMAL);
    if (c.busy) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.errorKind(), ErrorKind::Busy);
      EXPECT_EQ(st.errorText(), "rename " + to + ": " + win::systemText(ERROR_SHARING_VIOLATION));
    } else if (!st.ok()) {
      EXPECT_NE(st.errorKind(), ErrorKind::Busy);
      EXPECT_EQ(st.errorText(), "rename " + to + ": " + win::systemText(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(test::readAll(stdfs::u8path(to)), st.ok() ? "new" : "old");
  }
}
#endif

// Backup folders: each call makes a folder of its own, never one that exists, for the owner
// only; a parent that is missing is an error naming the path.
TEST(MakeUniqueDir, NewFolderEachTimeOwnerOnly) {
  test::TempDir t;
  std::set<std::string> made;
  for (int i = 0; i < 20; ++i) {
    auto dir = makeUniqueDir(t.str(), "backup-", 0700);
    ASSERT_TRUE(dir.ok()) << dir.errorText();
    EXPECT_TRUE(made.insert(*dir).second) << *dir;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(*dir)));
    EXPECT_EQ(std::filesystem::u8path(*dir).parent_path(), t.path());
    std::string name = std::filesystem::u8path(*dir).filename().string();
    EXPECT_EQ(name.rfind("backup-", 0), 0u);
    EXPECT_GT(name.size(), 7u);
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(std::filesystem::u8path(*dir)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
#endif
  }
  auto missing = makeUniqueDir((t / "missing").string(), "backup-", 0700);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.errorText().find((t / "missing").string()), std::string::npos)
      << missing.errorText();
}

// The names createTemp makes, and near misses that another program or a person may have made.
TEST(LeftoverTemps, OnlyCreateTempsNames) {
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {".velmor-0", true},
      {".velmor-7", true},
      {".velmor-9999999999", true},
      {".velmor-", false},
      {".velmor-12345678901", false},
      {".velmor-0123", false},
      {".velmor-12a", false},
      {".velmor--1", false},
      {"x.velmor-12", false},
      {".Velmor-12", false},
      {".velmor-12.tmp", false},
      {".velmor-1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::tempName(c.name, ".velmor-"), c.ours) << c.name;
  test::TempDir t;
  for (int i = 0; i < 20; ++i) {
    auto f = File::createTemp(t.str(), ".velmor-");
    ASSERT_TRUE(f.ok()) << f.errorText();
    EXPECT_TRUE(detail::tempName(stdfs::u8path(f->path()).filename().string(), ".velmor-"))
        << f->path();
  }
}

// A temporary file nobody holds goes; one this process still holds as createTemp made it
// stays, as does every other name, a folder of the name and a file of another folder.
TEST(LeftoverTemps, RemovesOnlyFilesNoProcessHolds) {
  test::TempDir t;
  auto held = File::createTemp(t.str(), ".velmor-");
  ASSERT_TRUE(held.ok()) << held.errorText();
  ASSERT_TRUE(held->write("new bytes").ok());
  const std::string heldName = stdfs::u8path(held->path()).filename().string();
  test::writeAll(t / ".velmor-4242", "left by a crash");
  test::writeAll(t / ".velmor-0042", "not a name of ours");
  test::writeAll(t / "robot.json", "{}");
  stdfs::create_directories(t / ".velmor-77");
  EXPECT_EQ(removeLeftoverTemps(t.str(), ".velmor-"), std::vector<std::string>{".velmor-4242"});
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(t.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{heldName, ".velmor-0042", "robot.json", ".velmor-77"}));
  ASSERT_TRUE(held->replace((t / "robot.json").string()).ok());
  EXPECT_EQ(test::readAll(t / "robot.json"), "new bytes");
  EXPECT_TRUE(removeLeftoverTemps((t / "missing").string(), ".velmor-").empty());
}

TEST(Folders, ListAndRemoveEmpty) {
  test::TempDir t;
  auto none = listFolder(t.str());
  ASSERT_TRUE(none.ok()) << none.errorText();
  EXPECT_TRUE(none->empty());
  test::writeAll(t / "a", "");
  stdfs::create_directories(t / "b");
  auto two = listFolder(t.str());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(std::set<std::string>(two->begin(), two->end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(listFolder((t / "missing").string()).errorKind(), ErrorKind::NotFound);
  EXPECT_FALSE(removeEmptyFolder(t.str()).ok());
  EXPECT_TRUE(removeEmptyFolder((t / "b").string()).ok());
  EXPECT_FALSE(stdfs::exists(t / "b"));
}

}  // namespace
}  // namespace velmor::fs
