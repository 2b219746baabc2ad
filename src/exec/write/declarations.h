#pragma once
// A table's declarations that every write honours, compiled once per
// statement over its row space: column affinities, STRICT types, CHECK
// constraints, the defaults REPLACE stands in for NULLs, and the expression
// keys and conditions of its indexes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec/write_target.h"
#include "sql/bound/bound_write.h"

namespace qv::exec::dml {

struct BoundDeclarations {
  const std::vector<sql::BoundCheck>* checks = nullptr;
  const std::vector<sql::ColumnBoundExpr>* defaults = nullptr;
  const std::vector<sql::BoundIndexExprs>* index_exprs = nullptr;
  // The values of the VIRTUAL generated columns a NOT NULL or a STRICT type constrains.
  const std::vector<sql::ColumnBoundExpr>* virtual_generated = nullptr;
};

class WriteDeclarations {
 public:
  static Result<WriteDeclarations> compile(const TableInfo& table, const RowSpace& space,
                                           const BoundDeclarations& bound, physical::params::Params& params,
                                           TreeCatalog& catalog);

  // Converts the values the column affinities can change, in place.
  void apply_affinity(Row& row) const;
  // The same over borrowed values: a changed value is kept in `converted`
  // (reserved here, so the values borrowing it stay valid) and borrowed from there.
  void apply_affinity(std::span<Datum> row, std::vector<OwnedDatum>& converted) const;
  // Whether a row's values, once they took their affinities, meet every
  // declaration but NOT NULL: no STRICT type, CHECK, VECTOR column or
  // constrained virtual column asks more of them.
  bool only_affinities_and_not_null() const;
  // STRICT column types; code 3091 on the first value of the wrong type.
  Result<void> types_are_met(const TableInfo& table, const Row& row) const;
  // The NOT NULL and STRICT type of each VIRTUAL generated column, then the
  // CHECK constraints: false (with ignore) or the error of the first failure.
  Result<bool> checks_are_met(const RowSpace& space, const Row& row, bool ignore) const;
  // Writes the slot's default when it has one that is not NULL.
  Result<bool> stand_in_default(const RowSpace& space, Row& row, std::uint64_t slot) const;

  // The value of key column k of the index at `position`, none when it is a plain column.
  Result<std::optional<OwnedDatum>> index_key(const RowSpace& space, std::size_t position, std::size_t k,
                                              const Row& row) const;
  // Whether the row belongs to the index at `position`: its WHERE is true.
  Result<bool> index_holds(const RowSpace& space, std::size_t position, const Row& row) const;
  // The same two over a row's values, borrowed.
  Result<std::optional<OwnedDatum>> index_key_values(const RowSpace& space, std::size_t position, std::size_t k,
                                                     std::span<const Datum> row) const;
  Result<bool> index_holds_values(const RowSpace& space, std::size_t position, std::span<const Datum> row) const;
  bool has_index_exprs() const { return !index_.empty(); }

  // A column a row's NOT NULL or VECTOR check reads, with what the check
  // needs of its declaration.
  struct ColumnRule {
    const ColumnInfo* column = nullptr;
    std::uint64_t slot = 0;
    std::optional<std::uint64_t> vector;  // the width of a VECTOR(n) column
    bool not_null = false;                // NOT NULL, and not the rowid alias
  };
  // The columns of the table with such checks, in column order.
  static std::vector<ColumnRule> rules_of(const TableInfo& table, const TreeLayout& layout);
  // rules_of the table compiled over, worked out once; none for another
  // table or layout.
  const std::vector<ColumnRule>* column_rules(const TableInfo& table, const TreeLayout& layout) const {
    return &table == rules_table_ && &layout == rules_layout_ ? &column_rules_ : nullptr;
  }
  // The most bytes a row may take as one record (0: no limit).
  std::uint64_t length_limit() const { return length_limit_; }

 private:
  struct Typed {
    std::string declared;
    std::string column;
    std::uint64_t slot = 0;
    std::uint8_t type = 0;  // 0 INT, 1 REAL, 2 TEXT, 3 BLOB
  };
  struct VirtualColumn {
    std::string table;
    const ColumnInfo* column = nullptr;
    std::optional<std::uint8_t> type;  // in a STRICT table
    expr::tree::EvalPtr value;
  };
  struct IndexEntry {
    std::vector<expr::tree::EvalPtr> keys;  // null for a plain column
    expr::tree::EvalPtr predicate;
  };
  std::vector<std::pair<std::uint64_t, Affinity>> affinities_;
  std::vector<Typed> typed_;
  std::vector<VirtualColumn> virtual_;
  std::vector<std::pair<std::string, expr::tree::EvalPtr>> checks_;
  std::map<std::size_t, IndexEntry> index_;
  std::vector<std::pair<expr::tree::EvalPtr, std::uint64_t>> defaults_;
  std::uint64_t length_limit_ = 0;
  std::vector<ColumnRule> column_rules_;
  const TableInfo* rules_table_ = nullptr;
  const TreeLayout* rules_layout_ = nullptr;
};

namespace declared {
// The STRICT type code of a declared type, none for a type that accepts anything.
std::optional<std::uint8_t> strict_type(std::string_view declared);
}  // namespace declared

}  // namespace qv::exec::dml
