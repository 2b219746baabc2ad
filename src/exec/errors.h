#pragma once
// The executor's own failures: refusals of shapes it does not handle (code
// 21, the shape's words kept as the unsupported-feature text) and failures of
// its spill and decoding paths (code 2).

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::exec::errors {

// "the new engine's physical pass does not handle {phrase} yet", as message
// and detail, with the phrase as the unsupported-feature text.
DbError unhandled(std::string_view phrase);
// Code 2 with the sentence as its message.
DbError internal(std::string sentence);
// Code 1 with the text as message and detail.
DbError engine_error(std::string text);

}  // namespace qv::exec::errors
