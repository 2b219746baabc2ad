#include "exec/plan/join_steps.h"

#include <algorithm>
#include <map>

#include "exec/join/equi_keys.h"
#include "exec/constant.h"
#include "exec/join/correlated.h"
#include "exec/errors.h"
#include "exec/join/hash.h"
#include "exec/join/keyed_seek.h"
#include "exec/join/loops.h"
#include "exec/join/probed.h"
#include "exec/join/store.h"
#include "exec/join/lateral_module.h"
#include "exec/sort/row.h"
#include "exec/scan/scan.h"
#include "exec/plan/build_source.h"
#include "exec/plan/run.h"
#include "exec/plan/stages.h"
#include "exec/plan/recursive.h"
#include "exec/plan/virtual_columns.h"
#include "sql/bound/bound_utilities.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/terms.h"
#include "sql/rewrite/rewrite.h"

namespace qv::exec::join::steps {

using expr::tree::EvalPtr;
using expr::tree::ExprTree;
using ops::collect::SinkPtr;

struct JoinSteps::Source {
  const sql::PlannedSource* planned = nullptr;
  std::shared_ptr<const TreeLayout> layout;
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  std::optional<RowSet> rows;  // a source that is not a stored table: its rows, read at prepare
  // The first source when it is a FROM subquery or a recursive CTE: its rows
  // are pushed as they are made when the chain runs, not read at prepare.
  bool streamed = false;
  // A virtual table whose arguments read the rows before it: asked per outer
  // row with these values (the constraints' values, in order).
  std::optional<VirtualCall> call;
  std::vector<const sql::BoundExpr*> arguments;
  Kind kind = Kind::Inner;
};

namespace {

Kind kind_of(sql::JoinKind join) {
  switch (join) {
    case sql::JoinKind::Left: return Kind::Left;
    case sql::JoinKind::Right: return Kind::Right;
    case sql::JoinKind::Full: return Kind::Full;
    default: return Kind::Inner;
  }
}

bool is_stored_table(const sql::PlannedSource& source) {
  return source.table && source.table->kind == sql::TableKind::Table && !source.access.as<sql::AccessPath::Subquery>();
}

// The columns of derived rows: each in its own position, of any kind.
std::shared_ptr<const TreeLayout> derived_layout(std::uint64_t width) {
  auto layout = std::make_shared<TreeLayout>();
  layout->width = width;
  layout->classes.assign(width, 3);
  for (std::uint64_t c = 0; c < width; ++c) layout->column_map.push_back(c);
  return layout;
}

// A virtual table's columns as the statement reads them, in table order,
// each at its place in the row the table answers.

// Whether the first source's rows may flow through the chain as they are
// made: a FROM subquery that reads no outer row and no other reader shares,
// or a recursive CTE (its own queue is held by the loop that fills it).
bool streams_first(const sql::PlannedSource& planned) {
  if (const auto* sub = planned.access.as<sql::AccessPath::Subquery>())
    return !sub->correlated && !sub->plan->select.shared;
  return planned.access.as<sql::AccessPath::Recursive>() != nullptr;
}

// Rows of a streamed first source, made as wide as its place in the joined
// row: missing columns read NULL.
class Widened final : public ops::collect::Sink {
 public:
  Widened(std::uint64_t width, ops::collect::Sink& next) : width_(width), next_(next) {}
  Result<bool> push(const Batch& batch) override {
    if (batch.width() == width_) return next_.push(batch);
    Batch widened = batch;
    widened.columns.resize(width_, Vector::constant(Datum::null()));
    return next_.push(widened);
  }
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

 private:
  std::uint64_t width_;
  ops::collect::Sink& next_;
};

// Absorbs what is pushed into a row store.
class IntoStore final : public ops::collect::Sink {
 public:
  explicit IntoStore(store::RowStore& store) : store_(store) {}
  Result<bool> push(const Batch& batch) override {
    QV_TRY_VOID(store_.absorb(batch));
    return false;
  }
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    store_.clear();
    return {};
  }

