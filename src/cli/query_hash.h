#pragma once
// A query's text and every value of its rows fed into a SHA-3 state in a
// tagged byte form, so that equal contents give equal digests.
#include <string_view>

#include "base/sha3.h"

namespace qv::cli {

struct Shell;

// False after printing the query's failure (only its text was fed).
bool hash_query(Shell& shell, std::string_view sql, Sha3& state);

}  // namespace qv::cli
