#pragma once
// A search restriction in text values, and the same restriction bound to
// the ids of one store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "retrieval/store/store.h"

namespace qv::retrieval::filter {

struct AttributeFilter {
  std::string name;
  std::vector<std::string> values;        // one of these values
  std::optional<std::string> containing;  // a value containing this, ignoring case

  static AttributeFilter any_of(std::string name, std::vector<std::string> values);
  static AttributeFilter containing_text(std::string name, std::string text);
};

struct Filter {
  std::optional<std::int64_t> updated_from;
  std::optional<std::int64_t> updated_to;
  std::vector<std::pair<std::string, bool>> flags;  // (name, required): set when required, unset otherwise
  std::vector<AttributeFilter> attributes;
  std::optional<std::string> source;  // used only when `sources` is absent or empty
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string> space_key;
  std::optional<std::string> author;  // the author, or else the author id
  std::optional<std::string> author_containing;
  std::optional<std::vector<std::pair<std::string, std::string>>> source_author_ids;
  std::optional<std::vector<std::string>> labels;
  bool include_deleted = false;

  static Filter of_source(std::string name);
  Filter with_attribute(AttributeFilter condition) &&;
  Filter with_flag(std::string name, bool required) &&;
};

struct AttributeCondition {
  std::uint32_t name = 0;
  std::vector<std::vector<std::uint32_t>> groups;  // each ascending, without repeats
};

class CompiledFilter {
 public:
  // Binds the filter to the store's dictionaries. Never fails: a value the
  // store does not hold where one must hold makes the filter match nothing.
  static CompiledFilter compile(const Filter& filter, const store::Store& store);

  // Whether the chunk is admitted.
  bool passes(std::uint32_t chunk, const store::Store& store) const;
  // The chunk lists of the named sources, or none (every chunk a candidate).
  std::optional<std::vector<std::span<const std::uint32_t>>> candidate_chunks(const store::Store& store) const;

  std::optional<std::int64_t> updated_from, updated_to;
  std::vector<AttributeCondition> attribute_conditions;
  // Admitted source ids in the filter's order; a source named twice is kept once.
  std::optional<std::vector<std::uint32_t>> sources;
  std::optional<std::vector<std::uint32_t>> author_matches;
  std::vector<std::uint32_t> author_id_matches;
  std::optional<std::vector<std::uint32_t>> paired_sources;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::optional<std::vector<std::uint32_t>> label_ids;
  std::optional<std::uint32_t> space_key_id;
  // From `author`: the author's id, the author-id's id, or both.
  bool has_author_exact = false;
  std::optional<std::uint32_t> exact_author, exact_author_id;
  std::uint64_t admitted = 0;
  std::uint32_t required_flags = 0, excluded_flags = 0;
  bool include_deleted = false;
  bool matches_nothing = false;
  bool matches_everything = false;
};

}  // namespace qv::retrieval::filter
