// The plans a full-text table offers the planner, for fts5 and fts3 naming.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext/fts5/index_plan.h"

namespace qv::vtab::fts5 {
namespace {

using Op = ConstraintOp;
using sql::vtab::ConstraintUsage;

// Gives answer_index_query a set of constraints and order terms for a table with two full-text
// columns, and checks the plan number, cost, row estimate, consumed order and the usage of each
// constraint. Each case expects at most one constraint to be taken; a usable MATCH on the table or
// one of its columns comes before a rowid lookup, and with neither the plan is a full scan.
TEST(Fts5IndexPlan, Plans) {
  // Two full-text columns: the table column is 2, rank/docid is 3.
  struct Case {
    std::string what;
    std::vector<IndexConstraint> constraints;
    std::vector<IndexOrderTerm> order_by;
    bool fts3;
    // 0 scans, 1 looks up a rowid and 2 matches. Rank order adds 4, and a match on one column adds
    // 256 times its number plus one: column 1 gives 2 + 512 = 514.
    std::int32_t plan;
    std::size_t taken;  // the constraint taken, or constraints.size() for none
    // True for a table-wide match in fts5 ordered by rank alone, ascending; descending order, a
    // second term or a column match leaves the sort to the engine.
    bool consumed;
    double cost;
    std::int64_t rows;
  };
  const std::vector<Case> cases{
      {"table MATCH", {{2, Op::Match, true}}, {}, false, 2, 0, false, 10.0, 10},
      {"ORDER BY rank", {{2, Op::Match, true}}, {{3, false}}, false, 6, 0, true, 10.0, 10},
      {"ORDER BY rank, fts3", {{2, Op::Match, true}}, {{3, false}}, true, 2, 0, false, 10.0, 10},
      {"ORDER BY rank DESC", {{2, Op::Match, true}}, {{3, true}}, false, 2, 0, false, 10.0, 10},
      {"two ORDER BY terms", {{2, Op::Match, true}}, {{3, false}, {0, false}}, false, 2, 0, false, 10.0, 10},
      {"table =", {{2, Op::Eq, true}}, {{3, false}}, false, 6, 0, true, 10.0, 10},
      {"column = is left to the engine", {{0, Op::Eq, true}}, {}, false, 0, 1, false, 1000000.0, 1000},
      {"column MATCH", {{0, Op::Match, true}}, {{3, false}}, false, 258, 0, false, 10.0, 10},
      {"second column MATCH", {{1, Op::Match, true}}, {}, false, 514, 0, false, 10.0, 10},
      {"MATCH beats rowid", {{-1, Op::Eq, true}, {2, Op::Match, true}}, {}, false, 2, 1, false, 10.0, 10},
      {"first usable MATCH", {{2, Op::Match, false}, {1, Op::Match, true}, {2, Op::Match, true}}, {}, false, 514, 1,
       false, 10.0, 10},
      {"MATCH on rank", {{3, Op::Match, true}}, {}, false, 0, 1, false, 1000000.0, 1000},
      {"rowid =", {{0, Op::Eq, true}, {-1, Op::Eq, true}}, {}, false, 1, 1, false, 1.0, 1},
      {"docid =, fts3", {{3, Op::Eq, true}}, {}, true, 1, 0, false, 1.0, 1},
      {"rank =, fts5", {{3, Op::Eq, true}}, {}, false, 0, 1, false, 1000000.0, 1000},
      {"rowid range", {{-1, Op::Gt, true}}, {}, false, 0, 1, false, 1000000.0, 1000},
      {"unusable rowid", {{-1, Op::Eq, false}}, {}, false, 0, 1, false, 1000000.0, 1000},
      {"nothing", {}, {}, false, 0, 0, false, 1000000.0, 1000},
  };
  for (const Case& c : cases) {
    IndexQuery query(c.constraints, c.order_by);
    answer_index_query(query, 2, c.fts3);
    EXPECT_EQ(query.index_number, c.plan) << c.what;
    EXPECT_EQ(query.order_by_consumed, c.consumed) << c.what;
    EXPECT_EQ(query.estimated_cost, c.cost) << c.what;
    EXPECT_EQ(query.estimated_rows, c.rows) << c.what;
    for (std::size_t i = 0; i < c.constraints.size(); ++i) {
      // The taken constraint supplies the first argument and the others keep the default usage. In
      // "MATCH beats rowid" taken is 1, so the rowid constraint at 0 must stay untouched.
      const ConstraintUsage expected = i == c.taken ? ConstraintUsage{1, true} : ConstraintUsage{};
      EXPECT_EQ(query.usage[i], expected) << c.what << " constraint " << i;
    }
  }
}

}  // namespace
}  // namespace qv::vtab::fts5
