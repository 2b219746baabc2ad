#pragma once
// Writing to standard output and standard error. A write that fails stops
// the program: "failed printing to stdout: <error>" on standard error, status 1.

#include <string_view>

namespace qv::front {

void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace qv::front
