/*
 * Answers requests one at a time, in the order the channel delivers them. Each line is first
 * matched against the cancellation marks, then checked as JSON-RPC, then dispatched by method
 * under the handshake state held in the server. The reply is held to a size limit before it is
 * written. The loop ends at the end of the input, after a line too long, or when a reply cannot be
 * written.
 */
#include <span>

#include "cli/command_table.h"
#include "cli/mcp/replies.h"
#include "cli/mcp/serve.h"
#include "cli/mcp/tool_call.h"
#include "cli/mcp/tool_list.h"
#include "cli/text.h"

namespace qv::cli::mcp {

namespace {

constexpr const char* kTooLong =
    "a request may not be longer than 1048576 bytes, and this connection has sent one that is.";
constexpr const char* kTooEarly = "MCP initialization must complete before this method is used.";

std::optional<std::string> error_line(Json id, std::int64_t code, std::string_view message) {
  return RpcError::line(std::move(id), code, message);
}

// The method's answer once the request has passed its checks.
std::optional<std::string> dispatch(McpServer& server, const std::string& method, const Json* id_member, Json params) {
  // Only an absent id makes a notification. An explicit "id": null still counts as a request and
  // is answered with a null id.
  const bool notification = id_member == nullptr;
  Json id = notification ? Json::null() : id_member->clone();
  if (method == "initialize") {
    if (server.state != Initialization::NotInitialized)
      return error_line(std::move(id), -32600, "initialize was already completed.");
    Outcome outcome = initialize_result(params);
    // The state moves on only after a good result, so a client whose params were refused can send
    // initialize again.
    if (std::holds_alternative<Json>(outcome)) server.state = Initialization::InitializeAnswered;
    return reply_line(std::move(id), notification, std::move(outcome));
  }
  if (method == "notifications/initialized") {
    if (server.state == Initialization::InitializeAnswered) {
      server.state = Initialization::Initialized;
      return std::nullopt;
    }
    return reply_line(std::move(id), notification, initialized_out_of_order());
  }
  // The two handshake methods are handled above this gate because they must work before it opens.
  // Everything below, ping included, needs the Initialized state.
  if (server.state != Initialization::Initialized) return error_line(std::move(id), -32002, kTooEarly);
  if (method == "ping") return reply_line(std::move(id), notification, Json::object());
  if (method == "tools/list")
    return reply_line(std::move(id), notification, Json::object({{"tools", tool_list(COMMANDS)}}));
  if (method == "tools/call") return reply_line(std::move(id), notification, tool_call(server.shell, params));
  // An unknown notification is dropped silently, while an unknown request gets the
  // method-not-found error.
  if (notification) return std::nullopt;
  return error_line(std::move(id), -32601, "this server has no '" + method + "' method.");
}

// The checks of a request in their order, then its method.
std::optional<std::string> checked(McpServer& server, std::string_view line) {
  std::expected<Json, std::string> parsed = Json::parse(line);
  if (!parsed) return error_line(Json::null(), -32700, parsed.error());
  const Json& request = *parsed;
  if (!request.is_object()) return error_line(Json::null(), -32600, "a request must be an object.");
  const Json* id = request.get("id");
  // The id is checked before the version and method, so that their errors can carry it back. An id
  // of the wrong type is not echoed; null stands in its place.
  if (id && (id->is_bool() || id->is_array() || id->is_object()))
    return error_line(Json::null(), -32600, "a request id must be a string, number, or null.");
  const Json request_id = id ? id->clone() : Json::null();
  const Json* version = request.get("jsonrpc");
  if (!version || !version->is_text() || version->as_text() != "2.0")
    return error_line(request_id, -32600, "'jsonrpc' must be '2.0'.");
  const Json* method = request.get("method");
  if (!method || !method->is_text()) return error_line(request_id, -32600, "a request needs a 'method'.");
  const Json* params = request.get("params");
  if (params && !params->is_object() && !params->is_array())
    return error_line(Json::null(), -32600, "request params must be an object or array.");
  return dispatch(server, method->as_text(), id, params ? params->clone() : Json::null());
}

// The line itself, or the error that stands for a line too long to send.
std::string bounded(std::string line) {
  if (line.size() <= kReplyLineLimit) return line;
  // Only the finished text arrives here, so it is parsed again to recover the id, and the client
  // can match the error to its request.
  Json id;
  if (std::expected<Json, std::string> read = Json::parse(line); read && read->is_object())
    if (const Json* member = read->get("id")) id = member->clone();
  return RpcError::line(std::move(id), -32603,
                        "this answer would have been " + std::to_string(line.size()) +
                            " bytes, past the 8388608 a reply may hold. Ask for fewer rows or fewer columns.");
}

}  // namespace

std::optional<std::string> answer(McpServer& server, std::string_view line) {
  // Blank lines return before take_up, so they neither use up a mark nor become the running
  // request.
  if (text::trim(line).empty()) return std::nullopt;
  // A line that does not parse to an object, or has no id, skips the marks and goes on to checked,
  // which reports what is wrong. Without an id there is no running key for a cancellation to
  // match.
  if (std::expected<Json, std::string> read = Json::parse(line); read && read->is_object())
    if (const Json* id = read->get("id"))
      if (server.marks->take_up(id->key_text(), server.shell.cancel_flag))
        return RpcError::line(id->clone(), -32800, "this request was cancelled.");
  std::optional<std::string> reply = checked(server, line);
  // The running key is dropped as soon as the work is done, so a cancellation arriving later
  // cannot set the flag for a finished request. The early return above needs no such call, since
  // take_up names no running key when it finds a mark.
  server.marks->clear_running();
  if (!reply) return std::nullopt;
  return bounded(std::move(*reply));
}

std::optional<std::string> request_loop(McpServer& server) {
  for (;;) {
    std::optional<Incoming> message = server.channel->receive();
    // An empty result means an orderly end; text is returned only when writing a reply failed.
    if (!message || message->kind == Incoming::Kind::End) return std::nullopt;
    if (message->kind == Incoming::Kind::TooLong) {
      server.output->write_line(RpcError::line(Json::null(), -32600, kTooLong));
      return std::nullopt;
    }
    server.buffer.clear();
    server.buffer += message->text;
    if (std::optional<std::string> reply = answer(server, server.buffer))
      if (std::optional<std::string> failed = server.output->write_line(*reply)) return failed;
  }
}

}  // namespace qv::cli::mcp
