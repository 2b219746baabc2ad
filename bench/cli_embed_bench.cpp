// The embed command over 100,000 rows (1 and 4 sessions) on the model layer's
// tiny test model, beside UPDATE ... SET v = embed(body) through SQL here, the
// bare embedding of the same texts, and SQLite 3.53.2 writing the same blobs
// by rowid, 1024 a transaction, in one run. The last benchmark prints the
// command's rate over the UPDATE's and its time over bare embedding plus
// SQLite's writes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "cli/bulk_embed/run_embed.h"
#include "cli/shell.h"
#include "engine_side_by_side.h"
#include "models/embed_onnx/embedder.h"
#include "models/model/manifest.h"
#include "search/testing/tiny_embedder.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 100'000;
const char* const kWords[] = {"the", "cat", "sat", "on", "a", "mat", "dog", "cats"};

qv::bench::RunSeconds seconds_of;

struct Fixture {
  fs::path dir;
  fs::path model;
  std::vector<std::string> texts;
  std::unique_ptr<qv::cli::Shell> shell;
  ~Fixture() {
    // The shell goes first, so the database is closed before its directory is deleted.
    shell.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Stays null until a benchmark asks for the fixture. The end of main deletes it, and deleting null
// does nothing if none did.
Fixture* made_fixture = nullptr;

// Builds everything on the first call and returns the same object afterwards. The model files and
// both environment variables are in place before the shell opens.
Fixture& fixture() {
  if (made_fixture != nullptr) return *made_fixture;
  auto* f = made_fixture = new Fixture;
  std::string pattern = (fs::temp_directory_path() / "qv-embed-bench-XXXXXX").string();
  f->dir = ::mkdtemp(pattern.data());
  f->model = f->dir / "models" / "nomic-embed-text-v1.5";
  qv::search::testing::write_tiny_embedder(f->model, fs::path(QV_TEST_MODELS_DIR) / "tokens.onnx");
  ::setenv("QUORVANDEL_HOME", f->dir.c_str(), 1);
  ::setenv("ORT_DYLIB_PATH", QV_TEST_ORT_LIBRARY, 1);
  auto shell = qv::cli::Shell::open((f->dir / "bench.tvb").string(), false);
  f->shell = std::make_unique<qv::cli::Shell>(std::move(*shell));
  std::string insert = "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, v BLOB); BEGIN;";
  for (int i = 0; i < kRows; ++i) {
    std::string text;
    // Row i gets 3 to 11 words. Row 0 takes words 0, 3 and 6, "the on dog"; row 1 takes 7, 2, 5
    // and 0, "cats sat mat the". The pattern repeats after 72 rows, so there are 72 distinct
    // texts. No word holds a quote, so the text can go into the SQL as it is.
    for (int w = 0; w < 3 + i % 9; ++w) text += std::string(w ? " " : "") + kWords[(i * 7 + w * 3) % 8];
    f->texts.push_back(text);
    insert += "INSERT INTO t(body) VALUES ('" + text + "');";
  }
  insert += "COMMIT;";
  (void)f->shell->execute_batch(insert);
  return *f;
}

// Passed as the step before a run, so the command and the UPDATE both start from a column without
// vectors.
void clear_vectors() { (void)fixture().shell->execute_batch("UPDATE t SET v = NULL"); }

void timed(benchmark::State& state, const std::string& name, const std::function<bool()>& body,
           const std::function<void()>& before = {}) {
  // If the runs fail, no item rate is reported. Otherwise one item is one row.
  if (!qv::bench::time_runs(state, seconds_of, name, body, before)) return;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}

void BM_EmbedCommand(benchmark::State& state) {
  // Gives "embed 1" or "embed 4", the names BM_Ratios looks up; they must stay the same in both
  // places.
  const std::string name = "embed " + std::to_string(state.range(0));
  timed(
      state, name,
      [&] {
        qv::cli::Arguments args = {{"table", qv::cli::Json::text("t")},
                                   {"text", qv::cli::Json::text("body")},
                                   {"vector", qv::cli::Json::text("v")},
                                   {"sessions", qv::cli::Json::integer(state.range(0))}};
        auto done = qv::cli::bulk_embed::run_embed(*fixture().shell, args);
        if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return done.has_value();
      },
      clear_vectors);
}

void BM_SqlUpdateEmbed(benchmark::State& state) {
  // The batch result holds a value when something went wrong, hence the negation. For run_embed
  // above it is the other way round: a value means success.
  timed(
      state, "update",
      [] { return !fixture().shell->execute_batch("UPDATE t SET v = embed(body)").has_value(); }, clear_vectors);
}

// The vectors as raw bytes, in row order. BM_BareEmbedding fills this and BM_SqliteWrites stores
// it, so the embedding must run first.
std::vector<std::string> blobs;

void BM_BareEmbedding(benchmark::State& state) {
  Fixture& f = fixture();
  auto options = qv::models::embed_onnx::OnnxOptions::for_model(*qv::models::model::ModelManifest::read(
      qv::DbPath::from(f.model.string())));
  auto embedder = qv::models::embed_onnx::OnnxEmbedder::open(qv::DbPath::from(f.model.string()), "model.onnx", options);
  if (!embedder) {
    state.SkipWithError("the model did not open");
    return;
  }
  timed(state, "bare", [&] {
    // Emptied at the start, so a repeated run does not leave more blobs than texts.
    blobs.clear();
    // 100,000 texts make 98 slices: 97 of 1024 and a last one of 672.
    for (std::size_t at = 0; at < f.texts.size(); at += 1024) {
      const std::size_t end = std::min(f.texts.size(), at + 1024);
      auto vectors = (*embedder)->embed_prefixed_counted(std::span(f.texts).subspan(at, end - at));
      if (!vectors) return false;
      for (const auto& v : vectors->vectors) blobs.emplace_back(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    }
    return true;
  });
}

void BM_SqliteWrites(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = (f.dir / "sqlite.db").string();
  {
    // The inner scope closes this connection once the rows are in, before the timed one opens.
    // Filling the table is not part of the measured work.
    qv::oracle::Database db(path);
    std::string insert = "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, v BLOB); BEGIN;";
    for (const std::string& text : f.texts) insert += "INSERT INTO t(body) VALUES ('" + text + "');";
    (void)db.execute(insert + "COMMIT;");
  }
  qv::oracle::Database db(path);
  timed(state, "sqlite writes", [&] {
    // Fails the run if the embedding benchmark was filtered out or stopped early, since there
    // would not be one blob per row.
    if (blobs.size() != f.texts.size()) return false;
    auto update = db.prepare("UPDATE t SET v = ?1 WHERE rowid = ?2");
    for (std::size_t at = 0; at < blobs.size(); at += 1024) {
      (void)db.execute("BEGIN");
      for (std::size_t i = at; i < std::min(blobs.size(), at + 1024); ++i) {
        // Blobs count from 0 and rowids from 1, so blob 0 belongs to row 1.
        update.bind(1, qv::oracle::Cell::of_blob(blobs[i])).bind(2, qv::oracle::Cell::of_integer(static_cast<std::int64_t>(i + 1)));
        update.rest();
        // SQLite accepts new bindings on a used statement only after a reset, and this lets one
        // prepared statement serve all rows.
        update.reset();
      }
      (void)db.execute("COMMIT");
    }
    return true;
  });
}

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  const double bare_plus_writes = seconds_of["bare"] + seconds_of["sqlite writes"];
  for (const char* run : {"embed 1", "embed 4"}) {
    // Skips the line when a time it needs is absent, which also avoids dividing by zero.
    if (seconds_of[run] <= 0 || seconds_of["update"] <= 0 || bare_plus_writes <= 0) continue;
    // With 60 s for the UPDATE, 20 s for the command, 15 s of bare embedding and 5 s of writes,
    // this prints 3.00 and 1.00.
    std::printf("%s: %.2f times the UPDATE's rate (aim above 1); %.2f of bare embedding plus SQLite's writes (aim <= 1.3)\n",
                run, seconds_of["update"] / seconds_of[run], seconds_of[run] / bare_plus_writes);
  }
}

// The order is part of the design: the writes need the blobs from the bare embedding, and the
// ratios need all the times.
BENCHMARK(BM_EmbedCommand)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlUpdateEmbed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEmbedding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closes the shell and removes the scratch directory while the other globals still exist.
  delete made_fixture;
  return 0;
}
