// What the engine's benchmarks share: each runs this engine and SQLite on
// files in one directory (QV_BENCH_DIR, default /var/tmp) over QV_BENCH_ROWS
// rows (each benchmark has its own default); and what every benchmark that
// times runs side by side and prints their ratios uses.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qv::bench {

inline std::int64_t rows_wanted(std::int64_t fallback) {
  const char* env = std::getenv("QV_BENCH_ROWS");
  return env ? std::strtoll(env, nullptr, 10) : fallback;
}

// The path of a file of one benchmark (named by its prefix) in the directory,
// as it is: an earlier file of the run stays. The name carries the process
// id, so that two runs of one benchmark at once keep to their own files.
inline std::string existing_path(std::string_view prefix, std::string_view name) {
  const char* env = std::getenv("QV_BENCH_DIR");
  return std::string(env ? env : "/var/tmp") + "/" + std::string(prefix) + std::to_string(::getpid()) + "_" +
         std::string(name);
}

// Removes a benchmark's file with its journals, its import scratch file and
// its log segments.
inline void remove_files_of(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-importing"}) std::filesystem::remove(path + suffix, ignored);
  // Log segments, whatever their number: every "<name>-wal.<digits>" beside it.
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + "-wal.";
  std::vector<std::filesystem::path> segments;
  for (std::filesystem::directory_iterator it(file.has_parent_path() ? file.parent_path() : ".", ignored), end;
       !ignored && it != end; it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      segments.push_back(it->path());
  }
  for (const std::filesystem::path& segment : segments) std::filesystem::remove(segment, ignored);
}

// The same path with whatever an earlier process of the same id left there
// removed; the files are removed again when this process exits, so runs do
// not fill the directory.
inline std::string fresh_path(std::string_view prefix, std::string_view name) {
  static std::vector<std::string>* made = [] {
    auto* paths = new std::vector<std::string>;
    std::atexit([] {
      for (const std::string& path : *made) remove_files_of(path);
    });
    return paths;
  }();
  const std::string path = existing_path(prefix, name);
  remove_files_of(path);
  if (std::find(made->begin(), made->end(), path) == made->end()) made->push_back(path);
  return path;
}

// The script of the import benchmarks' SQLite source: a table of an integer
// key, a UNIQUE text, a text and a real, of `rows` rows, in WAL mode and
// folded.
inline std::string import_source_sql(std::int64_t rows) {
  const std::string n = std::to_string(rows);
  return "PRAGMA page_size = 32768; PRAGMA journal_mode = WAL;"
         "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT UNIQUE, b TEXT, c REAL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ")"
         " INSERT INTO t SELECT i, 'alpha' || (i * 7919 % 1000003) || '-' || i, 'b' || (i % 1000), i * 0.5 FROM n;"
         "PRAGMA wal_checkpoint(TRUNCATE);";
}

// The seconds of each named run, for the ratios printed at the end.
using RunSeconds = std::map<std::string, double>;

// Runs `body` once per iteration, timed on the steady clock (`before`, when
// given, runs first and untimed). The seconds go to `seconds` under `name`
// and to the benchmark as the iteration's manual time; a failed run ends the
// benchmark with "the <name> run failed", and the result is then false.
inline bool time_runs(benchmark::State& state, RunSeconds& seconds, const std::string& name,
                      const std::function<bool()>& body, const std::function<void()>& before = {}) {
  for (auto _ : state) {
    if (before) before();
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError(("the " + name + " run failed").c_str());
      return false;
    }
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(taken);
    seconds[name] = taken;
  }
  return true;
}

// Prints "<ours> / <peer> = <ratio> (<s> s / <s> s)" when both ran, the names
// padded to the widths and the seconds with `decimals` decimals.
inline void print_ratio(const RunSeconds& seconds, const std::string& ours, const std::string& peer, int ours_width,
                        int peer_width, int decimals) {
  const auto a = seconds.find(ours);
  const auto b = seconds.find(peer);
  if (a == seconds.end() || b == seconds.end()) return;
  std::printf("%-*s / %-*s = %.2f (%.*f s / %.*f s)\n", ours_width, ours.c_str(), peer_width, peer.c_str(),
              a->second / b->second, decimals, a->second, decimals, b->second);
}

}  // namespace qv::bench
