// Index ranges of a statement compiled once and run again and again, each
// run refilling the range the runs before it left: equalities and bounds
// over an INTEGER, a REAL, a NOCASE, an RTRIM and a descending index, bound
// to integers, reals, texts that convert and texts that do not, NULL (a run
// that reads nothing) and values past every key, in orders that make every
// shape of range follow every other. The tables are written a row at a
// time, so their index leaves hold entries still pending. A bound of an
// earlier run left in the range, or an end that a run without one kept,
// gives other rows than SQLite's.
//
// Deliberate differences: none over these statements.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "exec/plan/compiled.h"
#include "exec/plan/run.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using oracle::Cell;
using testing::OraclePair;

const std::vector<std::string> kSchema{
    "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, x REAL, c TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, "
    "d INTEGER)",
    "CREATE INDEX t_n ON t(n)", "CREATE INDEX t_x ON t(x)", "CREATE INDEX t_c ON t(c)", "CREATE INDEX t_r ON t(r)",
    "CREATE INDEX t_d ON t(d DESC)"};

void load(OraclePair& db) {
  for (std::int64_t i = 1; i <= 2400; ++i) {
    const Cell n = i % 53 == 0 ? Cell::null() : Cell::of_integer(i * 7 % 600);
    const std::string c = (i % 2 ? "Ab" : "aB") + std::to_string(i % 40);
    const std::string r = "r" + std::to_string(i % 90) + std::string(static_cast<std::size_t>(i % 3), ' ');
    db.insert("t", {Cell::of_integer(i), n, Cell::of_real(static_cast<double>(i % 700) / 2), Cell::of_text(c),
                    Cell::of_text(r), Cell::of_integer(i * 11 % 1000)});
  }
}

// The leaves of the tree that hold entries pending.
std::size_t pending_leaves(OraclePair& db, std::uint64_t root) {
  std::size_t pending = 0;
  tree::PagedTree* tree = db.ours.catalog().tree(root);
  pool::Pool* pool = db.ours.catalog().pool_for(root);
  EXPECT_TRUE(tree && pool);
  if (!tree || !pool) return 0;
  EXPECT_TRUE(tree->visit_leaves_as_stored(*pool, [&](const tree::LeafRef& leaf) -> Result<bool> {
    pending += leaf.delta_count() > 0 ? 1 : 0;
    return true;
  }));
  return pending;
}

struct Read {
  const char* sql;
  std::vector<std::vector<Cell>> runs;  // the values of ?1 (and ?2) for each run, in turn
};

std::vector<std::vector<Cell>> each(std::vector<Cell> values) {
  std::vector<std::vector<Cell>> runs;
  for (Cell& v : values) runs.push_back({std::move(v)});
  return runs;
}

const Cell kHuge = Cell::of_real(1e300);
const Cell kLowest = Cell::of_integer(std::numeric_limits<std::int64_t>::min());
const Cell kHighest = Cell::of_integer(std::numeric_limits<std::int64_t>::max());

