// The model layer beside bare ONNX Runtime runs of the same batches of a
// tiny model: embed_prefixed_counted on 1,000 mixed-length texts (the layer's
// cost per text: tokenizing, batching, inputs, pooling, finishing), the same
// texts one per run, plan_batches alone, and tokenizer throughput (texts/s,
// bytes/s) for WordPiece, byte-level BPE and Unigram files.
//
// Needs ORT_DYLIB_PATH (default: the library scripts/setup.sh fetches) and
// QV_BENCH_MODEL_DIR (default build/test_models, written when core_tests is
// built).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "models/embed_onnx/batches.h"
#include "models/embed_onnx/embedder.h"
#include "models/embed_onnx/session.h"
#include "models/model_tokenizer/tokenizer.h"

namespace qv::models {
namespace {

namespace fs = std::filesystem;

// Splits the cost of embedding text into its parts by running the same generated texts through the
// whole layer, through the bare runtime, and through the tokenizers and the batch planner alone.
// Three small tokenizer definitions are held as JSON in the code; the WordPiece one also goes into
// a temporary model directory for the embedder. Benchmarks that need the model call ready first,
// which settles the runtime's path or skips them. Opening, loading and text generation stay
// outside the timed loops.
constexpr const char* kWordPiece = R"({
  "added_tokens": [{"id": 0, "content": "[PAD]", "special": true}, {"id": 1, "content": "[UNK]", "special": true},
                   {"id": 2, "content": "[CLS]", "special": true}, {"id": 3, "content": "[SEP]", "special": true}],
  "normalizer": {"type": "BertNormalizer", "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  "decoder": {"type": "WordPiece"},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "the": 4, "cat": 5, "##s": 6, "sat": 7,
                      ".": 8, "on": 9, "mat": 10, "a": 11, "dog": 12, "ran": 13, "to": 14, "##ward": 15,
                      "house": 16, "red": 17, "blue": 18, "big": 19}}
})";

// Merges apply in list order, not by longest match. With its leading space, "cat" starts as Ġ c a
// t; "c a" ranks before "Ġ c", so it becomes Ġ ca t, then Ġ cat, which is tokens 3 and 11. There
// is no unknown token, so the vocabulary has to hold every letter that mixed_texts can produce.
constexpr const char* kByteLevel = R"({
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "use_regex": true},
  "decoder": {"type": "ByteLevel"},
  "model": {"type": "BPE", "vocab": {"t": 0, "h": 1, "e": 2, "Ġ": 3, "th": 4, "the": 5, "Ġthe": 6, "c": 7, "a": 8,
            "Ġc": 9, "ca": 10, "cat": 11, "Ġcat": 12, "s": 13, "d": 14, "o": 15, "g": 16, "r": 17, "n": 18,
            "m": 19, ".": 20, "u": 21, "w": 22, "b": 23, "l": 24, "i": 25, "Ġt": 26, "Ġth": 27},
            "merges": ["t h", "th e", "Ġ t", "Ġt h", "Ġth e", "c a", "ca t", "Ġ c", "Ġc a"]}
})";

// Scores add up and the highest total wins: "▁cat" splits into "▁" and "cat" for -3.5, ahead of
// "▁ca" and "t" for -5.5. Letters such as h, u and w have no piece of their own, so words like
// "house" and "toward" also exercise the unknown token.
constexpr const char* kUnigram = R"({
  "normalizer": {"type": "Lowercase"},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
  "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"},
  "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["▁", -2], ["▁the", -1], ["cat", -1.5],
            ["c", -3], ["a", -3], ["t", -3], ["▁ca", -2.5], ["s", -2], ["▁dog", -1.2], ["▁sat", -1.3],
            ["▁on", -1.1], ["▁mat", -1.4], ["e", -3], ["o", -3], ["d", -3], ["r", -3], ["n", -3]]}
})";

