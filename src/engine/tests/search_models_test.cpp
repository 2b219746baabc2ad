// embed, embed_tokens and rerank through SQL on the model layer's tiny test
// models and the real ONNX Runtime: their values, a search table filled and
// searched with embed, a question reranking a search; and that they are
// direct-only, refused inside a view and a trigger. Model handles are set
// once per process, so the calls run in a child: this program again, with
// only the child test selected and a home holding the models.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tests/search_sql.h"
#include "search/testing/test_models.h"

// Where the build wrote no models, the tests skip.
#ifndef QV_TEST_MODELS_DIR
#define QV_TEST_MODELS_DIR ""
#define QV_TEST_ORT_LIBRARY ""
#endif

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using testing::ids;
using testing::lines;
using testing::runs;

const fs::path kModels = QV_TEST_MODELS_DIR;

connect::Database memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void with_models() {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  const std::string width = std::to_string(4 * search::testing::kTinyDims);
  EXPECT_EQ(lines(c, "SELECT length(embed('the cat sat')), typeof(embed(42)), embed(NULL) IS NULL, "
                     "embed_tokens('the cats')"),
            std::vector<std::string>{width + "|blob|1|5|"});  // [CLS] the cat ##s [SEP]
  auto score = c.query("SELECT rerank('the', 'cat')");
  ASSERT_TRUE(score) << score.error().to_string();
  const double s = score->rows.at(0).at(0).view().as_real();
  EXPECT_GT(s, 0.0);
  EXPECT_LT(s, 1.0);

  // A table whose vectors embed writes, searched by an embedded query.
  ASSERT_TRUE(runs(c, "CREATE VIRTUAL TABLE docs USING quorvandel_search(body, dims = " +
                          std::to_string(search::testing::kTinyDims) + ", mode = exact)"));
  const char* bodies[] = {"the cat sat", "a dog", "on the mat", "the cats sat on a mat"};
  for (int i = 0; i < 4; ++i) {
    const std::string body = std::string("'") + bodies[i] + "'";
    ASSERT_TRUE(runs(c, "INSERT INTO docs(rowid, body, vector) VALUES(" + std::to_string(i + 1) + ", " + body +
                            ", embed(" + body + "))"));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ids(c, std::string("SELECT rowid FROM docs WHERE vector = embed('") + bodies[i] + "') AND k = 1"),
              std::vector<std::int64_t>{i + 1})
        << bodies[i];
  }
  // A question reranks the search's candidates: rank is the negated reranker score, best first.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(runs(c, "INSERT INTO docs(body) VALUES('sat " + std::to_string(i) + "')"));
  const auto ranks = lines(c, "SELECT rank FROM docs WHERE docs MATCH 'sat' AND question = 'on the mat' AND k = 5");
  ASSERT_EQ(ranks.size(), 5u);
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    const double r = std::stod(ranks[i]);
    EXPECT_GE(-r, 0.0);
    EXPECT_LE(-r, 1.0);
    if (i > 0) {
      EXPECT_LE(std::stod(ranks[i - 1]), r);
    }
  }
}

TEST(SearchSqlModelsChild, Case) {
  if (!std::getenv("QV_SEARCH_SQL_CHILD")) GTEST_SKIP() << "runs only as a child of SearchSqlModels.ThroughSql";
  with_models();
}

TEST(SearchSqlModels, ThroughSql) {
  if (!fs::exists(QV_TEST_ORT_LIBRARY) || !fs::exists(kModels / "tokens.onnx"))
    GTEST_SKIP() << "no ONNX Runtime at " << QV_TEST_ORT_LIBRARY << " (scripts/setup.sh fetches it)";
  const fs::path home =
      search::testing::make_home(kModels, "sql", "tokens.onnx", "rerank_b.onnx", search::testing::kTokenizer);
  const search::testing::Child child = search::testing::run_self(
      "SearchSqlModelsChild.Case", QV_TEST_ORT_LIBRARY, {{"QV_SEARCH_SQL_CHILD", "1"}, {"QUORVANDEL_HOME", home.string()}});
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  fs::remove_all(home);
}

// Direct-only: refused wherever the schema holds the call, before any model is touched.
TEST(SearchSqlModels, DirectOnlyInsideAViewOrATrigger) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(runs(c, "CREATE TABLE t(x TEXT, v BLOB)"));
  ASSERT_TRUE(runs(c, "CREATE VIEW w AS SELECT embed(x) FROM t"));
  ASSERT_TRUE(runs(c, "CREATE VIEW r AS SELECT rerank(x, x), embed_tokens(x) FROM t"));
  ASSERT_TRUE(runs(c, "CREATE TRIGGER g AFTER INSERT ON t BEGIN UPDATE t SET v = embed(new.x); END"));
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT * FROM w", "embed may only be used from top-level SQL"},
      {"SELECT * FROM r", "rerank may only be used from top-level SQL"},
      {"INSERT INTO t(x) VALUES('a')", "embed may only be used from top-level SQL"},
  };
  for (const Case& k : cases) {
    Result<Outcome> refused = c.query(k.sql);
    ASSERT_FALSE(refused) << k.sql;
    EXPECT_EQ(std::string(refused.error().message()), k.message) << k.sql;
  }
  // At the top level the call binds (and NULL is answered without a model).
  EXPECT_EQ(lines(c, "SELECT embed(NULL) IS NULL, rerank(NULL, 'x') IS NULL"), std::vector<std::string>{"1|1|"});
}

}  // namespace
}  // namespace qv::engine
