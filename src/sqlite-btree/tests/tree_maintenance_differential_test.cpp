// Whole-tree work against SQLite: an index built here in bulk holds the same
// entries, in the same order, as the one SQLite's CREATE INDEX builds (UTF-16
// files and tables without rowids included); an incremental vacuum leaves the
// page count and free list SQLite's PRAGMA incremental_vacuum leaves; a new
// root in an auto-vacuum file moves the page in its way; trees copied into a
// file of our own read back as SQLite reads the originals.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/build_index.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/schema_rows.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-btree/trees.h"
#include "sqlite-btree/vacuum.h"
#include "value/record.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// A failure to open is recorded as a failed expectation and comes back as null, so the caller must
// assert on the pointer before using it.
std::unique_ptr<Pager> open_writable(const std::string& path) {
  auto pager = Pager::open_read_write(OsVfs::create(), DbPath::from(path), PagerOptions{});
  EXPECT_TRUE(pager) << error_text(pager);
  return pager ? std::move(*pager) : nullptr;
}

// The lookup runs on a SQLite connection of its own and so sees the committed schema. Tests that
// call this while a pager holds a write transaction ask for trees that were committed before it
// began.
std::uint32_t root_of(const std::string& path, const std::string& name) {
  const auto r = oracle::Database(path).query("SELECT rootpage FROM sqlite_schema WHERE name=?1",
                                              std::vector<oracle::Cell>{oracle::Cell::of_text(name)});
  return static_cast<std::uint32_t>(r.rows.at(0).at(0).integer);
}

// Collects the payloads in tree order. The walk follows positions from first to next and compares
// no keys, so an empty KeyInfo will do whatever the index's collations are.
std::vector<ByteVec> entries_of(Pager& pager, std::uint32_t root) {
  auto cursor = BTreeCursor::index(root, KeyInfo{});
  std::vector<ByteVec> out;
  for (auto at = cursor.first(pager); at && *at; at = cursor.next(pager)) {
    out.push_back(*cursor.payload(pager, Limits::defaults()));
  }
  cursor.reset();
  return out;
}

// Makes a tree known to SQLite by writing its row in the schema table: type, name, table name,
// root page and SQL text, in that order. The text is encoded as the file's header says, so the
// same helper serves the UTF-16 files. Without this row the pages of a new tree belong to nothing,
// and the integrity check would report them.
Result<void> add_schema_row(Pager& pager, const char* type, const std::string& name, const char* table,
                            std::uint32_t root, const std::string& sql) {
  QV_TRY(const std::vector<SchemaRow> rows, schema::load_schema(pager));
  // The new row goes behind the last one loaded: after a last rowid of 6 it gets 7, and an empty
  // schema starts at 1.
  const std::int64_t rowid = rows.empty() ? 1 : rows.back().rowid + 1;
  QV_TRY(const ByteVec record,
         record::encode_record(std::vector<Value>{Value::borrowed_text(std::string_view(type)),
                                                  Value::borrowed_text(name),
                                                  Value::borrowed_text(std::string_view(table)), Value::integer(root),
                                                  Value::borrowed_text(sql)},
                               pager.text_encoding(), 4));
  // The schema table is the tree whose root is page 1 in every SQLite file.
  QV_TRY_VOID(mutate::insert_row(pager, 1, rowid, record));
  DatabaseHeader h = pager.header();
  // SQLite compares this cookie with that of its cached schema, so a change to the schema has to
  // come with a new value.
  h.schema_cookie += 1;
  return pager.set_header(h);
}

// SQLite answers with the single row "ok" when pages, free list and index entries all agree. A
// query that fails outright gives "error", which fails the comparison in the tests just as a
// reported problem does.
std::string integrity(const std::string& path) {
  const auto r = oracle::Database(path).query("PRAGMA integrity_check");
  return r.status.ok() ? r.rows.at(0).at(0).bytes : "error";
}

class BulkIndex : public ::testing::TestWithParam<const char*> {};

