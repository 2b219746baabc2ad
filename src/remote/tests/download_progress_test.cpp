// The progress display's exact lines, on a terminal and elsewhere, over a
// clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "remote/download_progress.h"

namespace qv::remote {
namespace {

constexpr std::uint64_t kMb = 1'048'576;

struct Screen {
  std::string text;
  std::chrono::steady_clock::time_point now{};
  Progress make(bool draw) {
    // Both callbacks keep a pointer to this Screen, so it must outlive the Progress and stay where
    // it is.
    return Progress(
        draw, [this](std::string_view line) { text += line; }, [this] { return now; });
  }
};

TEST(Progress, PlainLinesPerTenth) {
  Screen screen;
  Progress progress = screen.make(false);
  progress.begin("model.onnx", true, 10 * kMb, 0);
  for (std::uint64_t mb = 0; mb <= 10; ++mb) progress.advance(mb * kMb);
  // A repeated position adds no second 100% line.
  progress.advance(10 * kMb);
  progress.finish(10 * kMb);
  std::string want;
  for (int p = 10; p <= 100; p += 10) want += "  model.onnx: " + std::to_string(p) + "%\n";
  // The label is padded to 38 columns: 10 characters of "model.onnx" and 28 spaces.
  want += "  model.onnx" + std::string(28, ' ') + " 10.0 MB\n";
  EXPECT_EQ(screen.text, want);
}

TEST(Progress, PlainLinesJumpsResumesOverrunsAndUnannounced) {
  Screen screen;
  Progress progress = screen.make(false);
  // Resuming at 900 of 1000 counts the first nine tenths as passed. So 950 prints 95%, 999 is
  // still in the same tenth and prints nothing, and 1500 prints 150%, uncapped.
  progress.begin("runtime", true, 1000, 900);
  progress.advance(950);
  progress.advance(999);
  progress.advance(1500);
  progress.finish(1500);
  EXPECT_EQ(screen.text,
            "  runtime: resuming at 0.0 MB\n  runtime: 95%\n  runtime: 150%\n  runtime" + std::string(31, ' ') +
                " 0.0 MB\n");
  screen.text.clear();
  // With no announced total the 123 is ignored and no percentages appear.
  progress.begin("tokenizer.json", false, 123, 3 * kMb / 2);
  progress.advance(2 * kMb);
  progress.finish(2 * kMb);
  EXPECT_EQ(screen.text, "  tokenizer.json: resuming at 1.5 MB\n  tokenizer.json" + std::string(24, ' ') + " 2.0 MB\n");
}

TEST(Progress, TerminalLines) {
  Screen screen;
  Progress progress = screen.make(true);
  progress.begin("onnxruntime-linux-x64-1.22.0.tgz", true, 8 * kMb, 0);
  screen.now += std::chrono::seconds(2);
  progress.advance(3 * kMb);
  const std::string label = "onnxruntime-linux-x64-1.22.0.tgz" + std::string(6, ' ');
  // 3 of 8 MB is 37.5%, shown as 38, and 7.5 of 20 cells, shown as 8. The rate is 3 MB over the 2
  // seconds the clock was moved.
  EXPECT_EQ(screen.text, "  " + label + " [########............]  38%  3.0/8.0 MB  1.5 MB/s\r");
  screen.text.clear();
  progress.finish(9 * kMb);  // over the total: a full bar and 100
  EXPECT_EQ(screen.text, "  " + label + " [####################] 100%  9.0/8.0 MB  4.5 MB/s\r  " + label + " 9.0 MB\n");

  // No total; under a millisecond the rate is over 0.001 s; a long label shifts the line.
  screen.text.clear();
  // At 45 characters the label is past the 38-column field, so it gets no padding and is not cut.
  const std::string long_label(45, 'x');
  progress.begin(long_label, false, 0, 0);
  progress.redraw(kMb / 10);
  EXPECT_EQ(screen.text, "  " + long_label + " 0.1 MB  100.0 MB/s\r");
}

}  // namespace
}  // namespace qv::remote
