#pragma once
// The MCP server: start-up over one database, the request loop over the
// reader's lines, and the state they share.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/mcp/cancel_marks.h"
#include "cli/mcp/incoming.h"
#include "cli/mcp/options.h"
#include "cli/shell.h"

namespace qv::cli::mcp {

// The longest reply line, in bytes, its line feed not counted.
inline constexpr std::size_t kReplyLineLimit = 8388608;
inline constexpr std::uint64_t kRowCeiling = 10000;

enum class Initialization : std::uint8_t { NotInitialized, InitializeAnswered, Initialized };

// Where replies go: one locked, flushed write per line.
class ReplyOutput {
 public:
  explicit ReplyOutput(int fd) : fd_(fd) {}
  // The system's description of the failure, when the line could not be written.
  std::optional<std::string> write_line(std::string_view line);

 private:
  std::mutex mutex_;
  int fd_;
};

struct McpServer {
  Shell shell;
  Initialization state = Initialization::NotInitialized;
  std::shared_ptr<CancelMarks> marks;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<ReplyOutput> output;
  std::string buffer;
};

// A normal end, or the failure of a write.
std::optional<std::string> request_loop(McpServer& server);
// The answer line to one request line (none for a notification that gets none).
std::optional<std::string> answer(McpServer& server, std::string_view line);

// Serves until the input ends; 0, or 1 after a start-up failure or a failed
// write (said on standard error).
int serve_mcp(const McpOptions& options);

}  // namespace qv::cli::mcp
