#include "platform/wsdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/testsupport.h"
#include "testlink.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace velmor::wsdir {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeAll;

#define NEED_LINK(target, link, dir)                                                          \
  do {                                                                                        \
    if (!test::trackedLink(target, link, dir)) {                                              \
      GTEST_SKIP() << test::noLinksHere()                                                     \
                   << "; on Windows the handle refuses every reparse point it meets, as the " \
                      "Linux build refuses links";                                            \
    }                                                                                         \
  } while (0)

// Both ways of resolving names on Linux: openat2, and the openat walk used where it is missing.
class WsDir : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::create_directories(ws / "notes" / "sub");
    writeAll(ws / "notes" / "a.txt", "alpha");
    fs::create_directories(outside);
    writeAll(outside / "secret.txt", "SENTINEL");
  }
  void TearDown() override { test::removeTrackedLinks(); }
  Dir openWs() {
    Ways ways;
    ways.walk = GetParam();
    auto d = Dir::open(ws.string(), ways);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.errorText());
    return std::move(d).value();
  }
  TempDir tmp;
  fs::path ws = tmp / "Velmor";
  fs::path outside = tmp / "outside";
};

TEST_P(WsDir, OpenRefusesMissingFileAndLink) {
  EXPECT_FALSE(Dir::open((tmp / "missing").string()).ok());
  EXPECT_FALSE(Dir::open((ws / "notes" / "a.txt").string()).ok());
  EXPECT_TRUE(Dir::open(ws.string()).ok());
  NEED_LINK(ws, tmp / "wslink", true);
  EXPECT_FALSE(Dir::open((tmp / "wslink").string()).ok());
  auto i = lstatPath((tmp / "wslink").string());
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->kind, Kind::Link);
}

TEST_P(WsDir, ExamineKindsSizesAndRefusedNames) {
  Dir d = openWs();
  struct Case {
    std::string rel;
    bool ok;
    Kind kind;
  } cases[] = {
      {".", true, Kind::Folder},
      {"notes", true, Kind::Folder},
      {"notes/a.txt", true, Kind::File},
      {"notes\\a.txt", true, Kind::File},  // both separators, as the contract says
      {"notes/missing.txt", true, Kind::Missing},
      {"missing/a.txt", true, Kind::Missing},
      {"../outside/secret.txt", false, Kind::Missing},
      {"notes/../../outside/secret.txt", false, Kind::Missing},
      {"/etc/passwd", false, Kind::Missing},
      {"\\a.txt", false, Kind::Missing},
      {"", false, Kind::Missing},
      {std::string("notes/a.txt\0/x", 14), false, Kind::Missing},
  };
  for (const auto& c : cases) {
    for (bool follow : {false, true}) {
      auto r = follow ? d.stat(c.rel) : d.lstat(c.rel);
      ASSERT_EQ(r.ok(), c.ok) << c.rel << " follow=" << follow;
      if (r.ok()) {
        EXPECT_EQ(r->kind, c.kind) << c.rel;
      }
    }
  }
  auto a = d.lstat("notes/a.txt");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size, 5u);
}

TEST_P(WsDir, LinkedFoldersNeverLeadOut) {
  NEED_LINK(outside, ws / "out", true);
  ASSERT_TRUE(test::trackedLink("notes", ws / "in-dir", true));
  Dir d = openWs();
  for (const char* rel : {"out", "in-dir"}) {
    auto r = d.lstat(rel);
    ASSERT_TRUE(r.ok()) << rel;
    EXPECT_EQ(r->kind, Kind::Link) << rel;
  }
  // Through a linked folder nothing is examined, opened, listed or created, even when it
  // points back inside.
  for (const char* base : {"out", "in-dir"}) {
    std::string b(base);
    EXPECT_FALSE(d.lstat(b + "/secret.txt").ok()) << b;
    auto followed =
        d.stat(b + "/secret.txt");  // openat2 may follow in-dir, to notes/, where it is missing
    EXPECT_TRUE(!followed.ok() || followed->kind == Kind::Missing) << b;
    // Refused as a link, whatever it points at: callers tell this apart from a missing name.
    auto read = d.openRead(b + "/secret.txt");
    ASSERT_FALSE(read.ok()) << b;
    EXPECT_EQ(read.errorKind(), ErrorKind::LinkRefused) << b << ": " << read.errorText();
    EXPECT_FALSE(d.openRead(b + "/a.txt").ok()) << b;
    auto listed = d.entries(b, 100);
    ASSERT_FALSE(listed.ok()) << b;
    EXPECT_EQ(listed.errorKind(), ErrorKind::LinkRefused) << b << ": " << listed.errorText();
    Status made = d.createExclusive(b + "/new.txt", "x");
    ASSERT_FALSE(made.ok()) << b;
    EXPECT_EQ(made.errorKind(), ErrorKind::LinkRefused) << b << ": " << made.errorText();
  }
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(ws / "notes" / "new.txt"));
#ifndef _WIN32
  // openat2 follows a link that stays inside; the walk refuses it.
  auto in = d.stat("in-dir");
  ASSERT_EQ(in.ok(), !GetParam());
  if (in.ok()) {
    EXPECT_EQ(in->kind, Kind::Folder);
  }
