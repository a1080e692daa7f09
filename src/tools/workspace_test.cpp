#include "tools/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launches.h"
#include "support/testsupport.h"
#include "testlink.h"
#include "tools/table.h"
#include "tools/validate.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::u8;
using test::writeAll;

constexpr std::string_view kNone = "Нет совпадений в доступных файлах";

class Workspace : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws); }
  void TearDown() override { test::removeTrackedLinks(); }

  Result<std::string> run(std::string_view toolName, input in) {
    const tool* row = find(toolName);
    EXPECT_NE(row, nullptr) << toolName;
    if (!row) return fail("no such tool");
    return execute(*row, in, u8(ws));
  }
  Result<std::string> runPath(std::string_view toolName, const std::string& path) {
    input in;
    in.path = path;
    return run(toolName, in);
  }
  std::string text(std::string_view toolName, const std::string& path) {
    auto r = runPath(toolName, path);
    return r.ok() ? "OK:" + *r : "ERR:" + r.errorText();
  }
  std::string search(const std::string& q) {
    input in;
    in.query = q;
    auto r = run("search_files", in);
    return r.ok() ? *r : "ERR:" + r.errorText();
  }
  std::string create(const std::string& path, const std::string& body) {
    input in;
    in.path = path;
    in.text = body;
    auto r = run("create_note", in);
    return r.ok() ? "OK:" + *r : "ERR:" + r.errorText();
  }
  void mkdir(const std::string& rel) { fs::create_directories(ws / fs::u8path(rel)); }
  void file(const std::string& rel, const std::string& data = "x") {
    writeAll(ws / fs::u8path(rel), data);
  }

  test::RecordedLaunches recorded;
  TempDir tmp;
  fs::path ws = tmp / "Velmor";
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

std::set<std::string> lineSet(const std::string& s) {
  auto v = lines(s);
  return {v.begin(), v.end()};
}

TEST_F(Workspace, EmptyFolderAndNoMatchAreResults) {
  EXPECT_EQ(text("list_dir", "."), "OK:" + std::string(kNone));
  EXPECT_EQ(search("plan"), kNone);
}

TEST_F(Workspace, ListingShowsOnlyWhatAllowedAccepts) {
  mkdir("notes/sub");
  file("notes/a.txt");
  mkdir(".git");
  mkdir("AppData");
  mkdir("photos.jpg");
  mkdir("2024");
  file("plan.md");
  file("passwords.txt");
  file("photo.jpg");
  file(".env.txt");
  file("Отчёт (2024)_v-2.txt");
  file("ends.txt.exe");
  bool links = test::trackedLink("notes", ws / "linked", true);
  // Wine's listing cannot tell a link to a file from the file (see wsdir_test).
  if (links && test::fileLinksShow())
    links = test::trackedLink("plan.md", ws / "plan-link.md", false);

  auto top = runPath("list_dir", ".");
  ASSERT_TRUE(top.ok()) << top.errorText();
  EXPECT_NE(top->back(), '\n') << "no line break after the last line";
  EXPECT_EQ(lineSet(*top), (std::set<std::string>{"2024/", "notes/", "photos.jpg/", "plan.md",
                                                  "Отчёт (2024)_v-2.txt"}));
  // Paths are relative to the workspace, not to the listed folder, and one level only.
  auto notes = runPath("list_dir", "notes");
  ASSERT_TRUE(notes.ok());
  EXPECT_EQ(lineSet(*notes), (std::set<std::string>{"notes/a.txt", "notes/sub/"}));
  if (!links)
    GTEST_SKIP() << "no symbolic links here (Wine creates none); Windows skips reparse points";
}

TEST_F(Workspace, SearchIsBreadthFirstAndSkipsRefusedFolders) {
  mkdir("2024/deeper");
  file("2024/deeper/plan.csv");
  file("2024/plan.txt");
  file("plan.md");
  mkdir(".hidden");
  file(".hidden/plan.txt");
  mkdir("Secrets");
  file("Secrets/plan.txt");
  mkdir("Планы");
  file("Планы/ПЛАН Ёлки.txt");
  TempDir outside;
  writeAll(outside / "plan.txt", "SENTINEL");
  bool linked = test::trackedLink(outside.path(), ws / "linked", true);

  // Nearest levels first: plan.md at the top before 2024/plan.txt, then one more level down.
  EXPECT_EQ(lines(search("plan")),
            (std::vector<std::string>{"plan.md", "2024/plan.txt", "2024/deeper/plan.csv"}));
  // Cyrillic matches without regard to case, on the entry's own name; folders match too.
  EXPECT_EQ(lineSet(search("план")), (std::set<std::string>{"Планы/", "Планы/ПЛАН Ёлки.txt"}));
  EXPECT_EQ(search("ёлки"), "Планы/ПЛАН Ёлки.txt");
  EXPECT_EQ(search("secret"), kNone);
  if (!linked)
    GTEST_SKIP() << "no symbolic links here (Wine creates none); Windows skips reparse points";
  EXPECT_EQ(lines(search("plan")).size(), 3u);  // the linked folder was never entered
}

