#pragma once
// The two programs that serve MCP, as the tests start them, and the opening
// requests every session sends.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qv::mcp::testing {

struct Form {
  const char* name;
  std::string program;
  std::vector<std::string> words;
};

inline void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

inline const std::vector<Form>& forms() {
  static const std::vector<Form> all{{"quorvandel-mcp", QV_MCP, {}}, {"quorvandel mcp", QV_QUORVANDEL, {"mcp"}}};
  return all;
}

// The test name suffix of a form.
inline std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param.words.empty() ? "Server" : "MainProgram";
}

inline const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

}  // namespace qv::mcp::testing
