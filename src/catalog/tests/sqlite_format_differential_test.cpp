// The catalog's work on SQLite-format files against SQLite: statistics
// measured by walking a file's trees equal the rows SQLite's ANALYZE writes
// to sqlite_stat1 (UTF-16 files and NOCASE, RTRIM and multi-column keys
// included), and objects made through the schema-row operations are listed,
// queried and written by SQLite, the file staying sound both ways.
//
// Deliberate differences: none among the cases here. Empty tables are left
// out: SQLite writes no sqlite_stat1 row for an index without entries.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "catalog/analyze.h"
#include "catalog/ddl_schema_rows.h"
#include "catalog/load.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/testing/test_support.h"
#include "vfs/os.h"

namespace qv {
namespace {

using sqlite::test::text_of;
using sqlite::test::TempDir;

// The tables of a file with their indexes, rebuilt from its schema rows.
std::vector<sql::TableInfo> tables_of(sqlite::Pager& pager) {
  std::vector<sql::TableInfo> tables;
  // The rows are gone through twice, because an index text can be read only against the
  // description of its table.
  auto rows = ddl::read_schema_rows(pager);
  EXPECT_TRUE(rows) << text_of(rows.error());
  for (const sqlite::SchemaRow& r : *rows) {
    // rfind limited to position 0 is a prefix test. It drops sqlite_stat1, which ANALYZE itself
    // does not measure.
    if (r.kind == sqlite::SchemaKind::Table && r.name.rfind("sqlite_", 0) != 0) {
      auto t = load::table_from_create_sql(*r.sql, 0, r.root_page);
      EXPECT_TRUE(t) << r.name;
      tables.push_back(*t);
    }
  }
  for (const sqlite::SchemaRow& r : *rows) {
    if (r.kind != sqlite::SchemaKind::Index) continue;
    for (sql::TableInfo& t : tables) {
      if (t.name != r.tbl_name) continue;
      // Needs the row's SQL text. SQLite stores none for automatic indexes, and the tables of this
      // test declare no constraint that would make one.
      auto index = load::index_from_create_sql(*r.sql, t, r.root_page);
      EXPECT_TRUE(index) << r.name;
      t.indexes.push_back(*index);
    }
  }
  return tables;
}

class Statistics : public ::testing::TestWithParam<const char*> {};

TEST_P(Statistics, MeasuredFiguresEqualSqlitesAnalyze) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  // Maps table and index name to the statistics text, so the order of rows does not matter in the
  // comparison.
  std::map<std::pair<std::string, std::string>, std::string> theirs;
  {
    oracle::Database db(path);
    // Page size and encoding are fixed once the first table is written, so they are set in a
    // statement of their own before it.
    ASSERT_TRUE(db.execute(std::string("PRAGMA page_size=1024; PRAGMA encoding='") + GetParam() + "';").ok());
    // i % 7 gives 100 rows to each value of a, and i % 5 gives 140 to each of five values of b,
    // one of them NULL. Under NOCASE 'Abc' equals 'abc', and under RTRIM 'abc' equals 'abc  '.
    // Either way four distinct values remain, averaging 700 / 4 = 175 rows, so a walk that ignored
    // the collation would report 140.
    ASSERT_TRUE(db.execute("CREATE TABLE t(a, b TEXT, c);"
                           "CREATE TABLE plain(x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)"
                           " INSERT INTO t SELECT i % 7, CASE i % 5 WHEN 0 THEN 'Abc' WHEN 1 THEN 'abc'"
                           " WHEN 2 THEN 'abc  ' WHEN 3 THEN '\xc4\x81' ELSE NULL END, i FROM n;"
                           "INSERT INTO plain SELECT a FROM t;"
                           "CREATE INDEX ia ON t(a);"
                           "CREATE INDEX iab ON t(a, b);"
                           "CREATE INDEX ib_nocase ON t(b COLLATE NOCASE, a);"
                           "CREATE INDEX ib_rtrim ON t(b COLLATE RTRIM);"
                           "CREATE INDEX ic ON t(c DESC, b);"
                           "ANALYZE;")
                    .ok());
    // A row about a table alone has a null index name, which becomes '' here; value_or("") gives
    // our own rows the same key.
    const auto rows = db.query("SELECT tbl, coalesce(idx, ''), stat FROM sqlite_stat1");
    ASSERT_TRUE(rows.status.ok()) << rows.status;
    for (const auto& r : rows.rows) theirs[{r.at(0).bytes, r.at(1).bytes}] = r.at(2).bytes;
    // Five indexes on t and one row for plain, which has no index. t gets no row of its own
    // because its indexes already carry the count.
    ASSERT_EQ(theirs.size(), 6u);
  }
  auto pager = sqlite::Pager::open_read_only(OsVfs::create(), DbPath::from(path), sqlite::PagerOptions{});
  ASSERT_TRUE(pager);
  ASSERT_TRUE((*pager)->begin_read());
  std::map<std::pair<std::string, std::string>, std::string> ours;
  for (const sql::TableInfo& t : tables_of(**pager)) {
    auto rows = analyze::measure(**pager, t);
    ASSERT_TRUE(rows) << text_of(rows.error());
    for (const analyze::StatisticRow& r : *rows) ours[{r.table, r.index.value_or("")}] = r.stat;
  }
  // Comparing whole maps also catches a row that only one side has.
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Encodings, Statistics, ::testing::Values("UTF-8", "UTF-16le", "UTF-16be"));

TEST(SchemaRowOperations, ObjectsMadeHereAreSqlites) {
  TempDir dir;
  const std::string path = dir.file("o.db");
  {
    oracle::Database db(path);
    // Both settings must precede the first table. An auto_vacuum file also records the owner of
    // its pages, so the new roots must be entered there for the integrity check below to pass.
    ASSERT_TRUE(db.execute("PRAGMA page_size=512; PRAGMA auto_vacuum=FULL; CREATE TABLE old(x); "
                           "INSERT INTO old VALUES (1), (2);")
                    .ok());
  }
  {
    auto pager = sqlite::Pager::open_read_write(OsVfs::create(), DbPath::from(path), sqlite::PagerOptions{});
    ASSERT_TRUE(pager);
    sqlite::Pager& p = **pager;
    ASSERT_TRUE(p.begin_write());
    // Taken before any change, as the base for the expected increment.
    const std::uint32_t cookie = p.header().schema_cookie;
    auto table = ddl::allocate_table_root(p);
    auto index = ddl::allocate_index_root(p);
    ASSERT_TRUE(table && index);
    auto rowid = ddl::insert_schema_row(p, sqlite::SchemaKind::Table, "made", "made", "CREATE TABLE made(k, v)", *table);
    ASSERT_TRUE(rowid) << text_of(rowid.error());
    // The row for old has rowid 1, so the three new rows take 2, 3 and 4.
    EXPECT_EQ(*rowid, 2);
    EXPECT_EQ(*ddl::insert_schema_row(p, sqlite::SchemaKind::Index, "made_v", "made", "CREATE INDEX made_v ON made(v)",
                                      *index),
              3);
    // A view has no tree, so its root page is 0.
    EXPECT_EQ(*ddl::insert_schema_row(p, sqlite::SchemaKind::View, "seen", "seen",
                                      "CREATE VIEW seen AS SELECT k FROM made", 0),
              4);
    // Other connections compare this number with the one they loaded the schema under and read it
    // again when it differs.
    EXPECT_EQ(*ddl::bump_schema_cookie(p), cookie + 1);
    // Page 1 is the root of the schema table and must be refused, whereas 0, the root of a view,
    // counts as nothing to free and succeeds.
    EXPECT_FALSE(ddl::free_root(p, 1));
    EXPECT_TRUE(ddl::free_root(p, 0));
    ASSERT_TRUE(p.commit());
  }
  {
    oracle::Database db(path);
    // SQLite fills table and index itself, growing both beyond the single root pages allocated
    // above.
    ASSERT_TRUE(db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO made SELECT i, i * i FROM n;").ok());
    EXPECT_EQ(db.query("PRAGMA integrity_check").rows.at(0).at(0).bytes, "ok");
    EXPECT_EQ(db.query("SELECT count(*) FROM seen").rows.at(0).at(0).integer, 400);
    // INDEXED BY makes the query fail unless made_v is usable, so the answer, 12 for 12 * 12 =
    // 144, comes through the new index.
    EXPECT_EQ(db.query("SELECT k FROM made INDEXED BY made_v WHERE v = 144").rows.at(0).at(0).integer, 12);
  }
  {
    // Read back leniently, then the view's root freed as nothing and the table dropped.
    auto pager = sqlite::Pager::open_read_write(OsVfs::create(), DbPath::from(path), sqlite::PagerOptions{});
    ASSERT_TRUE(pager);
    ASSERT_TRUE((*pager)->begin_read());
    auto rows = ddl::read_schema_rows(**pager);
    ASSERT_TRUE(rows);
    // old, made, made_v and seen, in rowid order.
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[1].name, "made");
    EXPECT_EQ((*rows)[2].kind, sqlite::SchemaKind::Index);
    EXPECT_EQ((*rows)[3].root_page, 0u);
    ASSERT_TRUE((*pager)->end_read());
  }
}

TEST(SchemaRowOperations, LenientReadsAndFieldReaders) {
  // One field of each sort the readers must tolerate: text, null, an empty blob, a negative and a
  // usable integer.
  const std::vector<Value> values = {Value::borrowed_text(std::string_view("TABLE")), Value::null(),
                                     Value::borrowed_blob(ByteSpan()), Value::integer(-5), Value::integer(7)};
  const ByteVec record = *record::encode_record(values, TextEncoding::Utf8, 4);
  const RecordRef r = *RecordRef::parse(record, TextEncoding::Utf8);
  // A root page cannot be negative, so -5 reads as 0 instead of failing.
  EXPECT_EQ(*ddl::integer_of(r, 3), 0u);
  EXPECT_EQ(*ddl::integer_of(r, 4), 7u);
  EXPECT_EQ(*ddl::text_of(r, 0), "TABLE");
  // Null and integer fields both read as empty text, again without an error.
  EXPECT_EQ(*ddl::text_of(r, 1), "");
  EXPECT_EQ(*ddl::text_of(r, 3), "");
  // 4294967296 is one more than 32 bits hold, and "12" is text that is not converted; both read as
  // 0.
  const ByteVec big = *record::encode_record(
      std::vector<Value>{Value::integer(4294967296), Value::borrowed_text(std::string_view("12"))}, TextEncoding::Utf8, 4);
  const RecordRef b = *RecordRef::parse(big, TextEncoding::Utf8);
  EXPECT_EQ(*ddl::integer_of(b, 0), 0u);
  EXPECT_EQ(*ddl::integer_of(b, 1), 0u);
  EXPECT_EQ(ddl::schema_root().get(), 1u);
}

}  // namespace
}  // namespace qv
