// The import of a SQLite database against SQLite itself: SQLite writes the
// source, the import copies it, and the same queries (whole tables, index
// reads, views, triggers firing, the schema table) give the same rows on the
// source through SQLite and on the copy through this engine. Also the
// copy's name, the tables left out (shadow tables by the module's own
// names, sqlite_ tables but sqlite_stat1 and sqlite_sequence), and failures.
//
// Deliberate differences: none among the queries here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/import/import.h"
#include "engine/import/names.h"
#include "engine/tests/engine_pair.h"
#include "sqlite-btree/testing/test_support.h"

namespace qv::engine {
namespace {

using sqlite::test::TempDir;
using testing::cells_of;

::testing::AssertionResult same_rows(connect::Connection& ours, oracle::Database& theirs, const std::string& sql) {
  // SQLite runs first and sets the expected rows; if it fails, the query itself is at fault and
  // the comparison is reported as failed. Rows are compared in order, so a query without ORDER BY
  // also requires both engines to return rows in the same sequence.
  const oracle::QueryResult expected = theirs.query(sql);
  if (!expected.status.ok()) return ::testing::AssertionFailure() << sql << ": SQLite failed: " << expected.status;
  Result<Outcome> mine = ours.query(sql);
  if (!mine) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
  ::testing::AssertionResult same = oracle::same_rows_in_order(cells_of(mine->rows), expected.rows);
  if (!same) return same << " in " << sql;
  return ::testing::AssertionSuccess();
}

// Shop gets ids 3 to 9000 and prices (i % 97) * 1.25, from 0 to 120, so the partial index holds
// the rows with i % 97 below 8. In pairs the key repeats after 650 rows (50 times 13), so rows 651
// to 700 conflict and 650 stay. Deleting id 3 from seq leaves its counter at 3. Filling shop fires
// the trigger 3000 times, hence the DELETE FROM log. The tables docs_2023 and docs_ only resemble
// the shadow tables of docs and must be copied.
constexpr const char* kSource =
    "CREATE TABLE shop(id INTEGER PRIMARY KEY, name TEXT UNIQUE, price REAL, tag BLOB, note);"
    "CREATE INDEX shop_price ON shop(price DESC, name);"
    "CREATE INDEX shop_cheap ON shop(name) WHERE price < 10;"
    "CREATE INDEX shop_lower ON shop(lower(name));"
    "CREATE TABLE pairs(a TEXT COLLATE NOCASE, b INT, c, PRIMARY KEY(b, a)) WITHOUT ROWID;"
    "CREATE INDEX pairs_c ON pairs(c);"
    "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
    "CREATE TABLE log(what);"
    "CREATE TRIGGER shop_added AFTER INSERT ON shop BEGIN INSERT INTO log VALUES('added ' || new.name); END;"
    "CREATE VIEW dear AS SELECT name, price FROM shop WHERE price >= 50;"
    "CREATE VIRTUAL TABLE docs USING fts5(body);"
    "CREATE TABLE docs_2023(x);"
    "CREATE TABLE docs_(y);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
    " INSERT INTO shop(id, name, price, tag, note) SELECT i * 3, 'item ' || i, (i % 97) * 1.25,"
    " CASE WHEN i % 7 = 0 THEN x'00ff' || randomblob(0) END, CASE i % 3 WHEN 0 THEN NULL WHEN 1 THEN i ELSE"
    " printf('%.*c', i % 500, 'z') END FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)"
    " INSERT INTO pairs SELECT CASE i % 2 WHEN 0 THEN 'Key' ELSE 'key' END || (i % 50), i % 13, i FROM n"
    " WHERE true ON CONFLICT DO NOTHING;"
    "INSERT INTO seq(v) VALUES(1),(2),(3); DELETE FROM seq WHERE id = 3;"
    "INSERT INTO docs VALUES('the quick fox'),('slow dogs');"
    "INSERT INTO docs_2023 VALUES(2023); INSERT INTO docs_ VALUES('kept');"
    "DELETE FROM log;"
    "ANALYZE;";

TEST(Import, TheCopyAnswersAsTheSourceDoes) {
  TempDir dir;
  const std::string source = dir.file("shop.db");
  // This handle stays open through the whole test, since it answers every comparison and takes the
  // same later inserts as the copy.
  oracle::Database theirs(source);
  ASSERT_TRUE(theirs.execute(kSource).ok());
  const std::string copy = dir.file("shop-copy.tvb");
  {
    // The destination already holds a file that is no database, which the import has to replace.
    // The inner scope closes the stream, so the text is on disk before the import starts.
    std::ofstream stale(copy);
    stale << "an older copy";
  }
  Result<connect::Database> imported = connect::Database::import_into(source, copy, 256);
  ASSERT_TRUE(imported) << imported.error().to_string();
  connect::Connection ours = imported->connect();
  // The filters are shaped to suit the copied indexes: the unique one on name, the descending one
  // on price, the partial one below 10 and the one on lower(name). 'KEY7' must find rows stored as
  // 'key7', which works only if the NOCASE collation came across; it matches 13 rows, one for each
  // b from 0 to 12.
  for (const char* sql : {
           "SELECT * FROM shop ORDER BY id",
           "SELECT rowid, id FROM shop WHERE id BETWEEN 30 AND 90 ORDER BY rowid",
           "SELECT name, price FROM shop WHERE price > 100 ORDER BY price DESC, name",
           "SELECT name FROM shop WHERE name = 'item 77'",
           "SELECT name FROM shop WHERE price < 10 AND name > 'item 9' ORDER BY name",
           "SELECT id FROM shop WHERE lower(name) = 'item 1234'",
           "SELECT * FROM pairs ORDER BY b, a",
           "SELECT a, b FROM pairs WHERE a = 'KEY7' ORDER BY b",
           "SELECT c FROM pairs WHERE c BETWEEN 100 AND 120 ORDER BY c",
           "SELECT * FROM seq ORDER BY id",
           "SELECT * FROM sqlite_sequence",
           "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx",
           "SELECT count(*), sum(price) FROM dear",
           "SELECT * FROM docs_2023",
           "SELECT * FROM docs_",
       }) {
    EXPECT_TRUE(same_rows(ours, theirs, sql));
  }
  // AUTOINCREMENT goes on from the copied counter; triggers fire.
  for (const char* sql : {"INSERT INTO seq(v) VALUES(4)", "INSERT INTO shop(name, price) VALUES('new', 1)"}) {
    // Each insert runs on both sides before anything is compared, so the two databases stay in
    // step.
    ASSERT_TRUE(theirs.execute(sql).ok());
    ASSERT_TRUE(ours.execute(sql)) << sql;
  }
  // The largest id left in seq is 2, but the new row must get 4, because the counter was copied as
  // 3 and not worked out again from the rows.
  EXPECT_TRUE(same_rows(ours, theirs, "SELECT * FROM seq ORDER BY id"));
  // The log was emptied before the import, so its single row, 'added new', can only come from the
  // trigger firing on the insert above.
  EXPECT_TRUE(same_rows(ours, theirs, "SELECT * FROM log"));
  // The schema table lists what was imported: no virtual table, no shadow
  // table of it, no sqlite_ table but the two kept.
  auto listed = ours.query("SELECT type, name FROM sqlite_schema ORDER BY type, name");
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> names;
  for (const tree::OwnedRow& row : listed->rows) {
    // Text values are built from pointer and length, since the bytes are not assumed to end in a
    // zero.
    names.push_back(std::string(reinterpret_cast<const char*>(row[0].view().bytes().data()), row[0].view().bytes().size()) +
                    " " +
                    std::string(reinterpret_cast<const char*>(row[1].view().bytes().data()), row[1].view().bytes().size()));
  }
  // The virtual table docs is absent along with its shadow tables, while docs_ and docs_2023 are
  // present. The automatic index comes from UNIQUE on shop.name; pairs has none, as the primary
  // key of a WITHOUT ROWID table is the table itself.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "index pairs_c", "index shop_cheap", "index shop_lower", "index shop_price",
                       "index sqlite_autoindex_shop_1", "table docs_", "table docs_2023", "table log", "table pairs",
                       "table seq", "table shop", "table sqlite_sequence", "table sqlite_stat1",
                       "trigger shop_added", "view dear"}));
  auto master = ours.query("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(master);
  // The older name sqlite_master must show the same 15 entries as sqlite_schema.
  EXPECT_EQ(master->rows.at(0).at(0).view().as_integer(), static_cast<std::int64_t>(names.size()));
}

