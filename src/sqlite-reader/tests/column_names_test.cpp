/*
 * Checks which names are cut from stored CREATE statements, the exact sentence of each refusal,
 * and that borrowed values share the owned bytes; no database file is opened.
 */
#include <gtest/gtest.h>

#include "sqlite-reader/sqlite_file.h"
#include "sqlite-btree/testing/test_support.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// A refusal is recorded as a failure and gives an empty list, so the caller's comparison still
// runs.
std::vector<std::string> names(std::string sql) {
  SchemaObject o{"table", "t", "t", std::move(sql), 2};
  auto r = o.column_names();
  EXPECT_TRUE(r) << error_text(r);
  return r.value_or(std::vector<std::string>{});
}

TEST(ColumnNames, FromTheStoredStatement) {
  EXPECT_EQ(names("CREATE TABLE t(a INTEGER, \"b c\" TEXT, [d], PRIMARY KEY(a, d))"),
            (std::vector<std::string>{"a", "b", "d"}));
  // The comma in (1,2) is met at depth 1 and does not split.
  EXPECT_EQ(names("CREATE TABLE t(x DEFAULT (1,2), y)"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(names("CREATE TABLE t(`q` int, UNIQUE (q), CONSTRAINT c CHECK(q>0), Foreign KEY(q) REFERENCES u)"),
            (std::vector<std::string>{"q"}));
  // U+00A0 and U+3000 both count as white space around the name. The literal is split before "a"
  // because the hex escape would otherwise swallow it. The blank piece between the commas is
  // skipped.
  EXPECT_EQ(names("CREATE TABLE t(\xC2\xA0" "a\xE3\x80\x80int, ,b)"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names("CREATE TABLE t(\"\" int, z)"), (std::vector<std::string>{"z"}));
}

TEST(ColumnNames, Refusals) {
  const auto refusal = [](std::string sql) {
    SchemaObject o{"table", "t", "t", std::move(sql), 2};
    return error_text(o.column_names());
  };
  EXPECT_EQ(refusal("CREATE TABLE t(CHECK (1))"), "t declares no columns");
  EXPECT_EQ(refusal(""), "t has no column list");
  EXPECT_EQ(refusal("CREATE VIEW t AS SELECT 1"), "t has no column list");
  // The last ')' is at 14 and the first '(' at 16, so nothing lies between them.
  EXPECT_EQ(refusal("CREATE TABLE t)x("), "t's column list is inside out");
}

TEST(OwnedValues, BorrowPointsIntoTheOwnedBytes) {
  const std::vector<OwnedValue> row = {OwnedValue(), OwnedValue::integer(-4), OwnedValue::real(0.5),
                                       OwnedValue::text("héllo"), OwnedValue::blob(ByteVec{0, 1, 2})};
  const std::vector<Value> borrowed = borrow(row);
  ASSERT_EQ(borrowed.size(), 5u);
  EXPECT_TRUE(borrowed[0].is_null());
  EXPECT_EQ(borrowed[1].as_integer(), -4);
  EXPECT_EQ(borrowed[2].as_real(), 0.5);
  // Equal addresses, not just equal text, show that nothing was copied.
  EXPECT_EQ(borrowed[3].span().data(), reinterpret_cast<const std::uint8_t*>(row[3].bytes().data()));
  EXPECT_TRUE(borrowed[4].is_blob());
  EXPECT_EQ(borrowed[4].span().size(), 3u);
}

}  // namespace
}  // namespace qv::sqlite
