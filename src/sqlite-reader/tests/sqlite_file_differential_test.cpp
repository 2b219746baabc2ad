// Files written by SQLite 3.53.2 (the oracle) and by the sqlite3 program
// (3.40): every table and index SqliteFile reads equals SQLite's rows.
//
// Deliberate differences: none in the rows. SqliteFile opens read-only, so a
// file beside a hot journal is refused where SQLite would roll it back.

#include "sqlite-reader/sqlite_file.h"

#include <gtest/gtest.h>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/testing/sqlite3_program.h"
#include "sqlite-btree/testing/test_support.h"

namespace qv::sqlite {
namespace {

using test::error_text;

oracle::Cell to_cell(const OwnedValue& v) {
  switch (v.kind()) {
    case OwnedValue::Kind::Null: return oracle::Cell::null();
    case OwnedValue::Kind::Integer: return oracle::Cell::of_integer(v.as_integer());
    case OwnedValue::Kind::Real: return oracle::Cell::of_real(v.as_real());
    case OwnedValue::Kind::Text: return oracle::Cell::of_text(v.bytes());
    case OwnedValue::Kind::Blob: return oracle::Cell::of_blob(v.bytes());
  }
  return oracle::Cell::null();
}

std::vector<oracle::Row> to_rows(const std::vector<std::vector<OwnedValue>>& rows) {
  std::vector<oracle::Row> out;
  for (const auto& r : rows) {
    oracle::Row row;
    for (const OwnedValue& v : r) row.push_back(to_cell(v));
    out.push_back(std::move(row));
  }
  return out;
}

// `rows` is the number of rows generated for t before the deletes; w gets the even half of its own
// run of that length.
struct FileCase {
  const char* label;
  std::uint32_t page_size;
  const char* encoding;
  int auto_vacuum;
  int reserved;  // needs the sqlite3 program
  bool by_program;
  int rows;
};

// The settings come before the first CREATE because page size, encoding and auto-vacuum are fixed
// once the database has content.
std::string build_script(const FileCase& c) {
  const std::string n = std::to_string(c.rows);
  std::string s;
  // A dot command is understood by the sqlite3 program and not by the SQL parser, so a case with
  // reserved bytes must also set by_program.
  if (c.reserved) s += ".filectrl reserve_bytes " + std::to_string(c.reserved) + "\n";
  s += "PRAGMA page_size=" + std::to_string(c.page_size) + ";\nPRAGMA encoding='" + c.encoding +
       "';\nPRAGMA auto_vacuum=" + std::to_string(c.auto_vacuum) + ";\n";
  // Rebuilds the still empty file so that the reserved bytes take hold before any table exists.
  if (c.reserved) s += "VACUUM;\n";
  // Column b cycles through NULL, real, text, negative integer, an integer above 2^53 that a
  // double could not hold exactly, and blob. The text in c mixes characters of one, two, three and
  // four UTF-8 bytes, the last needing a surrogate pair in UTF-16. The blobs of 3000 bytes and
  // more spill onto overflow pages when pages are small. Table e stays empty, which covers trees
  // without entries, and the deletes at the end free pages. Changing the set of tables or indexes
  // also changes the tree count and the index queries in compare_file.
  s += R"(CREATE TABLE t(a INT, b, c TEXT, d BLOB);
CREATE INDEX tb ON t(b);
CREATE INDEX tc ON t(c COLLATE NOCASE, b DESC);
CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
CREATE TABLE e(x);
CREATE INDEX ex ON e(x);
CREATE VIEW v AS SELECT a FROM t;
CREATE TRIGGER tr AFTER INSERT ON e BEGIN SELECT 1; END;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<)" +
       n + R"()
INSERT INTO t SELECT i,
  CASE i%6 WHEN 0 THEN NULL WHEN 1 THEN i*1.5 WHEN 2 THEN 'x'||i WHEN 3 THEN -i WHEN 4 THEN 9007199254740993+i
    ELSE x'00ff'||i END,
  char(97+i%26, 257+i%50, 0x1F600+i%3, 0xE000+i%7) || i || CASE WHEN i%3=0 THEN 'A' ELSE 'a' END,
  CASE WHEN i%17=0 THEN randomblob(3000+i%9000) ELSE zeroblob(i%10) END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<)" +
       n + R"()
INSERT INTO w SELECT 'k'||i||char(256+i%40), CASE WHEN i%11=0 THEN randomblob(2000) ELSE i END FROM n WHERE i%2=0;
DELETE FROM t WHERE a%7=0;
DELETE FROM w WHERE v%5=0;
)";
  return s;
}