TEST(Import, TheCopyReopensAsItWasImported) {
  TempDir dir;
  const std::string source = dir.file("s.db");
  {
    // The scope closes SQLite's handle, so the source is complete and unused when the import reads
    // it.
    oracle::Database theirs(source);
    ASSERT_TRUE(theirs.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE);"
                               "INSERT INTO t VALUES(5, 'five'), (9, 'nine');")
                    .ok());
  }
  const std::string copy = dir.file("t.tvb");
  {
    auto imported = connect::Database::import_into(source, copy, 64);
    ASSERT_TRUE(imported) << imported.error().to_string();
    // Writing through the imported database before it closes means the reopened file must hold
    // both the copied rows and one added afterwards.
    ASSERT_TRUE(imported->execute_batch("INSERT INTO t VALUES(12, 'twelve')"));
  }
  auto reopened = connect::Database::open(copy);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  // The condition v > 'm' leaves out 'five' and keeps 'nine' and 'twelve', so the expected keys
  // are 9 and then 12, one from the import and one from the later insert.
  auto rows = reopened->connect().query("SELECT k FROM t WHERE v > 'm' ORDER BY v");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0].view().as_integer(), 9);
  EXPECT_EQ(rows->rows[1][0].view().as_integer(), 12);
}

// WITHOUT ROWID indexes, whose SQLite records leave out the primary-key
// columns already among their keys, and an R-tree beside look-alike tables.
TEST(Import, WithoutRowidIndexesAndShadowNames) {
  TempDir dir;
  const std::string source = dir.file("w.db");
  oracle::Database theirs(source);
  // The value b = i is unique, so all 900 rows are kept. The four indexes differ in how much of
  // the key (a, b) they already contain: w_d has none of it, w_bc only b, w_ac only a, and w_ab
  // all of it. The table is created as Geo_Nodes but filled as geo_nodes, which is the same name
  // to SQLite.
  ASSERT_TRUE(theirs.execute("CREATE TABLE w(a TEXT, b INT, c, d, PRIMARY KEY(a, b)) WITHOUT ROWID;"
                             "CREATE INDEX w_bc ON w(b, c);"
                             "CREATE INDEX w_d ON w(d DESC);"
                             "CREATE INDEX w_ab ON w(a, b);"
                             "CREATE INDEX w_ac ON w(a, c);"
                             "CREATE VIRTUAL TABLE geo USING rtree(id, x0, x1);"
                             "CREATE TABLE geo_2023(z); CREATE TABLE Geo_Nodes(n);"
                             "INSERT INTO geo VALUES(1, 0, 5), (2, 3, 9);"
                             "INSERT INTO geo_2023 VALUES(7); INSERT INTO geo_nodes VALUES(8);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900)"
                             " INSERT INTO w SELECT 'k' || (i % 37), i, i % 11, i * 7 % 101 FROM n;")
                  .ok());
  auto imported = connect::Database::import_into(source, dir.file("w.tvb"), 128);
  ASSERT_TRUE(imported) << imported.error().to_string();
  connect::Connection ours = imported->connect();
  // INDEXED BY forces the read through the named index, so a wrongly copied one can't be hidden by
  // a table scan. Queries that also ask for columns outside the index must find the table row by
  // the key taken from the index entry. As a worked case, d = 42 means i * 7 % 101 = 42, which
  // holds for i = 6, 107 and so on up to 814, nine rows.
  for (const char* sql : {"SELECT * FROM w ORDER BY a, b",
                          "SELECT a, b, c FROM w INDEXED BY w_bc WHERE b BETWEEN 100 AND 140 AND c = 3 ORDER BY b",
                          "SELECT a, b FROM w INDEXED BY w_d WHERE d = 42 ORDER BY a, b",
                          "SELECT count(*) FROM w INDEXED BY w_ab WHERE a = 'k5'",
                          "SELECT a, b, c, d FROM w INDEXED BY w_bc WHERE b BETWEEN 100 AND 140 ORDER BY b",
                          "SELECT b, c, d FROM w INDEXED BY w_ab WHERE a = 'k5' ORDER BY b",
                          "SELECT b, c, d FROM w INDEXED BY w_ac WHERE a = 'k5' AND c > 4 ORDER BY b",
                          "SELECT * FROM geo_2023", "SELECT * FROM geo_nodes"}) {
    EXPECT_TRUE(same_rows(ours, theirs, sql));
  }
  // The outer group_concat joins the names in the order of the inner query, where capital G sorts
  // before lowercase g. The result also shows that the spelling Geo_Nodes is kept, and that
  // neither geo nor its shadow tables were copied.
  auto listed = ours.query("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name)");
  ASSERT_TRUE(listed) << listed.error().to_string();
  const tree::Datum names = listed->rows.at(0).at(0).view();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.bytes().data()), names.bytes().size()),
            "Geo_Nodes geo_2023 w");
}

