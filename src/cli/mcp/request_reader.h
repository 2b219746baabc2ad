#pragma once
// The request reader: standard input cut into lines on a thread of its own,
// each non-blank line handed to the request loop, except cancellations,
// which it applies itself so that they reach a running request.

#include <memory>
#include <string>

#include "base/budget.h"
#include "cli/mcp/cancel_marks.h"
#include "cli/mcp/incoming.h"

namespace qv::cli::mcp {

// The longest request line, in bytes, its line feed not counted.
inline constexpr std::size_t kRequestLineLimit = 1048576;
inline constexpr std::size_t kReaderBufferBytes = 8192;

struct ReaderState {
  int input_fd = 0;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<CancelMarks> marks;
  CancelFlag cancel_flag;
};

// Reads until the end of the input, a line too long or a receiver gone.
void read_requests(const ReaderState& state);

// Starts read_requests on a detached thread; the error text when no thread could be made.
std::optional<std::string> start_request_reader(ReaderState state);

}  // namespace qv::cli::mcp
