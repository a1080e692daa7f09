#include "platform/fs.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor::fs
