// A server migration of a 1M-row PostgreSQL table (connect_server into a new
// file) beside, in the same run, psql's \copy piped into sqlite3's .import
// and pg_dump --data-only to /dev/null. The migration's time is split into
// its stages through a source that times the calls the driver makes: the
// copy (read_rows, the inserts inside it), the source's own counts, and the
// rest (create, checkpoint, reopen, read-back, publish, report). The last
// benchmark prints the ratios, the shares and the rows per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "engine_side_by_side.h"
#include "remote/open_migration_source.h"
#include "remote/server_migration.h"
#include "remote/testing/servers.h"

namespace {

using qv::remote::testing::RemoteServers;
using Clock = std::chrono::steady_clock;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
constexpr int kRows = 1'000'000;

qv::bench::RunSeconds seconds_of;
const std::filesystem::path kDir = std::filesystem::temp_directory_path() / "qv_remote_migration_bench";

bool prepared() {
  static int state = 0;
  if (state != 0) return state == 1;
  state = 2;
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  if (pg == nullptr) {
    std::fprintf(stderr, "the test servers did not start: %s\n", servers.failure().c_str());
    return false;
  }
  if (servers.postgres_sql(pg->tls_socket_dir, pg->tls_port, "CREATE DATABASE bench;", "postgres") != 0 ||
      servers.postgres_sql(pg->tls_socket_dir, pg->tls_port,
                           "CREATE TABLE t (id bigint PRIMARY KEY, label text, score float8, flag bool); "
                           "INSERT INTO t SELECT g, 'label ' || g, g / 7.0, g % 2 = 0 FROM generate_series(1, " +
                               std::to_string(kRows) + ") g; VACUUM ANALYZE t;",
                           "bench") != 0) {
    std::fprintf(stderr, "the benchmark table could not be made (see %s)\n", servers.root().c_str());
    return false;
  }
  state = 1;
  return true;
}

std::string port() { return std::to_string(RemoteServers::get().postgres()->tls_port); }

void fresh_dir() {
  std::filesystem::remove_all(kDir);
  std::filesystem::create_directories(kDir);
}

// Forwards every call and adds up the time spent in each.
class TimedSource : public qv::remote::MigrationSource {
 public:
  explicit TimedSource(qv::remote::MigrationSource& inner) : inner_(inner) {}
  double copy = 0, count = 0;
  qv::Result<std::vector<qv::remote::SourceTable>> schema() override { return inner_.schema(); }
  qv::Result<std::uint64_t> count_rows(const qv::remote::SourceTable& t) override {
    auto start = Clock::now();
    auto r = inner_.count_rows(t);
    count += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }
  qv::Result<std::uint64_t> read_rows(const qv::remote::SourceTable& t, const qv::remote::RowReceiver& r) override {
    auto start = Clock::now();
    auto read = inner_.read_rows(t, r);
    copy += std::chrono::duration<double>(Clock::now() - start).count();
    return read;
  }
  std::string server_name() override { return inner_.server_name(); }
  std::optional<std::string> peer() override { return inner_.peer(); }
  qv::Result<std::vector<qv::remote::SourceObject>> other_objects() override { return inner_.other_objects(); }
  void finish() override { inner_.finish(); }

 private:
  qv::remote::MigrationSource& inner_;
};

void timed(benchmark::State& state, const std::string& name, const std::function<bool()>& body) {
  if (!prepared()) {
    state.SkipWithError("the test servers are not available");
    return;
  }
  qv::bench::time_runs(state, seconds_of, name, body, fresh_dir);
}

qv::remote::ServerMigrationRequest request() {
  qv::remote::ServerMigrationRequest r;
  r.url = *qv::remote::ConnectionUrl::parse("postgres://postgres@127.0.0.1:" + port() + "/bench");
  r.destination = kDir / "t.tvb";
  return r;
}

void BM_ConnectServer(benchmark::State& state) {
  timed(state, "connect_server", [] {
    auto outcome = qv::remote::connect_server(request());
    if (!outcome) std::fprintf(stderr, "%s\n", std::string(outcome.error().message()).c_str());
    return outcome && !outcome->destination.empty();
  });
}
BENCHMARK(BM_ConnectServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MigrateServerStages(benchmark::State& state) {
  timed(state, "migrate_server", [] {
    auto r = request();
    auto opened = qv::remote::open_migration_source(r.url, false);
    if (!opened) return false;
    TimedSource source(*opened->source);
    auto outcome = qv::remote::migrate_server(r, source, "plaintext", std::nullopt);
    opened->source->finish();
    seconds_of["stage copy"] = source.copy;
    seconds_of["stage count"] = source.count;
    return outcome && !outcome->destination.empty();
  });
}
BENCHMARK(BM_MigrateServerStages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsqlCopyIntoSqlite3(benchmark::State& state) {
  timed(state, "psql | sqlite3", [] {
    std::string db = (kDir / "t.db").string();
    std::string command = std::string(kPgBin) + "/psql -X -h 127.0.0.1 -p " + port() +
                          " -U postgres -d bench -c \"\\copy t TO STDOUT (FORMAT csv)\" | /usr/bin/sqlite3 " + db +
                          " \"CREATE TABLE t(id INTEGER PRIMARY KEY, label TEXT, score REAL, flag TEXT)\" "
                          "\".import --csv /dev/stdin t\"";
    return std::system(command.c_str()) == 0;
  });
}
BENCHMARK(BM_PsqlCopyIntoSqlite3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgDumpDataOnly(benchmark::State& state) {
  timed(state, "pg_dump", [] {
    return std::system((std::string(kPgBin) + "/pg_dump --data-only -h 127.0.0.1 -p " + port() +
                        " -U postgres bench > /dev/null")
                           .c_str()) == 0;
  });
}
BENCHMARK(BM_PgDumpDataOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto ratio = [](const char* ours, const char* peer) { qv::bench::print_ratio(seconds_of, ours, peer, 16, 16, 2); };
  ratio("connect_server", "psql | sqlite3");
  ratio("stage copy", "psql | sqlite3");
  ratio("connect_server", "pg_dump");
  if (seconds_of.count("migrate_server") && seconds_of.count("stage copy")) {
    double whole = seconds_of["migrate_server"], copy = seconds_of["stage copy"], count = seconds_of["stage count"];
    std::printf("stages: copy %.0f%%, source counts %.0f%%, the rest %.0f%%; %.0f rows/s copied, %.0f rows/s whole\n",
                100 * copy / whole, 100 * count / whole, 100 * (whole - copy - count) / whole, kRows / copy,
                kRows / whole);
  }
  std::filesystem::remove_all(kDir);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
