// The model layer against the real ONNX Runtime 1.22 (the library the setup
// script fetches) and tiny models written at build time.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/embed_onnx/embedder.h"
#include "models/embed_onnx/session.h"
#include "models/error.h"
#include "models/install/install.h"
#include "models/rerank_onnx/reranker.h"
#include "models/residency/managed.h"

namespace qv::models {
namespace {

namespace fs = std::filesystem;
using embed_onnx::OnnxEmbedder;
using embed_onnx::OnnxOptions;
using rerank_onnx::OnnxReranker;

const fs::path kModels = QV_TEST_MODELS_DIR;

// Every test of this program that builds a session finds the runtime through
// ORT_DYLIB_PATH; the runtime loads once per process.
const bool kRuntimePath = [] {
  // Runs during static initialization, before any test can load the runtime. The final 0 keeps a
  // path the caller has already set. A child process is left alone, because run_child chooses its
  // environment and some cases need the variable blank or absent.
  if (!std::getenv("QV_MODEL_CHILD")) ::setenv("ORT_DYLIB_PATH", QV_TEST_ORT_LIBRARY, 0);
  return true;
}();

// Looks for the library and for one of the generated models, so a build lacking either skips these
// tests instead of failing them.
bool have_runtime() { return fs::exists(QV_TEST_ORT_LIBRARY) && fs::exists(kModels / "tokens.onnx"); }

// GTEST_SKIP returns from the enclosing function, so this belongs at the top of a test body,
// before any directory is created.
#define REQUIRE_RUNTIME() \
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime at " << QV_TEST_ORT_LIBRARY << " (scripts/setup.sh fetches it)"

// [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3; "boom" is id 40, beyond the test
// models' 32-row embedding table, so a run that reads it fails.
constexpr const char* kTokenizer = R"({
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "special": true}, {"id": 1, "content": "[UNK]", "special": true},
    {"id": 2, "content": "[CLS]", "special": true}, {"id": 3, "content": "[SEP]", "special": true}],
  "normalizer": {"type": "BertNormalizer", "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "the": 4, "cat": 5, "##s": 6, "sat": 7,
                      ".": 8, "on": 9, "mat": 10, "a": 11, "dog": 12, "boom": 40}}
})";

