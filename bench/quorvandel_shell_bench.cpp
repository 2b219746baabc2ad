// Start-to-exit of quorvandel-shell beside the sqlite3 program (3.40) in one
// run: a 100,000-row, 6-column table written to /dev/null in list, csv, json
// and box modes, each ratio printed. Aim: at or below sqlite3 in every mode.
// (cli_render_bench times render alone over the same rows.)
//
// Beside them, what must not grow with the data, each program at its own
// default cache: the first line of `SELECT * FROM t;` read from a file of
// 5,000,000 rows (`t(a INTEGER PRIMARY KEY, b INT, c TEXT)`, an index on b),
// the program ended once that line is in; and the time and peak resident
// set of `.import` of 1,000,000 CSV rows into that table, fresh and indexed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kSqlite = "/usr/bin/sqlite3";
constexpr int kRows = 100000;
const std::string kShell = std::filesystem::path(QV_QUORVANDEL).parent_path() / "quorvandel-shell";

const std::string& scratch() {
  // Never destroyed, so the exit handler that removes the folder may read it.
  static const std::string* dir = [] {
    const auto path = std::filesystem::temp_directory_path() / ("quorvandel-shell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    // The files are hundreds of megabytes: none outlives the run.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return new std::string(path.string());
  }();
  return *dir;
}

std::string table_sql() {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER, note TEXT, extra); "
         "INSERT INTO t SELECT value, 'name-' || value, value * 0.25, value % 2, 'note ' || (value % 97), "
         "CASE WHEN value % 3 = 0 THEN NULL ELSE value * 7 END FROM "
         "(WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c WHERE value < " +
         std::to_string(kRows) + ") SELECT value FROM c);";
}

// Starts the program with its input from `input` and its output to the
// file descriptor `output` (the write end of a pipe) or, when below 0, to
// /dev/null; the child's id, or -1.
pid_t start_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                    int output) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? child : -1;
}

struct Finished {
  int status = -1;  // the exit status, or -1 when the program did not exit by itself
  long peak_kib = 0;
};

Finished wait_for(pid_t child) {
  Finished finished;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) < 0) return finished;
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  finished.peak_kib = usage.ru_maxrss;
  return finished;
}

// Runs the program with its input from `input` and its output to /dev/null.
Finished run_program(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "/dev/null") {
  return wait_for(start_program(program, args, input, -1));
}

int run_to_null(const std::string& program, const std::vector<std::string>& args) {
  return run_program(program, args).status;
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

// ---- what must not grow with the data

constexpr std::int64_t kScanRows = 5000000;
constexpr std::int64_t kImportRows = 1000000;
constexpr const char* kGrowthTable = "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT); CREATE INDEX tb ON t(b);";

std::string growth_file(bool ours) { return scratch() + (ours ? "/growth.tvb" : "/growth.db"); }

// Both programs' files of kScanRows rows, each written by its own program.
void make_growth_files() {
  static const bool made = [] {
    const std::string fill = std::string(kGrowthTable) +
                             " INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < " +
                             std::to_string(kScanRows) +
                             ") SELECT i, i % 1000, printf('row-%08d-padding-text', i) FROM n;";
    for (bool ours : {true, false}) {
      std::filesystem::remove(growth_file(ours));
      if (run_to_null(ours ? kShell : kSqlite, {growth_file(ours), fill}) != 0) return false;
    }
    return true;
  }();
  if (!made) std::abort();
}

// The rows `.import` reads: kImportRows lines of the table's three columns.
const std::string& import_csv() {
  static const std::string path = [] {
    const std::string file = scratch() + "/rows.csv";
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) std::abort();
    for (std::int64_t i = 1; i <= kImportRows; ++i)
      std::fprintf(out, "%lld,%lld,row-%08lld-padding-text\n", static_cast<long long>(i),
                   static_cast<long long>(i % 1000), static_cast<long long>(i));
    std::fclose(out);
    return file;
  }();
  return path;
}

