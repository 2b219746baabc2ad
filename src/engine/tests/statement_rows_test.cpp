// A statement's rows as the caller steps through them: every value kind and
// every way a query's rows are made read back as the whole outcome gives
// them, an error after some rows comes after those rows, and an INSERT run
// once over many rows of parameter values counts as the rows run one by one.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/connect.h"

namespace qv::engine {
namespace {

connect::Database memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// A value as its storage class and its exact contents (a real by its bits).
std::string shown(const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Null: return "null";
    case StorageClass::Integer: return "i" + std::to_string(v.as_integer());
    case StorageClass::Real: return "r" + std::to_string(std::bit_cast<std::uint64_t>(v.as_real()));
    case StorageClass::Text: return "t'" + std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size()) + "'";
    case StorageClass::Blob: return "b'" + std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size()) + "'";
  }
  return "?";
}

// The rows the statement steps through, each value shown.
std::vector<std::string> stepped(connect::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto s = c.prepare(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().to_string();
  if (!s) return out;
  Result<bool> row = s->step();
  while (row && *row) {
    std::string line;
    for (std::size_t i = 0; i < s->column_count(); ++i) {
      Result<Value> v = s->column(i);
      EXPECT_TRUE(v);
      line += v ? shown(*v) + "|" : "?|";
    }
    out.push_back(line);
    row = s->step();
  }
  EXPECT_TRUE(row) << sql << ": " << row.error().to_string();
  return out;
}

// The same rows from the whole outcome.
std::vector<std::string> whole(connect::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  if (!rows) return out;
  for (const exec::OwnedRow& row : rows->rows) {
    std::string line;
    for (const exec::OwnedDatum& d : row) {
      Result<Value> v = tree::datum::owned_value(d);
      line += v ? shown(*v) + "|" : "?|";
    }
    out.push_back(line);
  }
  return out;
}

TEST(StatementRows, EveryValueKindAndEveryRunReadBackAsTheWholeOutcome) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE v(id INTEGER PRIMARY KEY, x);"
      "INSERT INTO v(x) VALUES (NULL), (0), (-1), (-9223372036854775808), (9223372036854775807), (1.5), (-0.0),"
      " (1e308), (''), ('text'), (x''), (x'00ff00'), (char(0, 65, 0)), (printf('%.*c', 100000, 'q'))"));
  const char* queries[] = {
      "SELECT id, x, typeof(x) FROM v",                           // a plain scan
      "SELECT x FROM v WHERE id = 12",                            // a keyed lookup kept built
      "SELECT x FROM v WHERE id < 4 UNION ALL SELECT x FROM v",   // a compound
      "SELECT x, row_number() OVER (ORDER BY id DESC) FROM v",    // a windowed run
      "VALUES (1, 'a'), (NULL, x'01')",                            // a VALUES list
      "SELECT x FROM v ORDER BY x",                               // a sort
      "SELECT count(*), sum(length(x)) FROM v",                   // an aggregate
      "SELECT * FROM v WHERE x IN (SELECT x FROM v WHERE id > 10)",  // a folded subquery
      "PRAGMA table_info(v)",                                     // a pragma's rows
      "SELECT value FROM generate_series(1, 5000)",               // a module's rows
  };
  for (const char* sql : queries) {
    const std::vector<std::string> expected = whole(c, sql);
    EXPECT_FALSE(expected.empty()) << sql;
    EXPECT_EQ(stepped(c, sql), expected) << sql;
  }
}

// Rows are made a batch at a time: the rows of the batches before the failing
// one come first, in order, then the error.
TEST(StatementRows, AnErrorAfterSomeRowsComesAfterThem) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) INSERT INTO t SELECT i FROM n"));
  const char* queries[] = {
      "SELECT CASE WHEN a = 5000 THEN abs(-9223372036854775807 - 1) ELSE a END FROM t",
      "SELECT CASE WHEN a = 5000 THEN abs(-9223372036854775807 - 1) ELSE a END FROM t WHERE a > ?1",
  };
  for (const char* sql : queries) {
    auto s = c.prepare(sql);
    ASSERT_TRUE(s) << sql;
    if (s->parameter_count() == 1) { ASSERT_TRUE(s->bind(1, Value::integer(0))); }
    for (int round = 0; round < 2; ++round) {  // the same again after a reset
      std::int64_t rows = 0;
      Result<bool> step = s->step();
      while (step && *step) {
        EXPECT_EQ(s->column(0)->as_integer(), ++rows);
        step = s->step();
      }
      ASSERT_FALSE(step) << sql;
      EXPECT_EQ(std::string(step.error().message()), "integer overflow") << sql;
      EXPECT_GE(rows, 2048) << sql;
      EXPECT_LT(rows, 6000) << sql;
      EXPECT_FALSE(*s->step()) << sql;  // the error is given once
      EXPECT_FALSE(s->column(0)) << sql;
      s->reset();
    }
  }
}