TEST_P(BulkIndex, EntriesEqualThoseOfSqlitesCreateIndex) {
  test::TempDir dir;
  const std::string path = dir.file("b.db");
  {
    oracle::Database db(path);
    // Both settings must come before the first CREATE TABLE, because the encoding is fixed once
    // the database has content and a later page size would need a VACUUM.
    ASSERT_TRUE(db.execute(std::string("PRAGMA page_size=1024; PRAGMA encoding='") + GetParam() + "';").ok());
    ASSERT_TRUE(db.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
                           "CREATE TABLE w(x TEXT, y INTEGER, z, PRIMARY KEY(x, y)) WITHOUT ROWID;")
                    .ok());
    // Pairs that differ in case, a trailing space, an empty string and text outside ASCII give
    // NOCASE, RTRIM and the byte order of the stored encoding something to decide.
    const std::vector<std::string> texts = {"a", "A", "\xc4\x81", "\xc4\x80", "b", "\xf0\x9f\x98\x80",
                                            "\xee\x80\x80", "abc ", "ABC", "", "zz"};
    auto insert = db.prepare("INSERT INTO t(b, c) VALUES (?1, ?2)");
    auto insert_w = db.prepare("INSERT INTO w VALUES (?1, ?2, ?3)");
    // 40 rounds of 11 texts make 440 rows in each table. The suffix repeats every three rounds, so
    // t.b holds many duplicates and the index order falls back on c and then on the rowid. In w
    // the pair (x, y) stays unique, because y is the round and the texts within a round differ.
    for (int round = 0; round < 40; ++round) {
      for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::string b = texts[k] + std::string(round % 3, 'x');
        // The test for 7 comes first, so round 35 gives null although 5 divides it as well. Round
        // 5 gives blobs of 700 to 710 bytes, more than an index cell may keep on a 1024-byte page,
        // so those entries spill to overflow pages. Round 8 gives the integer 0.
        const oracle::Cell c = round % 7 == 0   ? oracle::Cell::null()
                               : round % 5 == 0 ? oracle::Cell::of_blob(std::string(700 + k, char(round)))
                                                : oracle::Cell::of_integer(round % 4);
        // Rounds 0, 11, 22 and 33 put null into t.b. Table w gets the text in those rounds too,
        // since x is part of the primary key of a table without rowids and may not be null.
        insert.bind(1, round % 11 == 0 ? oracle::Cell::null() : oracle::Cell::of_text(b)).bind(2, c);
        // An INSERT yields no row, so next is false after success and after an error alike; the
        // check of ok tells the two apart.
        ASSERT_FALSE(insert.next());
        ASSERT_TRUE(insert.ok()) << insert.status();
        insert.reset();
        insert_w.bind(1, oracle::Cell::of_text(b)).bind(2, oracle::Cell::of_integer(round)).bind(3, c);
        ASSERT_FALSE(insert_w.next());
        ASSERT_TRUE(insert_w.ok()) << insert_w.status();
        insert_w.reset();
      }
    }
    // The indexes are created after the rows are in, so SQLite too builds them from a full table
    // and not row by row.
    ASSERT_TRUE(db.execute("CREATE INDEX i1 ON t(b COLLATE NOCASE, c DESC);"
                           "CREATE INDEX k1 ON t(a, b);"
                           "CREATE INDEX r1 ON t(b COLLATE RTRIM);"
                           "CREATE INDEX w1 ON w(z, x);")
                    .ok());
  }
  // The SQL text and the build describe the same index twice. SQLite reads the tree by the text,
  // so columns, collations and directions must match in both, or the integrity check fails.
  struct Built {
    std::string name;
    const char* table;
    std::string sql;
    mutate::IndexBuild build;
  };
  // Columns are given by position in the table, from 0. For the indexes on t the third member is
  // 0, because column a is the INTEGER PRIMARY KEY: its value lives in the rowid while the stored
  // record holds null there, and k2 has a in its key.
  const std::vector<Built> builds = {
      {"i2", "t", "CREATE INDEX i2 ON t(b COLLATE NOCASE, c DESC)",
       {{1, 2}, KeyInfo{{KeyColumn{Collation::NoCase, 0}, KeyColumn{Collation::Binary, 1}}}, 0, {}, std::nullopt}},
      {"k2", "t", "CREATE INDEX k2 ON t(a, b)", {{0, 1}, KeyInfo::binary(2), 0, {}, std::nullopt}},
      {"r2", "t", "CREATE INDEX r2 ON t(b COLLATE RTRIM)",
       {{1}, KeyInfo{{KeyColumn{Collation::RTrim, 0}}}, 0, {}, std::nullopt}},
      // A table without rowids: the index holds z, x, then the key column y not among them.
      {"w2", "w", "CREATE INDEX w2 ON w(z, x)", {{2, 0}, KeyInfo::binary(2), std::nullopt, {1}, KeyInfo::binary(2)}},
  };
  {
    auto pager = open_writable(path);
    ASSERT_TRUE(pager);
    QV_ASSERT_OK(pager->begin_write());
    // An empty root is made first, then filled from the table, and then entered in the schema, all
    // in one transaction.
    for (const Built& b : builds) {
      auto root = mutate::create_index(*pager);
      ASSERT_TRUE(root) << error_text(root);
      QV_ASSERT_OK(mutate::build_index(*pager, root_of(path, b.table), *root, b.build));
      QV_ASSERT_OK(add_schema_row(*pager, "index", b.name, b.table, *root, b.sql));
    }
    QV_ASSERT_OK(pager->commit());
  }
  EXPECT_EQ(integrity(path), "ok");
  auto pager = Pager::open_read_only(OsVfs::create(), DbPath::from(path), PagerOptions{});
  ASSERT_TRUE(pager);
  ASSERT_TRUE((*pager)->begin_read());
  // Each pair has the same definition, one built by SQLite and one here. The payloads hold the
  // trailing rowid or primary key columns as well, so the order among equal keys is compared too.
  for (const auto& [theirs, ours] : std::vector<std::pair<std::string, std::string>>{
           {"i1", "i2"}, {"k1", "k2"}, {"r1", "r2"}, {"w1", "w2"}}) {
    const auto a = entries_of(**pager, root_of(path, theirs));
    const auto b = entries_of(**pager, root_of(path, ours));
    ASSERT_EQ(a.size(), b.size()) << ours;
    EXPECT_TRUE(a == b) << ours << " differs from " << theirs;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, BulkIndex, ::testing::Values("UTF-8", "UTF-16le", "UTF-16be"));