// Line n of the file becomes row n, which lets the tests look up rows of E.txt by token id.
std::vector<std::vector<float>> table(const std::string& name) {
  std::ifstream f(kModels / name);
  std::vector<std::vector<float>> rows;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<float> row;
    float v;
    while (in >> v) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

// A model directory holding `model` (from the test models) as model.onnx.
fs::path model_dir(const std::string& model, const std::string& tokenizer = kTokenizer) {
  // The process id keeps concurrent test programs apart and the counter keeps calls within one
  // program apart. The caller removes the directory.
  static int n = 0;
  fs::path d = fs::temp_directory_path() / ("qv_runtime_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  fs::create_directories(d);
  // An empty name leaves the directory without a graph, for tests that need the file to be
  // missing.
  if (!model.empty()) fs::copy_file(kModels / model, d / "model.onnx");
  std::ofstream(d / "tokenizer.json") << tokenizer;
  return d;
}

// Builds options with a limit of 64 tokens, which is longer than the ordinary texts here, so
// nothing is truncated unless a test lowers the limit.
OnnxOptions options(std::uint64_t dims, model::Pooling pooling, model::Output output = model::Output::TokenEmbeddings) {
  OnnxOptions o;
  o.dims = dims;
  o.pooling = pooling;
  o.output = output;
  o.max_tokens = 64;
  return o;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
// with EXPECT and returned as null.
std::unique_ptr<OnnxEmbedder> open(const fs::path& dir, OnnxOptions o) {
  auto e = OnnxEmbedder::open(DbPath::from(dir.string()), "model.onnx", std::move(o));
  EXPECT_TRUE(e) << text_of(e.error());
  return e ? std::move(*e) : nullptr;
}

// Cuts first and scales second, so the kept values themselves have length 1. For {3, 4, 12} cut to
// 2 the norm is 5 and the result is {0.6, 0.8}; scaling by the full norm of 13 first would leave a
// shorter vector.
std::vector<float> unit(std::vector<float> v, std::size_t dims) {
  v.resize(std::min(dims, v.size()));
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

void expect_near(const std::vector<float>& a, const std::vector<float>& b) {
  // Stops this helper before the loop could index past the shorter vector; the calling test itself
  // carries on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST(OnnxEmbedder, PoolsCutsAndScalesTokenOutputs) {
  REQUIRE_RUNTIME();
  auto E = table("E.txt"), T = table("T.txt");
  fs::path dir = model_dir("tokens.onnx");
  // "the cat" is [CLS] the cat [SEP] = 2 4 5 3; "a dog sat on the mat ." is 9 tokens, so
  // the first text is padded in the shared batch.
  std::vector<std::string> texts = {"a dog sat on the mat.", "the cat"};
  const std::vector<std::uint32_t> short_ids = {2, 4, 5, 3};
  // The expected output of the token model at one position: the token's row of E.txt plus row 0 of
  // T.txt, with nothing that depends on the position.
  auto row = [&](std::uint32_t id) {
    std::vector<float> v(6);
    for (int i = 0; i < 6; ++i) v[i] = E[id][i] + T[0][i];
    return v;
  };
  {
    auto e = open(dir, options(4, model::Pooling::Mean));
    auto out = e->embed_prefixed_counted(texts);
    ASSERT_TRUE(out) << text_of(out.error());
    // Counts include [CLS] and [SEP]: seven pieces plus 2 make 9, and two plus 2 make 4.
    EXPECT_EQ(out->token_counts, (std::vector<std::uint64_t>{9, 4}));
    std::vector<float> mean(6, 0);
    for (auto id : short_ids) {
      auto r = row(id);
      // Dividing by 4, the text's own length, is what shows that the padding added to reach 9
      // positions stays out of the mean.
      for (int i = 0; i < 6; ++i) mean[i] += r[i] / 4;
    }
    expect_near(out->vectors[1], unit(mean, 4));
    // Two texts seen, none truncated, 9 + 4 = 13 tokens fed. The padded batch holds 2 × 9 = 18
    // slots, so padding is not counted.
    EXPECT_EQ(e->truncation(), (embed_onnx::TruncationCounts{2, 0, 13}));
  }
  {
    auto e = open(dir, options(6, model::Pooling::LastToken));
    auto out = e->embed_prefixed(texts);
    ASSERT_TRUE(out);
    expect_near((*out)[1], unit(row(3), 6));  // position 3, not the padding after it
  }
  {
    OnnxOptions o = options(3, model::Pooling::Cls);
    o.layer_norm = true;
    auto e = open(dir, o);
    auto out = e->embed_prefixed(texts);
    ASSERT_TRUE(out);
    // The normalization covers all 6 values of the [CLS] row, and only then does unit cut to 3 and
    // scale. Normalizing just the 3 kept values would give another mean and variance, and so
    // another vector.
    std::vector<float> r = row(2);
    float m = 0, var = 0;
    for (float x : r) m += x / 6;
    for (float x : r) var += (x - m) * (x - m) / 6;
    for (float& x : r) x = (x - m) / std::sqrt(var + 1e-12f);
    expect_near((*out)[0], unit(r, 3));
  }
  {
    // Cut to max_tokens: the count is the whole encoding.
    OnnxOptions o = options(4, model::Pooling::Mean);
    o.max_tokens = 3;
    auto e = open(dir, o);
    auto out = e->embed_prefixed_counted(texts);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->token_counts, (std::vector<std::uint64_t>{9, 4}));
    // Both texts are longer than 3 tokens, so both count as truncated and 3 + 3 = 6 tokens are
    // fed, while token_counts above still reports 9 and 4.
    EXPECT_EQ(e->truncation(), (embed_onnx::TruncationCounts{2, 2, 6}));
    // An empty batch succeeds with no vectors and leaves the counters as they were, which the next
    // line checks.
    EXPECT_TRUE(e->embed_prefixed_counted({})->vectors.empty());
    EXPECT_EQ(e->truncation().seen, 2u);
    // An empty query is not an error and still yields a vector of the requested 4 values.
    auto q = e->embed_query("");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->size(), 4u);
  }
  {
    // Asking for 7 dimensions from a model of width 6 does not stop the open; the refusal comes
    // from the embedding call.
    auto e = open(dir, options(7, model::Pooling::Mean));
    auto out = e->embed_prefixed(texts);
    ASSERT_FALSE(out);
    EXPECT_EQ(text_of(out.error()), "model outputs 6 dimensions, cannot produce 7");
  }
  fs::remove_all(dir);
}

TEST(OnnxEmbedder, ChoosesAndChecksOutputs) {
  REQUIRE_RUNTIME();
  auto E = table("E.txt");
  // Equal lengths: the pooled test model averages padding too.
  std::vector<std::string> texts = {"the cat", "the mat"};
  {
    fs::path dir = model_dir("pooled.onnx");
    auto e = open(dir, options(5, model::Pooling::Mean, model::Output::SentenceEmbedding));
    auto out = e->embed_prefixed(texts);
    ASSERT_TRUE(out) << text_of(out.error());
    std::vector<float> mean(6, 0);
    for (int id : {2, 4, 5, 3}) {
      // This model's expected mean is taken over E.txt alone, without the T.txt row that the token
      // model adds.
      for (int i = 0; i < 6; ++i) mean[i] += E[id][i] / 4;
    }
    expect_near((*out)[0], unit(mean, 5));
    fs::remove_all(dir);
  }
  struct Case {
    std::string model;
    model::Output output;
    std::string output_name;
    std::string message;  // empty: it embeds
  };
  // The first two cases find their output by kind, with no name given. The others pin the exact
  // refusal: a named output the export lacks, no output of the wanted kind, or an output whose
  // shape does not fit the pooling even though its name was found. In the shapes, 2 is the number
  // of texts, 4 their tokens and 6 the model's width.
  const std::vector<Case> cases = {
      {"text_embeds.onnx", model::Output::SentenceEmbedding, "", ""},
      {"tokens_past.onnx", model::Output::TokenEmbeddings, "", ""},
      {"tokens.onnx", model::Output::TokenEmbeddings, "pooled",
       R"(the manifest names the output pooled, and the export offers ["last_hidden_state"])"},
      {"tokens.onnx", model::Output::SentenceEmbedding, "",
       R"(the export offers none of ["sentence_embedding", "text_embeds", "embeddings"]; it named ["last_hidden_state"]. Either re-export it or name the output in the manifest's output_name)"},
      {"pooled.onnx", model::Output::TokenEmbeddings, "sentence_embedding",
       "sentence_embedding has shape [2, 6]; the pooling here needs [batch, sequence, hidden]"},
      {"tokens.onnx", model::Output::SentenceEmbedding, "last_hidden_state",
       "last_hidden_state has shape [2, 4, 6]; a pooled output must be [batch, hidden]"},
      // An output one position short would be read at wrong offsets.
      {"short.onnx", model::Output::TokenEmbeddings, "",
       "last_hidden_state has shape [2, 3, 6]; the pooling here needs [batch, sequence, hidden]"},
      {"pixels.onnx", model::Output::TokenEmbeddings, "",
       "the export declares an input this embedder does not know how to fill: pixel_values. Re-export it for "
       "feature extraction, or teach build_inputs what it means - guessing at a tensor the model will read is how "
       "an arm silently embeds noise"},
  };
  for (const Case& c : cases) {
    fs::path dir = model_dir(c.model);
    OnnxOptions o = options(4, model::Pooling::Mean, c.output);
    o.output_name = c.output_name;
    auto e = open(dir, o);
    // Opening has to succeed in every case, including the refused ones, so the message checked
    // below comes from the embedding call.
    ASSERT_TRUE(e);
    auto out = e->embed_prefixed(texts);
    if (c.message.empty()) {
      ASSERT_TRUE(out) << c.model << ": " << text_of(out.error());
      EXPECT_EQ(out->size(), 2u);
    } else {
      ASSERT_FALSE(out) << c.model;
      EXPECT_EQ(text_of(out.error()), c.message);
    }
    fs::remove_all(dir);
  }
}

TEST(OnnxEmbedder, RunFailuresCarryTheHintForOneWideText) {
  REQUIRE_RUNTIME();
  fs::path dir = model_dir("tokens.onnx");
  OnnxOptions o = options(4, model::Pooling::Mean);
  // Raised well above 1025 so that the long texts reach the model whole; truncation would change
  // the token counts in the messages.
  o.max_tokens = 2000;
  auto e = open(dir, o);
  // Each repeat adds one token whose id the model cannot look up, so the run itself fails. With
  // [CLS] and [SEP] the width is n + 2: 1023 repeats make 1025 tokens.
  auto boom = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "boom ";
    return s;
  };
  struct Case {
    std::vector<std::string> texts;
    std::string prefix;
    bool hint;
  };
  // The hint needs both a single text and more than 1024 tokens. The first case has both, the
  // second stops exactly at 1024, and the third has the width but two texts.
  const std::vector<Case> cases = {
      {{boom(1023)}, "running the model on 1 texts of 1025 tokens. This was one text on its own at 1025 tokens", true},
      {{boom(1022)}, "running the model on 1 texts of 1024 tokens: ", false},
      {{boom(1023), boom(1023)}, "running the model on 2 texts of 1025 tokens: ", false},
  };
  for (const Case& c : cases) {
    auto out = e->embed_prefixed(c.texts);
    ASSERT_FALSE(out);
    std::string m = text_of(out.error());
    EXPECT_TRUE(m.starts_with(c.prefix)) << m.substr(0, 200);
    // Compares presence with the expected flag, so a hint that turns up where it should not fails
    // the test just as a missing one does.
    EXPECT_EQ(m.find("The lever is max_tokens in this model's manifest, currently 2000") != std::string::npos, c.hint);
  }
  fs::remove_all(dir);
}

TEST(OnnxEmbedder, MissingAndDamagedFiles) {
  REQUIRE_RUNTIME();
  // One directory goes through three stages, each getting further than the last: no graph, a
  // damaged graph, then a good graph beside a bad tokenizer.
  fs::path dir = model_dir("");
  DbPath d = DbPath::from(dir.string());
  auto missing = OnnxEmbedder::open(d, "model.onnx", OnnxOptions{});
  ASSERT_FALSE(missing);
  std::string path = (dir / "model.onnx").string();
  EXPECT_EQ(text_of(missing.error()), "loading " + path + ": File at `" + path + "` does not exist");
  fs::copy_file(kModels / "corrupt.onnx", dir / "model.onnx");
  auto corrupt = OnnxEmbedder::open(d, "model.onnx", OnnxOptions{});
  ASSERT_FALSE(corrupt);
  // Only the prefix with the path is pinned here; the text after it is left open.
  EXPECT_TRUE(text_of(corrupt.error()).starts_with("loading " + path + ": ")) << text_of(corrupt.error());
  fs::remove(dir / "model.onnx");
  // With a good graph in place, the tokenizer written next is the only thing left that can fail.
  fs::copy_file(kModels / "tokens.onnx", dir / "model.onnx");
  std::ofstream(dir / "tokenizer.json") << R"({"model": {"type": "WordLevel"}})";
  auto tok = OnnxEmbedder::open(d, "model.onnx", OnnxOptions{});
  ASSERT_FALSE(tok);
  EXPECT_EQ(text_of(tok.error()), "loading " + (dir / "tokenizer.json").string() + ": unknown model type WordLevel");
  fs::remove_all(dir);
}

TEST(OnnxReranker, ScoresEachLogitForm) {
  REQUIRE_RUNTIME();
  // The test rerankers' logit is 0.01 × the sum of the pair's ids.
  std::vector<std::string_view> passages = {"the cat sat on the mat", "a dog", "mat"};
  // [CLS] the [SEP] ... [SEP]: 2 + 4 + 3 + passage + 3.
  const std::vector<int> sums = {12 + 4 + 5 + 7 + 9 + 4 + 10, 12 + 11 + 12, 12 + 10};
  // The same expected scores hold for all three models, so the reranker has to find the right
  // logit in each output.
  for (const char* form : {"rerank_b.onnx", "rerank_b1.onnx", "rerank_b2.onnx"}) {
    fs::path dir = model_dir(form);
    OnnxOptions o = options(1, model::Pooling::Cls);
    // The directory has no manifest, so this also exercises the fallback to model.onnx.
    auto r = OnnxReranker::open_model(DbPath::from(dir.string()), o);
    ASSERT_TRUE(r) << text_of(r.error());
    auto s = (*r)->score("the", passages);
    ASSERT_TRUE(s) << form << ": " << text_of(s.error());
    ASSERT_EQ(s->size(), 3u);
    // For the first passage the ids add up to 51, the logit is 0.51 and the score about 0.625.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*s)[i], 1 / (1 + std::exp(-0.01 * sums[i])), 1e-6) << form << i;
    EXPECT_TRUE((*r)->score("the", {})->empty());
    // The empty call just above leaves the count at three pairs. Each pair feeds its passage's
    // words plus 4, for the question's one token and three special tokens: 6 + 4, 2 + 4 and 1 + 4.
    EXPECT_EQ((*r)->truncation(), (embed_onnx::TruncationCounts{3, 0, 10 + 6 + 5}));
    fs::remove_all(dir);
  }
  // A long question is cut to half of max_tokens, and every pair counts as cut.
  fs::path dir = model_dir("rerank_b.onnx");
  OnnxOptions o = options(1, model::Pooling::Cls);
  // Small enough that the five-word question below has to be cut, yet a four-token question, three
  // special tokens and "mat" fill exactly 8, so that passage survives whole.
  o.max_tokens = 8;
  auto r = OnnxReranker::open_model(DbPath::from(dir.string()), o);
  ASSERT_TRUE(r);
  auto s = (*r)->score("the cat sat on the", passages);  // 5 + 4 is not below 8
  ASSERT_TRUE(s) << text_of(s.error());
  // The question is cut to its first 4 tokens, "the cat sat on".
  EXPECT_NEAR((*s)[2], 1 / (1 + std::exp(-0.01 * (2 + 4 + 5 + 7 + 9 + 3 + 10 + 3))), 1e-6);
  // The pair with "mat" fits in 8 tokens, but it counts too, because its question was cut.
  EXPECT_EQ((*r)->truncation().truncated, 3u);
  // The question gives 1 + 4 = 5, below 8, and stays whole. The pair with "mat" has 5 tokens and
  // the other has 10, so the running total goes from 3 to 4.
  auto fits = (*r)->score("the", std::vector<std::string_view>{"mat", "the cat sat on the mat"});
  ASSERT_TRUE(fits);
  EXPECT_EQ((*r)->truncation().truncated, 4u);  // only the long passage overflowed
  fs::remove_all(dir);
}

TEST(Managed, RealEmbedderAndReranker) {
  REQUIRE_RUNTIME();
  using residency::Managed;
  using residency::Residency;
  fs::path dir = model_dir("tokens.onnx");
  auto e = Managed<OnnxEmbedder>::create(DbPath::from(dir.string()), "model.onnx", options(4, model::Pooling::Mean),
                                         Residency::on_demand());
  std::vector<std::string> texts = {"the cat", "a dog"};
  auto v = e->embed_prefixed(texts);
  ASSERT_TRUE(v) << text_of(v.error());
  EXPECT_EQ(v->size(), 2u);
  // An on-demand session is dropped before call returns, so the query below has to open the model
  // again from the same directory.
  EXPECT_FALSE(e->loaded());
  auto q = e->embed_query("cats");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 4u);
  fs::path rdir = model_dir("rerank_b1.onnx");
  auto r = Managed<OnnxReranker>::create(DbPath::from(rdir.string()), "model.onnx", options(1, model::Pooling::Cls),
                                         Residency::resident());
  std::vector<std::string_view> passages = {"mat"};
  auto s = r->score("the", passages);
  ASSERT_TRUE(s) << text_of(s.error());
  // The ids are 2 + 4 + 3 + 10 + 3 = 22, giving a logit of 0.22.
  EXPECT_NEAR((*s)[0], 1 / (1 + std::exp(-0.01 * 22)), 1e-6);
  // A resident session stays in place after the call, in contrast to the on-demand one above.
  EXPECT_TRUE(r->loaded());
  // create opens nothing, so a missing graph shows up only at the first call. The message then
  // carries two layers: the manager's, with file, directory and profile, and the embedder's own,
  // with the full path.
  auto missing = Managed<OnnxEmbedder>::create(DbPath::from(dir.string()), "absent.onnx", OnnxOptions{},
                                               Residency::idle(300));
  auto m = missing->embed_prefixed(texts);
  ASSERT_FALSE(m);
  std::string path = (dir / "absent.onnx").string();
  EXPECT_EQ(text_of(m.error()), "loading absent.onnx from " + dir.string() + " for the idle:300s profile: loading " +
                                    path + ": File at `" + path + "` does not exist");
  fs::remove_all(dir);
  fs::remove_all(rdir);
}

