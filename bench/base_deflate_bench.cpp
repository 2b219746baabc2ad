// CRC-32, inflate and deflate, each beside zlib's in the same run. Rates are
// bytes of uncompressed data per second. Our encoder writes one fixed-Huffman
// block with greedy matches from a bounded hash-chain walk; the side-by-side
// benchmark times it alternately with zlib at level 1 and records
// speed_ratio (zlib's time / ours) beside both compression ratios.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "base/checksum.h"
#include "base/deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The seed is fixed and the standard defines the generator's output, so every run gets the same
// bytes. Each byte is the low 8 bits of one 32-bit draw.
Bytes random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Text-like input with a realistic amount of repetition.
Bytes text(std::size_t n) {
  static const char* const kWords[] = {"the ",   "engine ", "writes ", "pages ",  "to ",      "a ",
                                       "log ",   "before ", "folding ", "them ",  "into ",    "the ",
                                       "file ",  "at ",     "every ",  "checkpoint ", "and ", "record\n",
                                       "12345 ", "SELECT ", "FROM ",   "WHERE ",   "id = ",   "value, "};
  std::mt19937 rng(2);
  Bytes v;
  // Whole words are appended, so the loop can pass n. The longest word has 11 bytes, which limits
  // the excess to 10; the 16 spare bytes therefore rule out a reallocation, and the resize below
  // cuts back to exactly n.
  v.reserve(n + 16);
  while (v.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    while (*w) v.push_back(static_cast<std::uint8_t>(*w++));
  }
  v.resize(n);
  return v;
}

Bytes zlib_raw_deflate(const Bytes& in, int level) {
  z_stream z{};
  // A negative window size asks for a raw deflate stream with no zlib header or checksum trailer;
  // 15 means a 32 KiB window. The inflate helper must use the same setting to read it.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after initialisation. A buffer
  // of this size lets a single call with Z_FINISH complete the stream.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ::deflate(&z, Z_FINISH);
  // Cuts the buffer from the worst-case bound to the bytes written; callers take the compression
  // ratio from this size.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The caller must size the output to the uncompressed length beforehand, because the buffer is not
// grown here.
void zlib_raw_inflate(const Bytes& in, Bytes& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ::inflate(&z, Z_FINISH);
  inflateEnd(&z);
}

// --- CRC-32: below 4096 bytes one slice-by-8 loop, from 4096 on four lanes ---

void BM_Crc32_Ours(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::checksum::crc32(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32_Zlib(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 4095 and 4096 lie on either side of the switch from one loop to four lanes, so their difference
// shows what the switch brings.
BENCHMARK(BM_Crc32_Ours)->Arg(64)->Arg(1024)->Arg(4095)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Crc32_Zlib)->Arg(64)->Arg(1024)->Arg(4095)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(1 << 20);

// --- inflate: the same zlib level-6 stream of 1 MiB of text through both ---

constexpr std::size_t kInflateSize = 1 << 20;

void BM_Inflate_Ours(benchmark::State& state) {
  // Packing happens once, before the loop, so only decoding is timed.
  const Bytes packed = zlib_raw_deflate(text(kInflateSize), 6);
  for (auto _ : state) benchmark::DoNotOptimize(qv::deflate::inflate(packed, kInflateSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInflateSize));
}

void BM_Inflate_Zlib(benchmark::State& state) {
  const Bytes packed = zlib_raw_deflate(text(kInflateSize), 6);
  Bytes out(kInflateSize);
  for (auto _ : state) {
    zlib_raw_inflate(packed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInflateSize));
}

// Our own fixed-Huffman output, decoded by us.
void BM_Inflate_OursOwnStream(benchmark::State& state) {
  // The text is the same as in the two runs above, but the stream differs: fixed Huffman codes
  // here, zlib's level 6 choices there. The rates show how the kind of stream affects our decoder.
  const Bytes packed = qv::deflate::deflate(text(kInflateSize));
  for (auto _ : state) benchmark::DoNotOptimize(qv::deflate::inflate(packed, kInflateSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInflateSize));
}

BENCHMARK(BM_Inflate_Ours);
BENCHMARK(BM_Inflate_Zlib);
BENCHMARK(BM_Inflate_OursOwnStream);

// --- deflate: text (arg 0) and random bytes (arg 1); the ratio is a counter ---

Bytes deflate_input(std::int64_t kind) { return kind == 0 ? text(kInflateSize) : random_bytes(kInflateSize); }

void BM_Deflate_Ours(benchmark::State& state) {
  const Bytes in = deflate_input(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    Bytes out = qv::deflate::deflate(in);
    // The input does not change, so the size from the last pass stands for them all. 1,048,576
    // bytes packed into 262,144 would report a ratio of 4.
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(packed);
}

void BM_Deflate_Zlib(benchmark::State& state) {
  const Bytes in = deflate_input(state.range(0));
  // The second argument is the zlib level, so {1, 6} means random bytes at level 6.
  const int level = static_cast<int>(state.range(1));
  std::size_t packed = 0;
  for (auto _ : state) {
    Bytes out = zlib_raw_deflate(in, level);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(packed);
}

BENCHMARK(BM_Deflate_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Deflate_Zlib)->Args({0, 1})->Args({0, 6})->Args({1, 1})->Args({1, 6});

// Ours and zlib level 1 alternately on the same input: text (arg 0) or random bytes (arg 1).
void BM_SideBySide_Deflate_vs_Zlib1(benchmark::State& state) {
  const Bytes in = deflate_input(state.range(0));
  double ours_s = 0, zlib_s = 0;
  std::size_t ours_size = 0, zlib_size = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Bytes ours = qv::deflate::deflate(in);
    const auto t1 = Clock::now();
    // The interval takes in zlib's stream setup and the allocation of its output, just as ours
    // takes in whatever our encoder allocates. Both results are freed at the end of the pass,
    // after the last clock reading.
    Bytes theirs = zlib_raw_deflate(in, 1);
    const auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    zlib_s += std::chrono::duration<double>(t2 - t1).count();
    ours_size = ours.size();
    zlib_size = theirs.size();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
  }
  const double total = static_cast<double>(in.size()) * static_cast<double>(state.iterations());
  state.counters["ours_MB/s"] = ours_s > 0 ? total / ours_s / 1e6 : 0;
  state.counters["zlib1_MB/s"] = zlib_s > 0 ? total / zlib_s / 1e6 : 0;
  // Above 1 means ours took less time: 30 ms for zlib against 20 ms for ours gives 1.5. Speed and
  // compression ratio need reading together, since an encoder can gain one by giving up the other.
  state.counters["speed_ratio"] = ours_s > 0 ? zlib_s / ours_s : 0;
  state.counters["ours_ratio"] = static_cast<double>(in.size()) / static_cast<double>(ours_size);
  state.counters["zlib1_ratio"] = static_cast<double>(in.size()) / static_cast<double>(zlib_size);
}
BENCHMARK(BM_SideBySide_Deflate_vs_Zlib1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