 private:
  store::RowStore& store_;
};

// Whether a subquery inside the expression reads a row of an enclosing select.
bool holds_correlated(const sql::BoundExpr& expr) {
  if (!sql::plan::holds_subquery(expr)) return false;
  bool found = false;
  sql::BoundExpr copy = expr;
  sql::rewrite::rewrite_expr(copy, [&](sql::BoundExpr& e) {
    if (const auto* sub = e.as<sql::BoundExpr::Subquery>())
      if (sub->block && !sub->block->correlations.empty()) found = true;
  });
  return found;
}

Result<EvalPtr> compile_all(const std::vector<sql::BoundExpr>& terms, physical::LowerContext& context,
                            std::span<const std::uint8_t> kinds) {
  std::optional<ExprTree> all;
  for (const sql::BoundExpr& term : terms) {
    QV_TRY(ExprTree t, physical::lower_expr(term, context));
    all = all ? ExprTree(ExprTree::And{std::move(*all), std::move(t)}) : std::move(t);
  }
  if (!all) return EvalPtr();
  return expr::tree::compile(*all, kinds);
}

SinkPtr filtered(EvalPtr predicate, SinkPtr next) {
  if (!predicate) return next;
  return std::make_unique<ops::row::Filter>(std::move(predicate), std::move(next));
}

// Every expression of the select whose correlated subqueries are answered per joined row.
std::vector<const sql::BoundExpr*> row_expressions(const sql::BoundSelect& select) {
  std::vector<const sql::BoundExpr*> out;
  if (select.filter) out.push_back(&*select.filter);
  // An outer join's ON is answered by its own join.
  for (const sql::BoundSource& source : select.sources)
    if (source.constraint && (source.join == sql::JoinKind::Comma || source.join == sql::JoinKind::Inner ||
                              source.join == sql::JoinKind::Cross))
      out.push_back(&*source.constraint);
  for (const sql::BoundResultColumn& column : select.columns) out.push_back(&column.expr);
  for (const sql::BoundOrderTerm& term : select.order_by) out.push_back(&term.expr);
  // An aggregate's arguments and FILTER are read off every joined row.
  for (const sql::BoundAggregate& aggregate : select.aggregates) {
    for (const sql::BoundExpr& argument : aggregate.arguments) out.push_back(&argument);
    if (aggregate.filter) out.push_back(&*aggregate.filter);
  }
  return out;
}

// Whether the plan's condition over no row is there and not true. One that
// cannot be computed this early (it reads a subquery's answer) rules out nothing.
Result<bool> constant_rules_out(const sql::PhysicalPlan& plan, physical::LowerContext& context) {
  if (!plan.constant_filter || sql::plan::holds_subquery(*plan.constant_filter)) return false;
  QV_TRY(ExprTree lowered, physical::lower_expr(*plan.constant_filter, context));
  QV_TRY(Value v, constant::evaluate_compiled(lowered));
  return !ops::row::is_true(OwnedDatum::from(v).view());
}

// Whether a term of the join's condition pairs an outer and an inner
// column by equality, so that a hash join can take the source.
Result<bool> has_equality_keys(const std::vector<sql::BoundExpr>& terms, physical::LowerContext& context,
                               std::uint64_t offset, std::uint64_t width) {
  for (const sql::BoundExpr& term : terms) {
    if (sql::plan::holds_subquery(term)) continue;
    QV_TRY(ExprTree lowered, physical::lower_expr(term, context));
    if (autoindex::equi_key_of(lowered, offset, width)) return true;
  }
  return false;
}

// The program that takes a one-value key over whole batches where it is an integer.
std::optional<hash::IntegerKeys> integer_program(const std::vector<ExprTree>& keys) {
  if (keys.size() != 1) return std::nullopt;
  return hash::IntegerKeys::of(keys[0]);
}

// Appends the ids of the subqueries that an evaluation reaches only under
// a condition: in a CASE's THEN and ELSE arms and its WHENs after the
// first, and on the right of an AND or OR (not reached once the left side
// decides).
void conditional_subqueries(const sql::BoundExpr& expr, bool conditional, std::vector<std::uint64_t>& out) {
  if (const auto* sub = expr.as<sql::BoundExpr::Subquery>(); sub != nullptr && conditional) out.push_back(sub->id);
  const sql::BoundExpr* left = nullptr;
  const sql::BoundExpr* right = nullptr;
  if (const auto* both = expr.as<sql::BoundExpr::And>()) left = both->left.get(), right = both->right.get();
  if (const auto* either = expr.as<sql::BoundExpr::Or>()) left = either->left.get(), right = either->right.get();
  if (left != nullptr) {
    conditional_subqueries(*left, conditional, out);
    conditional_subqueries(*right, true, out);
    return;
  }
  if (const auto* choice = expr.as<sql::BoundExpr::Case>()) {
    if (choice->operand) conditional_subqueries(*choice->operand, conditional, out);
    for (std::size_t k = 0; k < choice->branches.size(); ++k) {
      conditional_subqueries(choice->branches[k].first, conditional || k > 0, out);
      conditional_subqueries(choice->branches[k].second, true, out);
    }
    if (choice->otherwise) conditional_subqueries(*choice->otherwise, true, out);
    return;
  }
  for (const sql::BoundExpr* child : expr.children()) conditional_subqueries(*child, conditional, out);
}

// A call that answers the correlated subquery from the outer row's values
// it reads (its arguments, in the order of its parameters), with the
// statement's parameters as they stand at the call.
ExprTree answered_when_reached(correlate::Correlation correlation, TreeCatalog& catalog,
                               const physical::params::Params& params) {
  ExprTree::External call;
  std::vector<std::uint64_t> positions;
  for (const auto& [position, slot] : correlation.parameters()) {
    call.arguments.push_back(ExprTree::column(position));
    positions.push_back(position);
  }
  auto shared = std::make_shared<correlate::Correlation>(std::move(correlation));
  // The statement's values are read through their shared slots, which live
  // as long as the call does (the Params they came in may not).
  auto base = std::make_shared<const physical::params::Params>(params.without_subqueries());
  const physical::params::SharedSlots statement = params.slots();
  TreeCatalog* trees = &catalog;
  call.body = ::qv::expr::tree::make_scalar_body([shared, positions, base, statement, trees](std::span<const Value> args)
                                                     -> Result<Value> {
    std::vector<OwnedDatum> values;
    values.reserve(args.size());
    for (const Value& v : args) values.push_back(OwnedDatum::from(v));
    const correlate::RowReader reader = [&](std::uint64_t p) -> Result<Datum> {
      for (std::size_t k = 0; k < positions.size(); ++k)
        if (positions[k] == p) return values[k].view();
      return Datum::null();
    };
    physical::params::Params working = base->clone();
    {
      auto from = statement->lock();
      auto into = working.slots()->lock();
      if (from.broken() || into.broken()) return fail(physical::params::broken_slots());
      into->copy_from(*from);
    }
    return shared->answer_from(*trees, working, reader);
  });
  return ExprTree(std::move(call));
}

// The ids of the correlated subqueries in the arguments of the table-valued
// functions asked per outer row.
std::vector<std::uint64_t> argument_subqueries(const std::vector<JoinSteps::Source>& sources) {
  std::vector<correlate::Collected> found;
  for (const JoinSteps::Source& source : sources)
    if (source.call)
      for (const sql::BoundExpr* argument : source.arguments) correlate::collect_subqueries(*argument, found, false);
  std::vector<std::uint64_t> slots;
  for (const correlate::Collected& c : found) slots.push_back(c.slot);
  return slots;
}

// Answers the correlated subqueries of the expressions that have no answer
// yet where each is evaluated, from the row it is evaluated over: the row
// must hold every outer column they read.
Result<void> answer_where_evaluated(const std::vector<const sql::BoundExpr*>& expressions,
                                    const correlate::Resolver& resolver, const sql::PhysicalPlan& plan,
                                    TreeCatalog& catalog, const physical::params::Params& params,
                                    physical::LowerContext& context) {
  std::vector<correlate::Collected> collected;
  for (const sql::BoundExpr* e : expressions) correlate::collect_subqueries(*e, collected, false);
  std::erase_if(collected, [&](const correlate::Collected& c) {
    return context.answers.contains(c.slot) || context.reached_answers.contains(c.slot);
  });
  if (collected.empty()) return {};
  std::vector<std::uint64_t> slots;
  for (const correlate::Collected& c : collected) slots.push_back(c.slot);
  QV_TRY(std::vector<correlate::Correlation> prepared, correlate::prepare(std::move(collected), resolver, plan.levers));
  for (std::size_t i = 0; i < prepared.size(); ++i)
    context.reached_answers.insert_or_assign(slots[i], answered_when_reached(std::move(prepared[i]), catalog, params));
  return {};
}

}  // namespace

