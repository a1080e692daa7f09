#include "world/desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "support/testsupport.h"
#include "text/words.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;

// Each app has its own word and is read back from it; a failure names the program by the word
// of the app that shows it, so opening a text names the editor.
TEST(Desktop, KindWords) {
  EXPECT_EQ(word(App::Calculator), "calculator");
  EXPECT_EQ(word(App::Editor), "editor");
  for (App app : {App::Calculator, App::Editor})
    EXPECT_EQ(text::fromWord(word(app), App::Editor), app);
  EXPECT_EQ(shown(App::Calculator), Desktop::Calculator);
  EXPECT_EQ(shown(App::Editor), Desktop::Editor);
  EXPECT_EQ(programName(Desktop::Calculator), "calculator");
  EXPECT_EQ(programName(Desktop::Editor), "editor");
  EXPECT_EQ(programName(Desktop::Folder), "folder");
  EXPECT_EQ(programName(Desktop::Text), "editor");
}

#ifdef _WIN32

constexpr Desktop kKinds[] = {Desktop::Calculator, Desktop::Editor, Desktop::Folder, Desktop::Text};

/// Ends the programs this test process started by the given file name, so none lingers.
void endStarted(const wchar_t* exe) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(e.szExeFile, exe) != 0) continue;
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID)) {
      TerminateProcess(h, 0);
      CloseHandle(h);
    }
  }
  CloseHandle(snap);
}

TEST(Desktop, WindowsFolderMustBeAbsolute) {
  for (const char* dir : {"", "windows", "C:", "C:windows", "\\windows", "\\\\", "/windows"}) {
    for (Desktop kind : kKinds) {
      SCOPED_TRACE(std::string(dir) + " " + std::string(programName(kind)));
      auto got = detail::desktopIn(dir, kind, "C:\\x.txt");
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.errorText(), "Не найдена папка Windows");
    }
  }
}

TEST(Desktop, MissingProgramNamesTheKind) {
  test::TempDir dir;
  for (Desktop kind : kKinds) {
    auto got = detail::desktopIn(dir.str(), kind, "C:\\x y.txt");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.errorText(), "Не удалось открыть " + std::string(programName(kind)));
  }
}

TEST(Desktop, StartsTheEditorFromTheWindowsFolder) {
  test::TempDir dir;
  auto file = dir / "Мои заметки.txt";
  test::writeAll(file, "hello\r\n");
  auto withPath = desktop(Desktop::Text, file.string());
  ASSERT_TRUE(withPath.ok()) << withPath.errorText();
  EXPECT_EQ(*withPath, "Открыто");
  auto empty = desktop(Desktop::Editor, "");
  ASSERT_TRUE(empty.ok()) << empty.errorText();
  EXPECT_EQ(*empty, "Открыто");
  // A UNC-style Windows folder is absolute too; the program is looked for under it.
  auto unc = detail::desktopIn("\\\\nohost\\noshare", Desktop::Editor, "");
  EXPECT_FALSE(unc.ok());
  systemClock().wait(std::chrono::milliseconds(500));
  endStarted(L"notepad.exe");
}

TEST(Desktop, CalculatorUnderWine) {
  auto got = desktop(Desktop::Calculator, "C:\\ignored");
  if (got.ok()) GTEST_SKIP() << "this system has calc.exe; it was started";
  // Wine ships no calc.exe: the start fails and says which program.
  EXPECT_EQ(got.errorText(), "Не удалось открыть calculator");
}

#else

/// A program that records the arguments it was given, one per line after their count.
stdfs::path recorder(const test::TempDir& dir, const std::string& name, const stdfs::path& marker) {
  auto p = dir / name;
  test::writeAll(
      p, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
             marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() +
             "'\n");
  stdfs::permissions(p, stdfs::perms::owner_all);
  return p;
}

std::string waitFor(const stdfs::path& p) {
  test::waitUntil([&] { return stdfs::exists(p); }, std::chrono::seconds(15),
                  std::chrono::milliseconds(50));
  return test::readAll(p);
}

TEST(Desktop, PathArrivesAsOneUnchangedArgument) {
  test::TempDir dir;
  auto marker = dir / "args";
  detail::launchers fake{recorder(dir, "opener", marker).string(), {}, {}};
  const std::string path = dir.str() + "/Мои заметки 'a' \"b\" $HOME *.txt";
  for (Desktop kind : {Desktop::Folder, Desktop::Text}) {
    SCOPED_TRACE(programName(kind));
    stdfs::remove(marker);
    auto got = detail::desktopWith(fake, kind, path);
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(*got, "Открыто");
    EXPECT_EQ(waitFor(marker), "1\n[" + path + "]\n");
  }
  // A folder's path is passed even when empty.
  stdfs::remove(marker);
  ASSERT_TRUE(detail::desktopWith(fake, Desktop::Folder, "").ok());
  EXPECT_EQ(waitFor(marker), "1\n[]\n");
}

TEST(Desktop, FirstRunnableCandidateWithoutArguments) {
  test::TempDir dir;
  auto marker = dir / "args";
  auto plain = dir / "not-executable";
  test::writeAll(plain, "#!/bin/sh\n");
  stdfs::create_directory(dir / "folder");
  stdfs::permissions(dir / "folder", stdfs::perms::owner_all);
  auto good = recorder(dir, "program", marker);
  detail::launchers fake{
      (dir / "no-opener").string(),
      {(dir / "missing").string(), plain.string(), (dir / "folder").string(), good.string()},
      {(dir / "missing").string(), plain.string(), good.string()}};
  for (Desktop kind : {Desktop::Editor, Desktop::Calculator}) {
    SCOPED_TRACE(programName(kind));
    stdfs::remove(marker);
    auto got = detail::desktopWith(fake, kind, "/ignored/path");
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(*got, "Открыто");
    EXPECT_EQ(waitFor(marker), "0\n");
  }
}

TEST(Desktop, NothingToStartNamesTheKind) {
  test::TempDir dir;
  auto plain = dir / "not-executable";
  test::writeAll(plain, "#!/bin/sh\n");
  detail::launchers none{
      (dir / "no-opener").string(), {plain.string()}, {(dir / "missing").string()}};
  // A bare name is never looked up on the search path, even when such a program exists.
  detail::launchers bare{"sh", {"sh"}, {"sh"}};
  for (const auto* programs : {&none, &bare}) {
    for (auto [kind, path] : {std::pair{Desktop::Editor, ""},
                              {Desktop::Text, "/x.txt"},
                              {Desktop::Folder, "/x"},
                              {Desktop::Calculator, ""}}) {
      SCOPED_TRACE(std::string(programName(kind)) + " " + path);
      auto got = detail::desktopWith(*programs, kind, path);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.errorText(), "Не удалось открыть " + std::string(programName(kind)));
    }
  }
}

#endif

}  // namespace
}  // namespace velmor
