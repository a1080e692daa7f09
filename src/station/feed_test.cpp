#include "station/feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "approval/audit.h"
#include "testsupport.h"
#include "tools/table.h"

namespace velmor::station {
namespace {

namespace stdfs = std::filesystem;

std::string line(const std::string& client, const std::string& tool, const std::string& result) {
  return R"({"at":"2026-12-17T03:00:00.5Z","client":")" + client +
         R"(","detail":"Velmor/secret plans.txt","result":")" + result + R"(","tool":")" + tool +
         "\"}\n";
}

void append(const stdfs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << data;
}

TEST(Feed, SummaryOfOneLine) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {line("Codex", "search_files", "done"), "Codex · Поиск · выполнено"},
      {line("Velmor", "robot_status", "verified"), "Velmor · Проверка USB · проверено"},
      {line("Claude", "launch_app", "touch approved"), "Claude · Запуск приложения · разрешено"},
      {line("Velmor", "create_note", "disconnected"), "Velmor · Новая заметка · USB отключён"},
      {line("Codex", "open_folder", "unverified"), "Codex · Открытие папки · нет подписи"},
      {line("Codex", "open_text", "offline"), "Codex · Открытие файла · нет связи"},
      {line("Codex", "read_text", "denied"), "Codex · Чтение · отклонено"},
      {line("Codex", "list_dir", "requested"), "Codex · Список файлов · запрос"},
      {line("Codex", "list_dir", "error"), "Codex · Список файлов · ошибка"},
      // Member names in any letter case; the journal's own order does not matter.
      {R"({"RESULT":"done","Tool":"read_text","CLIENT":"Claude"})", "Claude · Чтение · выполнено"},
      // Client names are exact.
      {line("claude", "read_text", "done"), ""},
      {line("Assistant", "read_text", "done"), ""},
      // Words without a label, exact tool and result keys.
      {line("Codex", "read_text", "approved"), ""},
      {line("Codex", "Read_Text", "done"), ""},
      {line("Codex", "read_text", "Done"), ""},
      // Not a journal line.
      {"", ""},
      {"null", ""},
      {"[]", ""},
      {R"({"client":"Codex","tool":"read_text","result":7})", ""},
      {R"({"client":"Codex","tool":"read_text"})", ""},
      {R"({"client":"Codex","tool":"read_text","result":"done")", ""},
  };
  for (const auto& c : cases) {
    std::string l = c.line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    EXPECT_EQ(summary(l), c.want) << c.line;
  }
}

// Every tool of the table and every stage the journal writes reach the phone: a line written
// by the journal for any of them has a summary.
TEST(Feed, EveryToolAndStageIsTold) {
  agent a;
  a.client = "Codex";
  for (const auto& row : tools::table()) {
    for (int i = 0; i <= static_cast<int>(Stage::Error); ++i) {
      auto s = static_cast<Stage>(i);
      std::string l = journalLine(a, row.name, "-", s, std::chrono::system_clock::now());
      l.pop_back();
      EXPECT_NE(summary(l), "") << l;
    }
  }
}

// The detail (paths, search texts) and the time never leave the computer through the feed.
TEST(Feed, NeverCarriesTheDetail) {
  std::string s = summary(R"({"client":"Codex","detail":"Velmor/пароли.txt","result":"done",)"
                          R"("tool":"read_text","at":"2026-12-17T03:00:00Z"})");
  EXPECT_EQ(s, "Codex · Чтение · выполнено");
  EXPECT_EQ(s.find("пароли"), std::string::npos);
}

TEST(Feed, ReadsOneLinePerCallFromThePosition) {
  test::TempDir t;
  auto journal = t / "audit.jsonl";
  std::uint64_t pos = 0;
  // No journal yet: nothing, and the position stays.
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, 0u);

  const std::string first = line("Codex", "search_files", "requested");
  const std::string second = line("Codex", "search_files", "done");
  append(journal, first + second);
  EXPECT_EQ(events(journal.string(), pos), "Codex · Поиск · запрос");
  EXPECT_EQ(pos, first.size());
  EXPECT_EQ(events(journal.string(), pos), "Codex · Поиск · выполнено");
  EXPECT_EQ(pos, first.size() + second.size());
  // At the end: nothing, position unchanged.
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, first.size() + second.size());

  // A line still being written is left until its line feed is there, then told once.
  const std::string third = line("Claude", "read_text", "touch approved");
  append(journal, third.substr(0, 40));
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, first.size() + second.size());
  append(journal, third.substr(40));
  EXPECT_EQ(events(journal.string(), pos), "Claude · Чтение · разрешено");
  EXPECT_EQ(events(journal.string(), pos), "");

  // Lines with nothing to tell are passed over for good.
  std::uint64_t before = pos;
  const std::string lower = line("claude", "read_text", "done");
  const std::string unknown = line("Codex", "read_text", "weird");
  const std::string garbage = "\x01{not json\xff\n";
  append(journal, lower + unknown + garbage + line("Velmor", "list_dir", "done"));
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, before + lower.size());
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(events(journal.string(), pos), "Velmor · Список файлов · выполнено");
}

