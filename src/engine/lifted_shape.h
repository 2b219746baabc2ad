#pragma once
// Whether the compiled form of a SELECT, UPDATE or DELETE whose comparison
// literals were lifted into parameters may serve every text of its shape:
// one whose plan cannot depend on those values. A partial index (whose use
// follows from the values its WHERE is implied by), a virtual table (whose
// module may read a constraint's value), a view or subquery source, a
// compound or a subquery (planned with literals of their own) each keep
// the text to compile as written.

#include "engine/plan_cache.h"

namespace qv::engine {

bool lifted_form_is_shared(const CompiledStatement& compiled);

}  // namespace qv::engine
