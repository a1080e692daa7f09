#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testsupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmor::fs {
namespace {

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

}  // namespace
}  // namespace velmor::fs