// A crafted source whose two objects share a root is refused before any copy exists.
TEST(Import, SharedRootsAreRefused) {
  TempDir dir;
  const std::string source = dir.file("bad.db");
  {
    oracle::Database theirs(source);
    // With writable_schema on, the UPDATE gives index tx the root page of table t, so two schema
    // entries claim the same tree.
    ASSERT_TRUE(theirs.execute("CREATE TABLE t(x); CREATE INDEX tx ON t(x); PRAGMA writable_schema = ON;"
                               "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE"
                               " name = 't') WHERE name = 'tx';")
                    .ok());
  }
  const std::string copy = dir.file("bad.tvb");
  auto imported = import::import_into(source, copy, 8192, 64);
  ASSERT_FALSE(imported);
  // The low byte of an extended code is the primary result code, and 11 is SQLITE_CORRUPT. Masking
  // accepts any variant of it; 267, for example, also gives 11.
  EXPECT_EQ(imported.error().extended_code & 0xFF, 11);
  // Neither the copy nor the file with the -importing suffix may be left behind by a refused
  // import.
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(copy + "-importing"));
}

// An earlier copy is replaced with its log: none of its rows come back
// through the new file's open; one another connection has open stays, and
// the import fails busy.
TEST(Import, AnEarlierCopyIsReplacedUnlessItIsOpen) {
  TempDir dir;
  const std::string source = dir.file("s.db");
  {
    oracle::Database theirs(source);
    ASSERT_TRUE(theirs.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'new');").ok());
  }
  const std::string copy = dir.file("c.tvb");
  {
    // The earlier copy is a real database of this engine, closed again at the end of the scope, so
    // nothing holds it when the first import replaces it.
    auto earlier = connect::Database::open(copy);
    ASSERT_TRUE(earlier) << earlier.error().to_string();
    ASSERT_TRUE(earlier->execute_batch("CREATE TABLE old(x); INSERT INTO old VALUES(1), (2);"));
  }
  {
    auto imported = connect::Database::import_into(source, copy, 64);
    ASSERT_TRUE(imported) << imported.error().to_string();
    auto tables = imported->connect().query("SELECT group_concat(name) FROM sqlite_schema");
    ASSERT_TRUE(tables) << tables.error().to_string();
    const tree::Datum names = tables->rows.at(0).at(0).view();
    // Only t may be listed; finding old here would mean that content of the replaced database had
    // come back.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.bytes().data()), names.bytes().size()), "t");
    // Open here, even idle (no statement, so no lock): a second import
    // gives way.
    auto again = import::import_into(source, copy, 32768, 64);
    ASSERT_FALSE(again);
    // Here 5 is SQLITE_BUSY. The variable imported must still be alive at this point, because it
    // is what keeps the copy open.
    EXPECT_EQ(again.error().extended_code & 0xFF, 5);
  }
  auto reopened = connect::Database::open(copy);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto rows = reopened->connect().query("SELECT v FROM t");
  ASSERT_TRUE(rows) << rows.error().to_string();
  // One row after reopening shows that the refused second import left the first one's result in
  // place.
  ASSERT_EQ(rows->rows.size(), 1u);
}