// The argument checks and the search lower-case the same way: a query is matched against a
// name exactly as the checks read both, and nothing the checks refuse is found by a query that
// the same letters in another case would match.
TEST_F(Workspace, SearchAndArgumentChecksAgreeOnLetterCase) {
  struct Case {
    const char* label;
    std::string name;   // a file in the workspace
    std::string query;  // the search_files argument
    bool accepted;      // whether the argument checks take the query
    bool found;         // whether the search reports the file
  };
  const Case cases[] = {
      {"Cyrillic Io, query in capitals", "Ёлка.txt", "ЁЛКА", true, true},
      {"Cyrillic Io, name in capitals", "ЁЖИК.md", "ёжик", true, true},
      {"Io is not Ie", "Ёлка.txt", "елка", true, false},
      {"Russian capitals", "ПЛАН Я.csv", "план я", true, true},
      {"ASCII", "Report.txt", "REPORT", true, true},
      {"deny word in capitals, Cyrillic", "КЛЮЧИ.csv", "ключи", true, false},
      {"deny word in mixed case", "Мои ПаРоЛи.txt", "пароли", true, false},
      {"Greek with final sigma", "ΣΊΣΥΦΟΣ.txt", "σίσυφος", false, false},
      {"Greek sigma against final sigma", "ΣΊΣΥΦΟΣ.txt", "ς", false, false},
      {"Turkish dotted capital I", "İstanbul.txt", "istanbul", true, false},
      {"Turkish dotless i", "kır.txt", "KIR", true, false},
      {"Kelvin sign", "\u212Aey.txt", "key", true, false},
      {"Armenian", "Աբ.txt", "աբ", false, false},
      {"Deseret (astral)", "𐐀𐐁.txt", "𐐨𐐩", false, false},
      {"Latin-1 capital", "ÉTÉ.txt", "été", false, false},
  };
  std::set<std::string> made;
  for (const auto& c : cases)
    if (made.insert(c.name).second) file(c.name);
#ifndef _WIN32
  // Linux keeps any bytes as a name: one that is not UTF-8 is neither listed nor matched.
  file("\xD0\xA9\xD0.txt");  // "Щ" and a cut-off character
  EXPECT_EQ(search("щ"), kNone);
  EXPECT_FALSE(parse(*find("search_files"), "{\"query\":\"\xD0\"}").ok());
#endif
  const tool* row = find("search_files");
  ASSERT_NE(row, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = parse(*row, "{\"query\":\"" + c.query + "\"}");
    EXPECT_EQ(args.ok(), c.accepted);
    // A refused query never reaches the search; run it anyway to show it would find nothing.
    input in;
    in.query = args.ok() ? args->in.query : c.query;
    auto found = run("search_files", in);
    ASSERT_TRUE(found.ok()) << found.errorText();
    EXPECT_EQ(lineSet(*found).count(c.name), c.found ? 1u : 0u) << *found;
  }
}

TEST_F(Workspace, EntryBudgetAndLineLimit) {
  mkdir("big");
  for (int i = 0; i < 1000; ++i) file("big/n" + std::to_string(i) + ".txt", "");
  mkdir("big/deep");
  file("big/deep/target.txt");
  auto listed = runPath("list_dir", "big");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(lines(*listed).size(), 60u);
  // Top: one entry; big: the remaining 799 of its 1001, after which nothing more is read, so
  // big/deep is never entered wherever the file system delivers it.
  EXPECT_EQ(search("target"), kNone);
  // The line limit stops a search as well.
  EXPECT_EQ(lines(search("n")).size(), 60u);
}

