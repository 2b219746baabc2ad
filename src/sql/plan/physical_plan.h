#pragma once
// The planner's output: one PhysicalPlan per SELECT core, which the executor
// compiles into its pipeline, EXPLAIN QUERY PLAN describes and the engine
// keeps in its plan cache. Every FROM source becomes a PlannedSource whose
// AccessPath says how its rows are produced.
//
// A plan owns everything it refers to (its select, every expression, every
// nested plan of a subquery, recursive arm or compound arm) except the table
// descriptions, which it shares through TableHandle; nothing in a plan points
// into another plan. Every type here copies deeply through its copy
// constructor (copies share only the TableHandles) and compares structurally
// through operator==: table descriptions by content, and reals (costs, row
// estimates, real literals) by their bits, so a plan always equals its copy.
// Every B-tree a path reads is named by its root, a tree id.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/bound/column_use.h"
#include "sql/plan/levers.h"
#include "sql/bound/schema_info.h"
#include "sql/vtab/index_query.h"
#include "value/affinity.h"
#include "value/collation.h"

namespace qv::sql {

struct PhysicalPlan;
struct PlannedArm;

// One range bound of a seek. Bit 0 of the kind set means the bound value
// itself is excluded; `raw` means the value is used without the key column's
// affinity (rowid bounds are never raw: they are converted to INTEGER).
struct SeekBound {
  enum class Kind : std::uint8_t { AtLeast = 0, Above = 1, AtMost = 2, Below = 3 };
  BoundExpr value;
  bool raw = false;
  Kind kind = Kind::AtLeast;

  bool excludes_value() const { return (static_cast<std::uint8_t>(kind) & 1) != 0; }
  friend bool operator==(const SeekBound&, const SeekBound&) = default;
};

// A table column an index entry carries, and where the entry holds it.
struct CoveredColumn {
  // The entry position of the row locator (a rowid table's rowid alias).
  static constexpr std::size_t kRowLocator = std::numeric_limits<std::size_t>::max();
  ColumnNumber column = 0;
  std::size_t position = 0;
  friend bool operator==(const CoveredColumn&, const CoveredColumn&) = default;
};
using CoveringMap = std::vector<CoveredColumn>;

// A walk or seek of one index. With no equality value and no bound it walks
// the whole index (SCAN); otherwise it seeks (SEARCH).
struct IndexAccess {
  std::string index;  // as the catalog stores it
  BoundExprList equal;  // the equality prefix, one value per leading key column
  std::vector<std::size_t> raw_positions;  // positions in `equal` whose values take no affinity
  // Positions in `equal` sought as NULL (an IS NULL term; their value is a
  // NULL literal): there the key matches NULL rather than nothing.
  std::vector<std::size_t> null_positions;
  // One entry per key column used: the equality prefix, then the range column.
  std::vector<Collation> collations;
  std::vector<bool> descending;
  std::vector<std::optional<ColumnNumber>> key_columns;  // none for an expression key
  // For a WITHOUT ROWID table read through a secondary index: the entry
  // positions of the table's primary-key columns; empty otherwise.
  std::vector<std::size_t> locator_positions;
  // Present when the entry holds every column the statement reads of the source.
  std::optional<CoveringMap> covering;
  std::optional<SeekBound> lower;
  std::optional<SeekBound> upper;
  std::uint32_t table_root = 0;
  std::uint32_t index_root = 0;  // equal to table_root for a WITHOUT ROWID table's key
  bool without_rowid = false;

