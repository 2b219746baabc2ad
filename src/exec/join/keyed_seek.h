#pragma once
// How a joined source is found from each outer row by a key of one of its
// trees: its row id, a WITHOUT ROWID table's own key, or a secondary index
// whose entries then look the table row up. The keys are the planned
// equality values over the outer row, each after its column's affinity; the
// seek reaches every row they select (the join's conditions are tested after it).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/expr/tree.h"
#include "exec/join/index_loop.h"
#include "exec/sort/collect.h"
#include "exec/expr/lower.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::join::seek {

class KeyedSeek {
 public:
  // The index nested loops that give, for each outer row pushed, the outer
  // row followed by the `width` columns of each source row found.
  ops::collect::SinkPtr into(ops::collect::SinkPtr next);

  // Whether an expression reads only sources joined before this one.
  using OuterOnly = std::function<bool(const sql::BoundExpr&)>;
  // The seek of the source at `offset` in the joined row; none when its
  // access path seeks nothing from the outer row this way (an expression
  // key, a value reading the source itself or a subquery, a value that takes
  // no affinity, a range on a descending key column, a tree the catalog does
  // not hold). Equal keys and ranges are sought under the key's collation.
  // A secondary index whose entries hold every column `use` reads of the
  // table answers alone: the table is not looked up, and the columns it
  // does not read are NULL.
  static Result<std::optional<KeyedSeek>> of(const sql::PlannedSource& source, std::uint64_t offset,
                                             std::uint64_t width, const OuterOnly& outer_only,
                                             physical::LowerContext& context, std::span<const std::uint8_t> kinds,
                                             const sql::ColumnUse& use);

  // Whether the seek finds exactly the rows a join condition holds for, so
  // that testing it again after the seek changes nothing: `column = value`
  // (either way round) on a key column sought by that very value after the
  // column's affinity, where the value has no affinity of its own and the
  // comparison's collation is the key's; or `rowid = value` sought by that
  // value, compared under a numeric affinity, the value having no affinity
  // of its own or being a row id itself.
  bool answers(const sql::BoundExpr& term) const;

 private:
  // An equality key the seek applies in full.
  struct ExactKey {
    sql::SourceId source = 0;
    sql::ColumnNumber column = 0;
    sql::BoundExpr value;
    Collation collation;
  };
  std::vector<ExactKey> exact_;
  // The row id the seek finds by a value it applies in full.
  struct ExactRowid {
    sql::SourceId source = 0;
    sql::BoundExpr value;
  };
  std::optional<ExactRowid> exact_rowid_;
  tree::PagedTree* tree_ = nullptr;
  pool::Pool* pool_ = nullptr;
  std::vector<expr::tree::EvalPtr> keys_;
  std::optional<hash::IntegerKeys> integers_;  // a one-value key's integer program
  // A key calls a registered function, which may do anything between probes.
  bool calls_registered_ = false;
  std::optional<loops::KeyRange> range_;  // after the keys' prefix
  bool rowid_ = false;
  // Of the sought tree's rows, in output order: the identity columns of a
  // secondary index that looks the table up; every table column of one
  // that answers alone.
  std::vector<std::uint64_t> columns_;
  bool covering_ = false;
  // Through a secondary index: the table looked up by the entry's identity
  // columns, which sit right after the outer row until they are dropped.
  tree::PagedTree* table_ = nullptr;
  bool table_rowid_ = false;
  // The table positions the statement reads, when it reads not all of them:
  // the others come out NULL.
  std::optional<std::uint64_t> read_mask_;
  std::uint64_t offset_ = 0;
  std::uint64_t width_ = 0;
};

}  // namespace qv::exec::join::seek
