// The integrity check and the page accounting: sound databases answer "ok"
// and keep every page accounted for (meta + free map + occupied + reserved +
// free = page count) through random work, and each fault the unchecked
// operations plant is reported with its exact message.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "engine/connect.h"
#include "engine/maintenance/integrity.h"
#include "engine/maintenance/page_accounting.h"
#include "engine/maintenance/analyze.h"
#include "engine/maintenance/unchecked.h"
#include "vfs/memory.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

using maintenance::IntegrityOptions;

// Pairs one open database with a connection to it, so that a test can write by SQL through run(),
// plant a fault through state() and compare the answer of check() as one string. db must stay
// declared before c: members are built in that order, c is made from db, and c is destroyed first.
struct Fixture {
  connect::Database db;
  connect::Connection c;
  explicit Fixture(connect::Database opened) : db(std::move(opened)), c(db.connect()) {}
  DatabaseState& state() { return db.state(); }
  // ASSERT_TRUE returns from run() alone: a batch that fails marks the test failed, but the test
  // goes on with its next line.
  void run(const std::string& sql) { ASSERT_TRUE(c.execute_batch(sql)) << sql; }
  // Joins the rows of the answer with "|", so a sound database gives exactly "ok" and two findings
  // give "first|second". A check that could not run at all gives "error: " and the reason, which
  // keeps it apart from a finding.
  std::string check(bool quick = false, std::optional<std::string> table = std::nullopt) {
    auto rows = maintenance::integrity_check(state(), IntegrityOptions{quick, 100, std::move(table)});
    if (!rows) return "error: " + rows.error().to_string();
    std::string out;
    for (const std::string& r : *rows) out += (out.empty() ? "" : "|") + r;
    return out;
  }
  // The census must add up whenever the accounting passes.
  void expect_pages_add_up() {
    auto census = maintenance::account_pages(state());
    // The census is read only after this passes, since a failed result holds no counts.
    ASSERT_TRUE(census) << census.error().message();
    EXPECT_EQ(census->meta + census->free_map + census->occupied + census->reserved + census->free,
              census->page_count);
  }
  // Compares names exactly, unlike the unchecked operations, which the tests also call with names
  // in another case. An unknown name fails the test and gives 0.
  std::uint64_t root_of(std::string_view name) {
    for (const auto& [id, e] : state().schema_entries())
      if (e.name == name) return e.root;
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
};

// Rows numbered lo to hi, as a FROM source with the column value.
std::string series(int lo, int hi) {
  // Both ends are included: series(1, 40) gives 40 rows. The first SELECT gives lo before any
  // comparison with hi, so there is at least one row even when hi is below lo.
  return "(WITH RECURSIVE g(value) AS (SELECT " + std::to_string(lo) + " UNION ALL SELECT value + 1 FROM g WHERE value < " +
         std::to_string(hi) + ") SELECT value FROM g)";
}

Fixture fresh() {
  OpenOptions small;
  small.page_size = 8192;
  small.frames = 256;
  auto db = connect::Database::open(":memory:", small);
  EXPECT_TRUE(db) << db.error().to_string() << " " << db.error().detail();
  return Fixture(std::move(*db));
}

// Column b holds two NULLs, which UNIQUE allows because NULLs are distinct from each other. Later
// tests count on these exact rows: the index on b runs NULL/4, NULL/5, x/1, y/2, z/3, and changing
// a row changes the messages and statistics they expect.
constexpr const char* kSchema =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c);"
    "INSERT INTO t VALUES(1, 'x', 10), (2, 'y', 20), (3, 'z', 30), (4, NULL, 40), (5, NULL, 50);"
    "CREATE TABLE w(k1, k2, v UNIQUE, PRIMARY KEY(k1, k2)) WITHOUT ROWID;"
    "INSERT INTO w VALUES(1, 'a', 'p'), (1, 'b', 'q'), (2, 'a', 'r');";

