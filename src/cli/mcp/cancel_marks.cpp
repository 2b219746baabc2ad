/*
 * Decides under one mutex whether a cancellation stops the running request or waits as a mark for
 * a later one.
 */
#include "cli/mcp/cancel_marks.h"

#include <algorithm>

namespace qv::cli::mcp {

void CancelMarks::cancel(const std::string& key, const CancelFlag& flag) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (running_ && *running_ == key) {
    flag->store(true);
    return;
  }
  if (pending_.size() >= kPendingMarkLimit) pending_.pop_front();
  pending_.push_back(key);
}

bool CancelMarks::take_up(const std::string& key, const CancelFlag& flag) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto found = std::find(pending_.begin(), pending_.end(), key); found != pending_.end()) {
    pending_.erase(found);
    return true;
  }
  // Clearing the flag and naming the key under one lock keeps an old cancellation from stopping
  // this request.
  flag->store(false);
  running_ = key;
  return false;
}

void CancelMarks::clear_running() {
  std::lock_guard<std::mutex> hold(mutex_);
  running_.reset();
}

}  // namespace qv::cli::mcp