// Every tenth text draws 1 to 200 words and the others 1 to 30, so batches have to cope with
// uneven lengths. The fixed seed gives all benchmarks the same texts.
std::vector<std::string> mixed_texts(std::size_t n) {
  static const char* words[] = {"the", "cat", "sat", "on", "mat", "a", "dog", "ran", "toward", "house", "red", "blue", "big", "cats."};
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t len = 1 + rng() % (i % 10 == 0 ? 200 : 30);
    std::string s;
    // The 14 is the length of the word list and must follow it when words are added or removed.
    for (std::size_t w = 0; w < len; ++w) s += std::string(w ? " " : "") + words[rng() % 14];
    out.push_back(std::move(s));
  }
  return out;
}

// The default is relative, so it resolves only when the benchmark is started from the directory
// that holds build.
fs::path model_dir() {
  const char* d = std::getenv("QV_BENCH_MODEL_DIR");
  return d ? fs::path(d) : fs::path("build/test_models");
}

// Fills in ORT_DYLIB_PATH only when it is unset, which also guarantees that the getenv further
// down does not return null. After a false result the caller must return at once, as the state has
// already been marked as skipped.
bool ready(benchmark::State& state) {
  if (!std::getenv("ORT_DYLIB_PATH")) {
    const char* home = std::getenv("HOME");
    std::string lib = std::string(home ? home : "") + "/.cache/quorvandel/onnxruntime-1.22.0/libonnxruntime.so.1";
    ::setenv("ORT_DYLIB_PATH", lib.c_str(), 1);
  }
  if (!fs::exists(model_dir() / "tokens.onnx") || !fs::exists(std::getenv("ORT_DYLIB_PATH"))) {
    state.SkipWithError("no test models or ONNX Runtime (build core_tests, run scripts/setup.sh)");
    return false;
  }
  return true;
}

// A model directory for the bench: the token model and the WordPiece file.
fs::path bench_dir() {
  // The process id keeps runs going on at the same time out of each other's directory. Later calls
  // in one process find model.onnx and reuse what is there.
  fs::path d = fs::temp_directory_path() / ("qv_model_bench_" + std::to_string(::getpid()));
  if (!fs::exists(d / "model.onnx")) {
    fs::create_directories(d);
    fs::copy_file(model_dir() / "tokens.onnx", d / "model.onnx", fs::copy_options::overwrite_existing);
    std::ofstream(d / "tokenizer.json") << kWordPiece;
  }
  return d;
}

// The embedder and the bare session both take their settings from here, so only max_batch differs
// between runs. batch_budget keeps its default, which the bare benchmark reads back from these
// options when it plans.
embed_onnx::OnnxOptions bench_options(std::uint64_t max_batch) {
  embed_onnx::OnnxOptions o;
  o.dims = 6;
  o.max_tokens = 512;
  o.max_batch = max_batch;
  o.threads = 1;
  return o;
}

// Opens the embedder once and embeds all 1000 texts per iteration; the item rate is therefore
// texts per second whatever the batch size.
void embed(benchmark::State& state, std::uint64_t max_batch) {
  if (!ready(state)) return;
  auto e = embed_onnx::OnnxEmbedder::open(DbPath::from(bench_dir().string()), "model.onnx", bench_options(max_batch));
  if (!e) {
    state.SkipWithError("the embedder did not open");
    return;
  }
  auto texts = mixed_texts(1000);
  for (auto _ : state) benchmark::DoNotOptimize((*e)->embed_prefixed_counted(texts));
  state.SetItemsProcessed(state.iterations() * texts.size());
}

void BM_EmbedPrefixedCounted(benchmark::State& state) { embed(state, 16); }
// With one text per batch there are 1000 runs and no padding, against at least 63 runs with up to
// 16 texts each; the gap between the two shows what batching brings.
void BM_EmbedOneTextPerRun(benchmark::State& state) { embed(state, 1); }

