#pragma once
// The main program's usage text.

#include <string>

namespace qv::front {

std::string usage_text();
// Writes usage_text() to standard output.
void print_usage();

}  // namespace qv::front
