#pragma once
// A search table's declaration: column declarations and `key = value`
// options, parsed into `Options`, written as the rows of "%_config" and read
// back from them after the stored format is checked.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::search {

namespace options {

class Metric {
 public:
  enum Kind : std::uint8_t { Cosine = 0, L2 = 1 };
  constexpr Metric(Kind kind = Cosine) : kind_(kind) {}
  // "cosine" or "l2", trimmed, in any ASCII case.
  static Result<Metric> parse(std::string_view text);
  constexpr Kind kind() const { return kind_; }
  std::string_view text() const;
  friend bool operator==(Metric, Metric) = default;

 private:
  Kind kind_;
};

class Mode {
 public:
  enum Kind : std::uint8_t { Exact = 0, Approximate = 1 };
  constexpr Mode(Kind kind = Exact) : kind_(kind) {}
  // "exact", "approximate" or "approx".
  static Result<Mode> parse(std::string_view text);
  constexpr Kind kind() const { return kind_; }
  std::string_view text() const;
  friend bool operator==(Mode, Mode) = default;

 private:
  Kind kind_;
};

class FusionChoice {
 public:
  enum Kind : std::uint8_t { Adaptive = 0, Rrf = 1, Weighted = 2 };
  constexpr FusionChoice(Kind kind = Adaptive) : kind_(kind) {}
  static Result<FusionChoice> parse(std::string_view text);
  constexpr Kind kind() const { return kind_; }
  std::string_view text() const;
  friend bool operator==(FusionChoice, FusionChoice) = default;

 private:
  Kind kind_;
};

}  // namespace options

using ConfigRows = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxFacetColumn = 26;
inline constexpr std::uint64_t kMaxDims = 16384;
inline constexpr std::uint64_t kMaxRerankDepth = 1000;

struct Options {
  std::vector<std::string> columns;
  std::vector<std::size_t> facets;
  std::uint64_t dims = 0;
  options::Metric metric;
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::optional<std::uint64_t> ef_search;
  options::Mode mode;
  std::optional<std::uint16_t> vector_weight;  // thousandths
  options::FusionChoice fusion;
  std::optional<std::uint64_t> rerank_depth;
  std::optional<std::uint64_t> compact;
  std::optional<std::uint64_t> segment_merge;
  std::optional<std::uint64_t> merge_budget;
  std::optional<std::string> source;
  std::optional<std::string> source_column;
  std::optional<std::uint64_t> threads;

  std::uint64_t segment_fanin() const;
  std::uint64_t merge_budget_chunks() const;
  std::uint64_t crisis_at() const;
  bool is_facet(std::size_t position) const;
  std::optional<std::string> facet_name(std::size_t position) const;
  // The 20 rows of "%_config", always in the same order.
  ConfigRows config_rows() const;

  friend bool operator==(const Options&, const Options&) = default;
};

namespace options {

// The arguments of the declaration, each bytes that need not be UTF-8.
Result<Options> parse(const std::vector<std::string>& arguments);
// The stored rows (any order) over the options parsed from the declaration.
Result<Options> from_config(const ConfigRows& rows, const Options& declared);
// Whether this build reads the stored format.
Result<void> readable(const ConfigRows& rows);
// The text without a pair of enclosing quotes or brackets.
std::string_view unquote(std::string_view text);
// An optional "+" and ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

}  // namespace options

}  // namespace qv::search
