/*
 * Prices one access path of a table from its row statistics. path_cost reads the row count once
 * and branches on the path's kind; index walks and the seeks of a union go through index_estimate,
 * and OR arms recurse into path_cost. Costs are in relative units, where one descent of a tree
 * costs log2 of the rows. Costs and nearly all row counts are kept at 1 or more, so an empty table
 * still gives paths that can be compared.
 */
#include "sql/plan/path_cost.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qv::sql::plan {
namespace {

// log2 of the rows, at least 1. A power of two (the rows every table not
// analysed is taken to have) is its exponent, read from the bits without a
// call into the maths library; any other count is std::log2's answer.
double log_rows(double n) {
  const double rows = std::max(n, 2.0);
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  const auto bits = std::bit_cast<std::uint64_t>(rows);
  // With rows at least 2 the sign bit is clear and the number is normal, so zero fraction bits
  // mean a power of two. Infinity has a zero fraction as well, hence the second test. For 1048576
  // the top bits hold 1043, and 1043 - 1023 gives 20.
  if ((bits & kFraction) == 0 && rows <= std::numeric_limits<double>::max())
    return static_cast<double>(static_cast<std::int64_t>(bits >> 52) - 1023);
  return std::log2(rows);
}

const IndexInfo* find_index(const TableInfo& table, std::string_view name) {
  for (const IndexInfo& index : table.indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

std::uint64_t bound_count(const std::optional<SeekBound>& lower, const std::optional<SeekBound>& upper) {
  return (lower ? 1 : 0) + (upper ? 1 : 0);
}

}  // namespace

Estimate index_estimate(const TableInfo& table, std::string_view name, std::uint64_t e, std::uint64_t b,
                        bool covering, double n) {
  const IndexInfo* index = find_index(table, name);
  const double l = log_rows(n);
  double d = 0;
  // A walk of a whole partial index visits the index's own analysed entries, not the table's n
  // rows. As soon as there is an equality or a bound, the estimate below starts from n or the
  // prefix statistics instead.
  if (index != nullptr && e == 0 && b == 0 && index->partial_sql && index->analysed_rows) {
    d = std::max(static_cast<double>(*index->analysed_rows), 1.0);
  } else {
    double x = n;
    if (index == nullptr) {
      // Without a description of the index each equality is taken to keep a tenth: 1000 rows and
      // two equalities leave 10.
      for (std::uint64_t i = 0; i < e; ++i) x /= 10;
    } else if (e > 0 && !index->prefix_rows.empty()) {
      // Entry i of prefix_rows belongs to the first i + 1 key columns, so e equalities read entry
      // e - 1. These statistics come before the unique test and the default guesses.
      if (e - 1 < index->prefix_rows.size()) x = static_cast<double>(index->prefix_rows[e - 1]);
    } else if (index->unique) {
      // Equality on every column of a unique index is taken to find one row; fewer equalities use
      // the same default as an ordinary index.
      if (e >= index->columns.size()) {
        x = 1;
      } else if (e > 0) {
        x = cost::default_equality_rows(e, n);
      }
    } else if (e > 0) {
      x = cost::default_equality_rows(e, n);
    }
    // One bound keeps a quarter and two keep a sixteenth, on top of the equalities: 1600 rows
    // become 400 or 100.
    if (b == 1) x *= 0.25;
    if (b >= 2) x *= 0.0625;
    d = std::max(x, 1.0);
  }
  // An entry that does not cover the query needs a table lookup, so each row weighs 4: 10 rows out
  // of 1024 cost 4 * 10 + 10 = 50. A covering entry weighs only its share of the row's width; with
  // a share of 0.5 the same read costs 10 + 5 = 15.
  if (index == nullptr || !covering) return {4 * d + l, d};
  const double share = cost::entry_share(index->columns.size(), table.columns.size());
  return {l + std::max(share * d, 1.0), d};
}

Estimate path_cost(const TableInfo& table, const AccessPath& path) {
  const double n = cost::table_rows(table);
  const double l = log_rows(n);
  switch (path.kind()) {
    case AccessPath::Kind::FullScan:
    case AccessPath::Kind::Subquery:
    case AccessPath::Kind::Recursive:
      // The cost is raised to 1 but the rows are not: a count of 0 gives cost 1 and rows 0.
      return {std::max(n, 1.0), n};
    case AccessPath::Kind::RowidEq:
      return {l + 1, 1};
    case AccessPath::Kind::RowidRange: {
      const auto& range = *path.as<AccessPath::RowidRange>();
      const std::uint64_t bounds = bound_count(range.lower, range.upper);
      const double r = bounds == 2 ? n / 16 : bounds == 1 ? n / 4 : n;
      const double c = std::max(r, 1.0);
      return {l + c, c};
    }
    case AccessPath::Kind::Index: {
      // A WITHOUT ROWID table's own key holds the rows: nothing more to look up.
      const auto& index = *path.as<AccessPath::Index>();
      const bool own_key = index.without_rowid && index.index_root == index.table_root;
      return index_estimate(table, index.index, index.equal.size(), bound_count(index.lower, index.upper),
                            index.covering.has_value() || own_key, n);
    }
    case AccessPath::Kind::RowidIn: {
      const auto& in = *path.as<AccessPath::RowidIn>();
      const double d = in.values.empty() ? 1.0 : static_cast<double>(in.values.size());
      // Each value pays its own descent plus one row: 3 values over 1024 rows cost 3 * (10 + 1) =
      // 33.
      return {d * (l + 1), d};
    }
    case AccessPath::Kind::MultiIndexOr: {
      double cost = 0;
      double rows = 0;
      for (const AccessPath& arm : path.as<AccessPath::MultiIndexOr>()->arms) {
        const Estimate estimate = path_cost(table, arm);
        cost += estimate.cost;
        rows += estimate.rows;
      }
      const double r = std::max(rows, 1.0);
      // The arms only find rowids, so reading the united rows from the table is added. Two RowidEq
      // arms over 1024 rows cost 11 + 11 + 10 + 2 = 34. Rows found by several arms are counted
      // once per arm.
      return {cost + l + r, r};
    }
    case AccessPath::Kind::SeekUnion: {
      const auto& seeks = *path.as<AccessPath::SeekUnion>();
      double cost = 0;
      double rows = 0;
      for (const IndexSeek& seek : seeks.seeks) {
        const Estimate estimate = index_estimate(table, seeks.index, seek.equal.size(),
                                                 bound_count(seek.lower, seek.upper), seeks.covering.has_value(), n);
        cost += estimate.cost;
        rows += estimate.rows;
      }
      return {cost, std::max(rows, 1.0)};
    }
    case AccessPath::Kind::RecursiveSelf:
      return {1, 1};
    case AccessPath::Kind::VectorIndex: {
      // The search returns at most k rows, and no more than the table has.
      const double c = std::max(std::min(n, static_cast<double>(path.as<AccessPath::VectorIndex>()->k)), 1.0);
      return {l + c, c};
    }
    case AccessPath::Kind::VirtualScan: {
      std::uint64_t usable = 0;
      for (const VirtualConstraint& constraint : path.as<AccessPath::VirtualScan>()->constraints) {
        if (constraint.usable) ++usable;
      }
      // Each usable constraint adds 8 to the divisor rather than multiplying it: 1024 rows with
      // two usable constraints give 1024 / 16 = 64.
      const double c = usable == 0 ? std::max(n, 1.0) : std::max(n / (8.0 * static_cast<double>(usable)), 1.0);
      return {c, c};
    }
  }
  return {std::max(n, 1.0), n};
}

}  // namespace qv::sql::plan