// A file in incremental auto-vacuum mode with most of its rows deleted.
void make_file_with_free_pages(const std::string& path) {
  // The recursive query yields 1 to 600, and the DELETE keeps the multiples of 3 up to 450, which
  // is 150 rows. Of these, the 50 multiples of 9 carry a 3000-byte blob in overflow pages. Table u
  // is filled after t, so its chain lies towards the end of the file, where a vacuum has to move
  // pages from. The auto-vacuum mode must be set before the first table exists.
  oracle::Database db(path);
  ASSERT_TRUE(db.execute("PRAGMA page_size=1024; PRAGMA auto_vacuum=INCREMENTAL;"
                         "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX ib ON t(b);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
                         " INSERT INTO t SELECT i, hex(randomblob(i % 50)), CASE WHEN i % 9 = 0 THEN"
                         " randomblob(3000) END FROM n;"
                         "CREATE TABLE u(x); INSERT INTO u VALUES (randomblob(5000));"
                         "DELETE FROM t WHERE a % 3 != 0 OR a > 450;")
                  .ok());
}

// Pages in the file first, pages on the free list second.
std::pair<std::int64_t, std::int64_t> counts(const std::string& path) {
  oracle::Database db(path);
  return {db.query("PRAGMA page_count").rows.at(0).at(0).integer,
          db.query("PRAGMA freelist_count").rows.at(0).at(0).integer};
}

