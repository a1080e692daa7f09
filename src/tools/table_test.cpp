#include "tools/table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/testsupport.h"

namespace velmor::tools {
namespace {

// The table holds one row for each operation, in the order of Op, which `row` relies on.
TEST(Table, OneRowPerOpInItsOrder) {
  ASSERT_EQ(table().size(), static_cast<std::size_t>(Op::App) + 1);
  for (std::size_t i = 0; i < table().size(); ++i) {
    auto op = static_cast<Op>(i);
    EXPECT_EQ(table()[i].op, op) << table()[i].name;
    EXPECT_EQ(&row(op), &table()[i]);
    EXPECT_EQ(find(table()[i].name), &table()[i]);
  }
}

// What a tool's row says that is also written outside the program: the receipts' checker and
// their documentation map each signed tool to its request word. A new row fails here until
// both name it.
TEST(Table, TheReceiptsNameEachSignedToolByItsWord) {
  if (!test::kitRoot().empty()) GTEST_SKIP() << "the test kit carries no documents";
  auto read = [](const char* rel) {
    std::ifstream in(test::sourceFile(rel), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string checker = read("tests/receipts/verify.mjs");
  // The documentation's lines are wrapped: any run of white space reads as one space.
  std::string documented;
  for (char c : read("docs/receipts.md")) {
    const bool space = c == ' ' || c == '\n' || c == '\r';
    if (!space || documented.empty() || documented.back() != ' ') documented += space ? ' ' : c;
  }
  ASSERT_FALSE(checker.empty());
  ASSERT_FALSE(documented.empty());
  for (const tool& t : table()) {
    // The status check is answered on the robot without a touch: nothing is signed for it.
    if (t.op == Op::Status) continue;
    const std::string name(t.name), word(t.word);
    EXPECT_NE(checker.find(name + ": '" + word + "'"), std::string::npos) << name;
    EXPECT_NE(documented.find("| `" + name + "` | `" + word + "` |"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace velmor::tools
