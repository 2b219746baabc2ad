#pragma once
// A pragma's argument as its handlers read it: whether the statement gave
// one, and its text folded to ASCII lower case. Shared by the PRAGMA
// handlers (pragma/) and those of the pragmas that speak of encryption
// (rekey/).

#include <string>

#include "sql/bound/bound_directive.h"

namespace qv::engine {

// The argument's text folded to ASCII lower case.
std::string folded_argument(const sql::PragmaArgument& argument);
bool has_argument(const sql::PragmaArgument& argument);

}  // namespace qv::engine
