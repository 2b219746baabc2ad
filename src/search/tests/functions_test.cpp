// embed, embed_tokens and rerank, and reranked search, on the model layer's
// tiny test models and the real ONNX Runtime. Model handles are set once per
// process, so each handle state runs in a child: this program again, with
// only the child test selected and the environment of that state.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "search/functions.h"
#include "search/rerank_search.h"
#include "search/testing/test_models.h"
#include "search/tests/search_fixture.h"

namespace qv::search {
namespace {

namespace fs = std::filesystem;
using testing::SearchFixture;
using testing::kTokenizer;
using testing::text;

const fs::path kModels = QV_TEST_MODELS_DIR;

// Tests that need real inference skip themselves when this is false. Among the models only
// tokens.onnx is looked for.
bool have_runtime() { return fs::exists(QV_TEST_ORT_LIBRARY) && fs::exists(kModels / "tokens.onnx"); }

// Fixes the models directory for this program. The home is left on disk for the caller to remove
// once its child has ended.
fs::path make_home(const std::string& which, const std::string& embedder, const std::string& reranker,
                   const std::string& tokenizer) {
  return testing::make_home(kModels, which, embedder, reranker, tokenizer);
}

// The filter has to match the name of the child test below, or the child runs nothing. run_self
// clears the inherited model settings before it applies `env`, so a device set here reaches the
// child.
testing::Child run_child(const std::string& which, std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("QV_SEARCH_CHILD", which);
  return testing::run_self("SearchModelChild.Case", QV_TEST_ORT_LIBRARY, env);
}

// A failure comes back as the text <error>, so a following is_null or is_blob check fails in the
// ordinary way. On success `error` is left untouched.
Value call(Result<Value> (*f)(std::span<const Value>), std::vector<Value> args, DbError* error = nullptr) {
  auto r = f(args);
  if (!r) {
    if (error) *error = r.error();
    return *Value::owned_text("<error>");
  }
  return *r;
}

void expect_refusal(Result<Value> (*f)(std::span<const Value>), std::vector<Value> args, std::string_view message,
                    std::string_view requirement) {
  DbError e;
  call(f, std::move(args), &e);
  EXPECT_EQ(e.code(), PrimaryCode::Misuse);
  EXPECT_EQ(e.message(), message);
  // Stops this helper before a null context is read; the test that called it carries on.
  ASSERT_TRUE(e.context_ptr());
  EXPECT_EQ(e.context_ptr()->requirement, requirement);
}

// Compared word for word. embed_tokens gives this same message, so it too begins with embed and
// not with its own name.
const std::string kNoModel =
    "embed: no embedding model is installed. Run `quorvandel setup-embeddings all` to download nomic-embed-text-v1.5 and "
    "the ONNX Runtime it needs, or set QUORVANDEL_ONNX_DIR to a directory that already holds them";
// Expected both from the rerank function and from a search that asks for reranking.
const std::string kNoReranker =
    "rerank: no reranker is installed. Run `quorvandel setup-embeddings reranker` to download "
    "gte-reranker-modernbert-base (about 600 MB), or set QUORVANDEL_ONNX_DIR to a directory that already holds it";

void none() {
  // NULL is answered before any handle is touched.
  EXPECT_TRUE(call(&embed::embed, {Value::null()}).is_null());
  EXPECT_TRUE(call(&embed::embed_tokens, {Value::null()}).is_null());
  // One NULL argument is enough, on either side, to make the result NULL.
  EXPECT_TRUE(call(&rerank::rerank, {Value::null(), text("x")}).is_null());
  EXPECT_TRUE(call(&rerank::rerank, {text("x"), Value::null()}).is_null());
  expect_refusal(&embed::embed, {text("a")}, kNoModel, "an embedding model");
  expect_refusal(&embed::embed_tokens, {text("a")}, kNoModel, "an embedding model");
  expect_refusal(&rerank::rerank, {text("a"), text("b")}, kNoReranker, "a reranker model");
  // The table is empty and the query could match nothing, yet the missing reranker is still
  // reported. With one declared column, column 1 takes the match and column 5 the reranking
  // question.
  SearchFixture f({"body"});
  auto q = f.scan({{1, vtab::ConstraintOp::Match, text("zzz")}, {5, vtab::ConstraintOp::Eq, text("why")}});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), kNoReranker);
}

