#pragma once
// The order every ranked list of the index sorts by: score descending, with
// scores that are not numbers after every number. A strict weak order; ties
// are left to the caller.

namespace qv::retrieval {

bool score_before(float a, float b);

}  // namespace qv::retrieval
