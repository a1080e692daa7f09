#include "approval/diaglog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> linesIn(const stdfs::path& file) {
  std::vector<std::string> lines;
  if (!stdfs::exists(file)) return lines;
  std::istringstream in(test::readAll(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A whole log line: the UTC time, the process, then a start or a failure.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z \[\d+\] (start|error) [^\n]*)");

// Whatever a failure's text and cause hold, it stays one line, its values quoted and escaped.
TEST(DiagLog, AFailureIsOneLine) {
  struct Case {
    const char* what;
    Error error;
    std::string written;  // what follows "] " on the line
  } cases[] = {
      {"a text alone", fail("Velmor отключён"),
       R"(error step="mcp" kind=Other shown="Velmor отключён")"},
      {"a cause",
       causedBy(fail("Не удалось открыть журнал"),
                fail(ErrorKind::LinkRefused, "open /a b/audit.jsonl: not a regular file (a link)")),
       R"x(error step="mcp" kind=Other shown="Не удалось открыть журнал" cause="open /a b/audit.jsonl: not a regular file (a link)")x"},
      {"lines, quotes and controls",
       causedBy(fail(ErrorKind::Busy, "one\ntwo \"2\"\r\t\\"), "x\x01y"),
       R"(error step="mcp" kind=Busy shown="one\ntwo \"2\"\x0d\x09\" cause="x\x01y")"},
      {"a long text", fail(std::string(3000, 'a')),
       "error step=\"mcp\" kind=Other shown=\"" + std::string(2000, 'a') + "...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir t;
    diag::failed(t.str(), "mcp", c.error);
    auto lines = linesIn(diag::logPath(t.str()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), c.written);
  }
}

// A loop of failures never takes either file past the bound: the log is rotated to
// velmor.log.1, which the next rotation replaces; the last failures read back in order, and
// start lines are not among them.
TEST(DiagLog, BoundHoldsUnderALoopOfFailures) {
  test::TempDir t;
  const std::string dir = t.str();
  constexpr std::uint64_t kBound = 4096;
  diag::started(dir, "1.0", "install", "", "/x/velmor");
  for (int i = 0; i < 1000; ++i) {
    diag::failed(dir, "step " + std::to_string(i), fail("Не удалось записать журнал"), kBound);
    ASSERT_LE(stdfs::file_size(diag::logPath(dir)), kBound) << i;
    if (stdfs::exists(diag::oldLogPath(dir))) {
      ASSERT_LE(stdfs::file_size(diag::oldLogPath(dir)), kBound) << i;
    }
  }
  // Both files hold whole lines only; the older one was filled to near the bound.
  EXPECT_GT(stdfs::file_size(diag::oldLogPath(dir)), kBound / 2);
  for (const auto& file : {diag::logPath(dir), diag::oldLogPath(dir)}) {
    auto lines = linesIn(file);
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  }
  diag::started(dir, "1.0", "mcp", "Codex", "/x/velmor");
  auto last = diag::lastFailures(dir, 3);
  ASSERT_EQ(last.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(
        last[static_cast<std::size_t>(i)].find("step=\"step " + std::to_string(997 + i) + "\""),
        std::string::npos)
        << last[static_cast<std::size_t>(i)];
  // The older file's failures come first when the newer one holds too few.
  auto all = diag::lastFailures(dir, 100000);
  EXPECT_EQ(all.size(),
            linesIn(diag::oldLogPath(dir)).size() + linesIn(diag::logPath(dir)).size() - 1);
  EXPECT_NE(all.back().find("step=\"step 999\""), std::string::npos);
}

// No log, no folder: nothing read, nothing made.
TEST(DiagLog, NoFolderNoLog) {
  test::TempDir t;
  const std::string dir = (t / "config" / "Velmor").string();
  diag::started(dir, "1.0", "mcp", "Codex", "/x/velmor");
  diag::failed(dir, "mcp", fail("Velmor отключён"));
  EXPECT_FALSE(stdfs::exists(t / "config"));
  EXPECT_TRUE(diag::lastFailures(dir, 5).empty());
}

// A line a writer left without its line feed does not swallow the next one.
TEST(DiagLog, NextLineStartsOnALineOfItsOwn) {
  test::TempDir t;
  test::writeAll(diag::logPath(t.str()), "2026-01-01T00:00:00Z [1] error step=\"x");
  diag::failed(t.str(), "mcp", fail("Velmor отключён"));
  auto lines = linesIn(diag::logPath(t.str()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], kLine)) << lines[1];
  EXPECT_EQ(diag::lastFailures(t.str(), 1), std::vector<std::string>{lines[1]});
}

// Several processes (the assistants' servers and phone mode) write at once across rotations:
// every line stays whole and no file passes the bound.
TEST(DiagLog, WritersTakeTurns) {
  test::TempDir t;
  const std::string dir = t.str();
  constexpr int kWriters = 6, kLines = 300;
  constexpr std::uint64_t kBound = 16384;
  (void)test::sideBySide(kWriters, [&](int w) {
    for (int i = 0; i < kLines; ++i)
      diag::failed(dir, "writer " + std::to_string(w) + " line " + std::to_string(i),
                   causedBy(fail("Нет связи с Velmor"), "connect: refused"), kBound);
    return true;
  });
  std::size_t count = 0;
  for (const auto& file : {diag::logPath(dir), diag::oldLogPath(dir)}) {
    EXPECT_LE(stdfs::file_size(file), kBound);
    for (const auto& l : linesIn(file)) {
      EXPECT_TRUE(std::regex_match(l, kLine)) << l;
      ++count;
    }
  }
  EXPECT_GT(count, 40u);
}

#ifndef _WIN32
// The log is the user's alone (0600, an existing one narrowed), and a link in its place is
// never followed: what it names stays as it was and nothing is written.
TEST(DiagLog, OwnerOnlyAndNoLinkFollowed) {
  test::ClearedUmask open;
  test::TempDir t;
  const std::string dir = t.str();
  diag::failed(dir, "mcp", fail("Velmor отключён"));
  EXPECT_EQ(test::modeOf(diag::logPath(dir)), 0600u);
  stdfs::remove(diag::logPath(dir));
  test::writeAll(diag::logPath(dir), "");
  ASSERT_EQ(::chmod(diag::logPath(dir).c_str(), 0644), 0);
  diag::failed(dir, "mcp", fail("Velmor отключён"));
  EXPECT_EQ(test::modeOf(diag::logPath(dir)), 0600u);
  EXPECT_EQ(linesIn(diag::logPath(dir)).size(), 1u);

  stdfs::remove(diag::logPath(dir));
  test::writeAll(t / "elsewhere", "keep\n");
  stdfs::create_symlink(t / "elsewhere", diag::logPath(dir));
  diag::failed(dir, "mcp", fail("Velmor отключён"));
  EXPECT_EQ(test::readAll(t / "elsewhere"), "keep\n");
  EXPECT_TRUE(diag::lastFailures(dir, 5).empty());

  // Rotation moves the log over a link named velmor.log.1: the link goes, its target stays.
  stdfs::remove(diag::logPath(dir));
  stdfs::create_symlink(t / "elsewhere", diag::oldLogPath(dir));
  for (int i = 0; i < 100; ++i) diag::failed(dir, "mcp", fail("Velmor отключён"), 1024);
  EXPECT_EQ(test::readAll(t / "elsewhere"), "keep\n");
  EXPECT_FALSE(stdfs::is_symlink(diag::oldLogPath(dir)));
  EXPECT_EQ(test::modeOf(diag::oldLogPath(dir)), 0600u);
}
#endif

}  // namespace
}  // namespace velmor
