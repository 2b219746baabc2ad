#pragma once
// The progress of one download on standard error: on a terminal a line
// redrawn in place with a bar, the amounts and the rate; elsewhere a line per
// tenth of the announced size and a closing line. Amounts in MB of 1,048,576
// bytes with one decimal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv::remote {

class Progress {
 public:
  using Writer = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Draws when standard error is a terminal; writes there.
  Progress();
  // A display with its own choice of drawing, its writer and its clock.
  Progress(bool draw, Writer writer, Clock clock);

  // A new download: its label, its announced size (when there is one) and the
  // bytes an earlier attempt left, which print the resume line.
  void begin(std::string label, bool announced, std::uint64_t total, std::uint64_t present);
  // After each piece: the bytes received so far, those present before included.
  void advance(std::uint64_t bytes);
  // Once the file is in place: the bytes received in all.
  void finish(std::uint64_t bytes);
  // The terminal line.
  void redraw(std::uint64_t bytes);

  bool draws() const { return draw_; }

 private:
  void write(const std::string& text) const;

  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t total_ = 0;
  std::int64_t last_percent_ = -1;
  bool draw_ = false;
  Writer writer_;
  Clock clock_;
};

}  // namespace qv::remote