#endif
  EXPECT_FALSE(d.stat("out").ok());
  EXPECT_FALSE(d.stat("out/secret.txt").ok());
}

TEST_P(WsDir, LinkedFilesAreRefused) {
  NEED_LINK(outside / "secret.txt", ws / "secret-link.txt", false);
  if (!test::fileLinksShow())
    GTEST_SKIP() << "Wine's listing marks only links to folders (attributes 0x410); a link to a "
                    "file looks like the "
                    "file itself there. On Windows a file symbolic link carries "
                    "FILE_ATTRIBUTE_REPARSE_POINT on its "
                    "handle and in its folder's listing and is refused like a linked folder";
  ASSERT_TRUE(test::trackedLink("notes/a.txt", ws / "inside.txt", false));
  ASSERT_TRUE(test::trackedLink("nowhere.txt", ws / "dangling.txt", false));
  Dir d = openWs();
  for (const char* rel : {"secret-link.txt", "inside.txt", "dangling.txt"}) {
    auto r = d.lstat(rel);
    ASSERT_TRUE(r.ok()) << rel;
    EXPECT_EQ(r->kind, Kind::Link) << rel;
  }
  EXPECT_FALSE(d.stat("secret-link.txt").ok());
  EXPECT_FALSE(d.openRead("secret-link.txt").ok());
  EXPECT_FALSE(d.openRead("inside.txt").ok());
  auto dangling = d.createExclusive("dangling.txt", "x");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.errorKind(), ErrorKind::Exists) << dangling.errorText();
  EXPECT_FALSE(fs::exists(ws / "nowhere.txt"));
  // Following a link is allowed only where it stays inside, and only where the system can
  // check that (openat2); the walk and the Windows handle refuse every link.
  auto in = d.stat("inside.txt");
#ifdef _WIN32
  const bool refusesAll = true;
#else
  const bool refusesAll = GetParam();
#endif
  ASSERT_EQ(in.ok(), !refusesAll);
  if (in.ok()) {
    EXPECT_EQ(in->kind, Kind::File);
  }
}

TEST_P(WsDir, ReadsRegularFilesOnly) {
  Dir d = openWs();
  auto r = d.openRead("notes/a.txt");
  ASSERT_TRUE(r.ok()) << r.errorText();
  auto first = r->read(3);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "alp");
  auto rest = r->read(100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "ha");
  EXPECT_FALSE(d.openRead("notes").ok());
  EXPECT_FALSE(d.openRead(".").ok());
  EXPECT_FALSE(d.openRead("notes/missing.txt").ok());
#ifndef _WIN32
  // A FIFO must neither block nor be read.
  ASSERT_EQ(::mkfifo((ws / "pipe.txt").c_str(), 0600), 0);
  EXPECT_FALSE(d.openRead("pipe.txt").ok());
  auto p = d.stat("pipe.txt");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kind, Kind::Other);
  // Examining needs no read permission.
  writeAll(ws / "locked.txt", "x");
  fs::permissions(ws / "locked.txt", fs::perms::none);
  auto l = d.stat("locked.txt");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->kind, Kind::File);
#endif
}

