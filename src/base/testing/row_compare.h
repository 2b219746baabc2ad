#pragma once
// Whole result sets compared cell by cell (Cell's ==: same storage class,
// same value, REALs bit for bit), for differential tests that run one
// statement through the engine and through SQLite. A failure names the first
// difference: the row and column, and both rows in full.
//
//   EXPECT_TRUE(oracle::same_rows_in_order(ours, theirs.rows)) << sql;
//   EXPECT_TRUE(oracle::same_rows_in_any_order(ours, theirs.rows)) << sql;

#include <gtest/gtest.h>

#include <span>

#include "base/testing/sqlite_oracle.h"

namespace qv::oracle {

// The same rows in the same order: for statements whose order is defined
// (ORDER BY over distinct keys, a single row).
::testing::AssertionResult same_rows_in_order(std::span<const Row> ours, std::span<const Row> sqlite);

// The same rows, each as often, in any order: for statements without an
// ORDER BY, whose order either side may choose.
::testing::AssertionResult same_rows_in_any_order(std::span<const Row> ours, std::span<const Row> sqlite);

}  // namespace qv::oracle
