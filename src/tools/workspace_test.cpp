#include "tools/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "testlink.h"
#include "tool_fixture.h"
#include "tools/table.h"
#include "tools/validate.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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

class Workspace : public test::ToolFixture {
 protected:
  Result<std::string> run(std::string_view toolName, const input& in) {
    const tool* row = find(toolName);
    EXPECT_NE(row, nullptr) << toolName;
    if (!row) return fail("no such tool");
    return runRow(*row, in);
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
  if (!links) GTEST_SKIP() << test::noLinksHere() << "; Windows skips reparse points";
}

// A pipe, a socket or a device named like a note is no note: every tool refuses it, so no
// listing or search may offer it.
TEST_F(Workspace, PipesSocketsAndDevicesAreNeitherListedNorFound) {
  mkdir("notes");
  file("notes/plan.txt");
  if (!test::makeFifo(ws / "fifo.txt") || !test::makeFifo(ws / "notes" / "fifo-plan.txt"))
    GTEST_SKIP() << "no named pipes here: NTFS has none, and keeps sockets and WSL's pipes and "
                    "devices as reparse points, which the handle refuses like links";
  std::vector<std::string> special = {"fifo.txt", "notes/fifo-plan.txt"};
#ifndef _WIN32
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = u8(ws / "sock.txt");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  special.push_back("sock.txt");
  // A device node needs privileges; the pipe and the socket show the fault without one.
  if (::mknod(u8(ws / "null.txt").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    special.push_back("null.txt");
#endif

  auto top = runPath("list_dir", ".");
  ASSERT_TRUE(top.ok()) << top.errorText();
  EXPECT_EQ(*top, "notes/");
  EXPECT_EQ(text("list_dir", "notes"), "OK:notes/plan.txt");
  EXPECT_EQ(search("txt"), "notes/plan.txt");
  for (const char* q : {"fifo", "sock", "null"}) EXPECT_EQ(search(q), kNone) << q;
  // Named directly, each is refused before anything opens it (a pipe would block a read), and
  // nothing replaces it.
  for (const std::string& name : special) {
    SCOPED_TRACE(name);
    for (const char* tool : {"read_text", "open_text"})
      EXPECT_EQ(text(tool, name), "ERR:Файл недоступен или является ссылкой") << tool;
    EXPECT_EQ(create(name, "x"), "ERR:Файл недоступен или является ссылкой");
  }
  EXPECT_TRUE(test::launches().empty());
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::lstat(u8(ws / "fifo.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::close(sock);
#endif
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
  if (!linked) GTEST_SKIP() << test::noLinksHere() << "; Windows skips reparse points";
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
  EXPECT_EQ(test::modeOf(ws / "notes" / "new.txt"), 0600u);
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
  std::string got =
      test::withFileSizeLimit(4, [&] { return create("big.txt", std::string(100, 'x')); });
  EXPECT_EQ(got, "ERR:Ошибка записи");
  // Neither the cut-off note nor a temporary stays, so trying again can succeed.
  EXPECT_TRUE(fs::is_empty(ws));
  EXPECT_EQ(create("big.txt", std::string(100, 'x')), "OK:Создан файл big.txt");
}

// Everything in a folder, hidden names included, as "name:size" in name order.
std::string contents(const fs::path& dir) {
  std::set<std::string> all;
  for (const auto& e : fs::directory_iterator(dir))
    all.insert(u8(e.path().filename()) + ":" +
               (e.is_regular_file() ? std::to_string(e.file_size()) : std::string("?")));
  std::string out;
  for (const auto& n : all) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Runs `body` in a child process with a private mount namespace in which a fresh tmpfs of
// `size` is mounted on `where`, and returns what it wrote; nothing when this system gives no
// namespace (the reason in `why`). Root only needs its own mount namespace; anyone else gets
// one inside a new user namespace, as `unshare -Urm` does.
std::optional<std::string> inSmallTmpfs(const fs::path& where, const char* size,
                                        const std::function<std::string()>& body,
                                        std::string& why) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  constexpr int kNoRoom = 3;  // the child could not make its tmpfs
  const test::ChildEnd end = test::inChild([&]() -> test::ChildReport {
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0)
        return {std::string("unshare: ") + std::strerror(errno), kNoRoom};
    } else {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return {std::string("unshare: ") + std::strerror(errno), kNoRoom};
      auto put = [](const char* file, const std::string& text) {
        int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        bool ok =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return {"cannot map the user", kNoRoom};
    }
    // Private first, so the mount below never shows outside this process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                (std::string("size=") + size + ",mode=0700").c_str()) != 0)
      return {std::string("mount: ") + std::strerror(errno), kNoRoom};
    return {body(), 0};
  });
  if (end.status == -1) {
    why = end.text;
    return std::nullopt;
  }
  if (!WIFEXITED(end.status)) return "child died";
  if (WEXITSTATUS(end.status) == kNoRoom) {
    why = end.text;
    return std::nullopt;
  }
  return end.text;
}

// A full disk while a note is written: the note appears whole or not at all, nothing of it or
// of a temporary stays, and once there is room the same name can be created. Both ways of
// writing a new file are covered: unnamed and linked in, and under a hidden temporary name.
TEST_F(Workspace, NoteOnAFullDiskAppearsWholeOrNotAtAll) {
  const std::string note(8192, 'n');
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed file");
    std::string why;
    auto got = inSmallTmpfs(
        ws, "64k",
        [&]() -> std::string {
          ways.namedTemporary = named;
          std::string log;
          // Fill the file system to the last page.
          const fs::path filler = ws / "filler.bin";
          {
            int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const std::string page(4096, 'f');
            while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
            }
            if (fd >= 0) ::close(fd);
          }
          const auto full = fs::file_size(filler);
          // Each step's result, then what the folder holds after it.
          auto step = [&](const char* what, const std::string& text) {
            std::string result = create("a.txt", text);
            log += what + (": " + result) + " | " + contents(ws) + "\n";
          };
          step("full", note);
          // Room for half the note: the write starts, then fails.
          fs::resize_file(filler, full - 4096);
          step("half", note);
          fs::remove(filler);
          step("room", note);
          struct stat st {};
          if (::stat((ws / "a.txt").c_str(), &st) == 0)
            log += "mode " + std::to_string(st.st_mode & 07777) + "\n";
          step("again", "other");
          log += test::readAll(ws / "a.txt") == note ? "whole" : "changed";
          return log;
        },
        why);
    if (!got) GTEST_SKIP() << "no private mount namespace here (" << why << ")";
    EXPECT_EQ(*got,
              "full: ERR:Ошибка записи | filler.bin:65536\n"
              "half: ERR:Ошибка записи | filler.bin:61440\n"
              "room: OK:Создан файл a.txt | a.txt:8192\n"
              "mode 384\n"
              "again: ERR:Файл уже существует | a.txt:8192\n"
              "whole");
  }
}
#endif

// Two creators of one note at the same moment: one note, whole, from one of them, and the other
// told the file exists; never a note mixing both texts, never a different refusal.
TEST_F(Workspace, TwoCreatesOfOneNoteAtOnce) {
#ifdef _WIN32
  const int rounds = 40;
  const std::vector<bool> modes{false};
#else
  const int rounds = 300;
  const std::vector<bool> modes{false, true};
#endif
  const std::string texts[2] = {std::string(8192, 'A'), std::string(8192, 'B')};
  for (bool named : modes) {
    ways.namedTemporary = named;
    for (int i = 0; i < rounds; ++i) {
      const std::string name = (named ? "n" : "u") + std::to_string(i) + ".txt";
      std::atomic<int> ready{0};
      std::string got[2];
      auto creator = [&](int who) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        input in;
        in.path = name;
        in.text = texts[who];
        auto r = run("create_note", in);
        got[who] = r.ok() ? "OK:" + *r : "ERR:" + r.errorText();
      };
      std::thread first(creator, 0), second(creator, 1);
      first.join();
      second.join();
      const int winner = got[0].rfind("OK:", 0) == 0 ? 0 : 1;
      SCOPED_TRACE(name + ": " + got[0] + " / " + got[1]);
      ASSERT_EQ(got[winner], "OK:Создан файл " + name);
      ASSERT_EQ(got[1 - winner], "ERR:Файл уже существует");
      ASSERT_EQ(test::readAll(ws / name), texts[winner]);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(rounds * modes.size()))
      << "a temporary was left behind";
}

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
  app.app = App::Calculator;
  ASSERT_TRUE(run("launch_app", app).ok());
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  ASSERT_EQ(test::launches().size(), 4u);
  // The workspace as the system names it (the temporary folder is already canonical natively;
  // Wine may name its drive differently).
  const std::string root = test::launches()[0].path;
  EXPECT_EQ(test::launches()[0].kind, Desktop::Folder);
#ifndef _WIN32
  EXPECT_EQ(root, u8(ws));
#endif
  EXPECT_TRUE(fs::equivalent(fs::u8path(root), ws)) << root;
  EXPECT_EQ(test::launches()[1].path, root + sep + "notes" + sep + "sub");
  EXPECT_EQ(test::launches()[2].kind, Desktop::Text);
  EXPECT_EQ(test::launches()[2].path, root + sep + "notes" + sep + "a.txt");
  EXPECT_EQ(test::launches()[3].kind, Desktop::Calculator);
  EXPECT_EQ(test::launches()[3].path, "");
}

#ifndef _WIN32
// The layout change a case makes once the folder or file to open is checked and held.
std::function<void(std::string_view)>& layoutChange() {
  static std::function<void(std::string_view)> change;
  return change;
}

// A folder or file changed into a link, or moved away, after the check and before the launch:
// the editor or file manager is handed the path of the very object checked, which is still
// inside the workspace and reached without a link, or the call is refused. What a launched
// program would then open by name is checked the moment it is handed over.
TEST_F(Workspace, LayoutChangedBetweenCheckAndLaunch) {
  TempDir outside;
  writeAll(outside / "secret.txt", "SENTINEL");
  const fs::path dir = ws / "dir", swap = ws / "swap";
  enum Change { SwapFolder, FolderMovedOut, FileSwapped, FileRemoved };
  struct Case {
    const char* label;
    Change change;
    const char* tool;
    const char* path;
    std::string want;  // relative to the workspace, or "ERR:..."
  } cases[] = {
      {"folder exchanged with a link to outside", SwapFolder, "open_folder", "dir", "swap"},
      {"folder exchanged with a link to outside", SwapFolder, "open_text", "dir/a.txt",
       "swap/a.txt"},
      {"folder moved outside, a link left in its place", FolderMovedOut, "open_folder", "dir",
       "ERR:Файл недоступен или является ссылкой"},
      {"folder moved outside, a link left in its place", FolderMovedOut, "open_text", "dir/a.txt",
       "ERR:Файл недоступен или является ссылкой"},
      {"file renamed, a link to outside in its place", FileSwapped, "open_text", "dir/a.txt",
       "dir/b.txt"},
      {"file removed, a link to outside in its place", FileRemoved, "open_text", "dir/a.txt",
       "ERR:Файл недоступен или является ссылкой"},
  };
  struct Seen {
    std::string path, canonical, content;
  };
  static std::vector<Seen> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ", " + c.tool);
    fs::remove_all(dir);
    fs::remove_all(swap);
    fs::remove_all(outside / "moved");
    mkdir("dir");
    file("dir/a.txt", "inside");
    fs::create_directory_symlink(outside.path(), swap);
    layoutChange() = [&](std::string_view) {
      switch (c.change) {
        case SwapFolder:
          ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
          break;
        case FolderMovedOut:
          fs::rename(dir, outside / "moved");
          fs::create_directory_symlink(outside / "moved", dir);
          break;
        case FileSwapped:
          fs::rename(dir / "a.txt", dir / "b.txt");
          fs::create_symlink(outside / "secret.txt", dir / "a.txt");
          break;
        case FileRemoved:
          fs::remove(dir / "a.txt");
          fs::create_symlink(outside / "secret.txt", dir / "a.txt");
          break;
      }
    };
    checked = [](std::string_view rel) { layoutChange()(rel); };
    launch = [](Desktop, const std::string& path) -> Result<std::string> {
      std::error_code ec;
      Seen s{path, u8(fs::canonical(fs::u8path(path), ec)), ""};
      if (fs::is_regular_file(fs::u8path(path))) s.content = test::readAll(fs::u8path(path));
      seen.push_back(s);
      return std::string("Открыто");
    };
    seen.clear();
    std::string got = text(c.tool, c.path);
    launch = test::RecordedLaunches::launcher();
    checked = nullptr;
    if (c.want.rfind("ERR:", 0) == 0) {
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(got, "OK:Открыто");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, u8(ws / c.want));
    // At the moment of the launch the path leads to the checked object, with no link on the way.
    EXPECT_EQ(seen[0].canonical, seen[0].path);
    if (std::string_view(c.tool) == "open_text") {
      EXPECT_EQ(seen[0].content, "inside");
    }
  }
  fs::remove_all(swap);
}
#endif