TEST(OnnxRuntime, EveryDeclaredSlotOnTheRealLibrary) {
  REQUIRE_RUNTIME();
  fs::path dir = model_dir("tokens_past.onnx");
  OnnxOptions o = options(4, model::Pooling::Mean);
  o.optimization = embed_onnx::Optimization::Basic;
  o.optimized_model_path = DbPath::from((dir / "optimized.onnx").string());
  o.threads = 2;
  auto e = open(dir, o);
  ASSERT_TRUE(e);
  // The optimized graph has to exist as soon as the session is open, before any text is embedded.
  EXPECT_TRUE(fs::exists(dir / "optimized.onnx"));
  std::vector<std::string> texts = {"the cat"};
  ASSERT_TRUE(e->embed_prefixed(texts));
  const ort::Runtime* rt = ort::runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->version, "1.22.0");
  // A status made by hand gives a known code and message, which shows that the function table
  // lines up with the real library and that check carries the message over unchanged.
  OrtStatus* s = rt->api.CreateStatus(2, "made here");
  EXPECT_EQ(rt->api.GetErrorCode(s), 2);
  auto checked = ort::check(*rt, s);
  ASSERT_FALSE(checked);
  EXPECT_EQ(text_of(checked.error()), "made here");
  // From here on this local hides the options helper, so the embedder's options have to be built
  // above.
  auto options = ort::SessionOptions::create(rt);
  ASSERT_TRUE(options);
  // A level the runtime does not know has to come back as a failed result.
  EXPECT_FALSE(options->set_optimization_level(5));
  // This build has no CUDA provider libraries: registration fails, whatever the card.
  EXPECT_FALSE(options->append_cuda(0, ~std::uint64_t{0}));
  fs::remove_all(dir);
}