void ready() {
  DbError e;
  auto v = call(&embed::embed, {text("the cat sat")}, &e);
  ASSERT_TRUE(v.is_blob()) << e.detail();
  EXPECT_EQ(v.span().size(), 4u * 6);  // 4 bytes times the manifest's dims
  // A number is accepted as input and embedded, not refused for its type.
  EXPECT_TRUE(call(&embed::embed, {Value::integer(42)}).is_blob());
  // The word cats is not in the vocabulary, so it splits into cat and ##s. The count takes in the
  // two special tokens.
  EXPECT_EQ(call(&embed::embed_tokens, {text("the cats")}).as_integer(), 5);  // [CLS] the cat ##s [SEP]
  auto score = call(&rerank::rerank, {text("the"), text("cat")});
  ASSERT_TRUE(score.is_real());
  EXPECT_GT(score.as_real(), 0.0);
  EXPECT_LT(score.as_real(), 1.0);

  // Reranking at the default depth of 60: the best 60 candidates are scored,
  // the k best come back, equal scores in the search's order.
  SearchFixture f({"body", "kind facet", "threads = 1"});
  // Every body holds sat, so all 70 rows match, ten more than the depth. Only three different
  // bodies exist, which makes equal scores plentiful for the stability check.
  for (int i = 0; i < 70; ++i) {
    const std::string body = i % 3 == 0 ? "sat the cat" : i % 3 == 1 ? "sat on the mat" : "sat a dog";
    ASSERT_TRUE(f.insert(std::nullopt, {body, "k"}));
  }
  ASSERT_TRUE(f.host.commit());
  // Runs the same match with or without a question. With two declared columns, the match is on
  // column 2, k is column 3 and the question column 6.
  const auto the = [&](std::int64_t k, bool question) {
    std::vector<testing::Condition> c{{2, vtab::ConstraintOp::Match, text("sat")},
                                      {3, vtab::ConstraintOp::Eq, Value::integer(k)}};
    if (question) c.push_back({6, vtab::ConstraintOp::Eq, text("on")});
    return f.scan(c).value();
  };
  // Asks for exactly the reranking depth, so the result is both the candidate set and its order
  // before reranking.
  auto plain = the(60, false);
  ASSERT_EQ(plain.rowids.size(), 60u);
  auto reranked = the(100, true);
  // k is 100 and 70 rows match, but only the 60 scored candidates can come back.
  ASSERT_EQ(reranked.rowids.size(), 60u);
  std::vector<double> scores;
  // The column holds the score negated, so the sign is turned back to make a larger number the
  // better one.
  for (const auto& row : reranked.rows) scores.push_back(-row[7].as_real());
  for (std::size_t i = 1; i < scores.size(); ++i) EXPECT_GE(scores[i - 1], scores[i]);
  // Stable: within one score, the order of the plain search.
  std::map<std::int64_t, std::size_t> order;
  for (std::size_t i = 0; i < plain.rowids.size(); ++i) order[plain.rowids[i]] = i;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // Exact comparison is meant: only identical scores are ties, and only ties have to keep the
    // plain order.
    if (scores[i - 1] == scores[i]) {
      EXPECT_LT(order[reranked.rowids[i - 1]], order[reranked.rowids[i]]);
    }
  }
  // Below the depth, k decides the size: 60 are scored and 10 returned.
  EXPECT_EQ(the(10, true).rowids.size(), 10u);
}

// Both model files are corrupt.onnx and the tokenizer is not JSON, while the runtime itself is
// present.
void broken() {
  DbError e;
  call(&embed::embed_tokens, {text("a")}, &e);
  EXPECT_EQ(e.code(), PrimaryCode::Misuse);
  // Only the two ends of the text are compared, because the path between them changes with the
  // process's temporary home.
  EXPECT_EQ(e.detail().rfind("embed: loading ", 0), 0u) << e.detail();
  EXPECT_NE(e.detail().find("tokenizer.json: "), std::string::npos) << e.detail();
  // The message is fixed and names the usual cause, so it reads the same here, where the runtime
  // is not what is missing.
  expect_refusal(&embed::embed, {text("a")},
                 "embed: an embedding model is installed but did not run. The usual cause is a missing ONNX Runtime, "
                 "which `quorvandel setup-embeddings runtime` installs; open the database with diagnostics on to read "
                 "what it said",
                 "a working ONNX Runtime");
  expect_refusal(&rerank::rerank, {text("a"), text("b")},
                 "rerank: a reranker is installed but did not run. The usual cause is a missing ONNX Runtime, which "
                 "`quorvandel setup-embeddings runtime` installs; open the database with diagnostics on to read what "
                 "it said",
                 "a working ONNX Runtime");
}