bool wanted(const sql::PhysicalPlan& plan) {
  if (plan.sources.size() > 1) return true;
  if (!plan.sources.empty() && plan.sources[0].access.as<sql::AccessPath::Subquery>()) return true;
  if (!plan.has_subquery) return false;
  return std::ranges::any_of(row_expressions(plan.select), [](const sql::BoundExpr* e) { return holds_correlated(*e); });
}

JoinSteps::~JoinSteps() = default;

bool JoinSteps::reads_first() const {
  return !sources_.empty() && (sources_[0].rows.has_value() || sources_[0].streamed);
}

Result<std::unique_ptr<JoinSteps>> JoinSteps::prepare(const sql::PhysicalPlan& plan, physical::params::Params& params,
                                                      TreeCatalog& catalog, physical::LowerContext& context,
                                                      physical::stages::CorrelationCache* cache) {
  std::unique_ptr<JoinSteps> steps(new JoinSteps());
  steps->plan_ = &plan;
  steps->catalog_ = &catalog;
  // A condition over no row that is not true lets no row through: the
  // sources read here are then not read at all, so that a table-valued
  // function is not asked for arguments the condition rules out.
  QV_TRY(const bool ruled_out, constant_rules_out(plan, context));
  // A chain built without those sources' rows holds none for a later run's values.
  if (ruled_out) steps->reusable_ = false;
  std::uint64_t offset = 0;
  for (const sql::PlannedSource& planned : plan.sources) {
    Source source;
    source.planned = &planned;
    source.kind = kind_of(planned.join);
    source.offset = offset;
    bool without_rowid = false;
    if (steps->sources_.empty() && streams_first(planned)) {
      const auto* sub = planned.access.as<sql::AccessPath::Subquery>();
      const std::uint64_t width =
          sub ? std::max<std::uint64_t>(sub->columns, sub->plan->select.columns.size())
              : (planned.table ? planned.table->columns.size() : 0);
      source.layout = derived_layout(width);
      source.streamed = !ruled_out;
      if (ruled_out) source.rows = RowSet{};
      // Its rows are made with the values of the run that builds the chain.
      steps->reusable_ = false;
      without_rowid = true;
    } else if (const auto* sub = planned.access.as<sql::AccessPath::Subquery>()) {
      if (sub->correlated) return fail(errors::unhandled("a FROM subquery that reads an outer row"));
      physical::run::RunOutput out;
      if (!ruled_out) {
        QV_TRY(out, physical::run::run_select(*sub->plan, params, catalog));
      }
      std::uint64_t width = std::max<std::uint64_t>(sub->columns, sub->plan->select.columns.size());
      for (const OwnedRow& row : out.rows) width = std::max<std::uint64_t>(width, row.size());
      for (OwnedRow& row : out.rows) row.resize(width);
      source.layout = derived_layout(width);
      source.rows = std::move(out.rows);
      steps->reusable_ = false;
      without_rowid = true;
    } else if (const auto* scan = planned.access.as<sql::AccessPath::VirtualScan>(); scan && planned.table) {
      // A virtual table: asked per outer row when a constraint's value reads
      // a source before it, else read whole here.
      const auto layout = std::make_shared<const TreeLayout>(
          layout::virtual_table(exec::chain::virtual_columns(plan, planned), planned.table->columns.size()));
      source.layout = layout;
      std::vector<std::uint64_t> columns;
      for (std::uint64_t c = 0; c < layout->column_map.size(); ++c)
        if (layout->column_map[c]) columns.push_back(c);
      const std::vector<sql::SourceId> before = [&] {
        std::vector<sql::SourceId> ids;
        for (const Source& earlier : steps->sources_) ids.push_back(earlier.planned->id);
        return ids;
      }();
      bool lateral = false;
      VirtualCall call;
      call.table = planned.table->name;
      call.database = planned.table->database;
      call.columns = columns;
      call.rowid = layout->rowid.has_value();
      for (const sql::VirtualConstraint& constraint : scan->constraints) {
        if (!constraint.usable) continue;
        for (sql::SourceId id : sql::plan::sources_read(constraint.value))
          if (std::ranges::find(before, id) != before.end()) lateral = true;
        call.constrained.push_back(constraint.column);
        call.ops.push_back(constraint.op);
        source.arguments.push_back(&constraint.value);
      }
      if (lateral) {
        // A function's arguments are taken once, when the steps are built.
        for (const sql::ColumnUse::ModuleCall& f : layout->functions) {
          std::vector<Value> values;
          for (const sql::BoundExpr& argument : f.arguments) {
            QV_TRY(Value v, constant::literal_value(argument, params));
            values.push_back(std::move(v));
          }
          call.functions.emplace_back(f.name, std::move(values));
          steps->reusable_ = false;
        }
        source.call = std::move(call);
        // The function's rows exist only for an outer row, asked with its
        // values: none is left unmatched, so a RIGHT join of it is an inner
        // join and a FULL join a LEFT one.
        if (source.kind == Kind::Right) source.kind = Kind::Inner;
        if (source.kind == Kind::Full) source.kind = Kind::Left;
      } else {
        source.arguments.clear();
        std::optional<RowSet> rows = RowSet{};
        if (!ruled_out) {
          QV_TRY(rows, catalog.virtual_rows(*planned.table, planned.access, params,
                                            exec::chain::virtual_columns(plan, planned)));
        }
        if (!rows) return fail(errors::unhandled("a virtual table the caller does not have"));
        for (OwnedRow& row : *rows) row.resize(layout->width);
        source.rows = std::move(*rows);
        steps->reusable_ = false;
      }
      without_rowid = !layout->rowid;
    } else if (planned.access.as<sql::AccessPath::Recursive>() || planned.access.as<sql::AccessPath::RecursiveSelf>()) {
      RowSet rows;
      if (!ruled_out) {
        QV_TRY(rows, recursive::source_rows(planned, catalog, params));
      }
      const std::uint64_t width = planned.table ? planned.table->columns.size() : 0;
      for (OwnedRow& row : rows) row.resize(width);
      source.layout = derived_layout(width);
      source.rows = std::move(rows);
      without_rowid = true;
    } else if (is_stored_table(planned)) {
      source.layout = catalog.layout(planned.table->root);
      if (!source.layout || !catalog.tree(planned.table->root) || !catalog.pool_for(planned.table->root))
        return fail(errors::unhandled("a table the catalog has no tree for"));
      without_rowid = planned.table->without_rowid;
    } else {
      return fail(errors::unhandled("a source other than a stored table"));
    }
    source.width = source.layout->width;
    context.sources[planned.id] = physical::SourceColumns{source.layout, offset, without_rowid};
    steps->kinds_.insert(steps->kinds_.end(), source.layout->classes.begin(), source.layout->classes.end());
    steps->kinds_.resize(offset + source.width, 3);
    offset += source.width;
    steps->sources_.push_back(std::move(source));
  }
  steps->params_ = &params;
  // Correlated subqueries: answered per joined row, each answer a column past it.
  std::vector<correlate::Collected> collected;
  for (const sql::BoundExpr* e : row_expressions(plan.select)) correlate::collect_subqueries(*e, collected, false);
  // Outer references resolve to joined-row positions through the sources' places.
  std::map<sql::SourceId, physical::SourceColumns> places = context.sources;
  steps->resolver_ = [places](sql::SourceId id, std::optional<sql::ColumnNumber> column) -> std::optional<std::uint64_t> {
    const auto it = places.find(id);
    if (it == places.end()) return std::nullopt;
    const TreeLayout& layout = *it->second.layout;
    if (!column) return it->second.without_rowid ? std::nullopt : std::optional(it->second.offset);
    if (*column >= layout.column_map.size() || !layout.column_map[*column]) return std::nullopt;
    return it->second.offset + *layout.column_map[*column];
  };
  if (!collected.empty()) {
    std::vector<std::uint64_t> slots;
    for (const correlate::Collected& c : collected) slots.push_back(c.slot);
    std::vector<std::uint64_t> conditional;
    for (const sql::BoundExpr* e : row_expressions(plan.select)) conditional_subqueries(*e, false, conditional);
    // A table-valued function's arguments are taken before its rows exist:
    // their subqueries are answered from the outer row as the call is made.
    for (const std::uint64_t slot : argument_subqueries(steps->sources_)) conditional.push_back(slot);
    std::vector<correlate::Correlation> prepared;
    if (cache && cache->list && cache->list->size() == collected.size()) {
      prepared = *cache->list;
      for (correlate::Correlation& c : prepared) c.forget();
    } else {
      QV_TRY(prepared, correlate::prepare(std::move(collected), steps->resolver_, plan.levers));
      if (cache) cache->list = prepared;
    }
    // A subquery under a CASE arm is answered when its arm is reached, as
    // the arm's own value, so that a row that never reaches it never runs
    // it (nor fails in it). One that reads another's answer stays eager.
    const bool all_read_the_row = std::ranges::all_of(prepared, [&](const correlate::Correlation& c) {
      return std::ranges::all_of(c.parameters(), [&](const auto& parameter) { return parameter.first < offset; });
    });
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      const bool reached = all_read_the_row && std::ranges::find(conditional, slots[i]) != conditional.end();
      if (reached) {
        context.reached_answers.insert_or_assign(slots[i], answered_when_reached(std::move(prepared[i]), *context.catalog, params));
        continue;
      }
      context.answers[slots[i]] = offset + steps->correlations_.size();
      steps->correlations_.push_back(std::move(prepared[i]));
    }
    steps->kinds_.resize(offset + steps->correlations_.size(), 3);
  }
  return steps;
}

