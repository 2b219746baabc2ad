// The SQLite-file migration against files SQLite itself writes: the snapshot,
// the verification and its difference report, the carried FTS5 tables and
// header fields, publication, and every migrated table equal to SQLite's
// SELECT * of the source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/hash.h"
#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "migrate/sqlite_migration.h"
#include "migrate/sqlite_snapshot.h"
#include "migrate/sqlite_verification.h"
#include "remote/server_migration.h"
#include "value/testing/oracle_cell.h"

namespace qv::migrate {
namespace {

namespace fs = std::filesystem;

// The length comes from the string_view, so a plain literal ends at its first zero byte.
Value text(std::string_view s) { return *Value::owned_text(s); }
// As with text, blob("\0") is an empty blob. A value holding zero bytes has to come in as a
// std::string with an explicit length.
Value blob(std::string_view s) {
  return *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

using oracle::cell_of;

// Runs a query on the migrated file through this engine and returns its rows in the form the
// SQLite oracle uses, so both sides can be compared. Failures are recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value, and the rows read so far are returned.
std::vector<oracle::Row> engine_rows(const fs::path& path, const std::string& sql) {
  auto database = connect::Database::open(path.native(), {});
  EXPECT_TRUE(database);
  std::vector<oracle::Row> rows;
  if (!database) return rows;
  auto connection = database->connect();
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error().message();
  if (!statement) return rows;
  while (true) {
    auto step = statement->step();
    EXPECT_TRUE(step) << sql;
    // The step has two layers: an empty result is an error, and a contained false is the normal
    // end of the rows.
    if (!step || !*step) break;
    oracle::Row row;
    for (std::size_t i = 0; i < statement->column_count(); ++i) row.push_back(cell_of(*statement->column(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives each test its own directory, named by process id and test name, so tests running in
// parallel do not touch each other's files.
class SqliteMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_sqlite_migration_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run that never reached TearDown could have the same name, and
    // migrate_sqlite refuses a destination that already exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Builds the source with SQLite itself. The connection is local, so it is gone before the caller
  // opens the file.
  fs::path write_source(const std::string& name, const std::string& sql) {
    fs::path path = dir_ / name;
    oracle::Database db(path.native());
    EXPECT_TRUE(db.open_status().ok());
    auto status = db.execute(sql);
    EXPECT_TRUE(status.ok()) << status;
    return path;
  }
  fs::path dir_;
};

// Names alone, in the order of the checks, so one comparison pins both the set and the sequence.
std::vector<std::string> names_of(const std::vector<MigrationCheck>& checks) {
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  return names;
}

TEST(SqliteMigrationPieces, Fts5ColumnNames) {
  // The cases cover an argument with an equals sign, which is an option and not a column; the
  // three quoting styles, with a space kept inside a name; an empty argument between two commas;
  // U+3000 trimmed around a name like an ordinary space; and a quoted empty name, which yields no
  // column.
  struct Case {
    const char* arguments;
    std::vector<std::string> names;
  } cases[] = {
      {"title, body, tokenize = 'porter'", {"title", "body"}},
      {"\"title\", `body`, 'x y'", {"title", "body", "x y"}},
      {" a ,, content='' , \u3000b\u3000", {"a", "b"}},
      {"\"\"", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fts5_column_names(c.arguments), c.names) << c.arguments;
}

// Pins the spelling of some literals, then has SQLite evaluate every one and compares type and
// value with the original.
TEST(SqliteMigrationPieces, LiteralsReadBackToTheSameValue) {
  // The reals are chosen at the edges: both zeros, the smallest subnormal 5e-324, the largest
  // finite double, a whole number just below 1e16, and the infinities. The integers include the
  // 64-bit minimum, whose magnitude does not fit a positive 64-bit integer.
  std::vector<Value> values = {Value::null(), Value::integer(0), Value::integer(std::numeric_limits<std::int64_t>::min()),
                               Value::integer(42), Value::real(0.0), Value::real(-0.0), Value::real(0.5),
                               Value::real(1.0), Value::real(0.1), Value::real(1e16), Value::real(1.5e-5),
                               Value::real(123456789.125), Value::real(-2.5e-300), Value::real(1.7976931348623157e308),
                               Value::real(5e-324), Value::real(0.0001), Value::real(9999999999999998.0),
                               Value::real(std::numeric_limits<double>::infinity()),
                               Value::real(-std::numeric_limits<double>::infinity()), text("it's"), text(""),
                               blob(std::string("\0\xff", 2)), blob("")};
  // A whole real needs its ".0" or an exponent, since SQLite would read a bare 1 back as an
  // INTEGER. SQL has no word for infinity, so 1e999 is used, which overflows to it when parsed.
  struct Shape {
    double value;
    const char* literal;
  } shapes[] = {{1.0, "1.0"}, {0.5, "0.5"}, {1e16, "1e16"}, {1.5e-5, "1.5e-5"}, {0.0, "0.0"}, {100.0, "100.0"},
                {std::numeric_limits<double>::infinity(), "1e999"}, {-std::numeric_limits<double>::infinity(), "-1e999"}};
  for (const auto& s : shapes) EXPECT_EQ(sqlite_literal(Value::real(s.value)), s.literal);
  EXPECT_EQ(sqlite_literal(text("it's")), "'it''s'");
  EXPECT_EQ(sqlite_literal(blob("\x01\xab")), "x'01ab'");
  oracle::Database db;
  for (const auto& value : values) {
    std::string literal = sqlite_literal(value);
    auto result = db.query("SELECT " + literal);
    ASSERT_TRUE(result.status.ok()) << literal << ": " << result.status;
    const oracle::Cell& got = result.rows.at(0).at(0);
    const oracle::Cell want = cell_of(value);
    // The type is compared on its own first, because a REAL that came back as an INTEGER could
    // still look numerically equal.
    EXPECT_EQ(got.type, want.type) << literal;
    if (want.type == oracle::Type::Real) {
      // Compared by bits, since == takes -0.0 and 0.0 for the same number and would miss a lost
      // sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.real), std::bit_cast<std::uint64_t>(want.real)) << literal;
    } else {
      EXPECT_EQ(got, want) << literal;
    }
  }
  // A NaN, which SQLite never stores, is written as NULL.
  EXPECT_EQ(sqlite_literal(Value::real(std::nan(""))), "NULL");
}

// Rebuilds the digest the slow way, with one string per encoding, and expects the same hash. It
// pins the layout of the hashed bytes, but takes the encoding of a row from encode_digest_row as
// given.
TEST(SqliteMigrationPieces, SortedDigestIsTheHashOfTheSortedEncodings) {
  // Rows of one width and of several, with shared prefixes and duplicates.
  std::vector<std::vector<Row>> tables = {
      {{Value::integer(256), text("a")}, {Value::integer(1), text("a")}, {Value::integer(1), text("")},
       {Value::integer(1), text("a")}, {Value::null(), Value::null()}, {Value::real(-1.0), blob("\0")}},
      {{Value::integer(1)}, {}, {Value::integer(1), Value::integer(2)}, {text("x")}, {text("x"), Value::null()}},
  };
  for (const auto& rows : tables) {
    std::vector<std::string> encodings;
    for (const auto& row : rows) encodings.push_back(encode_digest_row(row));
    // std::string orders its characters as unsigned bytes, so this is plain byte order, with a
    // shorter encoding before any longer one it begins.
    std::sort(encodings.begin(), encodings.end());
    // The hash starts with the row count in eight bytes, lowest first. The tables here have six
    // and five rows, so setting the first byte is enough.
    std::string hashed(8, '\0');
    hashed[0] = static_cast<char>(rows.size());
    for (const auto& e : encodings) hashed += e;
    EXPECT_EQ(sorted_table_digest(rows),
              hash::sha256_hex({reinterpret_cast<const std::uint8_t*>(hashed.data()), hashed.size()}));
    // The same rows in the opposite order must hash alike, as SELECT * promises no order.
    auto reversed = rows;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(sorted_table_digest(reversed), sorted_table_digest(rows));
  }
}

TEST(SqliteMigrationPieces, MissingRowsAndTheirRendering) {
  // The row (1, 'a') stands twice in a and once in b, so one copy stays unpaired. Integer 2 and
  // real 2.0 encode differently, so that row is missing too, which makes two.
  std::vector<Row> a = {{Value::integer(1), text("a")}, {Value::integer(1), text("a")}, {Value::integer(2), Value::null()}};
  std::vector<Row> b = {{Value::integer(1), text("a")}, {Value::real(2.0), Value::null()}};
  auto missing = rows_missing_from(a, b);
  ASSERT_EQ(missing.size(), 2u);
  std::vector<std::string> labels = {"x", "y"};
  EXPECT_EQ(render_rows(labels, missing), " - (x=1, y='a'); (x=2, y=NULL)");
  // The other way round, (1, 'a') finds a partner and only the row with the real 2.0 is left.
  EXPECT_EQ(rows_missing_from(b, a).size(), 1u);
  EXPECT_EQ(render_rows(labels, {}), "");
  std::vector<Row> four;
  // Four rows lie just past the limit of three and three just on it, so the "more" suffix appears
  // for the first and not for the second.
  for (int i = 0; i < 4; ++i) four.push_back({Value::integer(i)});
  EXPECT_EQ(render_rows({"n"}, four), " - (n=0); (n=1); (n=2) and 1 more");
  four.pop_back();
  EXPECT_EQ(render_rows({"n"}, four), " - (n=0); (n=1); (n=2)");
  // The lengths sit on both sides of each limit: 24 characters are whole and 25 are cut, 12 blob
  // bytes are whole and 13 are cut. The case of 25 quotes shows 24 doubled ones while the size
  // still says 25 bytes. The accented letter takes two bytes but counts as one character, so 23
  // letters follow it.
  struct Case {
    Value value;
    std::string rendered;
  } cases[] = {
      {text(std::string(24, 'a')), "'aaaaaaaaaaaaaaaaaaaaaaaa'"},
      {text(std::string(30, 'b')), "'bbbbbbbbbbbbbbbbbbbbbbbb...' (30 bytes)"},
      {text(std::string(25, '\'')), "'''''''''''''''''''''''''''''''''''''''''''''''''...' (25 bytes)"},
      {text("\xc3\xa9" + std::string(24, 'c')), "'\xc3\xa9" + std::string(23, 'c') + "...' (26 bytes)"},
      {blob(std::string(12, '\x01')), "x'010101010101010101010101'"},
      {blob(std::string(13, '\x02')), "x'020202020202020202020202...' (13 bytes)"},
      {blob(""), "x''"},
      {Value::real(2.5), "2.5"},
      {Value::integer(-7), "-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_rows({"v"}, {{c.value}}), " - (v=" + c.rendered + ")");
  // With no labels at all, the position stands in for the name.
  EXPECT_EQ(render_rows({}, {{Value::null()}}), " - (column 0=NULL)");
  EXPECT_EQ(escape_quotes("a\"b\"", '"', "\"\""), "a\"\"b\"\"");
}

// Checks which tables the snapshot lists, then reads each one directly and compares its rows with
// SQLite's own answer.
TEST_F(SqliteMigration, SnapshotReadsTablesAsTheEngineAnswersThem) {
  // The tables are those whose stored record differs from what SELECT * answers. An INTEGER
  // PRIMARY KEY lives in the rowid and is NULL in the record; a REAL column may store 3 as an
  // integer and must answer 3.0; the row of grown was written before column b existed, so its
  // record is short; a virtual generated column is not stored at all; and a WITHOUT ROWID table
  // keeps its rows in an index b-tree.
  auto path = write_source("s.db",
                           "CREATE TABLE ipk(id INTEGER PRIMARY KEY, r REAL, n);"
                           "INSERT INTO ipk VALUES (7, 3, 3), (8, 2.5, 'x');"
                           "CREATE TABLE strict_any(a ANY, r REAL) STRICT;"
                           "INSERT INTO strict_any VALUES (3, 3);"
                           "CREATE TABLE empty(x);"
                           "CREATE TABLE grown(a); INSERT INTO grown VALUES (1); ALTER TABLE grown ADD COLUMN b;"
                           "CREATE TABLE gen(a INTEGER, b AS (a * 2), c AS (a + 1) STORED); INSERT INTO gen(a) VALUES (4);"
                           "CREATE TABLE wr(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO wr VALUES ('b', 2), ('a', 1);"
                           "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO seq DEFAULT VALUES;"
                           "CREATE VIRTUAL TABLE docs USING fts5(body);"
                           "CREATE TABLE docs_(z); CREATE TABLE docs_archive(z); INSERT INTO docs_archive VALUES (1);"
                           "ANALYZE;"
                           "PRAGMA user_version = 7;");
  auto snapshot = read_sqlite_snapshot(path.native());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->user_version, 7u);
  // Never set in the source, so the header still holds its default of zero.
  EXPECT_EQ(snapshot->application_id, 0u);
  std::vector<std::string> names;
  for (const auto& t : snapshot->tables) names.push_back(t.name);
  // sqlite_ tables and the fts5 table's own shadow tables are left out; a
  // user table that merely shares the prefix is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"ipk", "strict_any", "empty", "grown", "gen", "wr", "seq", "docs_",
                                             "docs_archive"}));
  oracle::Database db(path.native());
  auto file = sqlite::SqliteFile::open(path.native());
  ASSERT_TRUE(file);
  auto schema = file->schema();
  ASSERT_TRUE(schema);
  for (const auto& object : *schema) {
    // The prefix test also skips docs_ and docs_archive, ordinary tables whose presence in the
    // snapshot is already covered by the list of names above.
    if (object.type != "table" || object.rootpage == 0 || object.name.starts_with("sqlite_") ||
        object.name.starts_with("docs")) {
      continue;
    }
    SCOPED_TRACE(object.name);
    auto read = read_sqlite_table(path.native(), *file, object);
    ASSERT_TRUE(read);
    auto expected = db.query("SELECT * FROM \"" + object.name + "\"");
    std::vector<oracle::Row> got;
    for (const auto& row : read->second) {
      oracle::Row cells;
      for (const auto& v : row) cells.push_back(cell_of(v));
      got.push_back(std::move(cells));
    }
    // Virtual generated columns are computed by SQLite and left out of the digest here.
    if (object.name == "gen") {
      // Column b sits at position 1 and is virtual, so the digest covers positions 0 and 2 only.
      EXPECT_EQ(read->first.digest_columns, (std::vector<std::size_t>{0, 2}));
      // A row read from the file still has one value per declared column, with NULL in place of b.
      // SQLite computes 8 there from a = 4, so the expectation is overwritten to match.
      for (auto& row : expected.rows) row[1] = oracle::Cell::null();
    }
    EXPECT_TRUE(oracle::same_rows_in_any_order(got, expected.rows)) << object.name;
  }
  // Position 2 in the list of names checked above. A table without rows still has a digest, which
  // hashes the zero count alone.
  const auto& empty = snapshot->tables[2];
  EXPECT_EQ(empty.row_count, 0u);
  EXPECT_EQ(empty.digest, sorted_table_digest({}));
  EXPECT_EQ(empty.digest, "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");  // SHA-256 of 8 zero bytes
}

// Shows that the header fields are read as a SQLite reader would see them, including pages that
// are committed only to the write-ahead log.
TEST_F(SqliteMigration, SnapshotReadsTheHeaderThroughTheLog) {
  auto path = dir_ / "wal.db";
  // Must stay open until the snapshot is taken: when the last connection closes, SQLite
  // checkpoints the log into the file and the case under test is gone. Automatic checkpoints are
  // turned off below for the same reason.
  oracle::Database db(path.native());
  ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(a);"
                         "PRAGMA user_version = 11; PRAGMA application_id = 123456789;")
                  .ok());
  // The newest page 1 sits in the -wal while the writer keeps it open: the
  // file's own header still says 0.
  std::ifstream raw(path, std::ios::binary);
  // The first 72 bytes reach through both fields: user_version is at offset 60 and application_id
  // at offset 68.
  std::string header(72, '\0');
  raw.read(header.data(), 72);
  // Guards the premise of the test: had the log already been copied into the file, a reader that
  // ignores the log would pass as well.
  EXPECT_EQ(header.substr(60, 4), std::string(4, '\0'));
  auto snapshot = read_sqlite_snapshot(path.native());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->user_version, 11u);
  EXPECT_EQ(snapshot->application_id, 123456789u);
}

// The full path from source file to published database: first the migration's own checks, then an
// independent comparison of each table with SQLite's answers.
TEST_F(SqliteMigration, MigratesEveryKindOfTableAsSqliteAnswersIt) {
  // Beyond the record forms of the snapshot test, the source has the largest 64-bit rowid, a
  // WITHOUT ROWID key declared in another order than its columns, names containing double quotes,
  // and 3000 rows so that one table spans many pages. The fts5 rows start at rowid 5, so
  // renumbering them from 1 would show, and they hold a NULL, an infinity and a blob.
  auto source = write_source(
      "src.db",
      "CREATE TABLE plain(a, b TEXT, c REAL, d BLOB);"
      "INSERT INTO plain VALUES (1, 'one', 1, x'00ff'), (NULL, '', 2.5, NULL), ('x''y', 3, -0.0, x'');"
      "CREATE TABLE ipk(id INTEGER PRIMARY KEY, v);"
      "INSERT INTO ipk VALUES (-5, 'neg'), (9223372036854775807, 'max');"
      "CREATE TABLE wr(k TEXT, n INTEGER, v REAL, PRIMARY KEY (n, k)) WITHOUT ROWID;"
      "INSERT INTO wr VALUES ('b', 2, 1), ('a', 2, 2), ('a', 1, NULL);"
      "CREATE TABLE st(a ANY, r REAL, i INTEGER) STRICT; INSERT INTO st VALUES (3, 3, 4), ('t', 1.5, -1);"
      "CREATE TABLE gen(a INTEGER, c AS (a || 'x') STORED); INSERT INTO gen(a) VALUES (1), (2);"
      "CREATE TABLE grown(a); INSERT INTO grown VALUES (1), (2); ALTER TABLE grown ADD COLUMN b;"
      "INSERT INTO grown VALUES (3, 'e');"
      "CREATE TABLE \"we\"\"ird\"(\"col \"\"q\"\"\"); INSERT INTO \"we\"\"ird\" VALUES ('q');"
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO seq(v) VALUES (1), (2);"
      "CREATE INDEX plain_b ON plain(b);"
      "CREATE TABLE big(id INTEGER PRIMARY KEY, t);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO big SELECT i, printf('row %d', i) FROM n;"
      "CREATE VIRTUAL TABLE docs USING fts5(title, body, tokenize = 'porter');"
      "INSERT INTO docs(rowid, title, body) VALUES (5, 'a', NULL), (6, 'it''s', 'running fast'), (7, 9e999, x'01');"
      "CREATE TABLE docs_archive(z); INSERT INTO docs_archive VALUES ('kept');"
      "ANALYZE;"
      "PRAGMA user_version = 7; PRAGMA application_id = 123;");
  auto destination = dir_ / "out.tvb";
  auto outcome = migrate_sqlite(source, destination);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Uses EXPECT inside the loop, so a run with several failing checks prints each of them.
  for (const auto& check : outcome->checks) EXPECT_TRUE(check.passed) << remote::format_check(check);
  // Three checks per ordinary table in the order of the source's schema, then the fts5 table, then
  // the two header fields. The fts5 table's shadow tables get no checks of their own.
  EXPECT_EQ(names_of(outcome->checks),
            (std::vector<std::string>{
                "columns.plain", "count.plain", "digest.plain", "columns.ipk", "count.ipk", "digest.ipk", "columns.wr",
                "count.wr", "digest.wr", "columns.st", "count.st", "digest.st", "columns.gen", "count.gen",
                "digest.gen", "columns.grown", "count.grown", "digest.grown", "columns.we\"ird", "count.we\"ird",
                "digest.we\"ird", "columns.seq", "count.seq", "digest.seq", "columns.big", "count.big", "digest.big",
                "columns.docs_archive", "count.docs_archive", "digest.docs_archive", "carried.docs",
                "pragma.application_id", "pragma.user_version"}));
  // Ten tables with three checks each take positions 0 to 29, so 30 is carried.docs, and 32 is
  // user_version after application_id.
  EXPECT_EQ(outcome->checks[30].detail, "3 rows rebuilt through this engine's own fts5");
  EXPECT_EQ(outcome->checks[32].detail, "7 carried from the source");
  ASSERT_TRUE(fs::exists(destination));
  // Publishing renames the staging file, so after a success only the destination is left.
  EXPECT_FALSE(fs::exists(outcome->staging));
  oracle::Database db(source.native());
  // These names are already quoted where they need it, as they go into the SQL unchanged.
  // sqlite_sequence is added because the snapshot leaves out sqlite_ tables and no check speaks
  // for it; it holds the AUTOINCREMENT counter of seq.
  for (std::string table : {"plain", "ipk", "wr", "st", "gen", "grown", "\"we\"\"ird\"", "seq", "big", "docs_archive",
                            "sqlite_sequence"}) {
    std::string sql = "SELECT * FROM " + table;
    auto expected = db.query(sql);
    ASSERT_TRUE(expected.status.ok()) << sql;
    EXPECT_TRUE(oracle::same_rows_in_any_order(engine_rows(destination, sql), expected.rows)) << sql;
  }
  // The search for 'run' can find 'running fast' only through the porter stemmer, so a match shows
  // that the tokenize option was carried and not just the text.
  std::string search = "SELECT rowid, title, body FROM docs WHERE docs MATCH 'run' ORDER BY rowid";
  EXPECT_TRUE(oracle::same_rows_in_order(engine_rows(destination, search), db.query(search).rows));
  // Ordered by rowid on both sides, so the rowids 5, 6 and 7 themselves are compared along with
  // the values.
  EXPECT_TRUE(oracle::same_rows_in_order(engine_rows(destination, "SELECT rowid, * FROM docs ORDER BY rowid"),
                                         db.query("SELECT rowid, * FROM docs ORDER BY rowid").rows));
}

// A virtual table that cannot be carried does not make migrate_sqlite return an error. It returns
// an outcome with failed checks, and nothing is published.
TEST_F(SqliteMigration, UncarriedVirtualTablesLeaveStaging) {
  // Three ways of having no text to rebuild from: bare is contentless, ext points to the content
  // of another table, and box belongs to a module other than fts5. The ordinary tables orders and
  // stock are there to pass, so that the failures listed below are the virtual tables' alone.
  auto source = write_source("src.db",
                             "CREATE TABLE orders(id INTEGER PRIMARY KEY, v);"
                             "INSERT INTO orders VALUES (1, 'a');"
                             "CREATE TABLE stock(body);"
                             "CREATE VIRTUAL TABLE bare USING fts5(body, content='');"
                             "CREATE VIRTUAL TABLE ext USING fts5(body, content='stock');"
                             "CREATE VIRTUAL TABLE box USING rtree(id, x0, x1);"
                             "INSERT INTO box VALUES (1, 0, 1);");
  auto destination = dir_ / "out.tvb";
  auto outcome = migrate_sqlite(source, destination);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Only the failed checks are collected, so the comparison also proves that the ordinary tables
  // and header fields passed.
  std::vector<std::string> failed;
  for (const auto& check : outcome->checks) {
    if (!check.passed) failed.push_back(remote::format_check(check));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "FAIL carried.bare bare keeps no content table, so its text is not in this file to carry",
                        "FAIL carried.ext ext keeps no content table, so its text is not in this file to carry",
                        "FAIL carried.box box uses the rtree module, whose storage is SQLite's own; this engine has "
                        "no content table to rebuild it from"}));
  // With a failed check the destination never appears, while the staging file is kept and can be
  // looked into.
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(fs::exists(outcome->staging));
  // A second run replaces the left-over staging file.
  auto again = migrate_sqlite(source, destination);
  ASSERT_TRUE(again) << again.error().message();
  // The number of checks is the same as before, so the left-over staging file neither stopped the
  // second run nor added to it.
  EXPECT_EQ(again->checks.size(), outcome->checks.size());
}

TEST_F(SqliteMigration, RefusalsAndTheDifferenceReport) {
  // Two identical rows, so that losing one of them leaves the set of distinct rows unchanged and
  // only a comparison that counts copies can notice.
  auto source = write_source("src.db", "CREATE TABLE t(x, y); INSERT INTO t VALUES (1, 'a'), (1, 'a');");
  // An existing destination, even a directory, is refused before anything is read.
  fs::create_directories(dir_ / "taken");
  auto taken = migrate_sqlite(source, dir_ / "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(taken.error().message(),
            (dir_ / "taken").native() + " already exists; a migration publishes by renaming and never overwrites");
  // A source that is the staging file itself is refused before the import replaces it.
  auto hidden_source = dir_ / ".same.tvb.staging";
  fs::copy_file(source, hidden_source);
  auto same = migrate_sqlite(hidden_source, dir_ / "same.tvb");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code(), PrimaryCode::Misuse);
  // Existing is not enough, as the import could have put a new file in its place; the query below
  // checks that both rows are still there.
  EXPECT_TRUE(fs::exists(hidden_source));
  oracle::Database still(hidden_source.native());
  EXPECT_EQ(still.query("SELECT count(*) FROM t").rows.at(0).at(0), oracle::Cell::of_integer(2));

