#pragma once
// The reader of a pipeline's first stage for one run: its form follows the
// stage's kind and its source's access path, and its keys, bounds, row ids
// and candidates are evaluated once, with the values of the run it reads for.
// The stages, the row layout and the chain are built once; the source is
// built again for every run, a kept probe's with only its key evaluated anew.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/catalog.h"
#include "exec/expr/lower.h"
#include "exec/params.h"
#include "exec/plan/source.h"
#include "exec/plan/stages.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::chain {

// What the chain builder found out about the first stage.
struct SourceInputs {
  const sql::PhysicalPlan* plan = nullptr;
  TreeCatalog* catalog = nullptr;
  // The stages, copied: a pipeline may outlive the Prepared it was built from (a statement moves its own).
  std::vector<physical::stages::Stage> stages;
  // Places the first source's columns in the joined row; its parameters are replaced by the run's.
  physical::LowerContext context;
  std::vector<std::uint8_t> kinds;  // the joined row's column kinds
  std::optional<std::uint64_t> limit;  // LIMIT as the chain was built with it
  // The rows after which the first stage may stop (the chain counts them as they come).
  std::optional<std::uint64_t> row_cap;
  bool covered = false;      // the lone scan reads an index in its table's place
  bool whole_where = false;  // the source's seek reaches its rows; the whole WHERE decides
  // The tree columns a scan carries (source_column_mask), found once; none: found for each run.
  std::optional<std::uint64_t> mask;
  // The columns a range or a probe that alone decides its seek's terms carries, found at the first run.
  mutable std::optional<std::uint64_t> range_mask;
  // The stored table's (or covering index's) tree, pool and layout, found at
  // the first run that reads one: they last as long as the chain, which holds
  // the same catalog's trees.
  struct Read {
    tree::PagedTree* tree = nullptr;
    pool::Pool* pool = nullptr;
    std::shared_ptr<const TreeLayout> layout;
  };
  mutable std::optional<Read> read;
  // The first stage's read as the first run built it, when no run's values
  // change its form: a probe of a rowid table by its row id, or a walk of an
  // index's equality range (no condition of the plan is evaluated before
  // it). Later runs evaluate only its key again, a walk's into the range it
  // keeps; the trees are those `read` holds, for as long.
  struct KeptProbe {
    const sql::AccessPath::RowidEq* rowid = nullptr;  // else `index`
    const sql::AccessPath::Index* index = nullptr;
    tree::PagedTree* tree = nullptr;
    paged::ScanOptions options;  // what the probe or the walk carries
    tree::PagedTree* index_tree = nullptr;
    std::shared_ptr<const TreeLayout> index_layout;
    bool backwards = false;
    // The walk's range, refilled by each run that finds no other run holding it.
    std::shared_ptr<physical::stages::KeptRange> range;
  };
  mutable std::optional<KeptProbe> probe;
};

Result<physical::stages::Source> build_source(const SourceInputs& inputs, physical::params::Params& params);

// The tree columns a scan of the source must carry: those the select reads
// of it, and the row's identity when it reads the row id; the others read NULL.
std::uint64_t source_column_mask(const sql::BoundSelect& select, sql::SourceId source, const TreeLayout& layout);

// Whether the access path seeks a key that is an expression, which its terms
// cannot yet be compared with: such a source is filtered by the whole WHERE.
bool seeks_an_expression_key(const sql::AccessPath& access);

// Whether the access path's rows come from one tree alone: a full scan, or a
// covering index walked whole or over a range of ascending plain key columns.
bool reads_only_the_index(const sql::AccessPath& access);

}  // namespace qv::exec::chain