TEST(IncrementalVacuum, LeavesThePagesSqlitesPragmaLeaves) {
  test::TempDir dir;
  const std::string original = dir.file("o.db");
  make_file_with_free_pages(original);
  // More than 50 free pages mean that the runs of 1, 2 and 37 steps below all stop before the list
  // is empty.
  ASSERT_GT(counts(original).second, 50);
  const auto rows = oracle::Database(original).query("SELECT * FROM t ORDER BY a").rows;
  // SQLite's pragma takes 0 for the whole free list; the function takes it for no step.
  {
    const std::string untouched = dir.file("none.db");
    std::filesystem::copy_file(original, untouched);
    auto pager = open_writable(untouched);
    ASSERT_TRUE(pager);
    QV_ASSERT_OK(pager->begin_write());
    EXPECT_EQ(*vacuum::incremental_vacuum(*pager, 0), 0u);
    QV_ASSERT_OK(pager->commit());
    // The pager is closed before SQLite opens the file to count.
    pager.reset();
    EXPECT_EQ(counts(untouched), counts(original));
  }
  for (const std::uint32_t steps : {1u, 2u, 37u, 0u}) {
    const std::string theirs = dir.file("theirs" + std::to_string(steps) + ".db");
    const std::string ours = dir.file("ours" + std::to_string(steps) + ".db");
    // Both sides start from copies of one file. Its blobs are random, so making the file twice
    // would give different contents.
    std::filesystem::copy_file(original, theirs);
    std::filesystem::copy_file(original, ours);
    ASSERT_TRUE(oracle::Database(theirs).execute("PRAGMA incremental_vacuum(" + std::to_string(steps) + ")").ok());
    const std::uint32_t ours_steps = steps == 0 ? ~0u : steps;
    {
      auto pager = open_writable(ours);
      ASSERT_TRUE(pager);
      QV_ASSERT_OK(pager->begin_write());
      auto done = vacuum::incremental_vacuum(*pager, ours_steps);
      ASSERT_TRUE(done) << error_text(done);
      // The result is the number of pages given back, bounded by the free list: with 80 free
      // pages, 37 steps return 37 and the unlimited run returns 80.
      EXPECT_EQ(*done, std::min<std::uint32_t>(ours_steps, static_cast<std::uint32_t>(counts(original).second)));
      QV_ASSERT_OK(pager->commit());
    }
    EXPECT_EQ(counts(ours), counts(theirs)) << steps << " steps";
    EXPECT_EQ(integrity(ours), "ok") << steps << " steps";
    // Moving pages must leave the rows as they were, so they are compared with those read before
    // any vacuum.
    EXPECT_TRUE(oracle::same_rows_in_order(rows, oracle::Database(ours).query("SELECT * FROM t ORDER BY a").rows));
  }
}

TEST(TreeCreation, ANewRootInAnAutoVacuumFileMovesThePageInItsWay) {
  test::TempDir dir;
  const std::string path = dir.file("a.db");
  make_file_with_free_pages(path);
  std::uint32_t largest_before = 0;
  {
    auto pager = open_writable(path);
    ASSERT_TRUE(pager);
    QV_ASSERT_OK(pager->begin_write());
    // In an auto-vacuum file the roots sit together at the front, and the header records the
    // highest. Page 1 is the schema and page 2 the pointer map, so t, ib and u have roots 3, 4 and
    // 5; the new table then takes 6 and the index 7, whatever those pages held before.
    largest_before = pager->header().largest_root;
    auto table = mutate::create_table(*pager);
    ASSERT_TRUE(table) << error_text(table);
    EXPECT_EQ(*table, largest_before + 1);
    EXPECT_EQ(pager->header().largest_root, *table);
    for (std::int64_t r = 1; r <= 30; ++r) {
      const ByteVec rec = *record::encode_record(std::vector<Value>{Value::integer(r * r)}, TextEncoding::Utf8, 4);
      QV_ASSERT_OK(mutate::insert_row(*pager, *table, r, rec));
    }
    QV_ASSERT_OK(add_schema_row(*pager, "table", "v", "v", *table, "CREATE TABLE v(n)"));
    auto index = mutate::create_index(*pager);
    ASSERT_TRUE(index) << error_text(index);
    EXPECT_EQ(*index, *table + 1);
    QV_ASSERT_OK(add_schema_row(*pager, "index", "vn", "v", *index, "CREATE INDEX vn ON v(n)"));
    QV_ASSERT_OK(mutate::build_index(*pager, *table, *index, {{0}, KeyInfo::binary(1), std::nullopt, {}, std::nullopt}));
    QV_ASSERT_OK(pager->commit());
  }
  EXPECT_EQ(integrity(path), "ok");
  // INDEXED BY makes SQLite use vn or fail, so the sum comes from the index built here. The
  // squares of 1 to 30 add up to 30 * 31 * 61 / 6 = 9455.
  EXPECT_EQ(oracle::Database(path).query("SELECT sum(n) FROM v INDEXED BY vn").rows.at(0).at(0).integer, 9455);
  // Dropping the tree and clearing another leave SQLite's checks satisfied.
  {
    auto pager = open_writable(path);
    ASSERT_TRUE(pager);
    QV_ASSERT_OK(pager->begin_write());
    EXPECT_EQ(*mutate::tree_kind(*pager, root_of(path, "ib")), mutate::TreeKind::Index);
    EXPECT_EQ(*mutate::tree_kind(*pager, root_of(path, "t")), mutate::TreeKind::Table);
    // Index and table are emptied in the same transaction; an index that kept entries for missing
    // rows would fail the integrity check. Their roots and schema rows stay, so SQLite can still
    // query t afterwards.
    QV_ASSERT_OK(mutate::clear_tree(*pager, root_of(path, "ib")));
    QV_ASSERT_OK(mutate::clear_tree(*pager, root_of(path, "t")));
    QV_ASSERT_OK(pager->commit());
  }
  EXPECT_EQ(integrity(path), "ok");
  EXPECT_EQ(oracle::Database(path).query("SELECT count(*) FROM t").rows.at(0).at(0).integer, 0);
}