TEST(StatementRows, RebindingAndResettingStartTheRowsAgain) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 'x'), (2, 'y')"));
  auto s = c.prepare("SELECT b FROM t WHERE a >= ?1 ORDER BY a");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind(1, Value::integer(1)));
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(shown(*s->column(0)), "t'x'");
  ASSERT_TRUE(s->bind(1, Value::integer(2)));  // a bind mid-way starts again
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(shown(*s->column(0)), "t'y'");
  EXPECT_FALSE(*s->step());
  // A write stepped counts its rows; a reset forgets them until it runs again.
  auto w = c.prepare("UPDATE t SET b = b || '!'");
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w->step());
  EXPECT_EQ(w->changes(), 2);
  w->reset();
  EXPECT_EQ(w->changes(), 0);
  // RETURNING rows step as a query's do.
  auto r = c.prepare("INSERT INTO t(b) VALUES ('z') RETURNING a, b");
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r->step());
  EXPECT_EQ(r->column(0)->as_integer(), 3);
  EXPECT_EQ(shown(*r->column(1)), "t'z'");
  EXPECT_FALSE(*r->step());
}

std::vector<std::vector<Value>> rows_of(std::initializer_list<std::pair<std::int64_t, const char*>> rows) {
  std::vector<std::vector<Value>> out;
  for (const auto& [a, b] : rows) out.push_back({Value::integer(a), Value::borrowed_text(b)});
  return out;
}

TEST(StatementRows, AnInsertRunOnceOverManyRowsCountsAsTheRowsOneByOne) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE); CREATE TABLE g(a, b);"
      "CREATE TRIGGER g_log AFTER INSERT ON g BEGIN SELECT 1; END"));
  auto insert = c.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  EXPECT_FALSE(*insert->can_run_rows_at_once());  // outside a transaction
  ASSERT_TRUE(c.execute_batch("BEGIN"));
  EXPECT_TRUE(*insert->can_run_rows_at_once());
  for (const char* other : {"INSERT INTO t VALUES (?2, ?1)", "INSERT INTO t VALUES (?1, 'x')",
                            "INSERT INTO t VALUES (?1, ?2), (?3, ?4)", "INSERT INTO t SELECT ?1, ?2",
                            "INSERT INTO g VALUES (?1, ?2)", "INSERT OR REPLACE INTO t VALUES (?1, ?2)",
                            "INSERT INTO t VALUES (?1, ?2) RETURNING a", "UPDATE t SET b = ?2 WHERE a = ?1"}) {
    auto s = c.prepare(other);
    ASSERT_TRUE(s) << other;
    EXPECT_FALSE(*s->can_run_rows_at_once()) << other;
  }
  ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (1, 'one')"));
  const std::int64_t total = c.total_changes();
  auto ran = insert->run_rows_at_once(rows_of({{5, "five"}, {3, "three"}, {7, "seven"}}));
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->has_value());
  EXPECT_EQ(**ran, 3);
  EXPECT_EQ(c.changes(), 1);
  EXPECT_EQ(c.total_changes(), total + 3);
  EXPECT_EQ(c.last_insert_rowid(), 7);
  EXPECT_EQ(insert->changes(), 1);
  // A row that breaks a constraint undoes the whole run and its counts; the
  // transaction stays for the rows to run one at a time.
  ASSERT_TRUE(insert->run_rows_at_once(rows_of({{8, "eight"}})));
  const std::int64_t before = c.total_changes();
  auto refused = insert->run_rows_at_once(rows_of({{9, "nine"}, {10, "one"}, {11, "eleven"}}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(c.total_changes(), before);
  EXPECT_EQ(c.last_insert_rowid(), 8);
  EXPECT_TRUE(c.in_transaction());
  // Rows of another width are declined before anything runs.
  auto short_rows = insert->run_rows_at_once({{Value::integer(12)}});
  ASSERT_TRUE(short_rows);
  EXPECT_FALSE(short_rows->has_value());
  ASSERT_TRUE(c.execute_batch("COMMIT"));
  EXPECT_EQ(whole(c, "SELECT a, b FROM t"),
            (std::vector<std::string>{"i1|t'one'|", "i3|t'three'|", "i5|t'five'|", "i7|t'seven'|", "i8|t'eight'|"}));
}

// Many rows into an empty table are built into fresh trees, counted the same way.
TEST(StatementRows, ManyRowsAtOnceIntoAnEmptyTable) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE big(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX big_b ON big(b); BEGIN"));
  auto insert = c.prepare("INSERT INTO big VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  std::vector<std::vector<Value>> rows;
  for (std::int64_t i = 3000; i >= 1; --i) rows.push_back({Value::integer(i), *Value::owned_text(std::to_string(i % 7))});
  std::vector<std::vector<Value>> twice = rows;
  twice.push_back({Value::integer(17), Value::borrowed_text("again")});
  auto refused = insert->run_rows_at_once(std::move(twice));
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(whole(c, "SELECT count(*) FROM big"), (std::vector<std::string>{"i0|"}));
  auto ran = insert->run_rows_at_once(std::move(rows));
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->has_value());
  EXPECT_EQ(**ran, 3000);
  EXPECT_EQ(c.changes(), 1);
  EXPECT_EQ(c.total_changes(), 3000);
  EXPECT_EQ(c.last_insert_rowid(), 1);
  ASSERT_TRUE(c.execute_batch("COMMIT"));
  EXPECT_EQ(whole(c, "SELECT count(*), min(a), max(a), sum(b = '3') FROM big"),
            (std::vector<std::string>{"i3000|i1|i3000|i429|"}));
  EXPECT_EQ(whole(c, "PRAGMA integrity_check"), (std::vector<std::string>{"t'ok'|"}));
}

}  // namespace
}  // namespace qv::engine
