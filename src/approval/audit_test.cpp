#include "approval/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "json/json.h"
#include "testsupport.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;

agent inFolder(const test::TempDir& t) {
  agent a;
  a.dir = t.str();
  a.client = "Codex";
  return a;
}

TEST(Journal, LineIsByteExact) {
  agent a;
  a.client = "Claude";
  using namespace std::chrono;
  auto at =
      sys_days{year{2026} / 12 / 16} + hours{23} + minutes{5} + seconds{7} + milliseconds{250};
  EXPECT_EQ(
      journalLine(a, "launch_app", "Текстовый редактор", Stage::TouchApproved, at),
      R"({"at":"2026-12-16T23:05:07.25Z","client":"Claude","detail":"Текстовый редактор","result":"touch approved","tool":"launch_app"})"
      "\n");
  EXPECT_EQ(
      journalLine(a, "robot_status", "-", Stage::Verified, sys_days{year{2026} / 1 / 2}),
      R"({"at":"2026-01-02T00:00:00Z","client":"Claude","detail":"-","result":"verified","tool":"robot_status"})"
      "\n");
}

// Each stage's word reads back as that stage, and nothing else does.
TEST(Journal, StageWordsReadBack) {
  for (int i = 0; i <= static_cast<int>(Stage::Error); ++i) {
    auto s = static_cast<Stage>(i);
    EXPECT_EQ(stage(word(s)), s) << word(s);
  }
  for (const char* w : {"", "Done", "approved", "touch_approved", "done "})
    EXPECT_FALSE(stage(w).has_value()) << w;
}

TEST(Journal, AppendsWithMode0600AndUtcTime) {
  test::TempDir t;
  agent a = inFolder(t);
#ifndef _WIN32
  test::setEnv("TZ", "Asia/Vladivostok");
#endif
  ASSERT_TRUE(audit(a, "read_text", "Velmor/notes/план.md", Stage::Requested).ok());
  ASSERT_TRUE(audit(a, "read_text", "Velmor/notes/план.md", Stage::Done).ok());
  std::string text = test::readAll(journalPath(a));
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> results;
  while (std::getline(lines, line)) {
    std::string at, client, detail, result, tool;
    ASSERT_TRUE(json::Fields()
                    .text("at", at)
                    .text("client", client)
                    .text("detail", detail)
                    .text("result", result)
                    .text("tool", tool)
                    .read(line)
                    .ok());
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(detail, "Velmor/notes/план.md");
    EXPECT_NE(line.find("план"), std::string::npos) << "Cyrillic is written as plain UTF-8";
    results.push_back(result);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"requested", "done"}));
#ifndef _WIN32
  test::setEnv("TZ", nullptr);
  EXPECT_EQ(stdfs::status(journalPath(a)).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif
}

TEST(Journal, CannotOpen) {
  test::TempDir t;
  agent a = inFolder(t);
  stdfs::create_directories(journalPath(a));  // a folder where the journal should be
  auto st = audit(a, "list_dir", "Velmor", Stage::Requested);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.errorText(), "Не удалось открыть журнал");
}

// A line left without its line feed (a writer that died, or met a full disk, in the middle of
// it) does not swallow the next entry: that one starts on a line of its own. A journal that is
// empty or ends whole gets the entry alone.
TEST(Journal, NextEntryStartsOnALineOfItsOwn) {
  const std::string whole =
      R"({"at":"2026-01-02T00:00:00Z","client":"Codex","detail":"-","result":"requested","tool":"robot_status"})"
      "\n";
  const std::string torn = whole.substr(0, 60);
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no journal yet
    std::string separator;              // what the entry must add before its line
  } cases[] = {
      {"no journal yet", std::nullopt, ""},
      {"an empty journal", "", ""},
      {"whole lines", whole + whole, ""},
      {"a torn last line", whole + torn, "\n"},
      {"a torn line alone", torn, "\n"},
      {"one byte of a line", "{", "\n"},
      {"a line ended by a carriage return only", whole.substr(0, whole.size() - 1) + "\r", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir t;
    agent a = inFolder(t);
    if (c.before) test::writeAll(journalPath(a), *c.before);
    ASSERT_TRUE(audit(a, "list_dir", "Velmor", Stage::Done).ok());
    ASSERT_TRUE(audit(a, "list_dir", "Velmor", Stage::Done).ok());
    const std::string text = test::readAll(journalPath(a));
    const std::string kept = c.before.value_or("") + c.separator;
    ASSERT_EQ(text.substr(0, kept.size()), kept);
    // Then exactly two entries, each one whole line.
    std::istringstream rest(text.substr(kept.size()));
    std::vector<std::string> entries;
    for (std::string l; std::getline(rest, l);) {
      std::string result;
      EXPECT_TRUE(json::Fields().text("result", result).read(l).ok()) << l;
      entries.push_back(result);
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(text.back(), '\n');
  }
}

// Writers that share the journal add whole lines without a lock.
TEST(Journal, ConcurrentWritersKeepWholeLines) {
  test::TempDir t;
  agent a = inFolder(t);
  constexpr int kWriters = 8, kLines = 1000;
#ifdef _WIN32
  // A handle opened for appending only (FILE_APPEND_DATA) gets every write placed at the end
  // of the file atomically on Windows. Wine emulates that with a separate seek, so lines of
  // concurrent writers can overwrite each other there; the property is checked on Linux.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP()
        << "Wine does not make appends atomic; Windows itself does for FILE_APPEND_DATA handles";
#endif
  (void)test::sideBySide(kWriters, [&](int w) {
    agent mine = a;
    mine.client = "W" + std::to_string(w);
    for (int i = 0; i < kLines; ++i)
      (void)audit(mine, "create_note", "Velmor/" + std::to_string(i) + ".txt", Stage::Done);
    return true;
  });
  std::istringstream lines(test::readAll(journalPath(a)));
  std::string line;
  int count = 0;
  std::vector<int> perWriter(kWriters);
  while (std::getline(lines, line)) {
    std::string client, result;
    ASSERT_TRUE(json::Fields().text("client", client).text("result", result).read(line).ok())
        << line;
    ASSERT_EQ(result, "done");
    perWriter[static_cast<size_t>(std::stoi(client.substr(1)))]++;
    ++count;
  }
  EXPECT_EQ(count, kWriters * kLines);
  for (int n : perWriter) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace velmor
