#pragma once
// The arguments of CREATE VIRTUAL TABLE ... USING fts5(...): full-text
// columns, `tokenize=`, `content=`, `detail=` and `columnsize=`, and the
// shadow tables such a table keeps its data in.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ext/vtab/module.h"

namespace qv::vtab::fts5 {

// One declared full-text column.
struct ColumnDefinition {
  std::string name;
  bool unindexed = false;
  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

struct Fts5Options {
  std::vector<ColumnDefinition> columns;  // in argument order; at least one
  std::vector<std::string> tokenizer{"unicode61"};
  std::optional<std::string> content;  // an external content table
  // The feature text of the last `detail=` or `columnsize=` value this index
  // cannot serve ("fts5 detail=none"); reported when the table is created
  // or searched.
  std::optional<std::string> deferred_error;
  bool contentless = false;  // content=''
};

namespace options {

// The options of the argument texts, in order; a table without a column
// fails with code 1.
Result<Fts5Options> parse_arguments(std::span<const std::string> arguments);

}  // namespace options

// The error for an option value this index cannot serve, with the feature
// text the driver reports as unsupported ("fts5 detail=none").
DbError not_built_error(std::string_view feature);

// The shadow tables of a table with these options, in creation order:
// data, idx, content (or the external content table, or none when
// contentless), docsize, config.
std::vector<ShadowTableSpec> shadow_table_specs(const Fts5Options& options);

}  // namespace qv::vtab::fts5
