#pragma once
// Copying a text with some of its byte spans replaced.

#include <string>
#include <string_view>
#include <vector>

#include "sql/token.h"

namespace qv::span_edit {

struct Replacement {
  sql::Span span;
  std::string text;
};

// The text with each span replaced, in the order given; a span that starts
// before the end of the previous replaced one, is reversed or ends past the
// text is skipped.
std::string apply(std::string_view text, const std::vector<Replacement>& replacements);

}  // namespace qv::span_edit
