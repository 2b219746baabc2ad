// render alone over 100,000 rows of the 6 columns quorvandel_shell_bench
// writes (integer, text, real, integer, text, integer or NULL), in list, csv,
// json and box modes: its share of the shell's start-to-exit time there.
#include <benchmark/benchmark.h>

#include <string>

#include "cli/render.h"

namespace {

constexpr int kRows = 100000;

// Made once and shared by the four modes, so they all render the same input.
const qv::cli::ResultRows& rows() {
  static const qv::cli::ResultRows* made = [] {
    // Static because the rows borrow their text from these strings, which must live as long as the
    // rows do.
    static std::vector<std::string> texts;
    // Two strings a row, so the vector never reallocates. If it did, the strings would move, and
    // both the name reference and the text borrowed by earlier rows would dangle; a third string
    // per row needs a larger reserve.
    texts.reserve(2 * kRows);
    auto* out = new qv::cli::ResultRows;
    out->reserve(kRows);
    for (int i = 1; i <= kRows; ++i) {
      texts.push_back("name-" + std::to_string(i));
      const std::string& name = texts.back();
      texts.push_back("note " + std::to_string(i % 97));
      const std::string& note = texts.back();
      // Row 3 is 3, "name-3", 0.75, 1, "note 3", NULL; row 4 ends in 28 instead.
      out->push_back({qv::Value::integer(i), qv::Value::borrowed_text(name), qv::Value::real(i * 0.25),
                      qv::Value::integer(i % 2), qv::Value::borrowed_text(note),
                      i % 3 == 0 ? qv::Value::null() : qv::Value::integer(i * 7)});
    }
    return out;
  }();
  return *made;
}

void BM_Render(benchmark::State& state, qv::cli::OutputMode mode) {
  const std::vector<std::string> columns{"id", "name", "score", "flag", "note", "extra"};
  qv::cli::RenderSettings settings;
  settings.mode = mode;
  settings.headers = qv::cli::mode_shows_headers(mode);
  const qv::cli::ResultRows& input = rows();
  for (auto _ : state) benchmark::DoNotOptimize(qv::cli::render(settings, columns, input));
}

// The second argument only names the run, as BM_Render/list; the third is passed on as the mode.
BENCHMARK_CAPTURE(BM_Render, list, qv::cli::OutputMode::List)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, csv, qv::cli::OutputMode::Csv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, json, qv::cli::OutputMode::Json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, box, qv::cli::OutputMode::Box)->Unit(benchmark::kMillisecond);

}  // namespace
