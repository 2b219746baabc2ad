#include "cli/mcp/incoming.h"

namespace qv::cli::mcp {

bool Channel::send(Incoming message) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<Incoming> Channel::receive() {
  std::unique_lock<std::mutex> hold(mutex_);
  ready_.wait(hold, [&] { return !queue_.empty() || sender_gone_; });
  if (queue_.empty()) return std::nullopt;
  Incoming message = std::move(queue_.front());
  queue_.pop_front();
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
  std::lock_guard<std::mutex> hold(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

}  // namespace qv::cli::mcp
