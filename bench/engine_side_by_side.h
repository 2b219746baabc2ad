// What the engine's benchmarks share: each runs this engine and SQLite on
// files in one directory (QV_BENCH_DIR, default /var/tmp) over QV_BENCH_ROWS
// rows (each benchmark has its own default).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::bench {

inline std::int64_t rows_wanted(std::int64_t fallback) {
  const char* env = std::getenv("QV_BENCH_ROWS");
  return env ? std::strtoll(env, nullptr, 10) : fallback;
}

// The path of a file of one benchmark (named by its prefix) in the directory,
// as it is: an earlier file of the run stays.
inline std::string existing_path(std::string_view prefix, std::string_view name) {
  const char* env = std::getenv("QV_BENCH_DIR");
  return std::string(env ? env : "/var/tmp") + "/" + std::string(prefix) + std::string(name);
}

// The same path with whatever an earlier run left there removed: the file,
// its journals, its import scratch file and its log segments.
inline std::string fresh_path(std::string_view prefix, std::string_view name) {
  const std::string path = existing_path(prefix, name);
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-importing"}) std::filesystem::remove(path + suffix);
  for (int s = 0; s < 256; ++s) std::filesystem::remove(path + "-wal." + std::to_string(s));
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

}  // namespace qv::bench
