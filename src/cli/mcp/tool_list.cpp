/*
 * Describes commands as MCP tools, with a JSON schema derived from each command's option table.
 * tool_list walks the commands, tool_entry builds one tool object, and property fills in the
 * schema of one option. option_values is shared with check_tool_arguments, so the enum a client is
 * shown and the values a call accepts come from the same arrays and change together.
 */
#include "cli/mcp/tool_list.h"

namespace qv::cli::mcp {

namespace {

constexpr std::string_view kOutputValues[] = {"text", "json"};
constexpr std::string_view kImportFormats[] = {"csv", "tabs", "ascii"};
constexpr std::string_view kExportFormats[] = {"csv", "json", "tabs", "markdown", "insert", "quote", "line", "html"};

std::string_view schema_type(OptionKind kind) {
  switch (kind) {
    case OptionKind::Text: return "string";
    case OptionKind::Integer: return "integer";
    case OptionKind::Boolean: return "boolean";
    case OptionKind::JsonArray: return "array";
  }
  return "string";
}

Json texts(std::span<const std::string_view> values) {
  Json::Array out;
  for (std::string_view value : values) out.push_back(Json::text(std::string(value)));
  return Json::array(std::move(out));
}

Json property(const CommandSpec& command, const OptionSpec& option) {
  Json::Object members;
  members.emplace_back("type", Json::text(std::string(schema_type(option.kind))));
  members.emplace_back("description", Json::text(std::string(option.help)));
  if (option.kind == OptionKind::JsonArray) {
    static constexpr std::string_view kItemTypes[] = {"string", "number", "boolean", "null"};
    members.emplace_back("items", Json::object({{"type", texts(kItemTypes)}}));
  }
  // The enum member is left out for a free option, since an empty enum in JSON Schema would admit
  // no value at all.
  if (std::span<const std::string_view> values = option_values(command, option); !values.empty())
    members.emplace_back("enum", texts(values));
  return Json::object(std::move(members));
}

}  // namespace

std::string tool_name(const CommandSpec& command) {
  std::string name = "quorvandel_";
  for (char c : command.name) name += c == '-' ? '_' : c;
  return name;
}

// "output" has the same values under every command, while "format" depends on the command that
// owns it. The spans view constexpr arrays at namespace scope, so callers may keep them for as
// long as they like.
std::span<const std::string_view> option_values(const CommandSpec& command, const OptionSpec& option) {
  if (option.name == "output") return kOutputValues;
  if (option.name == "format" && command.name == "import") return kImportFormats;
  if (option.name == "format" && command.name == "export") return kExportFormats;
  return {};
}

Json tool_entry(const CommandSpec& command) {
  Json::Object properties;
  Json::Array required;
  for (const OptionSpec& option : command.options) {
    properties.emplace_back(std::string(option.name), property(command, option));
    if (option.required) required.push_back(Json::text(std::string(option.name)));
  }
  // additionalProperties is false to agree with check_tool_arguments, which refuses a name the
  // command has no option for.
  return Json::object({{"name", Json::text(tool_name(command))},
                       {"description", Json::text(std::string(command.summary) + "\n\n" + std::string(command.description))},
                       {"inputSchema", Json::object({{"type", Json::text("object")},
                                                     {"properties", Json::object(std::move(properties))},
                                                     {"required", Json::array(std::move(required))},
                                                     {"additionalProperties", Json::boolean(false)}})}});
}

Json tool_list(std::span<const CommandSpec> commands) {
  Json::Array tools;
  // The same mcp_excluded mark makes tool_call refuse a command, so what is hidden here cannot be
  // run by naming it.
  for (const CommandSpec& command : commands)
    if (!command.mcp_excluded) tools.push_back(tool_entry(command));
  return Json::array(std::move(tools));
}

}  // namespace qv::cli::mcp
