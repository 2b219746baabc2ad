#include "exec/expr/correlation.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "exec/plan/compiled.h"
#include "exec/errors.h"
#include "exec/expr/tree.h"
#include "exec/join/key_probe.h"
#include "exec/real_key.h"
#include "value/affinity.h"
#include "exec/plan/run.h"
#include "sql/bound/expr_sources.h"
#include "sql/plan/select_plan.h"
#include "sql/rewrite/rewrite.h"

namespace qv::exec::correlate {

struct Correlation::Run {
  physical::stages::Prepared stages;
  compiled::Slot slot;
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

// Whether the plan is a bare lookup of one stored table: nothing but its
// access path decides whether a row comes.
bool bare_lookup(const sql::PhysicalPlan& plan) {
  const BoundSelect& s = plan.select;
  if (plan.sources.size() != 1 || plan.constant_filter || !plan.compounds.empty()) return false;
  if (!plan.source_filters.empty() && plan.source_filters[0]) return false;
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
      const sql::PlannedSource& source = prepared.plan_->sources[0];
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
    QV_TRY(Value found, probe(catalog, row, kept));
    return remembered(std::move(found));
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

Result<Value> Correlation::probe(TreeCatalog& catalog, const RowReader& row, KeptProbes* kept) const {
  tree::PagedTree* tree = catalog.tree(probe_->tree);
  pool::Pool* pool = catalog.pool_for(probe_->tree);
  std::shared_ptr<const TreeLayout> layout = catalog.layout(probe_->tree);
  if (!tree || !pool || !layout) return fail(errors::unhandled("a table the catalog has no tree for"));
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
  bool found = false;
  if (findable) {
    const std::vector<Datum> datums = tree::datum::borrow_row(key);
    if (kept) {
      QV_TRY(found, kept->exists(*tree, *pool, datums));
    } else {
      QV_TRY(found, key_exists(*tree, *pool, datums));
    }
  }
  return Value::integer((found ? 1 : 0) ^ (negated_ ? 1 : 0));
}

Result<Value> Correlation::answer(TreeCatalog& catalog, physical::params::Params& params, const OwnedRow& row) {
  return answer_from(catalog, params, [&](std::uint64_t p) -> Result<Datum> {
    return p < row.size() ? row[p].view() : Datum::null();
  });
}

}  // namespace qv::exec::correlate
