// Start-to-exit of quorvandel-shell beside the sqlite3 program (3.40) in one
// run: a 100,000-row, 6-column table written to /dev/null in list, csv, json
// and box modes, each ratio printed. Aim: at or below sqlite3 in every mode.
// (cli_render_bench times render alone over the same rows.)

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>


extern char** environ;

namespace {

constexpr const char* kSqlite = "/usr/bin/sqlite3";
constexpr int kRows = 100000;
const std::string kShell = std::filesystem::path(QV_QUORVANDEL).parent_path() / "quorvandel-shell";

const std::string& scratch() {
  static const std::string dir = [] {
    const auto path = std::filesystem::temp_directory_path() / ("quorvandel-shell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return dir;
}

std::string table_sql() {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER, note TEXT, extra); "
         "INSERT INTO t SELECT value, 'name-' || value, value * 0.25, value % 2, 'note ' || (value % 97), "
         "CASE WHEN value % 3 = 0 THEN NULL ELSE value * 7 END FROM "
         "(WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c WHERE value < " +
         std::to_string(kRows) + ") SELECT value FROM c);";
}

// Runs the program with its output to /dev/null; its exit status.
int run_to_null(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_databases() {
  static const bool made = [] {
    std::filesystem::remove(scratch() + "/rows.tvb");
    std::filesystem::remove(scratch() + "/rows.db");
    run_to_null(kShell, {scratch() + "/rows.tvb", table_sql()});
    run_to_null(kSqlite, {scratch() + "/rows.db", table_sql()});
    return true;
  }();
  (void)made;
}

std::map<std::string, double>& seconds_by_run() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void time_program(benchmark::State& state, const std::string& key, const std::string& program,
                  const std::vector<std::string>& args) {
  make_databases();
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (run_to_null(program, args) != 0) {
      state.SkipWithError("the program failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  seconds_by_run()[key] = total / static_cast<double>(state.iterations());
  const std::string peer = key.starts_with("ours/") ? "sqlite3/" + key.substr(5) : "";
  if (!peer.empty() && seconds_by_run().contains(peer))
    state.counters["ratio_to_sqlite3"] = seconds_by_run()[key] / seconds_by_run()[peer];
}

void mode_pair(const char* mode) {
  const std::string flag = std::string("-") + mode;
  benchmark::RegisterBenchmark((std::string("Sqlite3_") + mode).c_str(), [=](benchmark::State& state) {
    time_program(state, std::string("sqlite3/") + mode, kSqlite, {flag, scratch() + "/rows.db", "SELECT * FROM t;"});
  })->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark((std::string("Shell_") + mode).c_str(), [=](benchmark::State& state) {
    time_program(state, std::string("ours/") + mode, kShell, {flag, scratch() + "/rows.tvb", "SELECT * FROM t;"});
  })->Unit(benchmark::kMillisecond)->Iterations(5);
}

const bool registered = [] {
  for (const char* mode : {"list", "csv", "json", "box"}) mode_pair(mode);
  return true;
}();

}  // namespace
