// Reading a 1M-row table through the remote sources, beside the servers' own
// clients in the same run: pg_dump --data-only and psql for PostgreSQL, the
// mariadb client for MariaDB, each plain and over verified TLS. The last
// benchmark prints each source's time over its peers'.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "engine_side_by_side.h"
#include "remote/open_migration_source.h"
#include "remote/testing/servers.h"

namespace {

using qv::remote::testing::RemoteServers;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
constexpr int kRows = 1'000'000;

qv::bench::RunSeconds seconds_of;

bool prepared() {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed
  if (state != 0) return state == 1;
  state = 2;
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  const auto* db = servers.mariadb();
  if (pg == nullptr || db == nullptr) {
    std::fprintf(stderr, "the test servers did not start: %s\n", servers.failure().c_str());
    return false;
  }
  std::string rows = std::to_string(kRows);  // the MariaDB table is the 10^6 of six digit tables
  if (servers.postgres_sql(pg->tls_socket_dir, pg->tls_port,
                           "CREATE TABLE bench_rows (id bigint PRIMARY KEY, label text, score float8, amount numeric, "
                           "flag bool, payload bytea, at timestamptz); INSERT INTO bench_rows SELECT g, 'label ' || g, "
                           "g / 7.0, g * 1.25, g % 2 = 0, decode(md5(g::text), 'hex'), timestamptz '2024-01-01' + g * "
                           "interval '1 second' FROM generate_series(1, " + rows + ") g; VACUUM ANALYZE bench_rows;") != 0 ||
      servers.mariadb_sql(db->tls_socket,
                          "USE qv; CREATE TABLE bench_rows (id BIGINT PRIMARY KEY, label TEXT, score DOUBLE, amount "
                          "DECIMAL(20,2), flag TINYINT(1), payload VARBINARY(16), at DATETIME); CREATE TABLE digits (d "
                          "INT); INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9); INSERT INTO "
                          "bench_rows SELECT n, CONCAT('label ', n), n / 7.0, n * 1.25, n % 2, UNHEX(MD5(n)), "
                          "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL n SECOND FROM (SELECT 1 + a.d + 10 * b.d + 100 * c.d + "
                          "1000 * e.d + 10000 * f.d + 100000 * g.d AS n FROM digits a, digits b, digits c, digits e, "
                          "digits f, digits g) numbers;") != 0) {
    std::fprintf(stderr, "the benchmark table could not be made (see %s)\n", servers.root().c_str());
    std::system(("tail -n 5 " + servers.root() + "/psql.log " + servers.root() + "/mariadb-client.log >&2").c_str());
    return false;
  }
  state = 1;
  return true;
}

void time_into(benchmark::State& state, const std::string& name, const std::function<bool()>& body) {
  if (!prepared()) {
    state.SkipWithError("the test servers are not available");
    return;
  }
  qv::bench::time_runs(state, seconds_of, name, body);
}

bool read_source(const std::string& url_text) {
  auto url = qv::remote::ConnectionUrl::parse(url_text);
  if (!url) return false;
  auto opened = qv::remote::open_migration_source(*url, false);
  if (!opened) {
    std::fprintf(stderr, "%s\n", std::string(opened.error().message()).c_str());
    return false;
  }
  qv::remote::SourceTable table;
  auto tables = opened->source->schema();
  if (!tables) return false;
  for (auto& candidate : *tables) {
    if (candidate.name == "bench_rows") table = candidate;
  }
  std::uint64_t seen = 0;
  auto read = opened->source->read_rows(table, [&](std::span<const qv::Value> row) -> qv::Result<void> {
    seen += row.size();
    return {};
  });
  opened->source->finish();
  return read && *read == static_cast<std::uint64_t>(kRows);
}

bool run(const std::string& command) { return std::system((command + " > /dev/null").c_str()) == 0; }

std::string pg_url(bool tls) {
  const auto* pg = RemoteServers::get().postgres();
  return "postgres://postgres@127.0.0.1:" + std::to_string(pg->tls_port) + "/qv" +
         (tls ? "?sslmode=require&sslrootcert=" + RemoteServers::get().certificates()->server_cert : "");
}

std::string mysql_url(bool tls) {
  const auto* db = RemoteServers::get().mariadb();
  return "mysql://native:native-pw@127.0.0.1:" + std::to_string(db->tls_port) + "/qv" +
         (tls ? "?ssl-mode=required&ssl-ca=" + RemoteServers::get().certificates()->server_cert : "");
}

void BM_PostgresReadRows(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  time_into(state, tls ? "pg read_rows tls" : "pg read_rows", [&] { return read_source(pg_url(tls)); });
}
BENCHMARK(BM_PostgresReadRows)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgDumpDataOnly(benchmark::State& state) {
  time_into(state, "pg_dump", [] {
    return run(std::string(kPgBin) + "/pg_dump --data-only -t bench_rows -h 127.0.0.1 -p " +
               std::to_string(RemoteServers::get().postgres()->tls_port) + " -U postgres qv");
  });
}
BENCHMARK(BM_PgDumpDataOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsqlSelectAll(benchmark::State& state) {
  time_into(state, "psql", [] {
    return run(std::string(kPgBin) + "/psql -X -h 127.0.0.1 -p " +
               std::to_string(RemoteServers::get().postgres()->tls_port) +
               " -U postgres -d qv -c 'SELECT * FROM bench_rows'");
  });
}
BENCHMARK(BM_PsqlSelectAll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MariadbReadRows(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  time_into(state, tls ? "mariadb read_rows tls" : "mariadb read_rows", [&] { return read_source(mysql_url(tls)); });
}
BENCHMARK(BM_MariadbReadRows)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MariadbClient(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  time_into(state, tls ? "mariadb client tls" : "mariadb client", [&] {
    std::string command = "/usr/bin/mariadb --no-defaults --quick --batch -h 127.0.0.1 -P " +
                          std::to_string(RemoteServers::get().mariadb()->tls_port) +
                          " -u native -pnative-pw qv -e 'SELECT * FROM bench_rows'";
    if (tls) command += " --ssl --ssl-verify-server-cert --ssl-ca=" + RemoteServers::get().certificates()->server_cert;
    return run(command);
  });
}
BENCHMARK(BM_MariadbClient)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto ratio = [](const char* ours, const char* peer) { qv::bench::print_ratio(seconds_of, ours, peer, 24, 20, 2); };
  ratio("pg read_rows", "pg_dump");
  ratio("pg read_rows", "psql");
  ratio("pg read_rows tls", "psql");
  ratio("mariadb read_rows", "mariadb client");
  ratio("mariadb read_rows tls", "mariadb client tls");
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