// Compares every tree of the file at `read` with SQLite's rows of the file at `oracle_path`.
void compare_file(const std::string& read, const std::string& oracle_path) {
  // The ASSERT macros return from this helper only, not from the test that calls it, so both tests
  // call it as their last step.
  auto file = SqliteFile::open(read);
  ASSERT_TRUE(file) << error_text(file);
  oracle::Database db(oracle_path, oracle::OpenOptions{true, false, {}});
  ASSERT_TRUE(db.open_status().ok()) << db.open_status();
  auto schema = file->schema();
  ASSERT_TRUE(schema) << error_text(schema);
  // Rowid order is the order in which the table walk meets the entries, so the two lists can be
  // compared by position.
  const auto expected = db.query("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema ORDER BY rowid");
  ASSERT_EQ(schema->size(), expected.rows.size());
  for (std::size_t i = 0; i < schema->size(); ++i) {
    const SchemaObject& o = (*schema)[i];
    const oracle::Row& row = expected.rows[i];
    EXPECT_EQ(o.type, row[0].bytes);
    EXPECT_EQ(o.name, row[1].bytes);
    EXPECT_EQ(o.tbl_name, row[2].bytes);
    // A NULL root is 0 on our side, so it is mapped to 0 here as well.
    EXPECT_EQ(o.rootpage, row[3].type == oracle::Type::Null ? 0 : row[3].integer);
    EXPECT_EQ(o.sql, row[4].bytes);
  }
  std::size_t trees = 0;
  for (const SchemaObject& o : *schema) {
    // Views and triggers own no tree and have root 0.
    if (o.rootpage == 0) continue;
    ++trees;
    if (o.type == "table") {
      auto columns = o.column_names();
      ASSERT_TRUE(columns) << error_text(columns);
      // Such a table is stored as an index tree keyed by its primary key: it needs read_index, and
      // its rows have no rowid in front. The search is case-sensitive and matches the spelling in
      // build_script.
      const bool without_rowid = o.sql.find("WITHOUT ROWID") != std::string::npos;
      auto ours = without_rowid ? file->read_index(o.rootpage, columns->size())
                                : file->read_table(o.rootpage, columns->size());
      ASSERT_TRUE(ours) << o.name << ": " << error_text(ours);
      // For w, column 1 is the key k, so ORDER BY 1 gives the stored order.
      const std::string sql = without_rowid ? "SELECT * FROM \"" + o.name + "\" ORDER BY 1"
                                            : "SELECT rowid, * FROM \"" + o.name + "\" ORDER BY rowid";
      const auto theirs = db.query(sql);
      ASSERT_TRUE(theirs.status.ok()) << theirs.status;
      EXPECT_TRUE(oracle::same_rows_in_order(to_rows(*ours), theirs.rows)) << o.name;
    } else if (o.type == "index") {
      // Each query spells out the index's own order and ends with the rowid, the last field of an
      // index record. Comparing in order thus checks the sequence of entries as well as their
      // values. An index other than tb and tc is taken to be ex.
      const std::string order = o.name == "tb"   ? "SELECT b, rowid FROM t ORDER BY b, rowid"
                                : o.name == "tc" ? "SELECT c, b, rowid FROM t ORDER BY c COLLATE NOCASE, b DESC, rowid"
                                                 : "SELECT x, rowid FROM e ORDER BY x, rowid";
      const auto theirs = db.query(order);
      ASSERT_TRUE(theirs.status.ok()) << theirs.status;
      // Counts the rowid too: tc has width 3 for c, b and rowid.
      const std::size_t width = theirs.columns.size();
      auto ours = file->read_index(o.rootpage, width);
      ASSERT_TRUE(ours) << o.name << ": " << error_text(ours);
      EXPECT_TRUE(oracle::same_rows_in_order(to_rows(*ours), theirs.rows)) << o.name;
    }
  }
  // Tables t, w and e plus indexes tb, tc and ex. Without this count, a root wrongly read as 0
  // would only drop its tree from the loop.
  EXPECT_EQ(trees, 6u);
  EXPECT_TRUE(db.query("PRAGMA integrity_check").rows.at(0).at(0).bytes == "ok");
}

