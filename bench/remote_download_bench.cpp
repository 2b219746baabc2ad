// A large local download (1 GiB; the first argument --size-mb=<n> changes it)
// through the download driver's two transports, beside bare curl into
// /dev/null and sha256sum of the same file, in one run. The last benchmark
// prints the built-in client's and the curl transport's rates over bare
// curl's (hashing and writing included on our side).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine_side_by_side.h"
#include "remote/download.h"
#include "remote/testing/http_server.h"

namespace {

namespace fs = std::filesystem;
using qv::remote::testing::HttpTestServer;
using qv::remote::testing::TestDir;

// Generates a file of size_mb MiB, serves it from a local test server and times several ways of
// fetching it, with a plain hash of the file for comparison. The timed benchmarks go through
// timed, which shares seconds_of with BM_Ratios, so the ratios must be registered last. The setup
// is built on first use, after main has read the size.
std::uint64_t size_mb = 1024;
qv::bench::RunSeconds seconds_of;

// Members are destroyed in reverse order, so the server goes before the folder it works in.
struct Setup {
  TestDir dir;
  std::unique_ptr<HttpTestServer> server;
  std::string file;
};

// Stays null when no benchmark asked for the setup, so main can delete it without building one.
Setup* made_setup = nullptr;

Setup& setup() {
  static Setup* s = made_setup = [] {
    auto* made = new Setup;
    made->file = (made->dir.path / "big.bin").string();
    {
      // The inner block closes the stream, so the whole file is written before the server is
      // started.
      std::ofstream out(made->file, std::ios::binary);
      std::vector<char> piece(1 << 20);
      // A xorshift generator with a fixed seed gives the same bytes in every run. The seed must
      // not be zero, since the shifts and XORs would then yield only zeros.
      std::uint64_t x = 88172645463325252ull;
      for (std::uint64_t mb = 0; mb < size_mb; ++mb) {
        for (char& c : piece) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>(x);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
    fs::create_directories(made->dir.path / "server");
    made->server = std::make_unique<HttpTestServer>((made->dir.path / "server").string());
    made->server->set_routes(R"({"/big.bin": {"file": ")" + made->file + R"("}})");
    return made;
  }();
  return *s;
}

void timed(benchmark::State& state, const std::string& name, const std::function<bool()>& body) {
  Setup& s = setup();
  if (!s.server->running()) {
    state.SkipWithError("the test server did not start");
    return;
  }
  if (!qv::bench::time_runs(state, seconds_of, name, body)) return;
  // With the default 1024 this is 1,073,741,824 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_mb * 1'048'576));
}

bool through_driver(bool builtin) {
  Setup& s = setup();
  // The variable is set or cleared on every call, so neither an earlier benchmark nor the caller's
  // environment decides the transport.
  if (builtin) {
    ::setenv("QUORVANDEL_HTTP", "builtin", 1);
  } else {
    ::unsetenv("QUORVANDEL_HTTP");
  }
  const std::string destination = (s.dir.path / "fetched.bin").string();
  qv::remote::Progress progress(false, [](std::string_view) {}, [] { return std::chrono::steady_clock::now(); });
  auto done = qv::remote::download(s.server->origin() + "/big.bin", destination, std::nullopt, progress);
  if (!done) std::fprintf(stderr, "%s\n", std::string(done.error().message()).c_str());
  // Removed after a failure too, so the next download starts without the file.
  fs::remove(destination);
  return done.has_value();
}

void BM_BuiltinClient(benchmark::State& state) { timed(state, "builtin", [] { return through_driver(true); }); }
void BM_CurlTransport(benchmark::State& state) { timed(state, "curl transport", [] { return through_driver(false); }); }
void BM_BareCurl(benchmark::State& state) {
  timed(state, "bare curl", [] {
    // curl honours --disable only as its first argument; it keeps a user's curlrc from changing
    // the run.
    return std::system(("/usr/bin/curl --disable -s -o /dev/null '" + setup().server->origin() + "/big.bin'").c_str()) == 0;
  });
}
void BM_Sha256sum(benchmark::State& state) {
  timed(state, "sha256sum", [] { return std::system(("sha256sum '" + setup().file + "' >/dev/null").c_str()) == 0; });
}
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  const double curl = seconds_of["bare curl"];
  if (curl > 0) {
    // The transfers are of the same size, so the ratio of rates is the inverse ratio of times: 0.9
    // s for bare curl against 1.0 s gives 0.90.
    std::printf("rate over bare curl -o /dev/null: built-in client %.2f, curl transport %.2f (aim >= 0.9)\n",
                curl / seconds_of["builtin"], curl / seconds_of["curl transport"]);
  }
}

BENCHMARK(BM_BuiltinClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTransport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The prefix is 10 characters long, so --size-mb=64 parses "64". The argument stays in argv,
    // where Initialize leaves flags it does not know.
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) size_mb = std::strtoull(argv[i] + 10, nullptr, 10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete made_setup;  // stops the server and removes the file
  return 0;
}