TEST_P(WsDir, CreatesExclusivelyWithOwnerOnlyMode) {
  Dir d = openWs();
  Status s = [&] {
    test::ClearedUmask cleared;
    return d.createExclusive("notes/new.txt", std::string("line\nОтчёт", 15));
  }();
  ASSERT_TRUE(s.ok()) << s.errorText();
  EXPECT_EQ(test::readAll(ws / "notes" / "new.txt"), "line\nОтчёт");
#ifndef _WIN32
  EXPECT_EQ(test::modeOf(ws / "notes" / "new.txt"), 0600u);
#endif
  // Every refusal happens before anything is written: none of them is of kind Write.
  struct Refused {
    const char* rel;
    ErrorKind kind;
  } refused[] = {
      {"notes/new.txt", ErrorKind::Exists}, {"notes", ErrorKind::Exists},
      {"notes/a.txt", ErrorKind::Exists},   {"missing/x.txt", ErrorKind::NotFound},
      {"../x.txt", ErrorKind::Other},       {".", ErrorKind::Other},
  };
  for (const auto& c : refused) {
    Status again = d.createExclusive(c.rel, "other");
    ASSERT_FALSE(again.ok()) << c.rel;
    EXPECT_EQ(again.errorKind(), c.kind) << c.rel << ": " << again.errorText();
  }
  EXPECT_EQ(test::readAll(ws / "notes" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(tmp / "x.txt"));
}

TEST_P(WsDir, EntriesStopAtTheCountAndReportKinds) {
  for (int i = 0; i < 10; ++i) writeAll(ws / "notes" / ("f" + std::to_string(i) + ".txt"), "");
  writeAll(ws / fs::u8path("Отчёт.txt"), "");
  Dir d = openWs();
  auto three = d.entries("notes", 3);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->size(), 3u);
  auto none = d.entries("notes", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto all = d.entries("notes", 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 12u);  // a.txt, sub, f0..f9
  for (const auto& e : *all) {
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
    EXPECT_EQ(e.kind, e.name == "sub" ? Kind::Folder : Kind::File) << e.name;
  }
  auto top = d.entries(".", 100);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(
      std::any_of(top->begin(), top->end(), [](const Entry& e) { return e.name == "Отчёт.txt"; }));
  auto file = d.entries("notes/a.txt", 10);
  ASSERT_FALSE(file.ok());
  // A name that is no folder fails at opening, not while reading entries.
  EXPECT_NE(file.errorKind(), ErrorKind::Read) << file.errorText();
  EXPECT_FALSE(d.entries("..", 10).ok());
  // A link in a listing is reported as a link, not as what it points at.
  NEED_LINK(ws / "notes", ws / "notes-link", true);
  auto withLink = d.entries(".", 100);
  ASSERT_TRUE(withLink.ok());
  auto it = std::find_if(withLink->begin(), withLink->end(),
                         [](const Entry& e) { return e.name == "notes-link"; });
  ASSERT_NE(it, withLink->end());
  EXPECT_EQ(it->kind, Kind::Link);
}

// The splitter both backends share: what a name breaks into, and what refuses it whole.
TEST(WsDirSplit, ComponentsAndRefusals) {
  struct Case {
    std::string rel;
    bool ok;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"a.txt", true, {"a.txt"}},
      {"notes/a.txt", true, {"notes", "a.txt"}},
      {"notes\\sub/a.txt", true, {"notes", "sub", "a.txt"}},
      {"./notes//./a.txt/", true, {"notes", "a.txt"}},
      {".", true, {}},
      {"a..b/..c", true, {"a..b", "..c"}},
      {"", false, {}},
      {"/etc/passwd", false, {}},
      {"\\a.txt", false, {}},
      {"..", false, {}},
      {"notes/../a.txt", false, {}},
      {"notes\\..", false, {}},
      {std::string("a.txt\0.exe", 9), false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got{"stale"};
    ASSERT_EQ(detail::split(c.rel, got), c.ok) << c.rel;
    if (c.ok) {
      EXPECT_EQ(got, c.parts) << c.rel;
    }
  }
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Handle, WsDir, ::testing::Values(false));
#else
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, WsDir, ::testing::Values(false, true), [](const auto& p) {
  return p.param ? std::string("Walk") : std::string("Openat2");
});
#endif

}  // namespace
}  // namespace velmor::wsdir