  bool seeks() const { return !equal.empty() || lower || upper; }
  friend bool operator==(const IndexAccess&, const IndexAccess&) = default;
};

// One seek of a SeekUnion.
struct IndexSeek {
  BoundExprList equal;
  std::vector<std::size_t> raw_positions;
  std::optional<SeekBound> lower;
  std::optional<SeekBound> upper;
  friend bool operator==(const IndexSeek&, const IndexSeek&) = default;
};

// One constraint offered to a virtual table's module.
struct VirtualConstraint {
  BoundExprList list;  // an IN list's values, or the IN subquery alone; else empty
  BoundExpr term;      // the WHERE term it comes from
  BoundExpr value;     // the operand compared with the column; a pattern term's pattern
  std::int32_t column = 0;  // -1: the rowid
  vtab::ConstraintOp op = vtab::ConstraintOp::Eq;
  bool usable = false;  // the value reads only sources before this one, or none
  friend bool operator==(const VirtualConstraint&, const VirtualConstraint&) = default;
};

// One ORDER BY term offered to a virtual table's module.
struct VirtualOrder {
  std::int32_t column = 0;  // -1: the rowid
  bool descending = false;
  friend bool operator==(const VirtualOrder&, const VirtualOrder&) = default;
};

// A line of EXPLAIN QUERY PLAN: a line at depth d+1 that follows one at depth d belongs under it.
struct ExplainLine {
  std::string text;
  std::uint16_t depth = 0;
  friend bool operator==(const ExplainLine&, const ExplainLine&) = default;
};

struct AccessPath {
  struct FullScan {
    std::uint32_t root = 0;
    friend bool operator==(const FullScan&, const FullScan&) = default;
  };
  struct RowidEq {
    BoundExpr value;
    std::uint32_t root = 0;
    friend bool operator==(const RowidEq&, const RowidEq&) = default;
  };
  struct RowidRange {
    std::optional<SeekBound> lower;
    std::optional<SeekBound> upper;
    std::uint32_t root = 0;
    friend bool operator==(const RowidRange&, const RowidRange&) = default;
  };
  using Index = IndexAccess;
  struct RowidIn {
    BoundExprList values;
    std::uint32_t root = 0;
    friend bool operator==(const RowidIn&, const RowidIn&) = default;
  };
  // One path per OR arm (RowidEq, RowidIn, an Index seek or a bound-free
  // SeekUnion of a rowid table), their rowids united.
  struct MultiIndexOr {
    std::vector<AccessPath> arms;
    std::uint32_t root = 0;
    friend bool operator==(const MultiIndexOr&, const MultiIndexOr&);
  };
  // Several seeks of one index. With `from_in_list` the seeks come from one
  // IN list, in list order (the executor puts them in key order); without it
  // they come from a row-value comparison written as an OR and are stored in
  // key order.
  struct SeekUnion {
    std::string index;
    std::vector<IndexSeek> seeks;
    std::vector<Collation> collations;
    std::vector<bool> descending;
    std::vector<std::optional<ColumnNumber>> key_columns;
    std::vector<std::size_t> locator_positions;
    std::optional<CoveringMap> covering;
    std::uint32_t table_root = 0;
    std::uint32_t index_root = 0;
    bool without_rowid = false;
    bool from_in_list = false;
    friend bool operator==(const SeekUnion&, const SeekUnion&) = default;
  };
  struct Subquery {
    std::vector<Affinity> affinities;  // one per result column
    Box<PhysicalPlan> plan;
    std::uint64_t columns = 0;
    bool correlated = false;
    friend bool operator==(const Subquery&, const Subquery&);
  };
  // A recursive common table expression; ordered when `order_by` is not empty.
  struct Recursive {
    std::vector<PlannedArm> seeds;
    std::vector<PlannedArm> steps;
    std::vector<BoundOrderTerm> order_by;
    OptionalExpr limit;
    OptionalExpr offset;
    std::uint64_t columns = 0;  // of the first seed
    friend bool operator==(const Recursive&, const Recursive&);
  };
  // The working rows of the recursive common table expression `cte`.
  struct RecursiveSelf {
    std::uint64_t cte = 0;
    friend bool operator==(const RecursiveSelf&, const RecursiveSelf&) = default;
  };
  struct VectorIndex {
    std::string index;
    Box<BoundExpr> query;  // the query vector
    std::uint64_t k = 0;
    std::uint32_t root = 0;
    friend bool operator==(const VectorIndex&, const VectorIndex&) = default;
  };
  struct VirtualScan {
    ModuleRef module;
    std::vector<VirtualConstraint> constraints;
    std::vector<VirtualOrder> order;
    std::optional<vtab::IndexQuery> answer;  // the module's answer; empty when planned
    friend bool operator==(const VirtualScan&, const VirtualScan&) = default;
  };