  // A staging database that lost a duplicate row: the report names it.
  auto snapshot = read_sqlite_snapshot(source.native());
  ASSERT_TRUE(snapshot);
  auto staging_path = dir_ / "lost.tvb";
  {
    // The writing handle lives in its own block, so it is closed before the same file is opened
    // again for the verification.
    auto db = connect::Database::open(staging_path.native(), {});
    ASSERT_TRUE(db);
    // Wrong in two ways at once: an extra column z and one of the two equal rows missing.
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(x, y, z); INSERT INTO t VALUES (1, 'a', 0);"));
  }
  auto db = connect::Database::open(staging_path.native(), {});
  ASSERT_TRUE(db);
  auto checks = verify_sqlite_migration(*snapshot, *db);
  // The table can be read, so it gives all three checks, and a failed columns check does not keep
  // the other two from being made.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(remote::format_check(checks[0]), "FAIL columns.t the source declares (x, y) and the migration answers (x, y, z)");
  EXPECT_EQ(remote::format_check(checks[1]), "FAIL count.t 1 rows migrated, 2 in the source");
  // The digest compares positions 0 and 1 only, so z plays no part. The single migrated row pairs
  // with one source copy and the other copy is reported, which gives 1 on one side and 0 on the
  // other.
  EXPECT_EQ(remote::format_check(checks[2]),
            "FAIL digest.t 2 rows in the source and 1 in the migration, compared over (x, y); 1 in the source and not "
            "in the migration - (x=1, y='a'), 0 in the migration and not in the source");
  // With the source gone the report says it could not look again.
  fs::remove(source);
  checks = verify_sqlite_migration(*snapshot, *db);
  // Only the start is compared, because the rest is the message of the failed open.
  EXPECT_TRUE(checks[2].detail.starts_with("the values differ, and " + source.native() +
                                           " could not be read again to say which: "))
      << checks[2].detail;
  // The checks follow the snapshot's list, not the migrated database's, so table t in the staging
  // database goes unmentioned here.
  SqliteSnapshot none;
  EXPECT_EQ(verify_sqlite_migration(none, *db),
            (std::vector<MigrationCheck>{{"tables", true, "the source holds none"}}));
}

}  // namespace
}  // namespace qv::migrate
