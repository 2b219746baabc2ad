// The MCP server's tool list against the command table, and its checks of
// tool arguments.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/command_table.h"
#include "cli/mcp/tool_call.h"
#include "cli/mcp/tool_list.h"

namespace qv::cli::mcp {
namespace {

TEST(McpToolList, FollowsTheCommandTableOneByOne) {
  const Json tools = tool_list(COMMANDS);
  // Commands not marked mcp_excluded must number 29, so adding one to the table means changing
  // this count. Stopping here on a mismatch also protects the indexing below.
  ASSERT_EQ(tools.as_array().size(), 29u);
  std::size_t at = 0;
  std::set<std::string> excluded;
  for (const CommandSpec& command : COMMANDS) {
    if (command.mcp_excluded) {
      excluded.insert(std::string(command.name));
      continue;
    }
    // The index moves only for commands that are not excluded, which keeps the tool list in step
    // with the table and makes order part of the check.
    const Json& tool = tools.as_array()[at++];
    ASSERT_EQ(tool.as_object().size(), 3u);
    EXPECT_EQ(tool.get("name")->as_text(), tool_name(command));
    EXPECT_EQ(tool.get("description")->as_text(), std::string(command.summary) + "\n\n" + std::string(command.description));
    const Json& schema = *tool.get("inputSchema");
    std::vector<std::string> names;
    for (const auto& member : schema.as_object()) names.push_back(member.first);
    // Comparing vectors fixes the order of the schema's keys as well as their presence. "required"
    // must be there even for a command with no required options, as an empty array.
    EXPECT_EQ(names, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
    EXPECT_EQ(*schema.get("additionalProperties"), Json::boolean(false));
    const Json::Object& properties = schema.get("properties")->as_object();
    ASSERT_EQ(properties.size(), command.options.size());
    Json::Array required;
    for (std::size_t i = 0; i < command.options.size(); ++i) {
      const OptionSpec& option = command.options[i];
      EXPECT_EQ(properties[i].first, option.name);
      const Json& property = properties[i].second;
      EXPECT_EQ(property.get("description")->as_text(), option.help);
      // get returns null for an absent member, so these two lines check both directions: items
      // only for array options, enum only where there are values to list.
      EXPECT_EQ(property.get("items") != nullptr, option.kind == OptionKind::JsonArray) << option.name;
      EXPECT_EQ(property.get("enum") != nullptr, !option_values(command, option).empty()) << option.name;
      if (option.required) required.push_back(Json::text(std::string(option.name)));
    }
    EXPECT_EQ(*schema.get("required"), Json::array(required)) << command.name;
  }
  EXPECT_EQ(excluded, (std::set<std::string>{"encrypt", "decrypt", "rekey", "shell", "mcp"}));
  // Takes the first tool by position, so placing another command ahead of query in the table would
  // break these lines.
  const Json& query = tools.as_array().front();
  EXPECT_EQ(query.get("inputSchema")->get("properties")->get("params")->get("items")->compact(),
            R"({"type":["string","number","boolean","null"]})");
  EXPECT_EQ(query.get("inputSchema")->get("properties")->get("output")->get("enum")->compact(), R"(["text","json"])");
}

TEST(McpToolList, FormatEnumerationsOfImportAndExport) {
  // Both commands name their option "format" yet list different values, so the enumeration must
  // depend on the command and not on the option's name alone.
  for (const auto& [name, values] : {std::pair("import", R"(["csv","tabs","ascii"])"),
                                     std::pair("export", R"(["csv","json","tabs","markdown","insert","quote","line","html"])")}) {
    const Json tool = tool_entry(*find_command(name));
    EXPECT_EQ(tool.get("inputSchema")->get("properties")->get("format")->get("enum")->compact(), values);
  }
}

TEST(McpToolArguments, RefusalsInTheirOrder) {
  const CommandSpec& query = *find_command("query");
  struct Case {
    const char* arguments;
    const char* refusal;  // empty when accepted
  };
  // The unknown "sqll" is reported although "sql" is missing too, so required options are checked
  // after names. A whole real such as 5.0 passes as an integer, while 5.5 and the text "5" do not.
  // Inside params, an array of numbers and a blob given as text are accepted; a bad element is
  // refused in the name of the whole option.
  const Case cases[] = {
      {"null", "tool arguments must be an object."},
      {"[]", "tool arguments must be an object."},
      {R"({"sqll":1})", "'query' has no 'sqll' argument."},
      {R"({"sql":1})", "'sql' has to be a string."},
      {R"({"sql":"x","limit":5.5})", "'limit' has to be a integer."},
      {R"({"sql":"x","limit":"5"})", "'limit' has to be a integer."},
      {R"({"sql":"x","limit":5.0})", ""},
      {R"({"sql":"x","output":"yaml"})", "'output' must be one of: text, json."},
      {R"({"sql":"x","params":[1,"a",null,[0.5,1],{"blob":"00ff"}]})", ""},
      {R"({"sql":"x","params":[[1,"a"]]})", "'params' has to be a array."},
      {R"({"sql":"x","params":[{"blob":1}]})", "'params' has to be a array."},
      {R"({"limit":1})", "'sql' is required."},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each row's arguments must be valid JSON.
    std::expected<Arguments, CommandError> checked = check_tool_arguments(query, *Json::parse(c.arguments));
    if (*c.refusal) {
      ASSERT_FALSE(checked) << c.arguments;
      EXPECT_EQ(checked.error().message, c.refusal);
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidState);
    } else {
      // The streamed part is evaluated only when the check fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(checked) << c.arguments << ": " << checked.error().message;
    }
  }
}

}  // namespace
}  // namespace qv::cli::mcp
