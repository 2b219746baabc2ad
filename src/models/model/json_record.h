#pragma once
// A record of a model-layer JSON file (model.json, embeddings.json) read from
// an object by key or from an array by position, with the field errors those
// files report: "missing field `{}`", "duplicate field `{}`", "invalid length
// {}, expected {}", "invalid type: {}, expected {}", "unknown variant `{}`,
// expected {}".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "retrieval/persist/json_tree.h"

namespace qv::models::model {

using retrieval::persist::JsonNode;

class JsonRecord {
 public:
  // `fields` in declaration order; an array must hold at least `min_elements`.
  static Result<JsonRecord> open(const JsonNode& node, std::span<const std::string_view> fields,
                                 std::size_t min_elements, std::string_view expecting);

  // The value of field i, or none when it is absent.
  const JsonNode* get(std::size_t i) const { return values_[i]; }
  Result<const JsonNode*> required(std::size_t i) const;

  Result<std::string> string(std::size_t i, std::optional<std::string> fallback = std::nullopt) const;
  Result<std::uint64_t> u64(std::size_t i, std::optional<std::uint64_t> fallback = std::nullopt) const;
  Result<bool> boolean(std::size_t i, std::optional<bool> fallback = std::nullopt) const;
  // Absent or null gives none.
  Result<std::optional<std::string>> nullable_string(std::size_t i) const;
  Result<std::optional<std::uint64_t>> nullable_u64(std::size_t i) const;
  // A string that must be one of `variants`; their index.
  Result<std::size_t> variant(std::size_t i, std::span<const std::string_view> variants,
                              std::optional<std::size_t> fallback = std::nullopt) const;

 private:
  std::span<const std::string_view> fields_;
  std::vector<const JsonNode*> values_;
};

Result<std::string> json_string(const JsonNode& n);
Result<std::uint64_t> json_u64(const JsonNode& n);
Result<bool> json_bool(const JsonNode& n);

// ["a", "b"]: each name in double quotes with JSON escapes, ", " between.
std::string quoted_list(std::span<const std::string> names);

}  // namespace qv::models::model