TEST_F(Workspace, CreateNote) {
  mkdir("notes");
  file("notes/old.txt", "old");
  mkdir("dir.txt");
  std::string made = [&] {
    test::ClearedUmask cleared;
    return create("notes/new.txt", "первая строка\nsecond");
  }();
  EXPECT_EQ(made, "OK:Создан файл notes/new.txt");
  EXPECT_EQ(test::readAll(ws / "notes" / "new.txt"), "первая строка\nsecond");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((ws / "notes" / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  EXPECT_EQ(create("empty.txt", ""), "OK:Создан файл empty.txt");
  EXPECT_EQ(fs::file_size(ws / "empty.txt"), 0u);
  struct Case {
    const char* path;
    std::string_view want;
  } cases[] = {
      {"notes/old.txt", "ERR:Файл уже существует"},
      {"notes/new.txt", "ERR:Файл уже существует"},
      {"dir.txt", "ERR:Файл уже существует"},
      {"missing/new.txt", "ERR:Файл недоступен или является ссылкой"},
      {"notes/old.txt/new.txt", "ERR:Файл недоступен или является ссылкой"},
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.path, "other"), c.want) << c.path;
  EXPECT_EQ(test::readAll(ws / "notes" / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(ws / "missing"));
}

#ifndef _WIN32
// A note that is created but cannot be written whole is a write error, not a failed creation:
// the file size limit of a child process makes the write fail for real after the file exists.
TEST_F(Workspace, CreateNoteThatCannotBeWrittenIsAWriteError) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // The write then fails with EFBIG instead of ending the process.
    rlimit limit{4, 4};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    std::string got = create("big.txt", std::string(100, 'x'));
    ssize_t n = ::write(out[1], got.data(), got.size());
    ::_exit(n == static_cast<ssize_t>(got.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "ERR:Ошибка записи");
}
#endif

TEST_F(Workspace, ReadText) {
  file("exact.txt", std::string(32768, 'a'));
  file("over.txt", std::string(32769, 'a'));
  file("empty.txt", "");
  file("zero.txt", std::string("a\0b", 3));
  mkdir("x.txt");
  file("note.md", "plain");
  file("Отчёт.txt", "Привет, мир");
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"exact.txt", "OK:" + std::string(32768, 'a')},
      {"over.txt", "ERR:Доступны только тексты до 32 КиБ"},
      {"empty.txt", "OK:"},
      {"zero.txt", "ERR:Нужен небольшой текст UTF-8"},
      {"x.txt", "ERR:Доступны только тексты до 32 КиБ"},
      {"note.md", "OK:plain"},
      {"Отчёт.txt", "OK:Привет, мир"},
      {"missing.txt", "ERR:Файл недоступен или является ссылкой"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("read_text", c.path), c.want) << c.path;
  // Not UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate, above
  // U+10FFFF.
  for (std::string bad :
       {"\x80", "ab\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    file("bad.txt", bad);
    EXPECT_EQ(text("read_text", "bad.txt"), "ERR:Нужен небольшой текст UTF-8");
    fs::remove(ws / "bad.txt");
  }
  file("good.txt", "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC2\xA0");
  EXPECT_EQ(text("read_text", "good.txt"), "OK:\xF0\x9F\x98\x80 \xE2\x82\xAC \xC2\xA0");
}

TEST_F(Workspace, KindMismatchesAndFullPathsForTheLauncher) {
  mkdir("notes/sub");
  file("notes/a.txt", "hello");
  mkdir("x.txt");
  EXPECT_EQ(text("open_text", "x.txt"), "ERR:Доступны только тексты до 32 КиБ");
  EXPECT_EQ(text("list_dir", "notes/a.txt"), "ERR:Выберите папку");
  EXPECT_EQ(text("open_folder", "notes/a.txt"), "ERR:Выберите папку");
  EXPECT_EQ(text("list_dir", "missing"), "ERR:Файл недоступен или является ссылкой");
  EXPECT_TRUE(test::launches().empty());

  EXPECT_EQ(text("open_folder", "."), "OK:Открыто");
  EXPECT_EQ(text("open_folder", "notes/sub"), "OK:Открыто");
  EXPECT_EQ(text("open_text", "notes/a.txt"), "OK:Открыто");
  input app;
  app.app = "calculator";
  ASSERT_TRUE(run("launch_app", app).ok());
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  ASSERT_EQ(test::launches().size(), 4u);
  EXPECT_EQ(test::launches()[0].kind, "folder");
  EXPECT_EQ(test::launches()[0].path, u8(ws));
  EXPECT_EQ(test::launches()[1].path, u8(ws) + sep + "notes" + sep + "sub");
  EXPECT_EQ(test::launches()[2].kind, "editor");
  EXPECT_EQ(test::launches()[2].path, u8(ws) + sep + "notes" + sep + "a.txt");
  EXPECT_EQ(test::launches()[3].kind, "calculator");
  EXPECT_EQ(test::launches()[3].path, "");
}

TEST_F(Workspace, UnavailableWorkspaceFolder) {
  auto everyTool = [&](const std::string& why) {
    test::launches().clear();
    for (const tool& row : table()) {
      if (row.op == Op::Status) continue;  // answered before execute is reached
      input in;
      in.path = row.op == Op::List || row.op == Op::Folder ? "." : "a.txt";
      in.text = "x";
      in.query = "a";
      in.app = "editor";
      auto r = execute(row, in, u8(ws));
      if (row.op == Op::App) {
        EXPECT_TRUE(r.ok()) << why;
      } else {
        ASSERT_FALSE(r.ok()) << why << " " << row.name;
        EXPECT_EQ(r.errorText(), "Папка Velmor недоступна") << why << " " << row.name;
      }
    }
    ASSERT_EQ(test::launches().size(), 1u) << why;
    EXPECT_EQ(test::launches()[0].kind, "editor");
  };
  fs::remove_all(ws);
  everyTool("missing");
  writeAll(ws, "a file");
  everyTool("a file");
  EXPECT_EQ(test::readAll(ws), "a file");
  fs::remove(ws);
  fs::create_directories(tmp / "real");
  if (!test::trackedLink(tmp / "real", ws, true))
    GTEST_SKIP() << "no symbolic links here (Wine creates none); Windows refuses a reparse point "
                    "as the folder";
  everyTool("a link");
  EXPECT_FALSE(fs::exists(tmp / "real" / "a.txt"));
}

}  // namespace
}  // namespace velmor::tools