  enum class Kind : std::uint8_t {
    FullScan = 0, RowidEq = 1, RowidRange = 2, Index = 3, RowidIn = 4, MultiIndexOr = 5, SeekUnion = 6,
    Subquery = 7, Recursive = 8, RecursiveSelf = 9, VectorIndex = 10, VirtualScan = 11,
  };
  using Node = std::variant<FullScan, RowidEq, RowidRange, Index, RowidIn, MultiIndexOr, SeekUnion, Subquery,
                            Recursive, RecursiveSelf, VectorIndex, VirtualScan>;

  Node node;

  AccessPath();  // a FullScan of root 0
  template <class T>
    requires kIsAlternative<std::remove_cvref_t<T>, Node>
  AccessPath(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT: implicit from an alternative

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }

  // The EXPLAIN QUERY PLAN line of this path over the source `name`, its
  // terms labelled "?".
  std::string describe(std::string_view name) const;
  // The same with terms labelled by the column names of `table` when given.
  std::string describe_over(std::string_view name, const TableInfo* table) const;

  friend bool operator==(const AccessPath& a, const AccessPath& b);
};

// One FROM source as planned.
struct PlannedSource {
  std::string alias;  // the alias, else the table name
  std::optional<std::string> schema;  // the database name written before the table
  AccessPath access;
  // A LEFT, RIGHT or FULL joined source's ON condition (for a virtual table
  // whose ON conjuncts were offered to its path, only the unconsumed ones).
  OptionalExpr constraint;
  // On the first RIGHT or FULL joined source: the unconsumed ON conjuncts of
  // the inner-joined sources before it.
  OptionalExpr pushed;
  TableHandle table;
  double cost = 0;  // of reading the source once through `access`
  double rows = 0;  // rows `access` yields per read
  SourceId id = 0;
  // A LEFT joined plain table whose access path consumed every ON conjunct.
  bool constraint_consumed = false;
  JoinKind join = JoinKind::Comma;
  // What the plan's select reads of the source, when choosing its path
  // worked it out (a table with indexes); no part of the plan's identity.
  std::shared_ptr<const ColumnUse> reads;

  friend bool operator==(const PlannedSource& a, const PlannedSource& b);
};

enum class Grouping : std::uint8_t { None = 0, Aggregate = 1, GroupBy = 2 };

struct PhysicalPlan {
  BoundSelect select;  // after flattening and pushdown; its compounds moved to `compounds`
  std::vector<PlannedSource> sources;  // join order; empty without FROM
  // One entry per position in `sources`: the conditions tested once the
  // source at that position has produced its row.
  std::vector<OptionalExpr> source_filters;
  std::vector<PlannedArm> compounds;  // the arms after the first, each planned by itself
  // The unconsumed conditions that read no source of this select and call no
  // volatile function: evaluated once before any row; no rows unless true.
  OptionalExpr constant_filter;
  Levers levers;
  bool sorts_for_order_by = false;  // ORDER BY needs a sort
  bool walks_backwards = false;     // the first source is read in reverse
  bool reverses_output = false;     // the whole result comes out reversed
  bool groups_in_order = false;     // GROUP BY needs no sort
  // DISTINCT needs no temporary tree: the first source delivers the result
  // columns' order, or its rows are distinct already (a unique key among them).
  bool distinct_in_order = false;
  bool has_subquery = false;        // the select, a remaining condition or an arm holds a subquery
  Grouping grouping = Grouping::None;

  // EXPLAIN QUERY PLAN: the lines with their depths, the top node at depth 0.
  std::vector<ExplainLine> describe_tree() const;
  // The texts of describe_tree, without depths.
  std::vector<std::string> describe() const;
  // The lines of an UPDATE's or DELETE's row access (" USING COVERING INDEX "
  // shown as " USING INDEX ").
  std::vector<std::string> describe_write() const;
  // The largest planned source id in this plan, its subquery and recursive
  // plans and its compound arms; 0 when there is none.
  SourceId max_source_id() const;

  friend bool operator==(const PhysicalPlan&, const PhysicalPlan&);
};

// One compound arm (or recursive seed or step) with its own plan.
struct PlannedArm {
  CompoundOp op = CompoundOp::Union;
  PhysicalPlan plan;
  friend bool operator==(const PlannedArm&, const PlannedArm&);
};

}  // namespace qv::sql
