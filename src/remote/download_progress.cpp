/*
 * Turns byte counts into text handed to a writer callback, standard error by default. begin sets
 * the label, total and start time of one download; advance and finish then take running totals,
 * not increments. draw_ picks the path in advance: a full redraw at each call, or percent lines
 * held back by last_percent_. A total_ of 0 means the size is unknown, which drops the bar on one
 * path and the percent lines on the other.
 */
#include "remote/download_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qv::remote {

namespace {

constexpr double kMegabyte = 1'048'576.0;
constexpr std::size_t kLabelWidth = 38;
constexpr std::int64_t kBarCells = 20;

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::string megabytes(std::uint64_t bytes) { return one_decimal(static_cast<double>(bytes) / kMegabyte); }

std::string padded(const std::string& label) {
  std::string out = label;
  if (out.size() < kLabelWidth) out.append(kLabelWidth - out.size(), ' ');
  return out;
}

void write_to_standard_error(std::string_view text) {
  // One write per line keeps other threads' lines out of it; failures are ignored.
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(2, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

Progress::Progress()
    : Progress(::isatty(2) == 1, write_to_standard_error, [] { return std::chrono::steady_clock::now(); }) {}

Progress::Progress(bool draw, Writer writer, Clock clock)
    : draw_(draw), writer_(std::move(writer)), clock_(std::move(clock)) {
  // Set in the body because start_ is declared before clock_, so an initializer for it would run
  // before the clock exists.
  start_ = clock_();
}

void Progress::write(const std::string& text) const { writer_(text); }

void Progress::begin(std::string label, bool announced, std::uint64_t total, std::uint64_t present) {
  label_ = std::move(label);
  total_ = announced ? total : 0;
  last_percent_ = -1;
  start_ = clock_();
  if (present != 0) write("  " + label_ + ": resuming at " + megabytes(present) + " MB\n");
}

void Progress::advance(std::uint64_t bytes) {
  if (draw_) {
    redraw(bytes);
    return;
  }
  if (total_ == 0) return;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Saturates instead of wrapping, since a wrapped product would make the percentage jump
  // backwards.
  const std::uint64_t product = bytes > kMax / 100 ? kMax : bytes * 100;
  const auto percent = static_cast<std::int64_t>(product / std::min(total_, kMax));
  // Prints on entering a new tenth. Integer division makes -1 / 10 equal 0, so nothing appears
  // below 10%: with a total of 1000, 95 bytes give 9 and stay silent, 100 give 10 and print, 199
  // give 19 and stay silent.
  if (percent / 10 > last_percent_ / 10) {
    last_percent_ = percent;
    write("  " + label_ + ": " + std::to_string(percent) + "%\n");
  }
}

void Progress::finish(std::uint64_t bytes) {
  if (draw_) redraw(bytes);
  write("  " + padded(label_) + " " + megabytes(bytes) + " MB\n");
}

void Progress::redraw(std::uint64_t bytes) {
  double elapsed = std::chrono::duration<double>(clock_() - start_).count();
  // Keeps the division below finite when the first piece arrives at once; the negated test also
  // catches NaN.
  if (!(elapsed >= 0.001)) elapsed = 0.001;
  const std::string rate = one_decimal(static_cast<double>(bytes) / elapsed / kMegabyte);
  std::string line = "  " + padded(label_) + " ";
  if (total_ != 0) {
    const double fraction = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total_));
    const auto cells = std::clamp<std::int64_t>(std::llround(fraction * kBarCells), 0, kBarCells);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f", fraction * 100.0);
    line += "[" + std::string(static_cast<std::size_t>(cells), '#') +
            std::string(static_cast<std::size_t>(kBarCells - cells), '.') + "] " + percent + "%  " + megabytes(bytes) +
            "/" + megabytes(total_) + " MB  " + rate + " MB/s\r";
  } else {
    line += megabytes(bytes) + " MB  " + rate + " MB/s\r";
  }
  write(line);
}

}  // namespace qv::remote
