#include "tools/table.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor::tools
