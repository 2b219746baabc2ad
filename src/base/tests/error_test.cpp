/*
 * Builds DbError values from integer result codes and checks the text, primary code and recovery
 * flags they report, then the SQL offset, detail and unwind settings layered on top by chained
 * calls. Equality is checked next, including which of those additions it ignores. The last part
 * sends a DbError through Result, where quarter calls half twice and hands back the first failure
 * unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace qv {
namespace {

TEST(DbError, ResolvesCodesThroughTheTables) {
  struct Case {
    std::int32_t code;
    std::string_view message;
    PrimaryCode primary;
    bool usable, resettable, rolled_back;
  };
  // The low byte of a code selects the primary: 522 is 2 * 256 + 10, so IoErr, and 356 is 256 +
  // 100, so Row. When the low byte names no primary, as with 1000 (low byte 232) or 77, the error
  // falls back to Error and its text. Codes 776 and 8 share text and primary, yet only 776 reports
  // a rollback.
  const Case cases[] = {
      {11, "database disk image is malformed", PrimaryCode::Corrupt, true, true, false},
      {522, "disk I/O error", PrimaryCode::IoErr, true, true, true},
      {257, "no such collation sequence", PrimaryCode::Error, true, true, false},
      {516, "abort due to ROLLBACK", PrimaryCode::Abort, true, true, true},
      {776, "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, true},
      {8, "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
      {1000, "SQL logic error", PrimaryCode::Error, true, true, false},
      {356, "another row available", PrimaryCode::Row, true, true, false},
      {0x2305, "database is locked", PrimaryCode::Busy, true, true, false},
      {77, "SQL logic error", PrimaryCode::Error, true, true, false},
      {21, "bad parameter or other API misuse", PrimaryCode::Misuse, false, false, false},
      {2, "internal logic error", PrimaryCode::Internal, false, false, true},
  };
  for (const Case& c : cases) {
    DbError e(c.code);
    EXPECT_EQ(e.to_string(), c.message) << c.code;
    EXPECT_EQ(e.code(), c.primary) << c.code;
    EXPECT_EQ(e.connection_usable(), c.usable) << c.code;
    EXPECT_EQ(e.statement_resettable(), c.resettable) << c.code;
    EXPECT_EQ(e.transaction_rolled_back(), c.rolled_back) << c.code;
  }
}

TEST(DbError, CodeNames) {
  // 10 is a primary code, so the extended table has no name for it, while 266 (256 + 10) has one.
  EXPECT_FALSE(extended_code::c_name(10).has_value());
  EXPECT_EQ(extended_code::c_name(266), "SQLITE_IOERR_READ");
  EXPECT_EQ(primary_code::c_name(PrimaryCode::Done), "SQLITE_DONE");
  EXPECT_EQ(primary_code::value(PrimaryCode::Done), 101);
  // The strict lookup answers nullopt for an unknown number, where DbError itself falls back to
  // Error.
  EXPECT_EQ(primary_code::from_code(29), std::nullopt);
  EXPECT_EQ(code::kIoerrShortRead, 522);
}

TEST(DbError, DisplayFormAddsTheSqlOffset) {
  DbError plain = DbError(1).with_sql_offset(14);
  EXPECT_EQ(plain.to_string(), "SQL logic error (at SQL byte 14)");
  DbError over = DbError::with_text(1, "near \"x\": syntax error").with_sql_offset(14);
  EXPECT_EQ(over.to_string(), "near \"x\": syntax error (at SQL byte 14)");
  // The detail travels beside the message and stays out of to_string.
  DbError detailed = DbError::detailed(11, "page number zero where a page was required");
  EXPECT_EQ(detailed.to_string(), "database disk image is malformed");
  EXPECT_EQ(detailed.detail(), "page number zero where a page was required");
}

TEST(DbError, UnwindSettings) {
  // An unwind kind set where the error is raised survives a later outer one.
  DbError raised = DbError(19).with_raised_unwind(UnwindKind::Fail).with_outer_unwind(UnwindKind::Rollback);
  EXPECT_EQ(raised.unwind(), UnwindKind::Fail);
  DbError outer = DbError(19).with_outer_unwind(UnwindKind::Abort).or_unwind(UnwindKind::Rollback);
  EXPECT_EQ(outer.unwind(), UnwindKind::Abort);
  DbError stmt = DbError(19).with_statement_unwind();
  ASSERT_NE(stmt.context, nullptr);
  EXPECT_TRUE(stmt.context->unwind_fixed);
  EXPECT_EQ(stmt.context->unwind, UnwindKind::Abort);
  // With no kind set before, or_unwind supplies it; above, the outer Abort was already there and
  // stayed.
  DbError fresh = DbError(19).or_unwind(UnwindKind::Rollback);
  EXPECT_EQ(fresh.unwind(), UnwindKind::Rollback);
}

TEST(DbError, Equality) {
  DbError detailed = DbError::detailed(11, "x");
  EXPECT_NE(detailed, DbError::primary(PrimaryCode::Corrupt));
  // Text equal to the table's own message makes no difference to equality, but a detail does.
  EXPECT_EQ(DbError::primary(PrimaryCode::Corrupt), DbError::with_text(11, "database disk image is malformed"));
  // Both have primary Corrupt (267 is 256 + 11), so the comparison must use the whole code.
  EXPECT_NE(DbError(11), DbError(267));
  DbError copy = detailed;
  EXPECT_EQ(copy, detailed);
  EXPECT_EQ(DbError(19).with_outer_unwind(UnwindKind::Fail), DbError(19));
}

Result<int> half(int x) {
  if (x % 2 != 0) return fail(DbError::detailed(21, "odd"));
  return x / 2;
}

Result<int> quarter(int x) {
  QV_TRY(int h, half(x));
  QV_TRY(int q, half(h));
  return q;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, then half(3) fails, so the error comes from the second QV_TRY.
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().detail(), "odd");
}

}  // namespace
}  // namespace qv
