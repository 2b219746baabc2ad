// The index migration of quorvandel-migrate (its front end over the engine)
// on a legacy index of QV_BENCH_ROWS chunks (default 100000) of width 384,
// in QV_BENCH_DIR: the copy stage beside the same rows inserted straight into the five
// tables and a quorvandel_search table (512 records a transaction, each
// statement prepared once a batch), and the share of every stage of a run.
// No outside program does this migration; the last benchmark prints the
// ratio and the shares.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine_side_by_side.h"
#include "index_copy.h"
#include "index_schema.h"
#include "legacy_values.h"
#include "manifest.h"
#include "ranking_probes.h"
#include "retrieval/persist/directory.h"
#include "source_generation.h"
#include "staged_verification.h"
#include "table_digest.h"
#include "vfs/os.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
namespace mp = qv::migrate_program;

// Three benchmarks run in the order they are registered and share one map of seconds: the first
// times each stage of a migration, the second writes the same rows with plain INSERTs, and the
// last only prints what the other two left in the map. Both sides work from one generated index,
// saved to disk on first use and loaded again by each benchmark. The seconds come from steady
// clock marks set inside the loops, so opening a database counts in the framework's own figure but
// not in the printed ratio. A failure to build or load the source aborts the process, while a
// failed stage skips its benchmark.
constexpr std::size_t kDims = 384;
// Keyed by stage name. The same literal must be used where a stage is written and where BM_Ratios
// reads it, since reading an unknown key through [] silently adds a zero.
std::map<std::string, double> seconds_of;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the parent of the helper's path is used, so the source index and the staged files share one
// subdirectory that fresh_file can scan.
fs::path bench_dir() {
  const fs::path dir = fs::path(bench::existing_path("qv_migrate_index_bench_", "work")).parent_path() /
                       "qv_migrate_index_bench";
  fs::create_directories(dir);
  return dir;
}

// The legacy index, built and saved once a run.
const fs::path& source_dir() {
  // The static initializer runs once per process. It first removes an index left by an earlier
  // run, so a changed QV_BENCH_ROWS takes effect.
  static const fs::path dir = [] {
    const fs::path d = bench_dir() / "index";
    fs::remove_all(d);
    const auto chunks = static_cast<std::size_t>(bench::rows_wanted(100000));
    auto config = retrieval::index::IndexConfig::defaults();
    config.dims = kDims;
    retrieval::index::Index index(config);
    // The fixed seed gives the same vectors on every run with the same standard library, which
    // keeps runs comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    const char* words[] = {"amber", "basil", "cedar", "delta", "ember", "fjord", "grove", "harbor", "iris", "kelp"};
    // Chunks are added in groups of up to 10000, which bounds the memory held by one batch: 25000
    // chunks go in as 10000, 10000 and 5000.
    for (std::size_t start = 0; start < chunks; start += 10000) {
      std::vector<retrieval::store::NewChunk> batch;
      retrieval::index::Vectors vectors;
      for (std::size_t i = start; i < std::min(chunks, start + 10000); ++i) {
        retrieval::store::NewChunk c;
        c.source = i % 7 == 0 ? "wiki" : "tickets";
        // Four consecutive chunks share an external id and a title, and chunk_index counts them:
        // chunk 5 belongs to doc-1 with index 1.
        c.external_id = "doc-" + std::to_string(i / 4);
        c.title = "Title " + std::to_string(i / 4);
        // The digits of i pick the words and the number makes each content distinct: i = 123 gives
        // "delta cedar basil chunk123 basil", the last word coming from 861 % 10 = 1.
        c.content = std::string(words[i % 10]) + " " + words[(i / 10) % 10] + " " + words[(i / 100) % 10] +
                    " chunk" + std::to_string(i) + " " + words[(i * 7) % 10];
        c.headings = {"Part " + std::to_string(i % 5)};
        c.labels = {"label-" + std::to_string(i % 9)};
        c.attributes = {{"team", {i % 2 == 0 ? "red" : "blue"}}};
        c.flags = {"draft"};
        c.chunk_index = static_cast<std::uint32_t>(i % 4);
        batch.push_back(std::move(c));
        std::vector<float> v(kDims);
        for (auto& value : v) value = component(random);
        vectors.push_back(std::move(v));
      }
      // Vectors are matched to chunks by position, so the loop above must push exactly one vector
      // for each chunk.
      if (!index.add(std::move(batch), vectors)) std::abort();
    }
    index.commit();
    OsVfs vfs;
    fs::create_directories(d);
    if (!retrieval::persist::save(vfs, index, DbPath::from(d.string()))) std::abort();
    return d;
  }();
  return dir;
}

