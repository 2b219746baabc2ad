#pragma once
// The engine's error builders: every refusal the engine makes itself is one
// of these, so that codes, messages, details and feature texts are filled the
// same way everywhere.

#include <string>
#include <string_view>

#include "base/error.h"
#include "exec/errors.h"
#include "sql/parse_error.h"

namespace qv::engine {

using exec::errors::engine_error;  // code 1, the text as message and detail

// Code 21 with the sentence as message and detail.
DbError misuse_error(std::string sentence);
// Code 2 with the sentence as message and detail.
DbError internal_error(std::string sentence);
// The error with its message replaced; the code and the rest stay.
DbError with_message(DbError error, std::string message);
// The error with its detail replaced.
DbError with_detail(DbError error, std::string detail);
// Code 1 naming a statement this engine does not run yet: "<what> is not
// supported yet", with `what` as the feature text.
DbError with_feature(std::string_view what);
// A statement the binder refused, as the caller sees it: the authorizer's
// refusal is code 23 "not authorized", every other one its own error.
DbError bind_failure(sql::ParseError error);

}  // namespace qv::engine