// The anchor: the runtime alone on the batches the layer makes of the same
// texts (tokenized and planned once, outside the loop).
void BM_BareRuntimeSameBatches(benchmark::State& state) {
  if (!ready(state)) return;
  auto options = bench_options(16);
  auto session = embed_onnx::build_session(DbPath::from((bench_dir() / "model.onnx").string()), options);
  auto tok = model_tokenizer::Tokenizer::from_json(kWordPiece);
  if (!session || !tok) {
    state.SkipWithError("the session did not build");
    return;
  }
  auto texts = mixed_texts(1000);
  auto encodings = tok->encode_batch(texts, true);
  std::vector<std::uint64_t> lengths;
  // Cuts lengths at 512, the max_tokens of bench_options, so the batches match the layer's only
  // while both numbers agree.
  for (auto& e : *encodings) lengths.push_back(std::min<std::uint64_t>(e.size(), 512));
  struct Batch {
    std::uint64_t b, w;
    std::vector<std::int64_t> ids, mask;
  };
  std::vector<Batch> batches;
  // Each batch is a list of positions in lengths, which are also positions in encodings, so tokens
  // are looked up through members and not by row number.
  for (auto& members : embed_onnx::plan_batches(lengths, 16, options.batch_budget)) {
    Batch batch{members.size(), 1, {}, {}};
    // The longest member sets the width. Lengths 3, 7 and 5 give b = 3 and w = 7: 21 cells, of
    // which 6 are padding.
    for (auto m : members) batch.w = std::max(batch.w, lengths[m]);
    batch.ids.assign(batch.b * batch.w, 0);
    batch.mask.assign(batch.b * batch.w, 0);
    for (std::size_t r = 0; r < members.size(); ++r) {
      for (std::size_t j = 0; j < lengths[members[r]]; ++j) {
        // Rows lie one after another, so token 2 of row 1 at width 7 lands in cell 9. Cells past a
        // text's end keep id 0, which is [PAD] in the vocabulary, and mask 0.
        batch.ids[r * batch.w + j] = (*encodings)[members[r]].ids[j];
        batch.mask[r * batch.w + j] = 1;
      }
    }
    batches.push_back(std::move(batch));
  }
  for (auto _ : state) {
    for (Batch& b : batches) {
      std::vector<std::int64_t> shape = {static_cast<std::int64_t>(b.b), static_cast<std::int64_t>(b.w)};
      // The input tensors are put together again for each run, inside the timed loop, so this
      // baseline includes that cost as well as the model's. token_type_ids is all zeros because
      // each text is a single segment.
      std::vector<NamedInput> inputs = {{"input_ids", Int64Tensor{shape, b.ids}},
                                        {"attention_mask", Int64Tensor{shape, b.mask}},
                                        {"token_type_ids", Int64Tensor{shape, std::vector<std::int64_t>(b.ids.size())}}};
      benchmark::DoNotOptimize((*session)->run(inputs));
    }
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
}

// Plans for 1000 lengths spread evenly over 1 to 512. It touches neither model nor runtime, so it
// runs without calling ready.
void BM_PlanBatches(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> lengths(1000);
  for (auto& l : lengths) l = 1 + rng() % 512;
  for (auto _ : state) benchmark::DoNotOptimize(embed_onnx::plan_batches(lengths, 16, 24000000));
  state.SetItemsProcessed(state.iterations() * lengths.size());
}

// Loads the definition once and encodes text by text, without encode_batch, so the rates are those
// of single calls. Bytes are the UTF-8 sizes of the raw texts, before any normalizing.
void tokenizer_throughput(benchmark::State& state, const char* json) {
  auto tok = model_tokenizer::Tokenizer::from_json(json);
  if (!tok) {
    state.SkipWithError("the tokenizer did not load");
    return;
  }
  auto texts = mixed_texts(1000);
  std::size_t bytes = 0;
  for (auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(tok->encode(t, true));
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_TokenizerWordPiece(benchmark::State& state) { tokenizer_throughput(state, kWordPiece); }
void BM_TokenizerByteLevelBpe(benchmark::State& state) { tokenizer_throughput(state, kByteLevel); }
void BM_TokenizerUnigram(benchmark::State& state) { tokenizer_throughput(state, kUnigram); }

BENCHMARK(BM_BareRuntimeSameBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedPrefixedCounted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedOneTextPerRun)->Unit(benchmark::kMillisecond);
// Reported in microseconds, as planning does far less work than the model runs.
BENCHMARK(BM_PlanBatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenizerWordPiece)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerByteLevelBpe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerUnigram)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::models
