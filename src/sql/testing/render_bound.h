#pragma once
// A compact rendering of bound expressions for tests: S-expressions named
// after the variants, with the fields that decide evaluation. Affinities and
// collations print as "aff=Numeric" and "coll=NOCASE"; an absent affinity is
// left out.

#include <string>

#include "sql/bound/bound.h"

namespace qv::sql::testing {

std::string render_bound(const BoundExpr& expr);

}  // namespace qv::sql::testing
