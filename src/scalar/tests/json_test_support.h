#pragma once
// Shared by the JSON tests: a JSON text read as a tree, failing the test when it does not read.

#include <gtest/gtest.h>

#include <string_view>

#include "scalar/json/parse.h"

namespace qv::json::testing {

inline Node doc(std::string_view text) {
  auto p = parse::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? std::move(p->root) : Node();
}

}  // namespace qv::json::testing
