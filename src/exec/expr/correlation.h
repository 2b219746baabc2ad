#pragma once
// Subqueries that read the row being processed. Each one is prepared once:
// its references to columns of the outer row become statement parameters
// (internal slots above every one its select already uses), and the
// rewritten select is planned. Per row, the parameters are set from the row,
// the subquery runs for at most one row, and the answer is composed: EXISTS
// gives 0 or 1, a scalar subquery its first value, an IN the whole test's value.
// Declared here, below the operators that hold correlations (joins, filters,
// writes); preparing and answering plan and run the subquery, so they are
// defined with the SELECT run, in plan/correlation.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "sql/plan/physical_plan.h"
#include "sql/rewrite/rewrite.h"
#include "value/value.h"

namespace qv::exec::correlate {

// One subquery to answer per row.
struct Collected {
  sql::BoundSelect select;
  std::uint64_t slot = 0;
  bool negated = false;
  sql::SubqueryKind kind = sql::SubqueryKind::Exists;
  std::optional<sql::BoundExpr> in_test;  // for IN: the whole test, its left operand included
};

// Appends the subqueries of the expression that read an outer row (every
// one when `all`), each slot once; subquery blocks are not searched.
void collect_subqueries(const sql::BoundExpr& expr, std::vector<Collected>& out, bool all);

// The ids of the sources a select reads itself: its FROM tree (derived
// selects included) and its compound arms, appended in that order.
void source_ids(const sql::BoundSelect& select, std::vector<sql::SourceId>& out);
// Visitors of a select's expressions (sql::rewrite::rewrite_select): a deep
// copy of each subquery's select / the ids of each subquery's own sources.
sql::rewrite::Visitor collect_subquery_blocks(std::vector<sql::BoundSelect>& blocks);
sql::rewrite::Visitor collect_subquery_sources(std::vector<sql::SourceId>& sources);

// The position in the outer row of a column (or, with no column, the rowid) of an outer source.
using Resolver = std::function<std::optional<std::uint64_t>(sql::SourceId, std::optional<sql::ColumnNumber>)>;
// The positions of a row that ends at `width`, as `joined` places them in
// the whole joined row: one at or past the end is not carried.
Resolver carried_position(Resolver joined, std::uint64_t width);
// The value at a position of the outer row.
using RowReader = std::function<Result<Datum>(std::uint64_t)>;

class KeptProbes;

class Correlation {
 public:
  // With `kept`, a direct probe may answer from leaves earlier probes kept.
  Result<Value> answer_from(TreeCatalog& catalog, physical::params::Params& params, const RowReader& row,
                            KeptProbes* kept = nullptr);
  Result<Value> answer(TreeCatalog& catalog, physical::params::Params& params, const OwnedRow& row);
  void forget() { cached_.reset(); }
  bool cacheable() const { return cacheable_; }

  const std::vector<std::pair<std::uint64_t, std::uint32_t>>& parameters() const { return parameters_; }
  // Whether an EXISTS is answered by probing the tree with the outer row's values.
  bool probes_directly() const { return probe_.has_value(); }

 private:
  friend Result<std::vector<Correlation>> prepare(std::vector<Collected> collected, const Resolver& resolver,
                                                  sql::Levers levers, std::optional<std::uint32_t> written_root);
  // Shared by copies, and kept in one place for the compiled statement that reads it.
  std::shared_ptr<const sql::PhysicalPlan> plan_;
  // The subquery's stages and its compiled form, made at the first answer.
  struct Run;
  std::shared_ptr<Run> run_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> parameters_;  // (outer position, slot)
  // EXISTS over a bare key lookup: the tree, and per key value its outer
  // position and the affinity it takes (none: used as it is).
  struct Probe {
    std::uint64_t tree = 0;
    bool rowid = false;
    std::vector<std::pair<std::uint64_t, std::optional<Affinity>>> keys;
    std::vector<std::uint8_t> classes;  // the tree's key column kinds: 1 keeps reals
    // With a rowid key, the further terms: those tested on the row it finds
    // (reading `source`'s columns) and those reading the outer row alone,
    // tested first; the parameters they read are set from the outer row.
    std::optional<sql::BoundExpr> row_terms;
    std::optional<sql::BoundExpr> outer_terms;
    sql::SourceId source = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> term_parameters;
  };
  // The terms of the probe compiled for the parameters of one statement run, made at the first answer.
  struct ProbeTerms;
  Result<ProbeTerms*> probe_terms(TreeCatalog& catalog, physical::params::Params& params);
  Result<Value> probe(TreeCatalog& catalog, const RowReader& row, KeptProbes* kept, ProbeTerms* terms) const;
  std::shared_ptr<ProbeTerms> terms_;
  // The answer given by the subquery's rows, kept when cacheable.
  Result<Value> answer_of(const RowSet& rows);
  Value remembered(Value answer);
  std::optional<Probe> probe_;
  std::optional<Value> cached_;
  bool negated_ = false;
  bool cacheable_ = false;
  bool compiles_ = true;  // runs through its compiled form while it may
  sql::SubqueryKind kind_ = sql::SubqueryKind::Exists;  // Exists or Scalar once prepared
};

// With `written_root` every subquery was asked for (a write statement's):
// one that reads no outer row and not that table keeps its first answer.
Result<std::vector<Correlation>> prepare(std::vector<Collected> collected, const Resolver& resolver,
                                         sql::Levers levers, std::optional<std::uint32_t> written_root = std::nullopt);

// The correlated subqueries of the expressions, prepared.
Result<std::vector<Correlation>> correlations_in(std::span<const sql::BoundExpr> expressions, const Resolver& resolver,
                                                 sql::Levers levers);
// Every subquery of the expressions, correlated or not, for a statement that writes the table of `root`.
Result<std::vector<Correlation>> correlations_in_every(std::span<const sql::BoundExpr> expressions,
                                                       const Resolver& resolver, sql::Levers levers,
                                                       std::uint32_t root);

}  // namespace qv::exec::correlate
