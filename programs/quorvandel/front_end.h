#pragma once
// The main program's front end: global options, the key, and the road a
// command line takes (a command, the MCP server, the shell program, a
// suggestion or the usage text).

#include <string>
#include <vector>

namespace qv::front {

// The words after the program's name in; the exit status out (0 to 255).
int run_front_end(const std::vector<std::string>& words);

}  // namespace qv::front
