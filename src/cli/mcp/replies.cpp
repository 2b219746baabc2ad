/*
 * Builds the server's JSON-RPC replies as compact single-line text. An Outcome holds either a
 * result or a command error, and reply_line chooses the matching envelope. The handshake answers
 * are made here as Outcomes, while the server's state is kept and advanced by the caller.
 */
#include "cli/mcp/replies.h"

#include "base/version.h"

namespace qv::cli::mcp {

namespace {

constexpr const char* kInstructions =
    "quorvandel is an embedded SQL database that speaks SQLite's dialect, with full-text and vector search built "
    "in. Call quorvandel_tables to see what is there, quorvandel_describe before writing SQL against a table you "
    "did not create, quorvandel_query to read and quorvandel_exec to write. If a call comes back with status "
    "'unsupported', that construct is not built yet - it is not a mistake in your SQL, and rewording it will not "
    "help.";

CommandError refused(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

}  // namespace

std::string RpcError::line(Json id, std::int64_t code, std::string_view message) {
  return Json::object({{"jsonrpc", Json::text("2.0")},
                       {"id", std::move(id)},
                       {"error", Json::object({{"code", Json::integer(code)}, {"message", Json::text(std::string(message))}})}})
      .compact();
}

std::optional<std::string> reply_line(Json id, bool notification, Outcome outcome) {
  // A notification gets no reply even when its outcome is an error.
  if (notification) return std::nullopt;
  // -32602 is JSON-RPC's code for invalid params, and it is used for whatever CommandError the
  // outcome holds.
  if (CommandError* error = std::get_if<CommandError>(&outcome)) return RpcError::line(std::move(id), -32602, error->message);
  return Json::object({{"jsonrpc", Json::text("2.0")}, {"id", std::move(id)}, {"result", std::move(std::get<Json>(outcome))}})
      .compact();
}

Outcome initialize_result(const Json& params) {
  if (!params.is_object()) return refused("initialize params must be an object.");
  // The loop proves that all three members exist, so the type checks after it can dereference
  // get() without testing for null. A new required member belongs in this list before it is read
  // below.
  static constexpr const char* kNeeded[] = {"protocolVersion", "capabilities", "clientInfo"};
  for (const char* name : kNeeded)
    if (!params.get(name)) return refused(std::string("initialize needs '") + name + "'.");
  if (!params.get("protocolVersion")->is_text()) return refused("'protocolVersion' has to be text.");
  if (!params.get("capabilities")->is_object()) return refused("'capabilities' has to be an object.");
  if (!params.get("clientInfo")->is_object()) return refused("'clientInfo' has to be an object.");
  // The reply names the server's own protocol version whatever text the client sent; the client's
  // value is checked for type only.
  return Json::object(
      {{"protocolVersion", Json::text(kProtocolVersion)},
       {"capabilities", Json::object({{"tools", Json::object({{"listChanged", Json::boolean(false)}})}})},
       {"serverInfo", Json::object({{"name", Json::text("quorvandel")}, {"version", Json::text(std::string(kSystemVersion))}})},
       {"instructions", Json::text(kInstructions)}});
}

CommandError initialized_out_of_order() { return refused("notifications/initialized must follow initialize."); }

}  // namespace qv::cli::mcp