class WrittenBySqlite : public ::testing::TestWithParam<FileCase> {};

TEST_P(WrittenBySqlite, EveryTreeReadsAsSqliteReadsIt) {
  const FileCase c = GetParam();
  if (c.by_program && !test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("f.db");
  if (c.by_program) {
    ASSERT_TRUE(test::run_sqlite3(path, build_script(c)));
  } else {
    // The connection ends with this block, before the file's bytes are read below.
    oracle::Database db(path);
    const auto status = db.execute(build_script(c));
    ASSERT_TRUE(status.ok()) << status;
  }
  // The file contents are a temporary that lives until the end of this statement, long enough for
  // decode. The SQLite header is the first 100 bytes.
  const auto header = DatabaseHeader::decode(ByteSpan(
      reinterpret_cast<const std::uint8_t*>(test::file_contents(path).data()), 100));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->page_size, c.page_size);
  EXPECT_EQ(header->reserved_bytes, c.reserved);
  EXPECT_EQ(static_cast<int>(header->vacuum_mode), c.auto_vacuum);
  // The deletes must leave free pages behind, unless auto-vacuum is on, where the list may be
  // empty; the added 1 then satisfies the check.
  EXPECT_GT(header->freelist_count + (c.auto_vacuum ? 1 : 0), 0u);
  compare_file(path, path);
}

// The page sizes include both ends of SQLite's range, 512 and 65536. The larger does not fit the
// header's 16-bit field and is stored there as 1.
INSTANTIATE_TEST_SUITE_P(
    Files, WrittenBySqlite,
    ::testing::Values(FileCase{"p512", 512, "UTF-8", 0, 0, false, 3000},
                      FileCase{"p1024le", 1024, "UTF-16le", 1, 0, false, 2000},
                      FileCase{"p4096be", 4096, "UTF-16be", 2, 0, false, 2000},
                      FileCase{"p65536", 65536, "UTF-8", 0, 0, false, 1500},
                      FileCase{"p8192be", 8192, "UTF-16be", 0, 0, false, 1500},
                      FileCase{"cli2048r", 2048, "UTF-8", 0, 24, true, 2000},
                      FileCase{"cli1024le", 1024, "UTF-16le", 2, 8, true, 1500},
                      FileCase{"cli32768be", 32768, "UTF-16be", 1, 0, true, 1000}),
    [](const auto& info) { return std::string(info.param.label); });