TEST(Feed, LineLongerThanOneRead) {
  test::TempDir t;
  auto journal = t / "audit.jsonl";
  // One line of 8192 + 100 bytes, then a good one.
  std::string huge = R"({"client":"Codex","tool":"read_text","result":"done","detail":")" +
                     std::string(8192, 'x') + "\"}\n";
  const std::string good = line("Codex", "list_dir", "done");
  append(journal, huge + good);
  std::uint64_t pos = 0;
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, kFeedRead);  // the first 8192 bytes are skipped
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, huge.size());  // the rest up to its LF fails to decode and is consumed
  EXPECT_EQ(events(journal.string(), pos), "Codex · Список файлов · выполнено");

  // A whole read of exactly 8192 bytes that ends with its LF is an ordinary line.
  std::string exact = R"({"client":"Codex","tool":"read_text","result":"done","detail":")";
  exact += std::string(kFeedRead - exact.size() - 3, 'y') + "\"}\n";
  ASSERT_EQ(exact.size(), kFeedRead);
  append(journal, exact);
  EXPECT_EQ(events(journal.string(), pos), "Codex · Чтение · выполнено");
}

// A writer that died or met a full disk in the middle of a line left it without its line feed:
// the feed waits there, and the next entry the journal gets ends that piece rather than being
// glued onto it, so the piece is passed over and the entry is told.
TEST(Feed, EntryAfterATornLineIsTold) {
  test::TempDir t;
  agent a;
  a.dir = t.str();
  a.client = "Codex";
  const std::string journal = journalPath(a);
  const std::string first = line("Claude", "read_text", "requested");
  const std::string torn = line("Claude", "read_text", "done").substr(0, 50);
  append(journal, first + torn);
  std::uint64_t pos = 0;
  EXPECT_EQ(events(journal, pos), "Claude · Чтение · запрос");
  EXPECT_EQ(events(journal, pos), "");  // a line still being written, for all it knows
  EXPECT_EQ(pos, first.size());

  ASSERT_TRUE(audit(a, "list_dir", "Velmor", Stage::Requested).ok());
  ASSERT_TRUE(audit(a, "list_dir", "Velmor", Stage::TouchApproved).ok());
  EXPECT_EQ(events(journal, pos), "");  // the torn piece, now ended, says nothing
  EXPECT_EQ(pos, first.size() + torn.size() + 1);
  EXPECT_EQ(events(journal, pos), "Codex · Список файлов · запрос");
  EXPECT_EQ(events(journal, pos), "Codex · Список файлов · разрешено");
  EXPECT_EQ(events(journal, pos), "");
  EXPECT_EQ(pos, stdfs::file_size(journal));
}

// A journal cut below the position reads nothing until it grows past it again.
TEST(Feed, JournalTruncatedBelowThePosition) {
  test::TempDir t;
  auto journal = t / "audit.jsonl";
  const std::string l = line("Codex", "list_dir", "done");
  append(journal, l + l);
  std::uint64_t pos = 2 * l.size();
  stdfs::resize_file(journal, l.size());
  EXPECT_EQ(events(journal.string(), pos), "");
  EXPECT_EQ(pos, 2 * l.size());
  append(journal, l + l);
  EXPECT_EQ(events(journal.string(), pos), "Codex · Список файлов · выполнено");
  EXPECT_EQ(pos, 3 * l.size());
}

// A folder where the journal should be cannot be read: nothing, and the position stays.
TEST(Feed, UnreadableJournal) {
  test::TempDir t;
  stdfs::create_directories(t / "audit.jsonl");
  std::uint64_t pos = 5;
  EXPECT_EQ(events((t / "audit.jsonl").string(), pos), "");
  EXPECT_EQ(pos, 5u);
}

}  // namespace
}  // namespace velmor::station