TEST(Integrity, SoundDatabasesAnswerOk) {
  Fixture f = fresh();
  EXPECT_EQ(f.check(), "ok");
  f.run(kSchema);
  // Bodies run from 1500 to 60000 bytes against pages of 8192, so they outgrow a page from id 6
  // on. After the DELETE the UPDATE both grows and shrinks values: id 5 goes from 7500 to 9000
  // bytes, id 10 from 15000 to 9000.
  f.run("CREATE TABLE big(id INTEGER PRIMARY KEY, body BLOB, tag TEXT UNIQUE);"
        "INSERT INTO big SELECT value, zeroblob(value * 1500), 'tag' || value FROM " + series(1, 40) + ";"
        "DELETE FROM big WHERE id % 3 = 0; UPDATE big SET body = zeroblob(9000) WHERE id % 5 = 0;");
  // Keys under NOCASE and descending, of every kind of value.
  f.run("CREATE TABLE n(a TEXT COLLATE NOCASE, b, UNIQUE(a DESC, b));"
        "INSERT INTO n VALUES('a', 1), ('A', 2), ('b', 1), ('B', 2), (NULL, 1), (NULL, 1), (3, 1), (2.5, 1),"
        "(x'00ff', 1), ('', 1), ('a', 1.5);");
  // 'a' and 'A' are equal under NOCASE, so b alone tells ('a', 1), ('a', 1.5) and ('A', 2) apart,
  // and the check has to order the keys by the column's collation to agree. The two (NULL, 1) rows
  // do not conflict.
  EXPECT_EQ(f.check(), "ok");
  EXPECT_EQ(f.check(true), "ok");
  // The table name is matched without regard to case.
  EXPECT_EQ(f.check(false, "BIG"), "ok");
  // An unknown table makes the call itself fail instead of giving a row, hence the prefix.
  EXPECT_EQ(f.check(false, "nowhere"), "error: " + std::string("no such table: nowhere"));
  f.expect_pages_add_up();
  // Inside a transaction: a dropped table keeps its pages until COMMIT, and
  // pages the deletes give back are held, not leaked.
  f.run("BEGIN; DROP TABLE big; DELETE FROM t WHERE a > 2;");
  EXPECT_EQ(f.check(), "ok");
  f.expect_pages_add_up();
  f.run("COMMIT");
  EXPECT_EQ(f.check(), "ok");
  f.expect_pages_add_up();
  // A table made and undone within one transaction leaves nothing behind.
  f.run("BEGIN; CREATE TABLE gone(x UNIQUE); INSERT INTO gone SELECT value FROM " + series(1, 3000) + "; ROLLBACK;");
  EXPECT_EQ(f.check(), "ok");
  f.expect_pages_add_up();
}