TEST(CopyTree, EveryTreeOfAFileReadsBackAsSqliteReadsTheOriginal) {
  test::TempDir dir;
  const std::string source_path = dir.file("s.db");
  make_file_with_free_pages(source_path);
  const std::string copy_path = dir.file("c.db");
  {
    auto source = Pager::open_read_only(OsVfs::create(), DbPath::from(source_path), PagerOptions{});
    ASSERT_TRUE(source);
    ASSERT_TRUE((*source)->begin_read());
    // The copy has 4096-byte pages where the source has 1024, so cells can't be taken over as they
    // are. A 3000-byte blob spills in the source but fits on a leaf of the copy, while the
    // 5000-byte one in u spills in both.
    auto copy = Pager::create(OsVfs::create(), DbPath::from(copy_path), PagerOptions{}, 4096, 0, TextEncoding::Utf8,
                              VacuumMode::None);
    ASSERT_TRUE(copy) << error_text(copy);
    QV_ASSERT_OK((*copy)->begin_write());
    auto rows = schema::load_schema(**source);
    ASSERT_TRUE(rows) << error_text(rows);
    // Indexes after their tables; the schema rows in the source's order.
    for (const SchemaRow& r : *rows) {
      auto root = vacuum::copy_tree(**source, **copy, r.root_page);
      ASSERT_TRUE(root) << error_text(root);
      // The copied tree has a root page of its own, so the schema row is written with the new
      // number and not the source's. The SQL text can be dereferenced because t, ib and u all come
      // from explicit CREATE statements.
      QV_ASSERT_OK(add_schema_row(**copy, r.kind == SchemaKind::Table ? "table" : "index", r.name,
                                  r.tbl_name.c_str(), *root, *r.sql));
    }
    auto empty = mutate::create_table(**source);  // a read-only source refuses writes
    EXPECT_FALSE(empty);
    QV_ASSERT_OK((*copy)->commit());
  }
  EXPECT_EQ(integrity(copy_path), "ok");
  // The second query is forced through ib, so the copied index is read and not just the tables.
  for (const char* sql : {"SELECT * FROM t ORDER BY a", "SELECT b FROM t INDEXED BY ib ORDER BY b", "SELECT * FROM u"}) {
    EXPECT_TRUE(oracle::same_rows_in_order(oracle::Database(source_path).query(sql).rows,
                                           oracle::Database(copy_path).query(sql).rows))
        << sql;
  }
}

}  // namespace
}  // namespace qv::sqlite