std::vector<Read> reads() {
  return {
      {"SELECT id, n FROM t WHERE n = ?1",
       each({Cell::of_integer(7), Cell::of_text("14"), Cell::null(), Cell::of_real(21.0), Cell::of_real(21.5),
             Cell::of_text("x"), Cell::of_integer(599), Cell::of_integer(600), kHuge, kLowest, Cell::of_integer(7)})},
      {"SELECT id FROM t WHERE n >= ?1 AND n < ?1 + 9",
       each({Cell::of_integer(10), Cell::null(), Cell::of_text("20"), Cell::of_real(30.5), Cell::of_integer(595),
             Cell::of_integer(-5), kHighest, kLowest, Cell::of_text("abc"), Cell::of_integer(10)})},
      {"SELECT id FROM t WHERE n > ?1 AND n <= ?2",
       {{Cell::of_integer(5), Cell::of_integer(9)}, {Cell::null(), Cell::of_integer(9)},
        {Cell::of_integer(5), Cell::null()}, {Cell::of_real(4.5), Cell::of_text("12")},
        {Cell::of_integer(9), Cell::of_integer(5)}, {kLowest, Cell::of_integer(3)}, {Cell::of_integer(590), kHuge},
        {Cell::of_integer(5), Cell::of_integer(9)}}},
      {"SELECT id FROM t WHERE n < ?1", each({Cell::of_integer(3), Cell::null(), Cell::of_real(2.5), kLowest,
                                              Cell::of_integer(1), Cell::of_text("4")})},
      {"SELECT id FROM t WHERE n >= ?1 ORDER BY n DESC",
       each({Cell::of_integer(590), Cell::null(), Cell::of_integer(0), Cell::of_text("597"), kHuge})},
      {"SELECT id, x FROM t WHERE x = ?1",
       each({Cell::of_real(2.5), Cell::of_integer(5), Cell::of_text("7.5"), Cell::null(), Cell::of_text("7"),
             Cell::of_real(-1.0), Cell::of_real(2.5)})},
      {"SELECT id FROM t WHERE x BETWEEN ?1 AND ?2",
       {{Cell::of_integer(10), Cell::of_real(12.5)}, {Cell::of_text("300"), kHuge}, {Cell::null(), Cell::of_real(1.0)},
        {Cell::of_real(-5.0), Cell::of_integer(0)}, {Cell::of_integer(10), Cell::of_real(12.5)}}},
      {"SELECT id, c FROM t WHERE c = ?1",
       each({Cell::of_text("ab3"), Cell::of_text("AB3"), Cell::of_text("ab3 "), Cell::null(), Cell::of_integer(3),
             Cell::of_text("aB39"), Cell::of_text("zz"), Cell::of_text("ab3")})},
      {"SELECT id FROM t WHERE c > ?1 AND c < 'ab2'",
       each({Cell::of_text("AB1"), Cell::of_text("ab10"), Cell::null(), Cell::of_text("A"), Cell::of_integer(1)})},
      {"SELECT id, r FROM t WHERE r = ?1",
       each({Cell::of_text("r5"), Cell::of_text("r5   "), Cell::of_text("R5"), Cell::null(), Cell::of_text("r5 x"),
             Cell::of_text("r89  "), Cell::of_text("r5")})},
      {"SELECT id FROM t WHERE r >= ?1 AND r < 'r2'",
       each({Cell::of_text("r1 "), Cell::of_text("r15"), Cell::null(), Cell::of_text(""), Cell::of_text("r2")})},
      {"SELECT id, d FROM t WHERE d = ?1",
       each({Cell::of_integer(11), Cell::of_text("22"), Cell::null(), Cell::of_integer(999), Cell::of_integer(1000)})},
      {"SELECT id FROM t WHERE d BETWEEN ?1 AND ?1 + 20",
       each({Cell::of_integer(100), Cell::null(), Cell::of_real(200.5), Cell::of_integer(990), kLowest,
             Cell::of_integer(100)})},
      {"SELECT id FROM t WHERE d < ?1", each({Cell::of_integer(30), Cell::null(), Cell::of_integer(0), kHighest,
                                              Cell::of_text("7"), Cell::of_integer(30)})},
      {"SELECT id FROM t WHERE d > ?1", each({Cell::of_integer(970), Cell::null(), kHuge, Cell::of_integer(985)})},
  };
}

std::string shown(const std::vector<Cell>& values) {
  std::string out;
  for (const Cell& v : values) out += (out.empty() ? "" : ", ") + oracle::show(oracle::Row{v});
  return out;
}

TEST(KeptRangeDifferential, RangesRunAgainWithNewValuesReadWhatSqliteReads) {
  OraclePair db(kSchema);
  load(db);
  for (const char* name : {"t_n", "t_x", "t_c", "t_r", "t_d"}) {
    std::uint64_t root = 0;
    for (const sql::TableInfo* table : db.ours.schema().every_table())
      for (const sql::IndexInfo& index : table->indexes)
        if (index.name == name) root = index.root;
    ASSERT_GT(pending_leaves(db, root), 0u) << name;
  }
  for (const Read& read : reads()) {
    SCOPED_TRACE(read.sql);
    auto plan = db.ours.plan(read.sql);
    ASSERT_TRUE(plan) << plan.error().to_string();
    auto prepared = physical::run::prepare_any(*plan, db.ours.catalog());
    ASSERT_TRUE(prepared);
    for (std::size_t i = 0; i < read.runs.front().size(); ++i)
      db.ours.params().set(static_cast<int>(i + 1), testing::value_of(read.runs.front()[i]));
    auto compiled = compiled::try_compile(*plan, db.ours.catalog(), *prepared, db.ours.params());
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    ASSERT_TRUE(*compiled && (*compiled)->reusable());
    for (const std::vector<Cell>& values : read.runs) {
      SCOPED_TRACE(shown(values));
      for (std::size_t i = 0; i < values.size(); ++i)
        db.ours.params().set(static_cast<int>(i + 1), testing::value_of(values[i]));
      ASSERT_TRUE((*compiled)->run(*plan, db.ours.catalog(), db.ours.params()));
      const std::vector<oracle::Row> mine = testing::oracle_rows((*compiled)->take_rows());
      const oracle::QueryResult theirs = db.sqlite.query(read.sql, values);
      ASSERT_TRUE(theirs.status.ok()) << theirs.status;
      // Rows of equal keys may come in another order: the rows are compared as sets.
      EXPECT_TRUE(oracle::same_rows_in_any_order(mine, theirs.rows));
    }
  }
}

}  // namespace
}  // namespace qv::exec