// A device asked for by name that does not start is an error, with no quiet move to another
// device. The requirement tells this refusal from the general runtime one.
void cuda() {
  DbError e;
  call(&embed::embed, {text("a")}, &e);
  EXPECT_EQ(e.code(), PrimaryCode::Misuse);
  EXPECT_EQ(e.message().rfind("embed: the CUDA device was asked for and did not start.", 0), 0u) << e.message();
  EXPECT_EQ(e.context_ptr()->requirement, "a working CUDA runtime");
}

// In an ordinary run the variable is unset and the test skips. The names compared here have to
// stay the same as those in the parent's table.
TEST(SearchModelChild, Case) {
  const char* which = std::getenv("QV_SEARCH_CHILD");
  if (!which) GTEST_SKIP() << "runs only as a child of SearchFunctions.EveryHandleState";
  const std::string w = which;
  if (w == "none") none();
  if (w == "ready") ready();
  if (w == "broken") broken();
  if (w == "cuda") cuda();
}

// Each state gets its own home and its own process, since a handle once set cannot be changed. The
// parent only reads the child's exit status and output.
TEST(SearchFunctions, EveryHandleState) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime at " << QV_TEST_ORT_LIBRARY << " (scripts/setup.sh fetches it)";
  struct Case {
    std::string which, embedder, reranker, tokenizer;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"none", "", "", kTokenizer, {}},
      {"ready", "tokens.onnx", "rerank_b.onnx", kTokenizer, {}},
      {"broken", "corrupt.onnx", "corrupt.onnx", "{not json", {}},
      {"cuda", "tokens.onnx", "rerank_b.onnx", kTokenizer, {{"QUORVANDEL_EMBED_DEVICE", "cuda"}}},
  };
  for (auto& c : cases) {
    const fs::path home = make_home(c.which, c.embedder, c.reranker, c.tokenizer);
    c.env.emplace_back("QUORVANDEL_HOME", home.string());
    const testing::Child child = run_child(c.which, c.env);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << c.which << ":\n" << child.output;
    // A skipped test also exits with 0, so the status alone would not show that the case ran; the
    // summary line has to count one passed test.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << c.which << ":\n" << child.output;
    fs::remove_all(home);
  }
}

TEST(SearchFunctions, RegisteredDirectOnlyAndDeterministic) {
  registry::Registry r;
  register_search(r);
  ASSERT_TRUE(r.module("quorvandel_search"));
  for (auto [name, arity] : {std::pair{"embed", 1}, std::pair{"embed_tokens", 1}, std::pair{"rerank", 2}}) {
    auto f = r.function(name, arity);
    ASSERT_TRUE(f) << name;
    // Equality and not a mask test, so an additional flag fails as well.
    EXPECT_EQ(f->flags, sql::ExternalFunction::kDirectOnly | sql::ExternalFunction::kDeterministic);
    // The second argument says the call comes from inside another object and not from top-level
    // SQL, which direct-only functions refuse.
    auto inside = r.authorize_function(name, true);
    ASSERT_FALSE(inside);
    EXPECT_NE(std::string(inside.error().message()).find("may only be used from top-level SQL"), std::string::npos);
  }
}

TEST(SearchFunctions, OrderByScore) {
  std::vector<Hit> hits{{1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}, {4, 0, 0, {}}};
  // Row 3 leads with 0.9, rows 1 and 4 tie at 0.5 and keep their order, and the NaN of row 2 falls
  // outside the limit of three.
  const float scores[] = {0.5f, std::nanf(""), 0.9f, 0.5f};
  auto out = rerank_search::order_by_score(hits, scores, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].rowid, 3);
  EXPECT_EQ(out[1].rowid, 1);
  EXPECT_EQ(out[2].rowid, 4);
  // Four hits with two scores give two results. One of the two is NaN, so such a hit sorts last
  // but is kept.
  EXPECT_EQ(rerank_search::order_by_score(hits, std::span<const float>(scores, 2), 10).size(), 2u);
  const Options o = *options::parse({"a", "b facet", "c"});
  // Column b is a facet and is left out of the passage, and an empty column adds no newline.
  EXPECT_EQ(rerank_search::passage_of(o, {"x", "facet", ""}), "x");
  EXPECT_EQ(rerank_search::passage_of(o, {"x", "y", "z"}), "x\nz");
}

}  // namespace
}  // namespace qv::search
