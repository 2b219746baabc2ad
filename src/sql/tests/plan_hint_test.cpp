// INDEXED BY hints the planner cannot honour refuse the statement with "no
// query solution" at bind time.
#include <gtest/gtest.h>

#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

// Checks which INDEXED BY hints can be met, by binding each statement against one shared catalog
// and comparing the outcome with a single refusal message. The catalog holds two partial indexes
// and a full one on the same column, a vector index added through the table callback, and a
// table-valued module that carries an index of its own. No rows are read: outcome reduces a bind
// to "ok" or its error text.
const StaticCatalog& catalog() {
  static const StaticCatalog catalog =
      plan_catalog(
          {
              "CREATE TABLE t(x, y)",
              "CREATE INDEX t_pos ON t(y) WHERE x > 0",
              "CREATE INDEX t_nn ON t(y) WHERE x IS NOT NULL",
              "CREATE INDEX t_y ON t(y)",
              "CREATE TABLE vec(id INTEGER PRIMARY KEY, e VECTOR(3))",
          },
          [](TableInfo& table) {
            if (table.name == "vec") table.indexes.push_back(vector_index("vec_cos", 1, IndexMetric::Cosine, 50));
          })
          .with_eponymous([] {
            TableInfo module = TableInfo::eponymous("vt", {ColumnInfo::named("c")}, ModuleRef{"m", "m", {}}, false);
            IndexInfo index;
            // Both name forms are set by hand, since this index does not come from a CREATE INDEX
            // statement.
            index.name = index.folded = "vt_c";
            module.indexes.push_back(index);
            return module;
          }());
  return catalog;
}

std::string outcome(std::string_view sql) {
  std::string error;
  return bind_text(catalog(), sql, error) ? "ok" : error;
}

TEST(IndexHint, UnanswerableHintsRefuseTheStatement) {
  const std::string refused = "bind: no query solution";
  // A partial index needs a WHERE that implies its own: x = 5 or 3 < x proves x is not null, but y
  // = 5 says nothing about x. A bare count(*) is accepted without such a term. The vector index
  // needs the distance function of its metric and a LIMIT as well. In a UNION one refused arm
  // refuses the whole statement.
  const struct {
    const char* sql;
    bool ok;
  } cases[] = {
      {"SELECT count(*) FROM t INDEXED BY t_pos", true},
      {"SELECT count(*) FROM vt INDEXED BY vt_c", true},
      {"SELECT * FROM t INDEXED BY t_pos", false},
      {"SELECT * FROM t INDEXED BY t_pos WHERE x > 0", true},
      {"SELECT * FROM t INDEXED BY t_pos WHERE 0 < x", true},  // x > 0 with its sides swapped
      {"SELECT * FROM t INDEXED BY t_pos WHERE 0 > x", false},
      {"SELECT * FROM t INDEXED BY t_pos WHERE x > 0 AND y = 1", true},
      {"SELECT * FROM t INDEXED BY t_nn WHERE x = 5", true},
      {"SELECT * FROM t INDEXED BY t_nn WHERE 3 < x", true},
      {"SELECT * FROM t INDEXED BY t_nn WHERE y = 5", false},
      {"SELECT * FROM t INDEXED BY t_y", true},
      {"SELECT * FROM t NOT INDEXED", true},
      {"SELECT * FROM vt INDEXED BY vt_c WHERE c = 1", false},
      {"SELECT id FROM vec INDEXED BY vec_cos ORDER BY vector_distance_cos(e, ?1) LIMIT 5", true},
      {"SELECT id FROM vec INDEXED BY vec_cos ORDER BY vector_distance_l2(e, ?1) LIMIT 5", false},
      {"SELECT id FROM vec INDEXED BY vec_cos ORDER BY vector_distance_cos(e, ?1)", false},
      {"SELECT id FROM vec INDEXED BY vec_cos", false},
      {"SELECT * FROM t INDEXED BY t_y UNION SELECT * FROM t INDEXED BY t_pos", false},
      {"SELECT * FROM t INDEXED BY t_y UNION SELECT * FROM t INDEXED BY t_pos WHERE x > 0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.sql), c.ok ? "ok" : refused) << c.sql;
}

}  // namespace
}  // namespace qv::sql::testing
