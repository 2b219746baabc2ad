// Log writer and recovery benchmarks: commit throughput with 1, 4 and 16
// committing threads under each durability policy on the operating system's
// file system (commits/s and fsyncs per commit: group commit should sync less
// than once per commit with several threads), and recovery speed in MB/s.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vfs/memory.h"
#include "vfs/os.h"
#include "wal/recover.h"
#include "wal/writer.h"

namespace {

using namespace qv;
using namespace qv::wal;

constexpr Identity kId = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

struct Shared {
  std::string dir;
  std::optional<Wal> wal;
  std::mutex appenders;
  std::atomic<std::uint64_t> next_txn{1};
  std::atomic<std::uint64_t> commits{0};
};
Shared g;

void commit_throughput(benchmark::State& state) {
  const auto policy = static_cast<Synchronous>(state.range(0));
  if (state.thread_index() == 0) {
    char dir[] = "/tmp/qv_wal_bench_XXXXXX";
    if (!mkdtemp(dir)) state.SkipWithError("no temporary directory");
    g.dir = dir;
    auto wal = Wal::open(OsVfs::create(), DbPath::from(g.dir + "/bench.tvb"), kId, 8, 1, writer::kEngineSegmentLimit,
                         policy);
    if (!wal) state.SkipWithError("the log did not open");
    g.wal.emplace(std::move(*wal));
    g.commits = 0;
  }
  ByteVec page(4096, 0x42);
  for (auto _ : state) {
    std::uint64_t end = 0;
    {
      std::lock_guard hold(g.appenders);
      const std::uint64_t txn = g.next_txn++;
      if (!g.wal->append(txn, Record{PageImage{txn % 1000, page}}) || !g.wal->append(txn, Record{Commit{txn}})) {
        state.SkipWithError("append failed");
        break;
      }
      end = g.wal->next_lsn();
    }
    if (!g.wal->await_commit(end)) {
      state.SkipWithError("commit failed");
      break;
    }
    ++g.commits;
  }
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    const WalStats stats = g.wal->stats();
    state.counters["fsyncs/commit"] =
        g.commits ? static_cast<double>(stats.syncs) / static_cast<double>(g.commits.load()) : 0.0;
    g.wal.reset();
    std::filesystem::remove_all(g.dir);
  }
}
BENCHMARK(commit_throughput)
    ->ArgsProduct({{0, 1, 2}})
    ->ArgName("synchronous")
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

// Appending the small row records a transaction of prepared INSERTs logs, one
// record an iteration, into a log kept in memory with segments retired as the
// log rolls on (the encoding and the buffer are what is measured).
void append_row_records(benchmark::State& state) {
  auto vfs = MemoryVfs::create();
  auto wal = Wal::open(vfs, DbPath::from("/bench/append.tvb"), kId, 8, 1, 8 << 20, Synchronous::Off);
  if (!wal) return state.SkipWithError("the log did not open");
  ByteVec row(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!wal->append(1, Record{InsertRow{3, 100 + n % 64, row}})) return state.SkipWithError("append failed");
    if (++n % 65536 == 0) wal->retire_segments_below(wal->written_end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(wal->stats().bytes));
}
BENCHMARK(append_row_records)->Arg(16)->Arg(64)->Arg(256)->ArgName("row_bytes");

void recovery_speed(benchmark::State& state) {
  auto vfs = MemoryVfs::create();
  const DbPath db = DbPath::from("/bench/recover.tvb");
  std::uint64_t end = 0;
  {
    auto wal = Wal::open(vfs, db, kId, 8, 1, 8 << 20, Synchronous::Off);
    if (!wal) return state.SkipWithError("the log did not open");
    ByteVec page(4096, 0x17);
    for (std::uint64_t txn = 1; wal->next_lsn() < (32u << 20); ++txn) {
      (void)wal->append(txn, Record{PageImage{txn % 1000, page}});
      (void)wal->commit(txn, txn);
    }
    (void)wal->sync();
    end = wal->next_lsn();
  }
  RecoveryStart start;
  start.identity = kId;
  start.start_lsn = 8;
  start.start_sequence = 1;
  for (auto _ : state) {
    auto out = recover::inspect(*vfs, db, start);
    if (!out || out->end_lsn != end) return state.SkipWithError("recovery did not reach the end");
    benchmark::DoNotOptimize(out->records_applied);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (end - 8)));
}
BENCHMARK(recovery_speed)->Unit(benchmark::kMillisecond);

}  // namespace