TEST_F(Workspace, UnavailableWorkspaceFolder) {
  auto everyTool = [&](const std::string& why) {
    test::launches().clear();
    for (const tool& row : table()) {
      if (row.op == Op::Status) continue;  // answered before execute is reached
      input in;
      in.path = row.op == Op::List || row.op == Op::Folder ? "." : "a.txt";
      in.text = "x";
      in.query = "a";
      in.app = App::Editor;
      auto r = runRow(row, in);
      if (row.op == Op::App) {
        EXPECT_TRUE(r.ok()) << why;
      } else {
        ASSERT_FALSE(r.ok()) << why << " " << row.name;
        EXPECT_EQ(r.errorText(), "Папка Velmor недоступна") << why << " " << row.name;
      }
    }
    ASSERT_EQ(test::launches().size(), 1u) << why;
    EXPECT_EQ(test::launches()[0].kind, Desktop::Editor);
  };
  fs::remove_all(ws);
  everyTool("missing");
  writeAll(ws, "a file");
  everyTool("a file");
  EXPECT_EQ(test::readAll(ws), "a file");
  fs::remove(ws);
  fs::create_directories(tmp / "real");
  if (!test::trackedLink(tmp / "real", ws, true))
    GTEST_SKIP() << test::noLinksHere() << "; Windows refuses a reparse point as the folder";
  everyTool("a link");
  EXPECT_FALSE(fs::exists(tmp / "real" / "a.txt"));
}

}  // namespace
}  // namespace velmor::tools
