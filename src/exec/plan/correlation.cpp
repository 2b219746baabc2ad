#include "exec/expr/correlation.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "exec/plan/compiled.h"
#include "exec/errors.h"
#include "exec/expr/tree.h"
#include "exec/expr/lower.h"
#include "exec/join/key_probe.h"
#include "exec/join/row_condition.h"
#include "exec/real_key.h"
#include "exec/sort/row.h"
#include "value/affinity.h"
#include "exec/plan/run.h"
#include "exec/plan/tree_columns.h"
#include "sql/bound/column_use.h"
#include "sql/bound/expr_sources.h"
#include "sql/plan/pushdown.h"
#include "sql/plan/select_plan.h"
#include "sql/rewrite/rewrite.h"

namespace qv::exec::correlate {

struct Correlation::Run {
  physical::stages::Prepared stages;
  compiled::Slot slot;
};
struct Correlation::ProbeTerms {
  physical::params::SharedSlots slots;  // where the compiled terms read their parameters
  std::optional<RowCondition> row;
  expr::tree::EvalPtr outer;
  bool refused = false;  // they could not be compiled: the subquery runs instead
};
namespace {

using sql::BoundExpr;
using sql::BoundSelect;

// The first internal slot above every one the select reads already (a
// select prepared inside another keeps the outer one's slots).
std::uint32_t first_free_slot(BoundSelect& select) {
  std::uint32_t next = physical::params::kFirstInternal;
  sql::rewrite::rewrite_select(select, [&](BoundExpr& e) {
    if (const auto* p = e.as<BoundExpr::Parameter>())
      if (p->number >= next && p->number != UINT32_MAX) next = p->number + 1;
  });
  return next;
}

// The outer position a key value reads, when it is exactly one of the correlation's parameters.
std::optional<std::uint64_t> parameter_position(const BoundExpr& value,
                                                const std::vector<std::pair<std::uint64_t, std::uint32_t>>& parameters) {
  const auto* p = value.as<BoundExpr::Parameter>();
  if (!p) return std::nullopt;
  for (const auto& [position, slot] : parameters)
    if (slot == p->number) return position;
  return std::nullopt;
}

// Whether the plan is a lookup of one stored table: nothing but its access
// path and its remaining conditions decide whether a row comes.
bool bare_lookup(const sql::PhysicalPlan& plan) {
  const BoundSelect& s = plan.select;
  if (plan.sources.size() != 1 || !plan.compounds.empty()) return false;
  if (!s.group_by.empty() || s.having || !s.aggregates.empty() || !s.windows.empty() || s.offset || s.distinct) return false;
  const auto* limit = s.limit ? s.limit->as<BoundExpr::Integer>() : nullptr;
  if (s.limit && (!limit || limit->value < 1)) return false;
  const sql::PlannedSource& source = plan.sources[0];
  return source.table && source.table->kind == sql::TableKind::Table;
}

// Drops the outer sources from the correlations of every FROM subquery
// inside the select (and of the FROM subqueries of its subqueries).
void forget_outer_sources(BoundSelect& select, const std::function<bool(sql::SourceId)>& outer) {
  const auto within = [&](BoundSelect& inner) {
    std::erase_if(inner.correlations, outer);
    forget_outer_sources(inner, outer);
  };
  for (sql::BoundSource& source : select.sources)
    if (auto* sub = std::get_if<sql::BoundSource::Subquery>(&source.rows))
      if (sub->select) within(*sub->select);
  for (sql::CompoundArm& arm : select.compounds) within(arm.select);
  sql::rewrite::rewrite_select(select, [&](BoundExpr& e) {
    if (auto* sub = std::get_if<BoundExpr::Subquery>(&e.node))
      if (sub->block) forget_outer_sources(*sub->block, outer);
  });
}

// The remaining conditions of a lookup, when there are any.
const BoundExpr* row_terms_of(const sql::PhysicalPlan& plan) {
  return plan.source_filters.empty() || !plan.source_filters[0] ? nullptr : plan.source_filters[0].get();
}

// Whether the terms are tested alike by the probe, once per row found, and
// by the subquery's run: no subquery, nothing fixed once per run (the
// statement's instant) and no volatile function.
bool testable_on_the_row(const BoundExpr& e) {
  if (e.as<BoundExpr::Subquery>() || e.as<BoundExpr::Time>()) return false;
  return std::ranges::all_of(e.children(), [](const BoundExpr* child) { return testable_on_the_row(*child); });
}

// The correlation's parameters the expression reads, each once.
void parameters_read(const BoundExpr& e, const std::vector<std::pair<std::uint64_t, std::uint32_t>>& parameters,
                     std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
  if (const auto* p = e.as<BoundExpr::Parameter>())
    for (const auto& parameter : parameters)
      if (parameter.second == p->number && std::ranges::find(out, parameter) == out.end()) out.push_back(parameter);
  for (const BoundExpr* child : e.children()) parameters_read(*child, parameters, out);
}

// The tree columns the terms read of the source (every one when a column past the 64th is read).
std::uint64_t tree_columns_read(const BoundExpr& terms, sql::SourceId source, const TreeLayout& layout) {
  sql::ColumnUse use;
  terms.columns_read(source, use);
  return tree_columns_mask(use, layout);
}

}  // namespace

void source_ids(const BoundSelect& select, std::vector<sql::SourceId>& out) {
  for (const sql::BoundSource& source : select.sources) {
    out.push_back(source.id);
    if (const auto* sub = std::get_if<sql::BoundSource::Subquery>(&source.rows))
      if (sub->select) source_ids(*sub->select, out);
  }
  for (const sql::CompoundArm& arm : select.compounds) source_ids(arm.select, out);
}

sql::rewrite::Visitor collect_subquery_blocks(std::vector<BoundSelect>& blocks) {
  return [&blocks](BoundExpr& e) {
    if (const auto* sub = e.as<BoundExpr::Subquery>())
      if (sub->block) blocks.push_back(*sub->block);
  };
}

sql::rewrite::Visitor collect_subquery_sources(std::vector<sql::SourceId>& sources) {
  return [&sources](BoundExpr& e) {
    if (const auto* sub = e.as<BoundExpr::Subquery>())
      if (sub->block) source_ids(*sub->block, sources);
  };
}

Resolver carried_position(Resolver joined, std::uint64_t width) {
  return [joined = std::move(joined), width](sql::SourceId source,
                                             std::optional<sql::ColumnNumber> column) -> std::optional<std::uint64_t> {
    const std::optional<std::uint64_t> position = joined(source, column);
    if (!position || *position >= width) return std::nullopt;
    return position;
  };
}

void collect_subqueries(const BoundExpr& expr, std::vector<Collected>& out, bool all) {
  if (const auto* sub = expr.as<BoundExpr::Subquery>()) {
    const bool correlated = sub->block && !sub->block->correlations.empty();
    const bool known = std::ranges::any_of(out, [&](const Collected& c) { return c.slot == sub->id; });
    if (sub->block && (correlated || all) && !known) {
      Collected c;
      c.select = *sub->block;
      c.slot = sub->id;
      c.negated = sub->negated;
      c.kind = sub->kind;
      if (sub->kind == sql::SubqueryKind::In && sub->operand) c.in_test = expr;
      out.push_back(std::move(c));
    }
  }
  for (const BoundExpr* child : expr.children()) collect_subqueries(*child, out, all);
}

// Whether the select, or anything inside it, reads the table of the root page.
bool reads_root(BoundSelect& select, std::uint32_t root) {
  auto check = [&](const BoundSelect& s, auto& self) -> bool {
    for (const sql::BoundSource& source : s.sources) {
      if (source.table && source.table->root == root) return true;
      if (const auto* sub = std::get_if<sql::BoundSource::Subquery>(&source.rows))
        if (sub->select && self(*sub->select, self)) return true;
    }
    return std::ranges::any_of(s.compounds, [&](const sql::CompoundArm& arm) { return self(arm.select, self); });
  };
  if (check(select, check)) return true;
  std::vector<BoundSelect> nested;
  sql::rewrite::rewrite_select(select, collect_subquery_blocks(nested));
  return std::ranges::any_of(nested, [&](const BoundSelect& s) { return check(s, check); });
}

Result<std::vector<Correlation>> prepare(std::vector<Collected> collected, const Resolver& resolver,
                                         sql::Levers levers, std::optional<std::uint32_t> written_root) {
  std::vector<Correlation> out;
  for (Collected& c : collected) {
    Correlation prepared;
    BoundSelect select;
    if (c.kind == sql::SubqueryKind::In) {
      if (!c.in_test) return fail(errors::unhandled("a correlated IN subquery"));
      // A select without FROM whose one column is the whole test.
      sql::BoundResultColumn column;
      column.expr = *c.in_test;
      column.name = "in";
      select.columns.push_back(std::move(column));
      select.correlations = sql::bind::sources_used(*c.in_test);
      prepared.kind_ = sql::SubqueryKind::Scalar;
    } else {
      select = std::move(c.select);
      prepared.kind_ = c.kind;
    }
    prepared.negated_ = c.negated;
    // The subquery's own sources, and those of the subqueries inside it:
    // a reference to any other is to the outer row.
    std::vector<sql::SourceId> own_ids;
    source_ids(select, own_ids);
    sql::rewrite::rewrite_select(select, collect_subquery_sources(own_ids));
    const std::set<sql::SourceId> own(own_ids.begin(), own_ids.end());
    std::uint32_t slot = first_free_slot(select);
    bool unresolved = false;
    std::set<sql::SourceId> replaced;
    std::map<std::pair<sql::SourceId, std::int64_t>, std::uint32_t> assigned;
    auto outer = [&](BoundExpr& e) {
      std::optional<std::pair<sql::SourceId, std::optional<sql::ColumnNumber>>> ref;
      if (const auto* col = e.as<BoundExpr::Column>()) ref = std::pair{col->source, std::optional(col->column)};
      if (const auto* rowid = e.as<BoundExpr::Rowid>()) ref = std::pair{rowid->source, std::optional<sql::ColumnNumber>()};
      if (!ref || own.contains(ref->first)) return;
      const std::optional<std::uint64_t> position = resolver(ref->first, ref->second);
      if (!position) {
        unresolved = true;
        return;
      }
      replaced.insert(ref->first);
      const std::pair<sql::SourceId, std::int64_t> key{ref->first, ref->second ? static_cast<std::int64_t>(*ref->second) : -1};
      auto it = assigned.find(key);
      if (it == assigned.end()) {
        it = assigned.emplace(key, slot++).first;
        prepared.parameters_.emplace_back(*position, it->second);
      }
      e = BoundExpr(BoundExpr::Parameter{it->second});
    };
    sql::rewrite::rewrite_select(select, outer);
    if (unresolved) return fail(errors::unhandled("a correlated subquery reading a column the joined row does not carry"));
    // Nothing inside reads the sources that became parameters; what a
    // nested subquery reads of this select's own sources stays correlated.
    // A source outside the select that a nested subquery still lists is one
    // it no longer reads (a flattened column it read became a constant):
    // every read of an outer source is a parameter by now.
    select.correlations.clear();
    const auto read_outside = [&](sql::SourceId id) { return replaced.contains(id) || !own.contains(id); };
    sql::rewrite::rewrite_select(select, [&](BoundExpr& e) {
      if (auto* sub = std::get_if<BoundExpr::Subquery>(&e.node))
        if (sub->block) std::erase_if(sub->block->correlations, read_outside);
    });
    // A FROM subquery that read the outer row reads parameters now: it is
    // run as any other, once per outer row.
    forget_outer_sources(select, read_outside);
    prepared.cacheable_ = written_root && prepared.parameters_.empty() && !reads_root(select, *written_root);
    // A write statement's subqueries run whole each time: the rows they read change between its rows.
    prepared.compiles_ = !written_root;
    // One row answers it.
    if (!select.limit && !select.offset && select.compounds.empty()) select.limit = BoundExpr(BoundExpr::Integer{1});
    prepared.plan_ = std::make_shared<const sql::PhysicalPlan>(sql::plan::plan_select_with(std::move(select), levers));
    if (prepared.kind_ == sql::SubqueryKind::Exists && bare_lookup(*prepared.plan_)) {
      const sql::PhysicalPlan& plan = *prepared.plan_;
      const sql::PlannedSource& source = plan.sources[0];
      Correlation::Probe probe;
      bool usable = false;
      if (const auto* eq = source.access.as<sql::AccessPath::RowidEq>(); eq && !source.table->without_rowid) {
        if (auto position = parameter_position(eq->value, prepared.parameters_)) {
          probe.tree = source.table->root;
          probe.rowid = true;
          probe.keys.emplace_back(*position, Affinity::Integer);
          usable = true;
        }
      } else if (const auto* index = source.access.as<sql::AccessPath::Index>();
                 index && !index->equal.empty() && !index->lower && !index->upper) {
        usable = true;
        probe.tree = index->index_root;
        for (std::size_t i = 0; i < index->equal.size() && usable; ++i) {
          auto position = parameter_position(index->equal[i], prepared.parameters_);
          const bool binary = i < index->collations.size() && index->collations[i] == Collation::Binary;
          const auto column = i < index->key_columns.size() ? index->key_columns[i] : std::nullopt;
          if (!position || !binary || !column || *column >= source.table->columns.size()) {
            usable = false;
            break;
          }
          const bool raw = std::find(index->raw_positions.begin(), index->raw_positions.end(), i) != index->raw_positions.end();
          probe.keys.emplace_back(*position, raw ? std::nullopt : std::optional(source.table->columns[*column].affinity));
        }
      }
      // Further terms are tested on the one row a rowid names.
      const BoundExpr* row_terms = row_terms_of(plan);
      if (usable && (row_terms || plan.constant_filter)) {
        usable = probe.rowid;
        for (const BoundExpr* terms : {row_terms, plan.constant_filter.get()})
          if (terms && usable) {
            usable = testable_on_the_row(*terms) && !sql::plan::pushdown::calls_a_volatile_function(*terms);
            parameters_read(*terms, prepared.parameters_, probe.term_parameters);
          }
        if (row_terms) probe.row_terms = *row_terms;
        if (plan.constant_filter) probe.outer_terms = *plan.constant_filter;
        probe.source = source.id;
      }
      if (usable) prepared.probe_ = std::move(probe);
    }
    out.push_back(std::move(prepared));
  }
  return out;
}

Result<std::vector<Correlation>> correlations_in(std::span<const sql::BoundExpr> expressions, const Resolver& resolver,
                                                 sql::Levers levers) {
  std::vector<Collected> collected;
  for (const BoundExpr& e : expressions) collect_subqueries(e, collected, false);
  return prepare(std::move(collected), resolver, levers);
}

Result<std::vector<Correlation>> correlations_in_every(std::span<const sql::BoundExpr> expressions,
                                                       const Resolver& resolver, sql::Levers levers,
                                                       std::uint32_t root) {
  std::vector<Collected> collected;
  for (const BoundExpr& e : expressions) collect_subqueries(e, collected, true);
  return prepare(std::move(collected), resolver, levers, root);
}

Result<Value> Correlation::answer_from(TreeCatalog& catalog, physical::params::Params& params, const RowReader& row,
                                       KeptProbes* kept) {
  if (cacheable_ && cached_) return *cached_;
  if (probe_ && catalog.tree(probe_->tree)) {
    ProbeTerms* terms = nullptr;
    const bool has_terms = probe_->row_terms || probe_->outer_terms;
    if (has_terms) {
      QV_TRY(terms, probe_terms(catalog, params));
    }
    if (terms || !has_terms) {
      if (terms) {
        for (const auto& [position, slot] : probe_->term_parameters) {
          QV_TRY(Datum d, row(position));
          QV_TRY(Value owned, expr::value_of(d).into_owned());
          params.set(slot, std::move(owned));
        }
        // Terms of the outer row alone: when not true, no row comes.
        if (terms->outer) {
          const Batch one{{}, 1, std::nullopt};
          QV_TRY(expr::tree::Computed v, terms->outer->value(one, 0));
          if (!ops::row::is_true(v.get())) return remembered(Value::integer(negated_ ? 1 : 0));
        }
      }
      QV_TRY(Value found, probe(catalog, row, kept, terms));
      return remembered(std::move(found));
    }
    // The subquery runs in the probe's place, with no leaf kept across it.
    if (kept) kept->let_go();
  }
  for (const auto& [position, slot] : parameters_) {
    QV_TRY(Datum d, row(position));
    QV_TRY(Value owned, expr::value_of(d).into_owned());
    params.set(slot, std::move(owned));
  }
  // The subquery's statement is built once and run again for every row
  // while it may; otherwise every row runs it whole.
  if (!compiles_) {
    QV_TRY(physical::run::RunOutput out, physical::run::run_select(*plan_, params, catalog));
    return answer_of(out.rows);
  }
  if (!run_) {
    QV_TRY(physical::stages::Prepared stages, physical::run::prepare_any(*plan_, catalog));
    run_ = std::make_shared<Run>(Run{std::move(stages), {}});
  }
  if (kind_ == sql::SubqueryKind::Exists) {
    QV_TRY(bool found, run_->slot.any(*plan_, catalog, run_->stages, params));
    return remembered(Value::integer((found ? 1 : 0) ^ (negated_ ? 1 : 0)));
  }
  QV_TRY(RowSet rows, run_->slot.run(*plan_, catalog, run_->stages, params, 1));
  return answer_of(rows);
}

Result<Value> Correlation::answer_of(const RowSet& rows) {
  Value answer;
  if (kind_ == sql::SubqueryKind::Exists) {
    answer = Value::integer((rows.empty() ? 0 : 1) ^ (negated_ ? 1 : 0));
  } else if (!rows.empty() && !rows.front().empty()) {
    QV_TRY(answer, expr::value_of(rows.front().front().view()).into_owned());
  }
  return remembered(std::move(answer));
}

Value Correlation::remembered(Value answer) {
  if (cacheable_) cached_ = answer;
  return answer;
}

Result<Correlation::ProbeTerms*> Correlation::probe_terms(TreeCatalog& catalog, physical::params::Params& params) {
  if (terms_ && (terms_->refused || terms_->slots == params.slots())) return terms_->refused ? nullptr : terms_.get();
  auto terms = std::make_shared<ProbeTerms>();
  terms->slots = params.slots();
  const std::shared_ptr<const TreeLayout> layout = catalog.layout(probe_->tree);
  physical::LowerContext context;
  context.params = &params;
  context.catalog = &catalog;
  if (layout) context.sources[probe_->source] = physical::SourceColumns{layout, 0, false};
  auto compile = [&](const BoundExpr& e) -> Result<expr::tree::EvalPtr> {
    QV_TRY(expr::tree::ExprTree lowered, physical::lower_expr(e, context));
    return expr::tree::compile(lowered, layout->classes);
  };
  const Result<void> made = [&]() -> Result<void> {
    if (!layout) return fail(errors::unhandled("a table the catalog has no tree for"));
    if (probe_->row_terms) {
      QV_TRY(expr::tree::EvalPtr test, compile(*probe_->row_terms));
      terms->row.emplace(std::move(test), layout->width, tree_columns_read(*probe_->row_terms, probe_->source, *layout));
    }
    if (probe_->outer_terms) {
      QV_TRY(terms->outer, compile(*probe_->outer_terms));
    }
    return {};
  }();
  // Terms the executor cannot compile leave the subquery to run (and report what it reports).
  terms->refused = !made;
  terms_ = std::move(terms);
  return terms_->refused ? nullptr : terms_.get();
}

Result<Value> Correlation::probe(TreeCatalog& catalog, const RowReader& row, KeptProbes* kept, ProbeTerms* terms) const {
  tree::PagedTree* tree = catalog.tree(probe_->tree);
  pool::Pool* pool = catalog.pool_for(probe_->tree);
  if (!tree || !pool) return fail(errors::unhandled("a table the catalog has no tree for"));
  RowCondition* condition = terms && terms->row ? &*terms->row : nullptr;
  const auto found_by = [&](std::span<const Datum> key) -> Result<Value> {
    bool found = false;
    if (kept) {
      QV_TRY(found, kept->exists(*tree, *pool, key, condition));
    } else {
      QV_TRY(found, key_exists(*tree, *pool, key, condition));
    }
    return Value::integer((found ? 1 : 0) ^ (negated_ ? 1 : 0));
  };
  // An integer rowid is the key as it is.
  if (probe_->rowid && probe_->keys.size() == 1) {
    QV_TRY(Datum d, row(probe_->keys[0].first));
    if (d.is_integer()) return found_by(std::span<const Datum>(&d, 1));
  }
  std::shared_ptr<const TreeLayout> layout = catalog.layout(probe_->tree);
  if (!layout) return fail(errors::unhandled("a table the catalog has no tree for"));
  std::vector<OwnedDatum> key;
  bool findable = true;
  for (std::size_t i = 0; i < probe_->keys.size(); ++i) {
    const auto& [position, affinity] = probe_->keys[i];
    QV_TRY(Datum d, row(position));
    Value v = expr::value_of(d);
    if (affinity) {
      Result<Value> converted = affinity::apply_affinity(v, *affinity, TextEncoding::Utf8);
      if (converted) v = std::move(*converted);
    }
    OwnedDatum value = OwnedDatum::from(v);
    if (value.kind() == DatumKind::Null || (probe_->rowid && value.kind() != DatumKind::Integer)) findable = false;
    if (i < layout->classes.size() && layout->classes[i] == 1 && value.kind() == DatumKind::Integer) {
      if (const std::optional<double> r = exact_real(value.view().as_integer())) value = OwnedDatum::real(*r);
    }
    key.push_back(std::move(value));
  }
  if (!findable) return Value::integer(negated_ ? 1 : 0);
  const std::vector<Datum> datums = tree::datum::borrow_row(key);
  return found_by(datums);
}

Result<Value> Correlation::answer(TreeCatalog& catalog, physical::params::Params& params, const OwnedRow& row) {
  return answer_from(catalog, params, [&](std::uint64_t p) -> Result<Datum> {
    return p < row.size() ? row[p].view() : Datum::null();
  });
}

}  // namespace qv::exec::correlate