// Runtime loading happens once per process, so each loading case runs in a
// child of its own: this program again, with only the child test selected.
struct ChildResult {
  // The raw value from waitpid, not an exit code; it needs the W* macros to be read.
  int status;
  // Standard output and standard error together, since the child sends both into one pipe.
  std::string output;
};

ChildResult run_child(const std::string& which, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset = {}) {
  int pipe_fd[2];
  EXPECT_EQ(::pipe(pipe_fd), 0);
  pid_t pid = ::fork();
  // The environment is changed after the fork, so the parent's stays untouched. The exec then
  // starts a fresh process image in which no runtime is loaded, which a plain fork would have
  // inherited from earlier tests.
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    ::close(pipe_fd[0]);
    ::setenv("QV_MODEL_CHILD", which.c_str(), 1);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    for (auto& k : unset) ::unsetenv(k.c_str());
    ::execl("/proc/self/exe", "core_tests", "--gtest_filter=OnnxRuntimeChild.Case", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  // The parent's write end has to be closed by now, or read would never see the end of the output.
  // Reading comes before waitpid because a child that fills the pipe blocks until someone drains
  // it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, out};
}

// Prints each build's error between markers.
TEST(OnnxRuntimeChild, Case) {
  const char* which = std::getenv("QV_MODEL_CHILD");
  // In an ordinary run of the whole program the variable is unset and this test steps aside.
  if (!which) GTEST_SKIP() << "runs only as a child of OnnxRuntime.LoadingOncePerProcess";
  std::string w = which;
  OnnxOptions o;
  if (w == "cuda") o.device = embed_onnx::Device::cuda(1);
  // Only the "missing" case points at an absent graph; the others use a good one, so their errors
  // come from the runtime or the device.
  DbPath model = DbPath::from((kModels / (w == "missing" ? "absent.onnx" : "tokens.onnx")).string());
  // The second build runs in the same process after the first, so it shows whether the outcome of
  // the single load is reported again. The parent therefore expects each error twice.
  for (int i = 0; i < 2; ++i) {
    auto s = embed_onnx::build_session(model, o);
    std::printf("<<%s>>\n", s ? "built" : text_of(s.error()).c_str());
  }
  std::fflush(stdout);
}

TEST(OnnxRuntime, LoadingOncePerProcess) {
  REQUIRE_RUNTIME();
  fs::path home = fs::temp_directory_path() / ("qv_loading_" + std::to_string(::getpid()));
  // Follows the layout of an installed runtime, but the file holds plain text. It is found and
  // then refused, which differs from finding no runtime at all.
  fs::path lib = home / "runtime" / "onnxruntime-1.22.0" / "lib" / install::kRuntimeLibraryName;
  fs::create_directories(lib.parent_path());
  std::ofstream(lib) << "not a library";
  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too:
    // "aa" occurs twice in "aaa".
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  const std::string no_runtime =
      "<<ONNX Runtime could not be loaded. Run `quorvandel setup-embeddings runtime`, or set ORT_DYLIB_PATH to the "
      "full path of a libonnxruntime 1.22 library>>";
  {
    // Blank counts as unset; an empty home has no runtime; the search by name finds none.
    auto r = run_child("blank", {{"ORT_DYLIB_PATH", "  "}, {"QUORVANDEL_HOME", (home / "empty").string()},
                                 {"LD_LIBRARY_PATH", ""}});
    EXPECT_EQ(count(r.output, no_runtime), 2u) << r.output;
  }
  {
    // ORT_DYLIB_PATH has to be removed here, because the parent normally has it set and the child
    // would inherit a path to a working library.
    auto r = run_child("damaged", {{"QUORVANDEL_HOME", home.string()}}, {"ORT_DYLIB_PATH"});
    const std::string would_not = "<<the ONNX Runtime at " + lib.string() + " would not load: ";
    EXPECT_EQ(count(r.output, would_not), 2u) << r.output;
    EXPECT_EQ(count(r.output, "`quorvandel setup-embeddings runtime --force` replaces a damaged copy>>"), 2u);
  }
  {
    auto r = run_child("cuda", {{"ORT_DYLIB_PATH", QV_TEST_ORT_LIBRARY}, {"QUORVANDEL_CUDA_BIN", (home / "nocuda").string()}});
    EXPECT_EQ(count(r.output, "<<registering the CUDA execution provider on card 1: "), 2u) << r.output;
    EXPECT_EQ(count(r.output, std::string(". ") + embed_onnx::kCudaText + ">>"), 2u) << r.output;
    // The preload warning appears once for the two builds, while the registration error above
    // appears for each of them.
    EXPECT_EQ(count(r.output, "warning: preloading the CUDA libraries failed: "), 1u) << r.output;
  }
  {
    // The runtime loads in this case, so the error is about the graph file, and it is again the
    // same for both builds.
    auto r = run_child("missing", {{"ORT_DYLIB_PATH", QV_TEST_ORT_LIBRARY}});
    std::string path = (kModels / "absent.onnx").string();
    EXPECT_EQ(count(r.output, "<<loading " + path + ": File at `" + path + "` does not exist>>"), 2u) << r.output;
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace qv::models
