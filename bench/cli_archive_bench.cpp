// Reading a runtime release archive in memory (read_archive_members) beside
// tar -xzf of the same archive into a scratch directory, in one run. The
// archive packs the ONNX Runtime library scripts/setup.sh fetches (a
// generated 30 MB file where it is missing) as a release lays it out.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cli/setup/archive_members.h"

namespace {

namespace fs = std::filesystem;

// Mean seconds per pass, stored under "reader" and "tar" by the two timed benchmarks and read by
// BM_Ratio. Reading a name that was never stored yields 0.
std::map<std::string, double> seconds_of;

struct Archive {
  fs::path dir;
  std::string path;
  std::vector<std::uint8_t> bytes;
  ~Archive() {
    // The overload taking an error code does not throw on a file system error, which matters
    // inside a destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on the first call and shared by both benchmarks, so they read the same archive. The
// static's destructor removes the directory when the process exits.
Archive& archive() {
  static Archive a = [] {
    Archive made;
    std::string pattern = (fs::temp_directory_path() / "qv-archive-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    made.dir = ::mkdtemp(pattern.data());
    const fs::path lib = made.dir / "onnxruntime-linux-x64-1.22.0" / "lib";
    fs::create_directories(lib);
    const char* home = std::getenv("HOME");
    const fs::path ort = fs::path(home != nullptr ? home : "/") / ".cache/quorvandel/onnxruntime-1.22.0/libonnxruntime.so.1";
    if (fs::exists(ort)) {
      fs::copy_file(ort, lib / "libonnxruntime.so.1.22.0");
    } else {
      std::ofstream out(lib / "libonnxruntime.so.1.22.0", std::ios::binary);
      std::uint64_t x = 1;
      for (int i = 0; i < 30 * 1024 * 1024; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The top four bits are zero for about one value in 16. Only then is a byte taken from the
        // generator; the rest are zeros, so the file compresses well.
        out.put(static_cast<char>((x >> 60) == 0 ? x >> 32 : 0));
      }
    }
    // The temporary stream closes at the end of this statement, so the file is complete before tar
    // reads it.
    std::ofstream(lib / "libonnxruntime_providers_shared.so") << std::string(15000, 'p');
    made.path = (made.dir / "onnxruntime-linux-x64-1.22.0.tgz").string();
    if (std::system(("tar -czf '" + made.path + "' -C '" + made.dir.string() + "' onnxruntime-linux-x64-1.22.0").c_str()) != 0) {
      std::fprintf(stderr, "tar could not make the archive\n");
    }
    std::ifstream in(made.path, std::ios::binary);
    made.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return made;
  }();
  return a;
}

void BM_ReadArchiveMembers(benchmark::State& state) {
  Archive& a = archive();
  double total = 0;
  for (auto _ : state) {
    // Manual timing: only the span up to SetIterationTime counts, here reading the members and
    // checking that there are some.
    const auto start = std::chrono::steady_clock::now();
    auto members = qv::cli::setup::read_archive_members(a.bytes);
    if (!members || members->empty()) {
      state.SkipWithError("the archive did not read");
      return;
    }
    benchmark::DoNotOptimize(members->front().data.data());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  seconds_of["reader"] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes.size()));
}

void BM_TarExtract(benchmark::State& state) {
  Archive& a = archive();
  const fs::path out = a.dir / "extracted";
  double total = 0;
  for (auto _ : state) {
    // Clearing the old output comes before the clock starts, so tar unpacks into an empty
    // directory and the removal is not counted.
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    // The time includes starting a shell and tar, and writing the files to disk.
    if (std::system(("tar -xzf '" + a.path + "' -C '" + out.string() + "'").c_str()) != 0) {
      state.SkipWithError("tar failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  seconds_of["tar"] = total / static_cast<double>(state.iterations());
  // Counts the compressed archive's bytes, as the reader's benchmark does, so the two rates
  // compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes.size()));
}

void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) {
  }
  if (seconds_of["tar"] > 0) {
    std::printf("read_archive_members over tar -xzf: %.2f of tar's time (aim at or below 1)\n",
                seconds_of["reader"] / seconds_of["tar"]);
  }
}

// Registration order matters: the ratio comes last because it needs both stored times.
BENCHMARK(BM_ReadArchiveMembers)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarExtract)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1);

}  // namespace
