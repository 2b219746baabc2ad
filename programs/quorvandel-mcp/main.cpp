// quorvandel-mcp: the command table served to an agent over MCP on standard
// input and output.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/large_stack.h"
#include "cli/mcp/options.h"
#include "cli/text.h"

int main(int argc, char** argv) {
  // A closed standard output is reported by the write that meets it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (!qv::cli::text::is_valid(arguments.back())) {
      std::fprintf(stderr, "quorvandel-mcp: argument %d is not valid UTF-8.\n", i);
      return 2;
    }
  }
  return qv::cli::run_on_large_stack([&] { return qv::cli::mcp::run_mcp_program(arguments); }) & 0xFF;
}
