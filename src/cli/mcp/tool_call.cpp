/*
 * Carries out one tools/call request against the command table and wraps what happens as a reply.
 * Control passes through ordered gates: the params must hold a text name, the name must find a
 * command that is served, and the arguments must fit that command's options; only then does
 * run_step get the shell. Failures leave by two roads. Malformed params and ill-fitting arguments
 * return a CommandError, while an unknown tool, an excluded one or a command that ran and failed
 * returns a tool result with isError true.
 */
#include "cli/mcp/tool_call.h"

#include "cli/arguments.h"
#include "cli/mcp/tool_list.h"
#include "cli/run_step.h"

namespace qv::cli::mcp {

namespace {

CommandError refused(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

bool is_scalar(const Json& value) {
  return value.is_null() || value.is_bool() || value.is_int() || value.is_real() || value.is_text();
}

// Takes a scalar, an array holding nothing but numbers (an empty one passes), or an object whose
// single member is a text "blob", which is the shape value_json writes for a blob. Whether that
// text is hex is not checked here.
bool is_parameter(const Json& value) {
  if (is_scalar(value)) return true;
  if (value.is_array()) {
    for (const Json& element : value.as_array())
      if (!element.is_int() && !element.is_real()) return false;
    return true;
  }
  if (value.is_object()) {
    const Json::Object& members = value.as_object();
    return members.size() == 1 && members.front().first == "blob" && members.front().second.is_text();
  }
  return false;
}

// The kind's word in "'<member>' has to be a <type>.", or none when the value fits.
const char* misfit(OptionKind kind, const Json& value) {
  switch (kind) {
    case OptionKind::Text: return value.is_text() ? nullptr : "string";
    case OptionKind::Integer: return whole_number(value) ? nullptr : "integer";
    case OptionKind::Boolean: return value.is_bool() ? nullptr : "boolean";
    case OptionKind::JsonArray:
      if (!value.is_array()) return "array";
      // One unfit element makes the whole value a misfit, so the refusal names the option and not
      // the element.
      for (const Json& element : value.as_array())
        if (!is_parameter(element)) return "array";
      return nullptr;
  }
  return "string";
}

std::string joined(std::span<const std::string_view> values) {
  std::string out;
  for (std::string_view value : values) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

const OptionSpec* option_named(const CommandSpec& command, std::string_view name) {
  for (const OptionSpec& option : command.options)
    if (option.name == name) return &option;
  return nullptr;
}

}  // namespace

std::expected<Arguments, CommandError> check_tool_arguments(const CommandSpec& command, const Json& arguments) {
  if (!arguments.is_object()) return std::unexpected(refused("tool arguments must be an object."));
  for (const auto& [name, value] : arguments.as_object()) {
    const OptionSpec* option = option_named(command, name);
    if (!option)
      return std::unexpected(refused("'" + std::string(command.name) + "' has no '" + name + "' argument."));
    if (const char* type = misfit(option->kind, value))
      return std::unexpected(refused("'" + name + "' has to be a " + type + "."));
    // An empty span means the option is free of a list. Otherwise the match is exact, case
    // included: "JSON" for output is refused with "must be one of: text, json."
    if (std::span<const std::string_view> values = option_values(command, *option); !values.empty()) {
      bool allowed = false;
      for (std::string_view allowed_value : values) allowed = allowed || (value.is_text() && value.as_text() == allowed_value);
      if (!allowed) return std::unexpected(refused("'" + name + "' must be one of: " + joined(values) + "."));
    }
  }
  // Presence is enough here, because the loop above has already checked the type of each member
  // given.
  for (const OptionSpec& option : command.options)
    if (option.required && !arguments.get(option.name))
      return std::unexpected(refused("'" + std::string(option.name) + "' is required."));
  return Arguments(arguments.as_object().begin(), arguments.as_object().end());
}

Json tool_result(std::string text, bool is_error) {
  return Json::object({{"content", Json::array({Json::object({{"type", Json::text("text")}, {"text", Json::text(std::move(text))}})})},
                       {"isError", Json::boolean(is_error)}});
}

Outcome tool_call(Shell& shell, const Json& params) {
  const Json* name = params.is_object() ? params.get("name") : nullptr;
  if (!name || !name->is_text()) return refused("a tools/call needs a 'name'.");
  const std::string& asked = name->as_text();
  const CommandSpec* command = find_command(asked);
  if (!command) return tool_result("there is no tool called '" + asked + "'. Call tools/list to see what there is.", true);
  if (command->mcp_excluded)
    return tool_result("'" + asked + "' is not served over MCP: " + std::string(*command->mcp_excluded), true);
  const Json* given = params.get("arguments");
  std::expected<Arguments, CommandError> arguments = check_tool_arguments(*command, given ? *given : Json::null());
  if (!arguments) return std::move(arguments.error());
  // The form is settled before the run so that success and failure are written the same way. No
  // output argument, or a value other than json, means plain text.
  const Json* output = argument(*arguments, "output");
  const bool as_json = output && output->is_text() && output->as_text() == "json";
  CommandResult result = run_step(*command, shell, *arguments);
  if (result) return tool_result(as_json ? result->to_json().write_pretty() : std::move(result->text), false);
  return tool_result(as_json ? result.error().to_json(command->name).write_pretty() : result.error().to_text(), true);
}

}  // namespace qv::cli::mcp