// Two sources are tried, a path with no file and a file that is not a database, and the existing
// copy must survive both. That requires the source to be checked before the destination is
// touched.
TEST(Import, ASourceThatCannotBeOpenedLeavesTheCopyAlone) {
  TempDir dir;
  const std::string copy = dir.file("keep.tvb");
  {
    std::ofstream stale(copy);
    stale << "kept";
  }
  const std::string not_sqlite = dir.file("plain.txt");
  {
    std::ofstream text(not_sqlite);
    // The text is far longer than SQLite's 100-byte header, so the file is rejected for its
    // content and not for being too short.
    text << std::string(4096, 'x');
  }
  for (const std::string& source : {dir.file("missing.db"), not_sqlite}) {
    EXPECT_FALSE(import::import_into(source, copy, 8192, 64)) << source;
    // The copy is read again after each source, so a failure that damaged it is tied to the source
    // that caused it.
    std::ifstream kept(copy);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "kept");
  }
}

TEST(Import, CopyNames) {
  struct Case {
    const char* source;
    std::uint32_t page_size;
    std::uint64_t frames;
    const char* copy;
  };
  // Only the last extension is dropped, so a.b.db becomes a.b, and a name without one is kept
  // whole. The directory is kept as well. Where the path has no usable file name, as with "", "/"
  // or "data/..", the name becomes fixture; the first two then go under "./" and the last stays in
  // data.
  for (const Case& c : {Case{"data/shop.db", 8192, 4096, "data/shop-p8192-f4096.tvb"},
                        Case{"shop.db", 32768, 4096, "shop-p32768-f4096.tvb"},
                        Case{"/srv/a.b.db", 4096, 10, "/srv/a.b-p4096-f10.tvb"},
                        Case{"", 8192, 64, "./fixture-p8192-f64.tvb"},
                        Case{"/", 8192, 64, "./fixture-p8192-f64.tvb"},
                        Case{"data/..", 8192, 64, "data/fixture-p8192-f64.tvb"},
                        Case{"noext", 1024, 1, "noext-p1024-f1.tvb"}}) {
    EXPECT_EQ(import::copy_path(c.source, c.page_size, c.frames), c.copy) << c.source;
  }
}

}  // namespace
}  // namespace qv::engine
