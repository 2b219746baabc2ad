// EXISTS and NOT EXISTS whose subquery finds its row by the outer row's
// rowid and tests further terms on it, against SQLite over the same rows:
// keys of every type and NULL, terms yielding NULL, the inner column's
// collation, terms reading the outer row, values stored out of line, LIMIT
// inside the subquery, the subquery in the result columns and under OR, and
// terms the probe leaves to the subquery's own run (a nested subquery, an
// index seek). Then writes change the inner table between statements and
// within one (a write whose subquery reads the table it writes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/plan/compiled.h"
#include "exec/plan/run.h"
#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"
#include "value/value.h"

namespace qv::exec {
namespace {

using oracle::Cell;

const std::vector<std::string> kTables{
    "CREATE TABLE o(id INTEGER PRIMARY KEY, k, n INTEGER, v TEXT)",
    "CREATE TABLE i(id INTEGER PRIMARY KEY, w TEXT COLLATE NOCASE, z REAL, n INTEGER, big TEXT)",
    "CREATE INDEX i_n ON i(n)", "CREATE TABLE wr(k PRIMARY KEY, v TEXT) WITHOUT ROWID"};

// Loads the rows through `insert(table, row)`.
template <class Insert>
void load(const Insert& insert) {
  // Outer keys: integers found and not, 2.0 and '3' that name rows 2 and 3,
  // a text that names none, NULL, and duplicates.
  const std::vector<Cell> keys{Cell::of_integer(1),  Cell::of_integer(2),   Cell::of_real(2.0),  Cell::of_text("3"),
                               Cell::null(),         Cell::of_integer(4),   Cell::of_integer(4), Cell::of_text("abc"),
                               Cell::of_integer(5),  Cell::of_integer(6),   Cell::of_integer(7), Cell::of_integer(99),
                               Cell::of_real(2.5),   Cell::of_integer(-1)};
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const auto id = static_cast<std::int64_t>(r + 1);
    insert("o", {Cell::of_integer(id), keys[r], r % 4 == 3 ? Cell::null() : Cell::of_integer(id % 3),
                    Cell::of_text(r % 2 ? "p" : "q")});
  }
  // Inner rows 1..7: NULLs in every tested column, texts that differ in case
  // only, one value long enough to be stored out of line.
  for (std::int64_t id = 1; id <= 7; ++id) {
    const Cell w = id == 4 ? Cell::null() : Cell::of_text(id == 3 ? "W3" : "w" + std::to_string(id));
    const Cell z = id == 5 ? Cell::null() : Cell::of_real(static_cast<double>(id) / 2);
    const Cell n = id == 6 ? Cell::null() : Cell::of_integer(id % 3);
    const Cell big = Cell::of_text(id == 2 ? std::string(9000, 'x') : "b" + std::to_string(id));
    insert("i", {Cell::of_integer(id), w, z, n, big});
  }
}

// The SQL literal of a cell (reals written with a point, so they stay reals).
std::string literal(const Cell& c) {
  switch (c.type) {
    case oracle::Type::Null: return "NULL";
    case oracle::Type::Integer: return std::to_string(c.integer);
    case oracle::Type::Real: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", c.real);
      const std::string out = text;
      return out.find_first_of(".e") == std::string::npos ? out + ".0" : out;
    }
    case oracle::Type::Text: {
      std::string out = "'";
      for (const char ch : c.bytes) out += ch == '\'' ? std::string("''") : std::string(1, ch);
      return out + "'";
    }
    case oracle::Type::Blob: break;
  }
  return "NULL";
}

const char* const kQueries[] = {
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w <> 'w7')",
    "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w <> 'w7')",
    // Terms that are NULL for some rows found: not a match, so NOT EXISTS holds.
    "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z > 1)",
    "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w = NULL)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w IS NULL)",
    // The inner column's collation, and one named in the term.
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w = 'w3')",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w = 'w3' COLLATE BINARY)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w LIKE 'W%')",
    // Terms reading the outer row too, or the outer row alone.
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.n = o.n)",
    "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.n IS NOT o.n)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND o.v = 'p')",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z > o.n AND o.n IS NOT NULL)",
    "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND o.n > 0)",
    // The rowid itself, and a value stored out of line.
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.rowid % 2 = 0)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND length(i.big) > 100)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND substr(i.big, 1, 1) = 'x')",
    // LIMIT inside the subquery.
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z < 3 LIMIT 1)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z < 3 LIMIT 5)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z < 3 LIMIT 0)",
    // In the result columns, and under OR.
    "SELECT id, EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w <> 'w2'), "
    "NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z >= 2) FROM o",
    "SELECT id FROM o WHERE o.n = 2 OR EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w <> 'w1')",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.n = 1) "
    "OR NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k + 1 AND i.z > 1)",
    // Beside a join, the key from one side and a term from the other.
    "SELECT o.id, p.id FROM o JOIN o AS p ON p.id = o.id + 1 "
    "WHERE EXISTS (SELECT 1 FROM i WHERE i.id = p.k AND i.n <> o.n)",
    // A term that fails on a row found fails the statement.
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND abs(i.n - 9223372036854775807 - 1) > 0)",
    // Terms the subquery's own run tests: a nested subquery, a key of an index.
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z > (SELECT min(z) FROM i))",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.n = o.n AND i.w <> 'w4')",
    "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.n = o.n AND i.z > 2)",
    "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM wr WHERE wr.k = o.k AND wr.v <> 'v2')",
};