Result<SinkPtr> JoinSteps::wrap(SinkPtr head, physical::LowerContext& context) {
  const sql::PhysicalPlan& plan = *plan_;
  const sql::BoundSelect& select = plan.select;
  const std::size_t n = sources_.size();
  std::map<sql::SourceId, std::size_t> position;
  for (std::size_t k = 0; k < n; ++k) position[sources_[k].planned->id] = k;

  // ---- where each condition is tested
  // Conditions of inner joins (and WHERE) may be tested once the sources
  // they read are joined, but not before a later RIGHT or FULL join that
  // their scope reaches past: that join adds rows they must see.
  // A select without FROM still has its one empty row to test conditions on.
  const std::size_t places = std::max<std::size_t>(n, 1);
  std::vector<std::vector<sql::BoundExpr>> predicate(places), after(places), ahead(places);
  std::vector<sql::BoundExpr> last;  // conditions with correlated subqueries: after every join
  // A MATCH, or a condition on a hidden column, offered to a virtual
  // table's module is applied in its scan (by the module, or by the engine
  // where the module leaves it): no row value could test it again (a
  // full-text table's hidden column holds no text to compare).
  std::vector<const sql::BoundExpr*> taken;
  for (const Source& s : sources_) {
    const std::vector<const sql::BoundExpr*> applied = exec::chain::terms_applied_by_scan(*s.planned);
    taken.insert(taken.end(), applied.begin(), applied.end());
  }
  auto last_outer_upto = [&](std::size_t owner) {
    std::size_t r = 0;
    for (std::size_t k = 1; k <= owner && k < n; ++k)
      if (keeps_inner(sources_[k].kind)) r = k;
    return r;
  };
  auto place = [&](const sql::BoundExpr& term, std::size_t owner) -> Result<void> {
    if (std::ranges::any_of(taken, [&](const sql::BoundExpr* t) { return *t == term; })) return {};
    std::size_t p = 0;
    for (sql::SourceId id : sql::plan::sources_read(term))
      if (const auto it = position.find(id); it != position.end()) p = std::max(p, it->second);
    const std::size_t e = std::max(p, last_outer_upto(owner));
    if (holds_correlated(term)) {
      // After every join when nothing later adds rows it must not see;
      // else in its inner join's predicate, answered per joined pair.
      if (last_outer_upto(n - 1) <= owner) {
        last.push_back(term);
      } else if (const std::size_t at = std::max<std::size_t>({e, owner, 1}); at < n && sources_[at].kind == Kind::Inner) {
        predicate[at].push_back(term);
      } else {
        return fail(errors::unhandled("a correlated subquery before a RIGHT JOIN"));
      }
      return {};
    }
    if (e >= 1 && sources_[e].kind == Kind::Inner) {
      predicate[e].push_back(term);
    } else {
      after[e].push_back(term);
    }
    return {};
  };
  if (select.filter)
    for (const sql::BoundExpr& term : sql::plan::conjunction(*select.filter)) QV_TRY_VOID(place(term, n - 1));
  for (const sql::BoundSource& bound : select.sources) {
    const auto it = position.find(bound.id);
    if (it == position.end() || sources_[it->second].kind != Kind::Inner) continue;
    // A RIGHT join joined as an inner one keeps what its module did not take.
    const sql::PlannedSource& planned = *sources_[it->second].planned;
    const bool made_inner = planned.join == sql::JoinKind::Right;
    if (made_inner ? !planned.constraint : !bound.constraint) continue;
    const sql::BoundExpr& on = made_inner ? *planned.constraint : *bound.constraint;
    for (const sql::BoundExpr& term : sql::plan::conjunction(on)) QV_TRY_VOID(place(term, it->second));
  }
  for (std::size_t k = 1; k < n; ++k) {
    const Source& s = sources_[k];
    if (s.kind == Kind::Inner || !s.planned->constraint) continue;
    for (const sql::BoundExpr& term : sql::plan::conjunction(*s.planned->constraint)) predicate[k].push_back(term);
  }
  // Conditions reading only the joined source filter its rows as they are read,
  // unless the join keeps that source's unmatched rows.
  for (std::size_t k = 1; k < n; ++k) {
    if (keeps_inner(sources_[k].kind)) continue;
    auto& terms = predicate[k];
    for (auto it = terms.begin(); it != terms.end();) {
      const auto read = sql::plan::sources_read(*it);
      const bool own = !holds_correlated(*it) && std::ranges::all_of(read, [&](sql::SourceId id) {
        return id == sources_[k].planned->id || !position.contains(id);
      });
      if (own && !read.empty()) {
        ahead[k].push_back(std::move(*it));
        it = terms.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- the chain, from the output end
  const std::span<const std::uint8_t> kinds(kinds_);
  QV_TRY(EvalPtr final_test, compile_all(last, context, kinds));
  head = filtered(std::move(final_test), std::move(head));
  if (!correlations_.empty())
    head = std::make_unique<correlate::Correlated>(std::move(correlations_), *catalog_, *params_, std::move(head));
  const bool hash_allowed = !plan.levers.has(sql::Levers::kNoHashJoins);
  for (std::size_t k = n; k-- > 1;) {
    const Source& s = sources_[k];
    QV_TRY(EvalPtr post, compile_all(after[k], context, kinds));
    head = filtered(std::move(post), std::move(head));

    // A virtual table asked per outer row with the values its constraints
    // take from the row; the join's conditions are tested on what it gives.
    if (s.call) {
      const bool left = s.kind == Kind::Left;
      // Subqueries of its arguments read the outer row, those of its join's
      // conditions the outer row and the function's: each is answered where
      // it is evaluated, over the row that holds what it reads.
      {
        std::vector<const sql::BoundExpr*> evaluated(s.arguments.begin(), s.arguments.end());
        for (const sql::BoundExpr& term : predicate[k]) evaluated.push_back(&term);
        for (const sql::BoundExpr& term : ahead[k]) evaluated.push_back(&term);
        QV_TRY_VOID(answer_where_evaluated(evaluated, resolver_, plan, *catalog_, *params_, context));
      }
      std::vector<ExprTree> lowered;
      for (const sql::BoundExpr* argument : s.arguments) {
        QV_TRY(ExprTree t, physical::lower_expr(*argument, context));
        lowered.push_back(std::move(t));
      }
      QV_TRY(std::vector<EvalPtr> arguments, expr::tree::compile_list(lowered, kinds));
      std::vector<sql::BoundExpr> tests = predicate[k];
      tests.insert(tests.end(), ahead[k].begin(), ahead[k].end());
      QV_TRY(EvalPtr test, compile_all(tests, context, kinds));
      if (!left) head = filtered(std::move(test), std::move(head));
      head = std::make_unique<lateral::LateralModule>(*s.call, std::vector<EvalPtr>{}, std::move(arguments),
                                                      left ? std::move(test) : EvalPtr(), s.width, left, *catalog_,
                                                      std::move(head));
      continue;
    }

    // An inner join whose source is found from the outer row by a key of
    // one of its trees (its rowid, its own key, a secondary index) seeks it
    // per outer row; every condition it does not apply in full is tested
    // after the seek. So does a
    // LEFT join: each outer row runs through the seek and the ON condition,
    // and one that finds nothing comes out NULL-extended.
    const bool correlated = std::ranges::any_of(predicate[k], [](const sql::BoundExpr& t) { return holds_correlated(t); });
    if ((s.kind == Kind::Inner || s.kind == Kind::Left) && !s.rows && !correlated) {
      auto outer_only = [&](const sql::BoundExpr& value) {
        return std::ranges::none_of(sql::plan::sources_read(value), [&](sql::SourceId id) {
          const auto it = position.find(id);
          return it != position.end() && it->second >= k;
        });
      };
      QV_TRY(std::optional<seek::KeyedSeek> sought, seek::KeyedSeek::of(*s.planned, s.offset, s.width, outer_only, context, kinds_,
                                                                                 plan.select.columns_read(s.planned->id)));
      // Nothing to seek by and no equality to hash on (or hash joins off):
      // the tree is read whole for each outer row, as a loop that may run again.
      bool whole = false;
      if (!sought) {
        QV_TRY(bool keyed, has_equality_keys(predicate[k], context, s.offset, s.width));
        whole = !hash_allowed || !keyed;
      }
      if (sought || whole) {
        // A condition the seek applies in full is not tested again.
        std::vector<sql::BoundExpr> tests;
        for (const sql::BoundExpr& term : predicate[k])
          if (!sought || !sought->answers(term)) tests.push_back(term);
        tests.insert(tests.end(), ahead[k].begin(), ahead[k].end());
        QV_TRY(EvalPtr test, compile_all(tests, context, kinds));
        auto into = [&](SinkPtr next) -> SinkPtr {
          if (sought) return sought->into(std::move(next));
          const std::uint64_t root = s.planned->table->root;
          std::vector<std::uint64_t> columns;
          for (std::uint64_t c = 0; c < s.width; ++c) columns.push_back(c);
          return std::make_unique<loops::IndexNestedLoopJoin>(Kind::Inner, *catalog_->tree(root), *catalog_->pool_for(root),
                                                              std::vector<EvalPtr>{}, false, std::move(columns),
                                                              std::move(next));
        };
        if (s.kind == Kind::Left) {
          auto answers = std::make_shared<RowSet>();
          SinkPtr probe = filtered(std::move(test), std::make_unique<ops::collect::CollectInto>(std::nullopt, answers));
          probe = into(std::move(probe));
          head = std::make_unique<probed::ProbedOuterJoin>(std::move(probe), std::move(answers), std::move(head), s.width);
        } else {
          head = into(filtered(std::move(test), std::move(head)));
        }
        continue;
      }
    }

    // The joined source's rows, read whole, through its own conditions. An
    // inner join on a stored table estimated to give more rows than the
    // sources before it may instead hash those and stream the table through
    // them (below), reading it each time the join runs.
    physical::LowerContext alone = context;
    alone.sources = {{s.planned->id, physical::SourceColumns{s.layout, 0, context.sources[s.planned->id].without_rowid}}};
    QV_TRY(EvalPtr own, compile_all(ahead[k], alone, s.layout->classes));
    double outer_rows = 1;
    for (std::size_t j = 0; j < k; ++j) outer_rows *= std::max(sources_[j].planned->rows, 1.0);
    const bool stream_candidate = hash_allowed && s.kind == Kind::Inner && !s.rows && outer_rows < s.planned->rows;
    auto read_whole = [&]() -> Result<RowSet> {
      reusable_ = false;
      if (s.rows) {
        if (!own) return *s.rows;
        store::RowStore kept;
        auto sink = filtered(std::move(own), std::make_unique<IntoStore>(kept));
        QV_TRY(bool stopped, store::emit_any_rows(*s.rows, *sink));
        (void)stopped;
        return kept.take();
      }
      const std::uint64_t root = s.planned->table->root;
      store::RowStore kept;
      auto sink = filtered(std::move(own), std::make_unique<IntoStore>(kept));
      QV_TRY(bool stopped, paged::scan(*catalog_->tree(root), *catalog_->pool_for(root), {s.width}, *sink));
      (void)stopped;
      return kept.take();
    };
    RowSet inner;
    if (!stream_candidate) {
      QV_TRY(inner, read_whole());
    }

    // Equality keys make a hash join; an outer join takes one only when
    // every condition is such a key, since a hash join tests nothing else.
    // Correlated subqueries of the join's predicate: answered per joined pair,
    // their answers right after the pair.
    std::vector<correlate::Correlation> pair_correlations;
    std::vector<std::uint64_t> answered;
    {
      std::vector<correlate::Collected> collected;
      for (const sql::BoundExpr& term : predicate[k]) correlate::collect_subqueries(term, collected, false);
      for (std::size_t i = 0; i < collected.size(); ++i) {
        context.answers[collected[i].slot] = s.offset + s.width + i;
        answered.push_back(collected[i].slot);
      }
      // They read the joined pair: the sources up to this one.
      if (!collected.empty()) {
        QV_TRY(pair_correlations, correlate::prepare(std::move(collected),
                                                     correlate::carried_position(resolver_, s.offset + s.width),
                                                     plan.levers));
      }
    }
    std::vector<std::uint8_t> pair_kinds(kinds_.begin(), kinds_.begin() + static_cast<std::ptrdiff_t>(s.offset + s.width));
    pair_kinds.resize(pair_kinds.size() + answered.size(), 3);
    std::vector<ExprTree> lowered;
    for (const sql::BoundExpr& term : predicate[k]) {
      QV_TRY(ExprTree t, physical::lower_expr(term, context));
      lowered.push_back(std::move(t));
    }
    for (std::uint64_t slot : answered) context.answers.erase(slot);
    std::vector<ExprTree> outer_keys, inner_keys;
    std::vector<std::size_t> residual;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      auto pair = autoindex::equi_key_of(lowered[i], s.offset, s.width);
      if (pair) {
        outer_keys.push_back(std::move(pair->first));
        inner_keys.push_back(std::move(pair->second));
      } else {
        residual.push_back(i);
      }
    }
    const bool hash = hash_allowed && !outer_keys.empty() && (s.kind == Kind::Inner || residual.empty()) &&
                      pair_correlations.empty();
    std::optional<ExprTree> rest;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (hash && std::find(residual.begin(), residual.end(), i) == residual.end()) continue;
      rest = rest ? ExprTree(ExprTree::And{std::move(*rest), std::move(lowered[i])}) : std::move(lowered[i]);
    }
    EvalPtr rest_eval;
    if (rest) {
      QV_TRY(rest_eval, expr::tree::compile(*rest, pair_correlations.empty() ? kinds : std::span<const std::uint8_t>(pair_kinds)));
    }
    if (hash && stream_candidate) {
      head = filtered(std::move(rest_eval), std::move(head));
      QV_TRY(std::vector<EvalPtr> outer, expr::tree::compile_list(outer_keys, kinds));
      QV_TRY(std::vector<EvalPtr> build, expr::tree::compile_list(inner_keys, s.layout->classes));
      tree::PagedTree* table = catalog_->tree(s.planned->table->root);
      pool::Pool* table_pool = catalog_->pool_for(s.planned->table->root);
      // Only the columns the statement reads are taken from the tree.
      const paged::ScanOptions options{s.width, exec::chain::source_column_mask(plan.select, s.planned->id, *s.layout)};
      auto read = [table, table_pool, options](ops::collect::Sink& into) { return paged::scan(*table, *table_pool, options, into); };
      auto join = std::make_unique<hash::OuterBuildHashJoin>(std::move(outer), std::move(build), std::move(own),
                                                             std::move(read), std::move(head));
      join->use_integer_keys(integer_program(outer_keys), integer_program(inner_keys));
      head = std::move(join);
    } else if (hash) {
      if (stream_candidate) {
        QV_TRY(inner, read_whole());
      }
      head = filtered(std::move(rest_eval), std::move(head));
      QV_TRY(std::vector<EvalPtr> probe, expr::tree::compile_list(outer_keys, kinds));
      QV_TRY(std::vector<EvalPtr> build, expr::tree::compile_list(inner_keys, s.layout->classes));
      auto join = std::make_unique<hash::HashJoin>(s.kind, std::move(build), std::move(probe), std::move(head));
      join->set_widths(s.offset, s.width);
      join->use_integer_keys(integer_program(inner_keys), integer_program(outer_keys));
      QV_TRY_VOID(join->build_materialised(std::move(inner)));
      head = std::move(join);
    } else {
      if (stream_candidate) {
        QV_TRY(inner, read_whole());
      }
      auto join = std::make_unique<loops::NestedLoopJoin>(s.kind, std::move(inner), std::move(rest_eval), std::move(head));
      join->set_widths(s.offset, s.width);
      if (!pair_correlations.empty()) join->with_correlations(std::move(pair_correlations), *catalog_, *params_);
      head = std::move(join);
    }
  }
  QV_TRY(EvalPtr first, compile_all(after[0], context, kinds));
  return filtered(std::move(first), std::move(head));
}

Result<void> JoinSteps::run_first(ops::collect::Sink& head) const {
  const Source& first = sources_[0];
  if (first.streamed) {
    Widened widened(first.width, head);
    const sql::PlannedSource& planned = *first.planned;
    if (const auto* recursive = planned.access.as<sql::AccessPath::Recursive>()) {
      QV_TRY_VOID(recursive::stream(*recursive, planned, *catalog_, *params_, widened));
    } else {
      const sql::PhysicalPlan& plan = *planned.access.as<sql::AccessPath::Subquery>()->plan;
      QV_TRY(physical::stages::Prepared prepared, physical::run::prepare_any(plan, *catalog_));
      QV_TRY_VOID(physical::run::run_any_into(plan, *catalog_, prepared, *params_, widened));
    }
    return head.finish();
  }
  QV_TRY(bool stopped, store::emit_any_rows(*first.rows, head));
  (void)stopped;
  return head.finish();
}

}  // namespace qv::exec::join::steps
