#pragma once
// The cancellations the request reader and the request loop share: the ids
// of requests cancelled before they started, and the id of the one running.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/budget.h"

namespace qv::cli::mcp {

// Only the client feeds the pending marks; past this many the oldest goes.
inline constexpr std::size_t kPendingMarkLimit = 65536;

class CancelMarks {
 public:
  // The reader's side: sets the flag when the key is the running request's,
  // else leaves a mark for a request yet to come.
  void cancel(const std::string& key, const CancelFlag& flag);
  // The loop's side, as a request with an id is taken up: true (the mark
  // taken away) when it was cancelled before it started; otherwise the flag
  // is cleared and the key becomes the running one.
  bool take_up(const std::string& key, const CancelFlag& flag);
  void clear_running();

 private:
  std::mutex mutex_;
  std::deque<std::string> pending_;
  std::optional<std::string> running_;
};

}  // namespace qv::cli::mcp
