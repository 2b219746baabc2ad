#pragma once
// The stages of a planned SELECT: one per tree (or set of rows) the statement
// reads, in join order, each naming how it is read. They depend only on the
// plan and the schema, so the engine prepares them once per statement; a
// pipeline is built from them for every run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exec/expr/correlation.h"
#include "exec/catalog.h"
#include "exec/plan/force_plan.h"
#include "sql/bound/column_use.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::physical::stages {

enum class StageKind : std::uint8_t {
  Scan = 0, Range = 1, RangeReverse = 2, SkipScan = 3, PointProbe = 4, SeekUnion = 5, RangeUnion = 6,
  IndexNestedLoop = 7, VectorSearch = 8, ScanSubquery = 9,
};

// "SCAN", "RANGE", ... as descriptions print them.
std::string_view kind_name(StageKind kind);

struct Stage {
  // Bit n set: tree column n (n < 64) is read; none: every column.
  std::optional<std::uint64_t> mask;
  // Columns delivered after the layout's own: a name and its arguments.
  std::vector<std::pair<std::string, sql::BoundExprList>> expression_columns;
  sql::SourceId source_id = 0;
  std::uint64_t source_position = 0;
  std::uint64_t offset = 0;  // first column of the stage in the joined row
  std::uint64_t width = 0;   // columns the stage contributes
  // A layout of the stage's own (rows that are not a tree's); none: its tree's.
  std::shared_ptr<const TreeLayout> layout;
  std::uint64_t tree = 0;
  bool table_lookup = false;  // looks the table row up by what the stage before yields
  StageKind kind = StageKind::Scan;
};

// The plan's correlated subqueries, prepared by the first pipeline built over
// a Prepared and taken, their remembered answers cleared, by every later one.
struct CorrelationCache {
  std::optional<std::vector<correlate::Correlation>> list;
};

struct Prepared {
  std::vector<Stage> stages;
  catalog::ForcePlan force;
  // Shared by the copies of a Prepared.
  std::shared_ptr<CorrelationCache> correlations = std::make_shared<CorrelationCache>();
  // What the statement reads of its first source, when preparing learnt it:
  // the chain builder takes its scan's columns from it rather than walking
  // the select again. Shared by the copies; none: found where needed.
  std::shared_ptr<const sql::ColumnUse> first_reads;

  // One line per stage: "{kind} tree {id}", " (rowid lookup)" after a table lookup.
  std::vector<std::string> describe() const;
};

// The stages of the plan's sources, with the column masks of the columns the
// statement reads. Shapes no stage is built for are refused (code 21).
Result<Prepared> prepare(const sql::PhysicalPlan& plan, TreeCatalog& catalog, catalog::ForcePlan force = {});

// Appends a stage of rows held in memory: `columns` columns of kind 3 at the
// running offset, which grows by them.
void subquery_stage(std::vector<Stage>& stages, std::uint64_t source_position, sql::SourceId source,
                    std::uint64_t columns, std::uint64_t& offset);

// The joined row the operators of a pipeline read.
struct RowLayout {
  std::vector<std::shared_ptr<const TreeLayout>> layouts;  // one per stage
  std::vector<std::uint8_t> kinds;                         // one per joined-row column
  // The joined-row columns whose plain order the first stage delivers its
  // rows in; empty when a later stage is not a table lookup, or the first
  // is read in reverse.
  std::vector<std::uint64_t> delivered;
};

Result<RowLayout> row_layout(const std::vector<Stage>& stages, TreeCatalog& catalog);

// Code 21 with the text as message and detail.
DbError refusal(std::string text);

}  // namespace qv::exec::physical::stages