// Seconds from the start until the first line of the program's output is in;
// the program is then ended, as a reader that takes one line ends it.
double seconds_to_first_line(const std::string& program, const std::vector<std::string>& args) {
  // Neither end passes to the program but as its output: closing ours ends it.
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = start_program(program, args, "/dev/null", pipe_ends[1]);
  close(pipe_ends[1]);
  bool line = false;
  char buffer[4096];
  for (ssize_t got; !line && (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    line = std::string_view(buffer, static_cast<std::size_t>(got)).find('\n') != std::string_view::npos;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  close(pipe_ends[0]);
  (void)wait_for(child);
  return line ? seconds : -1;
}

void first_line_of(benchmark::State& state, bool ours) {
  make_growth_files();
  const std::string key = std::string(ours ? "ours/" : "sqlite3/") + "first-line";
  double total = 0;
  for (auto _ : state) {
    const double seconds = seconds_to_first_line(ours ? kShell : kSqlite, {growth_file(ours), "SELECT * FROM t;"});
    if (seconds < 0) {
      state.SkipWithError("the program gave no line");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  seconds_by_run()[key] = total / static_cast<double>(state.iterations());
  if (ours && seconds_by_run().contains("sqlite3/first-line"))
    state.counters["ratio_to_sqlite3"] = seconds_by_run()[key] / seconds_by_run()["sqlite3/first-line"];
}

std::map<std::string, long>& peak_kib_by_run() {
  static std::map<std::string, long> peaks;
  return peaks;
}

// `.import` of the CSV rows into a fresh file holding the indexed table.
void import_of(benchmark::State& state, bool ours) {
  const std::string script = scratch() + (ours ? "/import-ours.sql" : "/import-sqlite3.sql");
  std::FILE* out = std::fopen(script.c_str(), "w");
  if (!out) {
    state.SkipWithError("the import's script was not written");
    return;
  }
  std::fprintf(out, "%s\n.import --csv %s t\n", kGrowthTable, import_csv().c_str());
  std::fclose(out);
  const std::string file = scratch() + (ours ? "/imported.tvb" : "/imported.db");
  const std::string key = std::string(ours ? "ours/" : "sqlite3/") + "import";
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    // The file and the log segments a run before this one left.
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(scratch()))
      if (entry.path().filename().string().starts_with(std::filesystem::path(file).filename().string()))
        std::filesystem::remove(entry.path());
    const auto started = std::chrono::steady_clock::now();
    const Finished finished = run_program(ours ? kShell : kSqlite, {file}, script);
    if (finished.status != 0) {
      state.SkipWithError("the import failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    total += seconds;
    peak = std::max(peak, finished.peak_kib);
  }
  seconds_by_run()[key] = total / static_cast<double>(state.iterations());
  peak_kib_by_run()[key] = peak;
  state.counters["peak_mb"] = peak / 1024.0;
  if (ours && seconds_by_run().contains("sqlite3/import")) {
    state.counters["ratio_to_sqlite3"] = seconds_by_run()[key] / seconds_by_run()["sqlite3/import"];
    state.counters["memory_ratio_to_sqlite3"] =
        static_cast<double>(peak) / static_cast<double>(peak_kib_by_run()["sqlite3/import"]);
  }
}

const bool registered = [] {
  for (const char* mode : {"list", "csv", "json", "box"}) mode_pair(mode);
  for (bool ours : {false, true})
    benchmark::RegisterBenchmark(ours ? "Shell_FirstLineOf5MRows" : "Sqlite3_FirstLineOf5MRows",
                                 [=](benchmark::State& state) { first_line_of(state, ours); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  for (bool ours : {false, true})
    benchmark::RegisterBenchmark(ours ? "Shell_Import1MRows" : "Sqlite3_Import1MRows",
                                 [=](benchmark::State& state) { import_of(state, ours); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  return true;
}();

}  // namespace
