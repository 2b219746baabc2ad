/*
 * Writes each authorization request as one line of text to a log and allows it, so tracing does
 * not change what a statement may do.
 */
#include "cli/authorizer_trace.h"

#include <type_traits>

namespace qv::cli {

std::string authorizer_line(const sql::AuthRequest& request) {
  const auto quoted = [](const std::string& name) { return "\"" + name + "\""; };
  return std::visit(
      [&](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        // Each line has four places after the action, with NULL for an unused one. The last branch
        // takes every remaining kind and needs it to have a name.
        if constexpr (std::is_same_v<Kind, sql::AuthRequest::Read>)
          return "authorizer: READ " + quoted(kind.table) + " " + quoted(kind.column) + " " + quoted(kind.database) +
                 " NULL";
        else if constexpr (std::is_same_v<Kind, sql::AuthRequest::Select>)
          return "authorizer: SELECT NULL NULL NULL NULL";
        else
          return "authorizer: FUNCTION NULL " + quoted(kind.name) + " NULL NULL";
      },
      request.value);
}

sql::AuthVerdict TraceAuthorizer::authorize(const sql::AuthRequest& request) {
  log_->push_back(authorizer_line(request));
  return sql::AuthVerdict::Allow;
}

}  // namespace qv::cli
