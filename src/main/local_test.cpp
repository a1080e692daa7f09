/*
 * Checks how the run's context is built from the user's folders and robot.json, and how the
 * binding held in memory is compared with the record on disk. Each test points the program at a
 * temporary folder before it calls local(), so no real binding is touched. A missing record gives
 * an empty binding, a malformed one fails the call, and bound() is asked again after the file
 * changes under a context already built.
 */
#include "main/local.h"
#include "main/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
// 130 characters, "04" and 128 hex digits; the cases below cut it to 129 or stretch it to 131 to
// get a refusal.
const std::string kKey = "04" + std::string(128, 'a');

TEST(Local, FoldersAndMissingBinding) {
  test::TempDir t;
  test::useFolders(t.path());
  auto a = local();
  ASSERT_TRUE(a.ok()) << a.errorText();
  EXPECT_EQ(a->home, (t.path() / "home").string());
  EXPECT_EQ(a->dir, fs::join((t.path() / "config").string(), "Velmor"));
  EXPECT_EQ(a->workspace, fs::join((t.path() / "home").string(), "Velmor"));
  EXPECT_EQ(a->client, "Velmor");
  EXPECT_TRUE(a->cfg.Serial.empty());
  EXPECT_TRUE(a->cfg.Public.empty());
  EXPECT_FALSE(bound(*a));
  // Building the context creates nothing.
  EXPECT_FALSE(stdfs::exists(t.path() / "config" / "Velmor"));
  EXPECT_FALSE(stdfs::exists(t.path() / "home" / "Velmor"));
}

TEST(Local, BindingRecordIsCheckedAtStart) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"Serial":"A1","Public":")" + kKey + R"("})", true},
      {R"({"serial":"A1","public":")" + kKey + R"(","Extra":[1,{"x":2}]})", true},
      {R"( {"SERIAL":"x","Serial":"A1","Public":")" + kKey + R"("} )", true},
      {R"({"Serial":"A1","Public":")" + kKey.substr(1) + R"("})", false},
      {R"({"Serial":"A1","Public":")" + kKey + R"(a"})", false},
      {R"({"Serial":"","Public":")" + kKey + R"("})", false},
      {R"({"Serial":1,"Public":")" + kKey + R"("})", false},
      {"not json", false},
      {"", false},
      {"[]", false},
  };
  // A fresh folder for each case keeps one record from being read by the next.
  for (const auto& c : cases) {
    test::TempDir t;
    test::useFolders(t.path());
    stdfs::create_directories(t.path() / "config" / "Velmor");
    test::writeAll(t.path() / "config" / "Velmor" / "robot.json", c.text);
    auto a = local();
    if (c.valid) {
      ASSERT_TRUE(a.ok()) << c.text << ": " << a.errorText();
      EXPECT_EQ(a->cfg.Serial, "A1");
      EXPECT_EQ(a->cfg.Public, kKey);
      EXPECT_TRUE(bound(*a));
    } else {
      ASSERT_FALSE(a.ok()) << c.text;
      // An empty file is refused like garbage: only an absent robot.json counts as no binding.
      EXPECT_EQ(a.errorText(), "Ошибка файла привязки робота");
    }
  }
}

TEST(Bound, FollowsTheFileOnDisk) {
  test::TempDir t;
  test::useFolders(t.path());
  auto dir = t.path() / "config" / "Velmor";
  stdfs::create_directories(dir);
  test::writeAll(dir / "robot.json", R"({"Serial":"A1","Public":")" + kKey + R"("})");
  auto a = local();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(bound(*a));
  // Same record, other spelling and member order: still bound.
  test::writeAll(dir / "robot.json", "{\n  \"public\": \"" + kKey + "\",\n  \"serial\": \"A1\"\n}");
  EXPECT_TRUE(bound(*a));
  // Another robot paired after this process started: cut off, though the record is valid.
  test::writeAll(dir / "robot.json", R"({"Serial":"B2","Public":")" + kKey + R"("})");
  // The key is the same in both records, so the serial alone, A1 in memory against B2 on disk,
  // ends the binding.
  EXPECT_FALSE(bound(*a));
  test::writeAll(dir / "robot.json", "garbage");
  EXPECT_FALSE(bound(*a));
  stdfs::remove(dir / "robot.json");
  // The context still holds A1 and its key, yet without the file it no longer counts as bound.
  EXPECT_FALSE(bound(*a));
}

}  // namespace
}  // namespace velmor
