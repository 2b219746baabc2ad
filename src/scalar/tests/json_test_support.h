#pragma once
// Shared by the JSON tests: a JSON text read as a tree, failing the test when it does not read.

#include <gtest/gtest.h>

#include <string_view>

#include "scalar/json/parse.h"

namespace qv::json::testing {

// A document read from text; it stands for its root in the expression that reads it.
struct Doc : Document {
  operator const Node&() const { return root; }
};

inline Doc doc(std::string_view text) {
  auto p = parse::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  Doc out;
  if (p) static_cast<Document&>(out) = std::move(*p);
  return out;
}

}  // namespace qv::json::testing