// Calling source_dir() here builds the index if no benchmark has done so yet. The loaded index is
// moved out, so each caller owns its own copy.
retrieval::index::Index load_source() {
  OsVfs vfs;
  auto loaded = retrieval::persist::load_with(vfs, DbPath::from(source_dir().string()), std::nullopt);
  if (!loaded) std::abort();
  (void)loaded->make_text_resident();
  return std::move(*loaded);
}

// Removes every entry whose name starts with the given one, so files the engine keeps beside a
// database under a longer name go too. A name must therefore not be a prefix of "index", or the
// source would be deleted, nor of another file still in use.
fs::path fresh_file(const std::string& name) {
  const fs::path path = bench_dir() / name;
  for (const auto& entry : fs::directory_iterator(bench_dir())) {
    if (entry.path().filename().string().starts_with(name)) fs::remove_all(entry.path());
  }
  return path;
}

// Every stage of a run, timed one after another as the driver runs them.
void BM_IndexMigrationStages(benchmark::State& state) {
  // Builds the source before the first clock mark, otherwise its generation would be counted as
  // hashing.
  source_dir();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto generation = mp::read_source_generation(source_dir());
    if (!generation) return state.SkipWithError("hashing failed");
    seconds_of["hashing"] = seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto index = load_source();
    seconds_of["loading"] = seconds_since(start);

    const fs::path staging = fresh_file("stages.db");
    // The path has just been cleared, so no manifest of an earlier run can make the copy stage
    // take rows as already copied.
    mp::Manifest manifest = mp::Manifest::read(fresh_file("stages.manifest"));
    {
      // The database and its connection live only in this block and are gone before the staged
      // file is reopened below.
      auto db = connect::Database::open(staging.string());
      if (!db) return state.SkipWithError("open failed");
      auto connection = db->connect(1);
      // The clock starts after the open and before the schema is created. BM_StraightInserts does
      // the same, so both sides of the ratio include the schema and exclude the open.
      start = std::chrono::steady_clock::now();
      if (!mp::create_schema(connection, kDims)) return state.SkipWithError("schema failed");
      auto documents = mp::copy_documents(connection, index.store(), manifest);
      auto chunks = mp::copy_chunks(connection, index.store(), manifest);
      auto rows = mp::copy_search_rows(connection, index.store(), index.vectors(), kDims, manifest);
      if (!documents || !chunks || !rows) return state.SkipWithError("copy failed");
      seconds_of["copy"] = seconds_since(start);

      start = std::chrono::steady_clock::now();
      // The column named like the table carries a command to the search table, not a row to store.
      if (!connection.execute_batch("INSERT INTO chunk_search(chunk_search) VALUES ('compact')")) {
        return state.SkipWithError("compaction failed");
      }
      seconds_of["compaction"] = seconds_since(start);

      start = std::chrono::steady_clock::now();
      // Covers the five plain tables and leaves out chunk_search. The digests themselves are
      // dropped, since only their time matters here.
      for (const char* table : {"document", "chunk", "document_label", "document_attribute", "document_flag"}) {
        if (!mp::table_digest(connection, std::string("SELECT * FROM ") + table)) {
          return state.SkipWithError("digest failed");
        }
      }
      seconds_of["digests"] = seconds_since(start);

      start = std::chrono::steady_clock::now();
      if (!db->checkpoint()) return state.SkipWithError("checkpoint failed");
      seconds_of["checkpoint"] = seconds_since(start);
    }

    // Set before the reopen, so the figure covers opening the staged file as well as running the
    // probes.
    start = std::chrono::steady_clock::now();
    {
      auto target = mp::reopen_staged(staging, "the first reopen", {});
      if (!target) return state.SkipWithError("reopen failed");
      auto probes = mp::run_ranking_probes(index, *target);
      if (!probes) return state.SkipWithError("probes failed");
    }
    seconds_of["probes (one reopen)"] = seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto checks = mp::verify_staged(staging, index, manifest);
    if (!checks) return state.SkipWithError("verification failed");
    seconds_of["verification (two reopens)"] = seconds_since(start);
  }
}
// One iteration is a whole migration. With more, each pass would overwrite the seconds of the one
// before, and only the last would be printed.
BENCHMARK(BM_IndexMigrationStages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

Value text(std::string_view t) { return *Value::owned_text(t); }
// An absent value becomes SQL NULL, while a present but empty string stays a text.
Value optional_text(const std::optional<std::string>& t) { return t ? text(*t) : Value::null(); }

// One statement a batch, bound, stepped and reset for every row.
struct Reused {
  std::optional<connect::Statement> statement;
  // Values are bound by position, values[0] to ?1, so callers must push them in the order of the
  // statement's parameters. The statement is stepped until it reports no further row, and an error
  // aborts, so a partial load can't pass as a fast one. The reset at the end readies it for the
  // next row.
  void run(std::vector<Value> values) {
    for (std::size_t i = 0; i < values.size(); ++i) (void)statement->bind(static_cast<std::uint32_t>(i + 1), std::move(values[i]));
    while (true) {
      auto row = statement->step();
      if (!row) std::abort();
      if (!*row) break;
    }
    statement->reset();
  }
};

// The same rows written straight in, with no progress journal.
void BM_StraightInserts(benchmark::State& state) {
  const auto index = load_source();
  const auto& store = index.store();
  for (auto _ : state) {
    const fs::path path = fresh_file("straight.db");
    auto db = connect::Database::open(path.string());
    if (!db) return state.SkipWithError("open failed");
    auto c = db->connect(1);
    const auto start = std::chrono::steady_clock::now();
    if (!mp::create_schema(c, kDims)) return state.SkipWithError("schema failed");
    // Runs n rows in transactions of kCopyBatch, the constant taken from the migration itself so
    // that both sides commit equally often. With a batch of 512, 1000 rows make two transactions,
    // 0 to 511 and 512 to 999; with n = 0 nothing is begun.
    auto batches = [&](std::size_t n, auto&& prepare, auto&& write) {
      for (std::size_t s = 0; s < n; s += mp::kCopyBatch) {
        (void)c.execute_batch("BEGIN");
        // Called inside the loop on purpose: the statements are prepared anew for each
        // transaction, and that cost is part of the comparison.
        auto statements = prepare();
        for (std::size_t i = s; i < std::min(n, s + mp::kCopyBatch); ++i) write(statements, static_cast<std::uint32_t>(i));
        (void)c.execute_batch("COMMIT");
      }
    };
    auto prepared = [&](const char* sql) { return Reused{*c.prepare(sql)}; };
    batches(
        store.documents.size(),
        [&] {
          // The order of this array is what the writer below relies on: s[0] document, s[1] label,
          // s[2] attribute, s[3] flag.
          return std::array<Reused, 4>{
              prepared("INSERT INTO document(id, source, external_id, title, url, space_key, author, author_id, "
                       "updated_at, deleted, chunk_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
              prepared("INSERT INTO document_label(document, label) VALUES (?1, ?2)"),
              prepared("INSERT INTO document_attribute(document, name, value) VALUES (?1, ?2, ?3)"),
              prepared("INSERT INTO document_flag(document, flag) VALUES (?1, ?2)")};
        },
        [&](std::array<Reused, 4>& s, std::uint32_t i) {
          const auto& d = store.documents[i];
          std::vector<Value> row;
          // The position in the store serves as the document's id. Label, attribute and flag rows
          // repeat it, and chunks refer to it through their own document field.
          row.push_back(Value::integer(i));
          row.push_back(text(mp::document_source(store, i)));
          row.push_back(text(d.external_id));
          row.push_back(text(d.title));
          row.push_back(text(d.url));
          row.push_back(optional_text(mp::document_space_key(store, i)));
          row.push_back(optional_text(mp::document_author(store, i)));
          row.push_back(optional_text(mp::document_author_id(store, i)));
          row.push_back(Value::integer(d.updated_at));
          row.push_back(Value::integer(d.deleted ? 1 : 0));
          row.push_back(Value::integer(d.chunk_count));
          s[0].run(std::move(row));
          // The child rows are written right after their document, so they fall in the same
          // transaction.
          for (const auto& label : mp::document_labels(store, i)) {
            std::vector<Value> r;
            r.push_back(Value::integer(i));
            r.push_back(text(label));
            s[1].run(std::move(r));
          }
          for (const auto& [name, value] : mp::document_attributes(store, i)) {
            std::vector<Value> r;
            r.push_back(Value::integer(i));
            r.push_back(text(name));
            r.push_back(text(value));
            s[2].run(std::move(r));
          }
          for (const auto& flag : mp::document_flags(store, i)) {
            std::vector<Value> r;
            r.push_back(Value::integer(i));
            r.push_back(text(flag));
            s[3].run(std::move(r));
          }
        });
    batches(
        store.chunks.size(),
        [&] {
          return prepared("INSERT INTO chunk(id, document, chunk_index, external_id, heading, content) VALUES (?1, "
                          "?2, ?3, ?4, ?5, ?6)");
        },
        [&](Reused& s, std::uint32_t i) {
          std::vector<Value> r;
          r.push_back(Value::integer(i));
          r.push_back(Value::integer(store.chunks[i].document));
          r.push_back(Value::integer(store.chunks[i].chunk_index));
          r.push_back(text(mp::chunk_external_id(store, i)));
          r.push_back(text(mp::chunk_heading(store, i)));
          r.push_back(text(mp::chunk_content(store, i)));
          s.run(std::move(r));
        });
    batches(
        store.chunks.size(),
        [&] { return prepared("INSERT INTO chunk_search(rowid, content, live, vector) VALUES (?1, ?2, ?3, ?4)"); },
        [&](Reused& s, std::uint32_t i) {
          std::vector<Value> r;
          // The rowid equals the id of the same chunk in the chunk table, which ties a search row
          // to its chunk.
          r.push_back(Value::integer(i));
          r.push_back(text(mp::chunk_content(store, i)));
          r.push_back(text(mp::chunk_live(store, i)));
          auto blob = mp::chunk_vector_blob(index.vectors(), kDims, i);
          // A chunk for which no vector blob is returned gets NULL in the vector column instead of
          // stopping the load.
          r.push_back(blob ? *Value::owned_blob(*blob) : Value::null());
          s.run(std::move(r));
        });
    // Taken after the last COMMIT, with no compaction, digest or checkpoint, to match what the
    // copy stage covers.
    seconds_of["straight inserts"] = seconds_since(start);
  }
}
BENCHMARK(BM_StraightInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratios(benchmark::State& state) {
  // The loop has no work but must still run, because the framework expects every benchmark to go
  // through its state loop.
  for (auto _ : state) {
  }
  // A benchmark filter may have left out either side. Testing with count avoids dividing by a zero
  // that [] would insert.
  if (seconds_of.count("copy") && seconds_of.count("straight inserts")) {
    std::printf("copy stage / straight inserts = %.2f (%.3f s / %.3f s; aim at most 1.2)\n",
                seconds_of["copy"] / seconds_of["straight inserts"], seconds_of["copy"], seconds_of["straight inserts"]);
  }
  // The total leaves out the separately timed probes, so the first seven shares add up to 100% and
  // the probe line comes on top of them. With 10 s in total, 2 s of probes print as 20.0%.
  double total = 0;
  for (const char* stage : {"hashing", "loading", "copy", "compaction", "digests", "checkpoint",
                            "verification (two reopens)"}) {
    total += seconds_of[stage];
  }
  for (const char* stage : {"hashing", "loading", "copy", "compaction", "digests", "checkpoint",
                            "verification (two reopens)", "probes (one reopen)"}) {
    std::printf("%-28s %8.3f s  %5.1f%%\n", stage, seconds_of[stage], total > 0 ? 100 * seconds_of[stage] / total : 0.0);
  }
}
// Registered last because benchmarks run in registration order and this one needs the seconds of
// the other two.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
