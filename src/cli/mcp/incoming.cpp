/*
 * Passes messages from the reader to the loop through a queue bounded by lines and bytes, with one
 * condition variable for each direction. Closing either end wakes the other, so neither waits
 * forever.
 */
#include "cli/mcp/incoming.h"

namespace qv::cli::mcp {

bool Channel::send(Incoming message) {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    room_.wait(hold, [&] {
      // An empty queue admits any size; otherwise a text above the byte limit would never fit.
      return receiver_gone_ || queue_.empty() ||
             (queue_.size() < kQueuedLineLimit && queued_bytes_ + message.text.size() <= kQueuedByteLimit);
    });
    if (receiver_gone_) return false;
    queued_bytes_ += message.text.size();
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<Incoming> Channel::receive() {
  std::optional<Incoming> message;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [&] { return !queue_.empty() || sender_gone_; });
    // Empty here means the sender has closed; messages queued before that are still delivered.
    if (queue_.empty()) return std::nullopt;
    message = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= message->text.size();
  }
  room_.notify_one();
  return message;
}

void Channel::close_sending() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

void Channel::close_receiving() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  room_.notify_all();
}

}  // namespace qv::cli::mcp