TEST(Integrity, PagesAddUpThroughRandomWork) {
  const char* env = std::getenv("QV_SEED");
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261220u;
  // The seed is shown with any failure, so the run can be repeated by setting QV_SEED.
  SCOPED_TRACE("QV_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  Fixture f = fresh();
  f.run("CREATE TABLE r(id INTEGER PRIMARY KEY, k UNIQUE, body);");
  int tables = 0;
  for (int step = 0; step < 60; ++step) {
    // lo is 0 to 399 and n is 1 to 60. As series() includes both ends, a step covers 2 to 61 ids,
    // and steps often overlap, so inserts replace rows and deletes find some.
    const int lo = static_cast<int>(rng() % 400), n = 1 + static_cast<int>(rng() % 60);
    const std::string range = series(lo, lo + n);
    switch (rng() % 6) {
      case 0:
      case 1:
        f.run("INSERT OR REPLACE INTO r SELECT value, 'k' || value, zeroblob((value % 7) * 700) FROM " + range);
        break;
      case 2: f.run("DELETE FROM r WHERE id BETWEEN " + std::to_string(lo) + " AND " + std::to_string(lo + n)); break;
      case 3: f.run("UPDATE r SET body = zeroblob(" + std::to_string(rng() % 6000) + ") WHERE id % 4 = " +
                    std::to_string(rng() % 4)); break;
      case 4:
        f.run("CREATE TABLE s" + std::to_string(tables) + "(x UNIQUE); INSERT INTO s" + std::to_string(tables) +
              " SELECT value FROM " + range);
        // The number only grows, so a table name is not used twice even after its table was
        // dropped.
        ++tables;
        break;
      case 5:
        // The guard keeps the remainder from dividing by zero before the first table is made. The
        // number drawn may be that of a table already dropped, hence IF EXISTS.
        if (tables > 0) f.run("DROP TABLE IF EXISTS s" + std::to_string(rng() % tables));
        break;
    }
    // Checked after each step, so that a failure names the step that caused it and not a later
    // one.
    ASSERT_EQ(f.check(), "ok") << "step " << step;
    f.expect_pages_add_up();
  }
}

TEST(Integrity, StrandedPagesAreNeverUsed) {
  Fixture f = fresh();
  f.run(kSchema);
  auto page = maintenance::strand_a_page_unchecked(f.state());
  ASSERT_TRUE(page) << page.error().to_string();
  // The quick check finds this too, as it needs the page accounting and no comparison of rows with
  // indexes.
  EXPECT_EQ(f.check(true), "Page " + std::to_string(*page) + ": never used");
  EXPECT_EQ(f.check(), "Page " + std::to_string(*page) + ": never used");
  // A stranded page belongs to no table, so reading t still gives its five rows.
  auto read = f.c.query("SELECT count(*) FROM t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows[0][0].view().as_integer(), 5);

  Fixture many = fresh();
  many.run(kSchema);
  std::vector<std::uint64_t> pages;
  for (int i = 0; i < 150; ++i) {
    auto p = maintenance::strand_a_page_unchecked(many.state());
    ASSERT_TRUE(p);
    pages.push_back(*p);
  }
  // The report lists pages in ascending order, whatever order they were stranded in.
  std::ranges::sort(pages);
  std::string expected;
  // The report names the first 100 pages and sums up the rest: 150 stranded less 100 named leaves
  // 50. It comes as one row with line breaks inside, so check() puts no "|" between the pages.
  for (int i = 0; i < 100; ++i) expected += "Page " + std::to_string(pages[i]) + ": never used\n";
  expected += "and 50 more pages never used";
  EXPECT_EQ(many.check(true), expected);
}

// What a session planted or left is settled by the next open: a stranded
// page goes back to the free map, and ANALYZE's rows are read back.
TEST(Integrity, ReopenedFileIsSound) {
  // The file lives in this object, which outlasts the inner block. The first database is closed at
  // the end of that block, before the second open.
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("sound.tvb");
  {
    auto db = connect::Database::open_on(vfs, path);
    ASSERT_TRUE(db) << db.error().to_string();
    Fixture f(std::move(*db));
    f.run(kSchema);
    f.run("ANALYZE");
    ASSERT_TRUE(maintenance::strand_a_page_unchecked(f.state()));
    // Shows that the fault is really there before the file is closed; without this the "ok" after
    // reopening would prove nothing.
    EXPECT_NE(f.check(true), "ok");
  }
  auto db = connect::Database::open_on(vfs, path);
  ASSERT_TRUE(db) << db.error().to_string();
  Fixture f(std::move(*db));
  EXPECT_EQ(f.check(), "ok");
  f.expect_pages_add_up();
  // Five rows hold four distinct keys in b, with the NULLs taken as one: 5 / 4 rounded up is 2.
  // ANALYZE is not run again here, so the figures come from the file.
  EXPECT_EQ(maintenance::statistics(f.state(), "t"),
            (std::vector<maintenance::StatisticsRow>{{"sqlite_autoindex_t_1", "5 2"}}));
  const sql::TableInfo* t = f.state().catalog()->find_table("main", "t");
  ASSERT_TRUE(t);
  // The catalog keeps the rows per key prefix without the leading row count, so "5 2" becomes {2}.
  EXPECT_EQ(t->indexes[0].prefix_rows, std::vector<std::int64_t>{2});
}

// A file cut off at any write (torn, then the power lost) reopens sound:
// every page accounted for and every index agreeing with its table, through
// work that splits and merges leaves, keeps values out of line, makes and
// drops tables, rolls back and runs ANALYZE, with a small pool and frequent
// folds. QV_CRASH_POINTS sets how many write positions are tried (default 16).
TEST(Integrity, SoundAfterAPowerCutAnywhere) {
  const DbPath path = DbPath::from("cut.tvb");
  OpenOptions small;
  small.frames = 48;
  small.fold_after_bytes = 256 << 10;
  // Runs the same statements for the counting run and for each cut. cut_at 0 plants no fault.
  auto work = [&](const std::shared_ptr<qv::testing::FaultVfs>& vfs, std::uint64_t cut_at) {
    auto db = connect::Database::open_on(vfs, path, small);
    if (!db) return;
    connect::Connection c = db->connect();
    if (!c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)")) return;
    // The fault is armed after the table exists, so the open and the CREATE TABLE run without it.
    if (cut_at != 0) {
      vfs->set_sticky(true);
      vfs->tear_write_after(cut_at);
    }
    // Results are dropped on purpose: once the fault strikes, statements may fail, and the loop
    // goes on regardless. Each round writes 121 ids and starts 40 higher, so 81 of them fall in
    // the range of the round before and replace the rows still there.
    for (int round = 0; round < 6; ++round) {
      const std::string r = std::to_string(round);
      (void)c.execute_batch("BEGIN; INSERT OR REPLACE INTO t SELECT value, 'b' || (value * 7 % 1000), zeroblob(value % 5 * 900) FROM " +
                            series(round * 40, round * 40 + 120) + "; COMMIT;");
      (void)c.execute_batch("DELETE FROM t WHERE a % 4 = " + std::to_string(round % 4));
      (void)c.execute_batch("CREATE TABLE s" + r + "(x UNIQUE); INSERT INTO s" + r + " SELECT value FROM " +
                            series(1, 200));
      // Rounds 1 and 4 drop s0 and s3; the other four tables stay.
      if (round % 3 == 1) (void)c.execute_batch("DROP TABLE s" + std::to_string(round - 1));
      (void)c.execute_batch("BEGIN; CREATE TABLE gone(y UNIQUE); INSERT INTO gone SELECT value FROM " +
                            series(1, 300) + "; ROLLBACK;");
      (void)c.execute_batch("ANALYZE");
    }
  };
  auto clean = qv::testing::FaultVfs::create();
  const std::uint64_t before = clean->writes();
  work(clean, 0);
  const std::uint64_t writes = clean->writes() - before;
  const char* env = std::getenv("QV_CRASH_POINTS");
  const std::uint64_t points = env ? std::strtoull(env, nullptr, 10) : 16;
  // Spreads the cuts evenly over the run. With 1000 writes and 16 points the stride is 62, and k
  // takes 17 values from 1 to 993, as the division rounds down. The inner max avoids dividing by
  // zero when QV_CRASH_POINTS is 0, and the outer one keeps the loop moving when there are fewer
  // writes than points.
  const std::uint64_t stride = std::max<std::uint64_t>(1, writes / std::max<std::uint64_t>(1, points));
  for (std::uint64_t k = 1; k <= writes; k += stride) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
    auto vfs = qv::testing::FaultVfs::create();
    work(vfs, k);
    // By now work() has returned and closed its database. Power is cut first, then the planted
    // faults are lifted so that they do not hit the reopening and the check.
    vfs->power_cut();
    vfs->clear_faults();
    auto db = connect::Database::open_on(vfs, path, small);
    ASSERT_TRUE(db) << db.error().to_string();
    Fixture f(std::move(*db));
    ASSERT_EQ(f.check(), "ok");
    f.expect_pages_add_up();
  }
}

TEST(Integrity, FreedRootPageIsUsedButFree) {
  Fixture f = fresh();
  f.run(kSchema);
  // Read before the page is freed, for use in the expected message.
  const std::uint64_t root = f.root_of("t");
  ASSERT_TRUE(maintenance::free_root_page_unchecked(f.state(), "T"));
  EXPECT_EQ(f.check(true), "page " + std::to_string(root) + " is used by table t but the free map says it is free");
  EXPECT_EQ(maintenance::free_root_page_unchecked(f.state(), "Nope").error().message(), "no such table: Nope");
}

TEST(Integrity, IndexEntriesAgainstRows) {
  const std::string index = "sqlite_autoindex_t_1";
  // entry is the indexed value followed by the rowid; put adds it and false removes it. message is
  // the whole answer of check(), so a second finding would fail the case.
  struct Case {
    const char* what;
    std::vector<Value> entry;
    bool put;
    std::string message;
  };
  // The expected messages follow the index in key order against the rows. 'xa' stands where row
  // 2's 'y' should be, so row 2 is reported missing though its entry exists. 'zz' comes after all
  // rows have matched, so only the count is wrong, 6 against 5. A second 'x' is reported as a
  // duplicate and not as a missing row.
  const Case cases[] = {
      {"an extra entry after every other", {Value::borrowed_text("zz"), Value::integer(9)}, true,
       "wrong # of entries in index " + index},
      {"an extra entry among the others", {Value::borrowed_text("xa"), Value::integer(7)}, true,
       "row 2 missing from index " + index},
      {"a row's entry gone", {Value::borrowed_text("y"), Value::integer(2)}, false, "row 2 missing from index " + index},
      {"the last row's entry gone", {Value::borrowed_text("z"), Value::integer(3)}, false,
       "row 3 missing from index " + index},
      {"two equal keys", {Value::borrowed_text("x"), Value::integer(6)}, true, "non-unique entry in index " + index},
      // NULLs sort first: the entry takes the place of row 1's.
      {"a third NULL key", {Value::null(), Value::integer(9)}, true, "row 1 missing from index " + index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so that planted entries do not add up.
    Fixture f = fresh();
    f.run(kSchema);
    ASSERT_TRUE(maintenance::write_index_entry_unchecked(f.state(), "SQLITE_AUTOINDEX_T_1", c.entry, c.put));
    EXPECT_EQ(f.check(), c.message);
    // The quick check does not compare index entries with rows, so the same damage passes it.
    EXPECT_EQ(f.check(true), "ok");
  }
  Fixture f = fresh();
  EXPECT_EQ(maintenance::write_index_entry_unchecked(f.state(), "q", {}, true).error().message(),
            "no such index: q");
}

TEST(Integrity, WithoutRowidIdentityIsThePrimaryKey) {
  Fixture f = fresh();
  f.run(kSchema);
  const sql::TableInfo* w = f.state().catalog()->find_table("main", "w");
  ASSERT_TRUE(w);
  std::string unique;
  // w has an index for its primary key and one for v. Picking by origin finds the one on v without
  // relying on its generated name.
  for (const sql::IndexInfo& i : w->indexes)
    if (i.origin != sql::IndexOrigin::PrimaryKey) unique = i.name;
  ASSERT_FALSE(unique.empty());
  ASSERT_TRUE(maintenance::write_index_entry_unchecked(f.state(), unique,
                                                       {Value::borrowed_text("q"), Value::integer(1), Value::borrowed_text("b")}, false));
  // With no rowid, the entry ends in the primary key columns, and the message names the row by
  // them, joined with a comma.
  EXPECT_EQ(f.check(), "row 1,b missing from index " + unique);
}

TEST(Integrity, BrokenTreeIsNamed) {
  Fixture f = fresh();
  f.run(kSchema);
  const sql::TableInfo* t = f.state().catalog()->find_table("main", "t");
  ASSERT_TRUE(t);
  tree::PagedTree* index = f.state().open_tree(t->indexes[0].root);
  ASSERT_TRUE(index);
  const ByteVec zeros(f.state().database().page_size(), 0);
  // Puts a page of zeros in place of the index's root, so the tree can no longer be read as one.
  ASSERT_TRUE(f.state().database().install(index->root(), zeros));
  auto checked = maintenance::check_trees_to(f.state(), false);
  ASSERT_FALSE(checked);
  // Only the start is compared: the name of the tree is what matters here, and the text after it
  // depends on how the page fails to read.
  EXPECT_TRUE(std::string(checked.error().detail()).starts_with("index sqlite_autoindex_t_1: "))
      << checked.error().detail();
  // When no schema entry matches, the description falls back to the root page, 42, and not to the
  // 9999 passed before it.
  EXPECT_EQ(maintenance::tree_description(f.state(), 9999, 42), "the tree rooted at page 42");
}

TEST(Integrity, TwoRowsNamingOneTree) {
  Fixture f = fresh();
  f.run(kSchema);
  f.run("CREATE TABLE u(a INTEGER PRIMARY KEY, b, c); INSERT INTO u VALUES(1, 'x', 10);");
  // Both names are unknown, and the error names the table pointed to, not the one to be changed.
  EXPECT_EQ(maintenance::point_table_at_unchecked(f.state(), "nope", "gone").error().message(), "no such table: gone");
  auto pointed = maintenance::point_table_at_unchecked(f.state(), "U", "t");
  ASSERT_TRUE(pointed) << pointed.error().to_string();
  const std::string quick = f.check(true);
  EXPECT_NE(quick, "ok");
  // rfind with position 0 tests for a prefix, as other findings may follow this one. t is named
  // first and u as the second user of the page.
  EXPECT_EQ(quick.rfind("page " + std::to_string(f.root_of("t")) + " is used by table t and also by table u", 0), 0u)
      << quick;
}

}  // namespace
}  // namespace qv::engine
