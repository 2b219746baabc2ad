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

}  // namespace qv::bench
