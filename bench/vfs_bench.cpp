// Page reads and writes through the unix, memory and encrypting file systems,
// with the encryption overhead as a ratio against the plain file in the same
// run, and a passphrase open at the default PBKDF2 iteration count.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "vfs/crypt/file.h"
#include "vfs/memory.h"
#include "vfs/os.h"

namespace qv {
namespace {

constexpr std::uint64_t kPage = 8192;
constexpr std::uint64_t kPages = 256;  // a 2 MiB file

std::string scratch_dir() {
  static std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "qv-vfs-bench-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  return dir;
}

OpenOptions main_file() {
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.create = true;
  return o;
}

VfsRef make(int which) {
  switch (which) {
    case 0: return std::make_shared<OsVfs>();
    case 1: return MemoryVfs::create();
    default: {
      auto v = *CryptVfs::create(std::make_shared<OsVfs>(), EncryptionKey::parse("x'" + std::string(64, 'a') + "'"));
      v->set_page(kPage);
      return v;
    }
  }
}

std::unique_ptr<VfsFile> filled(Vfs& vfs, const std::string& name) {
  auto f = *vfs.open(DbPath::from(scratch_dir() + "/" + name), main_file());
  ByteVec page(kPage, 0x5A);
  for (std::uint64_t i = 0; i < kPages; ++i) (void)f->write_all_at(i * kPage, page);
  return f;
}

// One pass of page operations: sequential or random, reads or writes.
void pass(VfsFile& f, bool random, bool write, std::mt19937_64& rng, ByteVec& page) {
  for (std::uint64_t i = 0; i < kPages; ++i) {
    std::uint64_t p = random ? rng() % kPages : i;
    if (write) {
      (void)f.write_all_at(p * kPage, page);
    } else {
      (void)f.read_exact_at(p * kPage, page);
    }
  }
}

void BM_Pages(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool random = state.range(1) != 0, write = state.range(2) != 0;
  auto vfs = make(which);
  auto f = filled(*vfs, "pages-" + std::to_string(which));
  std::mt19937_64 rng(1);
  ByteVec page(kPage, 0x33);
  for (auto _ : state) {
    pass(*f, random, write, rng, page);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPages * kPage));
  state.SetLabel(vfs->name() + (random ? " random" : " sequential") + (write ? " writes" : " reads"));
}
BENCHMARK(BM_Pages)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}});

// The same passes over a plain and an encrypted file, timed side by side.
void BM_EncryptionOverhead(benchmark::State& state) {
  const bool random = state.range(0) != 0, write = state.range(1) != 0;
  auto plain_vfs = make(0), crypt_vfs = make(2);
  auto plain = filled(*plain_vfs, "overhead-plain");
  auto enc = filled(*crypt_vfs, "overhead-crypt");
  std::mt19937_64 rng(2);
  ByteVec page(kPage, 0x44);
  double plain_s = 0, crypt_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    pass(*plain, random, write, rng, page);
    auto t1 = Clock::now();
    pass(*enc, random, write, rng, page);
    auto t2 = Clock::now();
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    crypt_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["crypt_over_plain"] = plain_s > 0 ? crypt_s / plain_s : 0;
  state.SetLabel(std::string(random ? "random" : "sequential") + (write ? " writes" : " reads"));
}
BENCHMARK(BM_EncryptionOverhead)->ArgsProduct({{0, 1}, {0, 1}});

// Opening an encrypted database with a passphrase at 600000 iterations.
void BM_PassphraseOpen(benchmark::State& state) {
  auto mem = MemoryVfs::create();
  {
    auto v = *CryptVfs::create(mem, EncryptionKey::parse("a passphrase"));
    (void)v->open(DbPath::from("a.tvb"), main_file());
  }
  for (auto _ : state) {
    auto v = *CryptVfs::create(mem, EncryptionKey::parse("a passphrase"));
    auto f = v->open(DbPath::from("a.tvb"), main_file());
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_PassphraseOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qv
