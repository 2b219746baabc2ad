/*
 * Plain values that pass between the cursor, which fills a SearchQuery from its arguments, and the
 * merge cache, whose search answers with hits.
 */
#pragma once
// What a search asks of a search table, and what it answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/rank/fuse.h"

namespace qv::search {

struct FacetConstraint {
  std::size_t column = 0;
  std::vector<std::string> values;
  friend bool operator==(const FacetConstraint&, const FacetConstraint&) = default;
};

struct SearchQuery {
  std::uint64_t k = 10;
  std::optional<std::string> text;
  std::vector<float> vector;
  // Absent means the query gave no numeric recall, which column() reports as NULL.
  std::optional<float> recall;
  std::optional<std::string> question;
  std::vector<FacetConstraint> facets;
};

struct Hit {
  std::int64_t rowid = 0;
  float score = 0;
  float confidence = 0;
  retrieval::rank::Origin origin = retrieval::rank::Origin::Vector;
  friend bool operator==(const Hit&, const Hit&) = default;
};

}  // namespace qv::search