TEST(ExistsRowTermsDifferential, RowFoundByRowidThenTested) {
  testing::OraclePair db(kTables);
  load([&](const std::string& table, const std::vector<Cell>& row) { db.insert(table, row); });
  for (const std::int64_t k : {1, 2, 3})
    db.insert("wr", {Cell::of_integer(k), Cell::of_text("v" + std::to_string(k))});
  for (const char* sql : kQueries) db.check(sql, false);
}

// Terms reading a statement parameter, run again with new values through the
// pipeline and through one compiled statement: each run tests its own value.
TEST(ExistsRowTermsDifferential, TermsReadTheParametersOfEachRun) {
  testing::OraclePair db(kTables);
  load([&](const std::string& table, const std::vector<Cell>& row) { db.insert(table, row); });
  const char* const queries[] = {
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.n = ?1)",
      "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z < ?1 / 2.0)",
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND o.n = ?1)",
  };
  for (const char* sql : queries) {
    auto plan = db.ours.plan(sql);
    ASSERT_TRUE(plan) << sql;
    auto prepared = physical::run::prepare_any(*plan, db.ours.catalog());
    ASSERT_TRUE(prepared) << sql;
    compiled::Slot slot;
    for (const std::int64_t value : {1, 0, 2, 7, 1}) {
      SCOPED_TRACE(std::string(sql) + " with " + std::to_string(value));
      const oracle::QueryResult theirs = db.sqlite.query(sql, std::vector<Cell>{Cell::of_integer(value)});
      ASSERT_TRUE(theirs.status.ok()) << theirs.status;
      db.ours.params().set(1, Value::integer(value));
      auto mine = db.ours.query(sql);
      ASSERT_TRUE(mine) << mine.error().to_string();
      EXPECT_TRUE(oracle::same_rows_in_any_order(testing::oracle_rows(mine->rows), theirs.rows));
      auto kept = slot.run(*plan, db.ours.catalog(), *prepared, db.ours.params());
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_TRUE(oracle::same_rows_in_any_order(testing::oracle_rows(*kept), theirs.rows)) << "compiled";
    }
  }
}

// Writes between statements and within one: each SELECT sees the inner table
// as it is then, and a write whose EXISTS reads the table it writes decides
// every row as SQLite does.
TEST(ExistsRowTermsDifferential, InnerTableWrittenBetweenAndWithinStatements) {
  testing::BasicOraclePair<testing::DmlHarness> db(kTables);
  // The write harness takes its rows as statements, the same text on both sides.
  load([&](const std::string& table, const std::vector<Cell>& row) {
    std::string sql = "INSERT INTO " + table + " VALUES(";
    for (std::size_t c = 0; c < row.size(); ++c) sql += (c ? ", " : "") + literal(row[c]);
    sql += ")";
    ASSERT_TRUE(db.sqlite.execute(sql).ok()) << sql;
    auto done = db.ours.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  });
  const char* const probe = "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.w <> 'w7')";
  const char* const steps[] = {
      "UPDATE i SET w = 'w7' WHERE id = 2",
      "DELETE FROM i WHERE id = 1",
      "INSERT INTO i VALUES(99, 'new', 1.0, 1, 'b')",
      "UPDATE i SET w = NULL WHERE id = 3",
      "UPDATE o SET n = EXISTS (SELECT 1 FROM i WHERE i.id = o.k AND i.z > 1)",
      "DELETE FROM i WHERE EXISTS (SELECT 1 FROM i AS j WHERE j.id = i.id + 1 AND j.w IS NOT NULL)",
  };
  auto compare = [&](const std::string& sql) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = db.sqlite.query(sql);
    ASSERT_TRUE(theirs.status.ok()) << theirs.status;
    auto mine = db.ours.exec(sql);
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_TRUE(oracle::same_rows_in_any_order(testing::oracle_rows(mine->rows), theirs.rows));
  };
  compare(probe);
  for (const char* step : steps) {
    compare(step);
    compare(probe);
    compare("SELECT id, w, z, n FROM i");
    compare("SELECT id, n FROM o");
  }
}

}  // namespace
}  // namespace qv::exec
