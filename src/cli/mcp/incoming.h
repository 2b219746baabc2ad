#pragma once
// What the request reader hands the request loop, in order, over an
// unbounded channel: a line, the end of the input, or a line too long.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::cli::mcp {

struct Incoming {
  enum class Kind : unsigned char { Line, End, TooLong };
  Kind kind = Kind::End;
  std::string text;
};

class Channel {
 public:
  // False when the receiving end is gone.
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
  std::deque<Incoming> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace qv::cli::mcp