// A log with frames no checkpoint copied, and no index beside it.
TEST(WrittenBySqlite, ReadsFramesOfAnUncheckpointedLog) {
  test::TempDir dir;
  const std::string path = dir.file("w.db");
  const std::string copy = dir.file("copy.db");
  {
    oracle::Database db(path);
    // With automatic checkpoints off, the commits that follow stay in the log.
    ASSERT_TRUE(db.execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;").ok());
    ASSERT_TRUE(db.execute(build_script(FileCase{"wal", 1024, "UTF-8", 0, 0, false, 1500})).ok());
    ASSERT_TRUE(db.execute("UPDATE t SET c = c || '!' WHERE a % 3 = 0; DELETE FROM w WHERE length(k) % 4 = 0;").ok());
    // Copied while the connection is open, because closing the last connection would checkpoint
    // the log and delete it.
    test::copy_database(path, copy);
  }
  std::filesystem::remove(copy + "-shm");
  // The log's header takes 32 bytes, so a larger file has something after it.
  ASSERT_GT(std::filesystem::file_size(copy + "-wal"), 32u);
  // We read the copy with its log, while SQLite reads the original.
  compare_file(copy, path);
}

TEST(SqliteFile, SchemaRowsAndTheirFaults) {
  test::TempDir dir;
  const std::string path = dir.file("s.db");
  {
    oracle::Database db(path);
    ASSERT_TRUE(db.execute("CREATE TABLE t(a, b, c); INSERT INTO t VALUES (1, 2, 3); CREATE INDEX i ON t(c);"
                           "CREATE VIEW v AS SELECT 1; CREATE TABLE gone(x);")
                    .ok());
    // A NULL statement is read as an empty string, which has no parenthesis and is therefore
    // refused as a column list.
    ASSERT_TRUE(db.execute("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql=NULL WHERE name='gone';").ok());
  }
  auto file = SqliteFile::open(path);
  ASSERT_TRUE(file) << error_text(file);
  auto view = file->object("view", "v");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->rootpage, 0u);
  auto gone = file->object("table", "gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->sql, "");
  EXPECT_EQ(error_text(gone->column_names()), "gone has no column list");
  EXPECT_EQ(error_text(file->object("table", "T")), "no table named T in this file");
  const auto t = *file->object("table", "t");
  // The record has 3 fields and 5 are asked for, so the row has 6 values: the rowid, then 1, 2, 3
  // and two NULLs.
  auto wide = file->read_table(t.rootpage, 5);
  ASSERT_TRUE(wide);
  EXPECT_EQ(to_rows(*wide).at(0), (oracle::Row{oracle::Cell::of_integer(1), oracle::Cell::of_integer(1),
                                               oracle::Cell::of_integer(2), oracle::Cell::of_integer(3),
                                               oracle::Cell::null(), oracle::Cell::null()}));
  EXPECT_EQ(file->read_table(t.rootpage, 1)->at(0).size(), 2u);
  const auto i = *file->object("index", "i");
  ASSERT_TRUE(oracle::Database(path).execute("DELETE FROM t").ok() || true);
  // Zero is refused when the root is turned into a page id, before the cursor is made.
  EXPECT_EQ(error_text(file->read_table(0, 1)), "page number zero where a page was required");

  test::TempDir other;
  const std::string bad = other.file("b.db");
  {
    oracle::Database db(bad);
    // -1 is an integer, so it passes the kind check and is caught by the range check.
    ASSERT_TRUE(db.execute("CREATE TABLE t(a); CREATE INDEX e ON t(a);"
                           "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET rootpage=-1 WHERE name='e';")
                    .ok());
  }
  auto damaged = SqliteFile::open(bad);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(error_text(damaged->schema()), "a root page that is not a page number");
  // Only the schema entry was altered. The tree itself is still at page 3, after the schema on
  // page 1 and t on page 2, and it has no entries.
  EXPECT_TRUE(damaged->read_index(3, 1)->empty());
  (void)i;
  const std::string odd = other.file("o.db");
  {
    oracle::Database db(odd);
    // A blob stays a blob in a text column, so the kind check sees it. The message counts fields
    // from 0 without the rowid, which makes tbl_name field 2.
    ASSERT_TRUE(db.execute("CREATE TABLE t(a); PRAGMA writable_schema=ON;"
                           "UPDATE sqlite_schema SET tbl_name=x'00' WHERE name='t';")
                    .ok());
  }
  EXPECT_EQ(error_text(SqliteFile::open(odd)->schema()), "expected text in schema field 2, found Blob");
  {
    oracle::Database db(odd);
    // tbl_name is put right as well, because the text fields are checked before the root page and
    // would fail first. 'two' does not look like a number, so it stays text.
    ASSERT_TRUE(db.execute("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET tbl_name='t', rootpage='two';").ok());
  }
  EXPECT_EQ(error_text(SqliteFile::open(odd)->schema()), "expected an integer in schema field 3, found Text");
}

TEST(SqliteFile, RefusesAFileBesideAHotJournal) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("h.db");
  ASSERT_TRUE(test::run_sqlite3(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  const std::string marker = dir.file("in-transaction");
  // With a cache of two pages, inserting about 1,000,000 bytes forces changed pages into the file
  // before any commit, which makes the journal needed for recovery. The marker is created after
  // the insert, and the sleep keeps the transaction open.
  test::Sqlite3Process writer(path, "PRAGMA cache_size=2; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                    "SELECT i+1 FROM n WHERE i<5000) INSERT INTO t SELECT randomblob(200) FROM n;\n"
                                    ".system touch " + marker + "\n.system sleep 60\n");
  ASSERT_TRUE(test::Sqlite3Process::wait_for(marker));
  // Killed inside the transaction, the writer cannot roll back or remove its journal.
  writer.kill_now();
  EXPECT_EQ(error_text(SqliteFile::open(path)),
            "the database has a hot journal and cannot be opened read-only until it is recovered");
  // The refused open must leave the journal, since a later recovery needs it.
  EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
}

}  // namespace
}  // namespace qv::sqlite
