#pragma once
// What the request reader hands the request loop, in order, over a bounded
// channel: a line, the end of the input, or a line too long. A reader that
// finds the channel full waits, and its client's writes wait with it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::cli::mcp {

// The most lines the channel holds, and the most bytes of them (one line of
// any length is always taken).
inline constexpr std::size_t kQueuedLineLimit = 256;
inline constexpr std::size_t kQueuedByteLimit = 16u << 20;

struct Incoming {
  enum class Kind : unsigned char { Line, End, TooLong };
  Kind kind = Kind::End;
  std::string text;
};

class Channel {
 public:
  // False when the receiving end is gone; waits while the channel is full.
  bool send(Incoming message);
  // The next message, waiting for one; none once every sender is gone and the queue is empty.
  std::optional<Incoming> receive();
  // The sender will send nothing more.
  void close_sending();
  // The receiver takes nothing more: sends fail from now on.
  void close_receiving();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Incoming> queue_;
  std::size_t queued_bytes_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace qv::cli::mcp
