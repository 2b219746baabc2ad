#pragma once
// The JSON-RPC lines the server writes: success and error envelopes, and the
// answers that need no tool: initialize and the out-of-order initialized.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/json.h"
#include "cli/output.h"

namespace qv::cli::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  // The compact error envelope for the id.
  static std::string line(Json id, std::int64_t code, std::string_view message);
};

using Outcome = std::variant<Json, CommandError>;

// The envelope of the outcome; none for a notification.
std::optional<std::string> reply_line(Json id, bool notification, Outcome outcome);
// The result of initialize, or why its params are refused.
Outcome initialize_result(const Json& params);
CommandError initialized_out_of_order();

}  // namespace qv::cli::mcp
