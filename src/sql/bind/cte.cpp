// WITH clauses and references to their common table expressions, recursive
// ones included.

#include <algorithm>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "sql/plan/pushdown.h"

namespace qv::sql {
namespace {

// Calls `visit` on every expression tree of the select, its sources, its
// arms and the subqueries inside them, until it answers true.
template <class Visit>
bool any_expression(const BoundSelect& select, Visit&& visit);

// Tests the node itself, then the block of a subquery, then the children, and stops at the first
// true. The visitor is passed by reference all the way down, so one object sees the whole walk.
template <class Visit>
bool any_in_tree(const BoundExpr& expr, Visit& visit) {
  if (visit(expr)) return true;
  if (const auto* subquery = expr.as<BoundExpr::Subquery>(); subquery != nullptr && subquery->block) {
    if (any_expression(*subquery->block, visit)) return true;
  }
  for (const BoundExpr* child : expr.children()) {
    if (any_in_tree(*child, visit)) return true;
  }
  return false;
}

template <class Visit>
bool any_expression(const BoundSelect& select, Visit&& visit) {
  // Optional parts such as the filter or the limit arrive as null pointers, and a null tree simply
  // holds no match.
  auto tree = [&](const BoundExpr* e) { return e != nullptr && any_in_tree(*e, visit); };
  auto list = [&](const BoundExprList& l) { return std::any_of(l.begin(), l.end(), [&](const BoundExpr& e) { return tree(&e); }); };
  auto terms = [&](const std::vector<BoundOrderTerm>& l) {
    return std::any_of(l.begin(), l.end(), [&](const BoundOrderTerm& t) { return tree(&t.expr); });
  };
  for (const BoundSource& source : select.sources) {
    if (tree(source.constraint.get())) return true;
    if (const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows); sub != nullptr && sub->select) {
      if (any_expression(*sub->select, visit)) return true;
    }
    // A recursive source keeps its arms apart from the select's own compounds, so seeds and steps
    // are both entered here.
    if (const auto* rec = std::get_if<BoundSource::Recursive>(&source.rows); rec != nullptr && rec->body) {
      for (const auto& arm : rec->body->seeds) if (any_expression(arm.select, visit)) return true;
      for (const auto& arm : rec->body->steps) if (any_expression(arm.select, visit)) return true;
    }
  }
  if (tree(select.filter.get()) || list(select.group_by) || tree(select.having.get()) || terms(select.order_by) ||
      tree(select.limit.get()) || tree(select.offset.get())) {
    return true;
  }
  for (const auto& column : select.columns) if (tree(&column.expr)) return true;
  for (const auto& row : select.values) if (list(row)) return true;
  for (const auto& aggregate : select.aggregates) {
    if (list(aggregate.arguments) || tree(aggregate.filter.get()) || terms(aggregate.order_by)) return true;
  }
  for (const auto& window : select.windows) {
    if (list(window.arguments) || tree(window.filter.get()) || list(window.partition_by) || terms(window.order_by) ||
        tree(window.start.offset.get()) || tree(window.end.offset.get())) {
      return true;
    }
  }
  for (const auto& arm : select.compounds) if (any_expression(arm.select, visit)) return true;
  return false;
}

// FROM terms of the whole tree that name `folded` without a database.
std::uint32_t count_table_terms(const Ast& ast, std::string_view folded) {
  std::uint32_t count = 0;
  for (const FromTerm& term : ast.from_terms()) {
    const auto* table = std::get_if<FromSource::Table>(&term.source.value);
    // A qualified name such as main.t cannot mean a CTE and is not counted. The counter stops at
    // its maximum instead of wrapping to 0, which would make a name in heavy use look unused.
    if (table != nullptr && !table->database && ast.folded(table->name) == folded && count != UINT32_MAX) ++count;
  }
  return count;
}

// Null stands for an id out of range or a core that is not a SELECT, and callers take it as a core
// that names no table.
const std::vector<FromTermId>* core_from(const Ast& ast, SelectCoreId id) {
  if (id.index >= ast.cores().size()) return nullptr;
  const auto* body = std::get_if<SelectBody::Select>(&ast.core(id).body.value);
  return body == nullptr ? nullptr : &body->from;
}

}  // namespace

// Only records the CTEs; their bodies are bound later, at each reference. True means that a frame
// was pushed on `with_stack` and the caller has to see that it is popped. The frame is pushed
// after every entry has been checked, so a duplicate name leaves the stack as it was.
ParseResult<bool> Binding::bind_with_clause(const With& with) {
  if (with.ctes.empty()) return false;
  std::vector<PendingCte> frame;
  for (const CommonTableExpr& cte : with.ctes) {
    PendingCte entry;
    entry.folded = std::string(ast_->folded(cte.name));
    entry.name = std::string(ast_->text(cte.name));
    // Names are compared in folded form and only within this one WITH clause; an inner WITH may
    // reuse a name from an outer one.
    for (const PendingCte& earlier : frame) {
      if (earlier.folded == entry.folded) {
        return parse_fail(ParseError::message("duplicate WITH table name: " + entry.name, Span{}));
      }
    }
    for (NameId column : cte.columns) entry.columns.emplace_back(ast_->text(column));
    entry.select = cte.select;
    entry.recursive = with.recursive;
    entry.materialized = cte.materialized;
    frame.push_back(std::move(entry));
  }
  lists.with_stack.push_back(std::move(frame));
  return true;
}

// Works in turn with select_names_table to follow FROM subqueries and join groups. Whatever is
// neither a table nor a subquery is taken to be a join group, and std::get throws if it is not, so
// a new kind of source needs its own branch above.
bool Binding::term_names_table(FromTermId id, std::string_view folded) const {
  if (id.index >= ast_->from_terms().size()) return false;
  const FromTerm& term = ast_->from_term(id);
  if (const auto* table = std::get_if<FromSource::Table>(&term.source.value)) {
    return !table->database && ast_->folded(table->name) == folded;
  }
  if (const auto* subquery = std::get_if<FromSource::Subquery>(&term.source.value)) {
    return select_names_table(subquery->select, folded);
  }
  const auto& group = std::get<FromSource::Join>(term.source.value);
  return std::any_of(group.items.begin(), group.items.end(),
                     [&](FromTermId item) { return term_names_table(item, folded); });
}

bool Binding::select_names_table(SelectId id, std::string_view folded) const {
  if (id.index >= ast_->selects().size()) return false;
  const Select& select = ast_->select(id);
  // A WITH clause inside the select that defines the same name hides the outer one, so any mention
  // below it means the inner CTE.
  for (const CommonTableExpr& cte : select.with.ctes) {
    if (ast_->folded(cte.name) == folded) return false;
  }
  auto core_names = [&](SelectCoreId core) {
    const auto* from = core_from(*ast_, core);
    return from != nullptr &&
           std::any_of(from->begin(), from->end(), [&](FromTermId term) { return term_names_table(term, folded); });
  };
  if (core_names(select.first)) return true;
  return std::any_of(select.compounds.begin(), select.compounds.end(),
                     [&](const auto& arm) { return core_names(arm.second); });
}

// Every reference binds the body again and adds its own source. A body that names itself, or
// stands under RECURSIVE, goes to bind_recursive_cte if it has compound arms; other bodies become
// ordinary subquery sources.
ParseResult<void> Binding::bind_cte_reference(const PendingCte& cte, std::optional<std::string> alias, JoinKind join,
                                              Span span) {
  // `expanding` holds the selects whose bodies are being bound right now. If a reads b and b reads
  // a, binding a pushes a, then b, and the second visit to a is found here instead of recursing
  // without end.
  if (std::find(lists.expanding.begin(), lists.expanding.end(), cte.select.index) != lists.expanding.end()) {
    return parse_fail(ParseError::message("circular reference: " + cte.name, span));
  }
  QV_TRY_VOID(count_expansion(cte.name, span));
  lists.expanding.push_back(cte.select.index);
  // The QV_TRY macros return early, so the entry is removed by a destructor. Left behind, it would
  // make a later, harmless reference look circular.
  struct Pop {
    std::vector<std::uint32_t>& expanding;
    ~Pop() { expanding.pop_back(); }
  } pop{lists.expanding};

  const std::string name = alias.value_or(cte.name);
  const bool names_itself = select_names_table(cte.select, cte.folded);
  if (!cte.recursive && !names_itself) {
    QV_TRY_VOID(bind_subquery_source(cte.select, name, cte.columns, join));
    share_cte_if_volatile(cte);
  } else if (cte.select.index >= ast_->selects().size()) {
    return parse_fail(ParseError::unsupported("missing select", span));
  } else if (ast_->select(cte.select).compounds.empty()) {
    // With a single core there is no separate arm to start the recursion from, so the body is
    // bound as a plain subquery even under RECURSIVE.
    QV_TRY_VOID(bind_subquery_source(cte.select, name, cte.columns, join));
  } else {
    QV_TRY_VOID(bind_recursive_cte(cte, name, join));
  }

  // References from outside the body, the same count for every reference.
  const Select& body = ast_->select(cte.select);
  std::uint32_t inside = 0;
  auto core_names = [&](SelectCoreId core) {
    const auto* from = core_from(*ast_, core);
    return from != nullptr &&
           std::any_of(from->begin(), from->end(), [&](FromTermId term) { return term_names_table(term, cte.folded); });
  };
  if (cte.select.index < ast_->selects().size()) {
    if (core_names(body.first)) ++inside;
    for (const auto& arm : body.compounds) inside += core_names(arm.second) ? 1 : 0;
  }
  // Take `WITH RECURSIVE t AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM t) SELECT * FROM t a, t
  // b`. Three FROM terms name t and one core inside the body does, so `uses` becomes 3 - 1 = 2 for
  // both outer references.
  const std::uint32_t total = count_table_terms(*ast_, cte.folded);
  if (!lists.scopes.empty() && !lists.scopes.back().empty()) {
    DerivedNote& derived = lists.sources[lists.scopes.back().back()].derived;
    derived.cte = true;
    derived.name = cte.name;
    derived.materialized = cte.materialized;
    // The counts are unsigned; without the comparison a smaller total would wrap to a huge number
    // of uses.
    derived.uses = total > inside ? total - inside : 0;
  }
  return {};
}

// Gives all references to one volatile CTE the same `shared` id, so that their separately bound
// copies can be recognised as one. It must run right after bind_subquery_source, because it looks
// at the last source in the list.
void Binding::share_cte_if_volatile(const PendingCte& cte) {
  if (cte.materialized == false) return;
  if (count_table_terms(*ast_, cte.folded) < 2) return;
  // A select index is unique only within its own AST, and `ast_` changes while a view body is
  // bound, so the key holds both. The id is the position in `shared_ctes`: the first reference
  // appends the key, and the next one finds it at the same place. Entries must therefore not be
  // reordered or removed.
  const std::pair<const Ast*, std::uint32_t> key{ast_, cte.select.index};
  auto at = std::find(shared_ctes.begin(), shared_ctes.end(), key);
  if (at == shared_ctes.end()) at = shared_ctes.insert(shared_ctes.end(), key);
  const std::uint64_t shared_id = static_cast<std::uint64_t>(at - shared_ctes.begin());
  if (lists.sources.empty()) return;
  auto* subquery = std::get_if<BoundSource::Subquery>(&lists.sources.back().rows);
  // A correlated body depends on the row around it, so its copies are not interchangeable and it
  // stays unshared.
  if (subquery == nullptr || !subquery->select || !subquery->select->correlations.empty()) return;
  const bool is_volatile = any_expression(*subquery->select, [](const BoundExpr& e) {
    return plan::pushdown::is_volatile_function(e);
  });
  if (is_volatile) subquery->select->shared = shared_id;
}

ParseResult<void> Binding::bind_recursive_cte(const PendingCte& cte, const std::string& name, JoinKind join) {
  const Select& body = ast_->select(cte.select);
  // The slot is taken before any arm is bound, because a source's id is its index in
  // `lists.sources` and the arms append sources of their own. The placeholder has no columns and
  // is filled in at the end.
  const SourceId reserved = lists.sources.size();
  {
    BoundSource placeholder;
    placeholder.id = reserved;
    placeholder.table = std::make_shared<const TableInfo>(TableInfo::subquery(name, 0, {}));
    placeholder.alias = name;
    placeholder.join = join;
    lists.sources.push_back(std::move(placeholder));
  }
  // The first core is bound before the recursive target exists, so it always becomes a seed, and
  // its columns give the CTE its shape.
  QV_TRY(auto first, bind_core_in_level(body.first));
  // For `t(a, b) AS (SELECT 1 UNION ALL ...)` the message reads "table t has 1 values for 2
  // columns".
  if (!cte.columns.empty() && cte.columns.size() != first.columns.size()) {
    return parse_fail(ParseError::message("table " + name + " has " + std::to_string(first.columns.size()) +
                                              " values for " + std::to_string(cte.columns.size()) + " columns",
                                          Span{}));
  }
  // Width and columns have to be read before `first` is moved into the seeds below.
  const std::size_t width = column_names::result_width(first);
  TableHandle table =
      std::make_shared<const TableInfo>(TableInfo::subquery(name, 0, column_names::subquery_columns(first, cte.columns)));
  auto body_result = std::make_unique<RecursiveBody>();
  body_result->seeds.push_back(CompoundArm{CompoundOp::UnionAll, std::move(first)});
  // From here to the pop after the loop, each way out must remove this target. That is why the
  // loop tests results by hand instead of using QV_TRY.
  lists.recursive_targets.push_back(RecursiveTarget{table, cte.folded, reserved, false});
  for (const auto& [op, core] : body.compounds) {
    if (op != CompoundOp::Union && op != CompoundOp::UnionAll) {
      lists.recursive_targets.pop_back();
      return parse_fail(ParseError::unsupported("recursive query does not use UNION or UNION ALL", Span{}));
    }
    // The flag is cleared for each arm and read after the arm is bound: set means a step, clear
    // means one more seed. `SELECT 1 UNION ALL SELECT 5 UNION ALL SELECT n + 1 FROM t` gives two
    // seeds and one step.
    lists.recursive_targets.back().referenced = false;
    auto arm = bind_core_in_level(core);
    if (!arm) {
      lists.recursive_targets.pop_back();
      return parse_fail(std::move(arm.error()));
    }
    if (column_names::result_width(*arm) != width) {
      lists.recursive_targets.pop_back();
      return parse_fail(bind::compound_arity_error(op));
    }
    auto& into = lists.recursive_targets.back().referenced ? body_result->steps : body_result->seeds;
    into.push_back(CompoundArm{op, std::move(*arm)});
  }
  lists.recursive_targets.pop_back();

  if (!body.order_by.empty()) {
    std::vector<CompoundArm> arms;
    // Starts at 1 because the first seed is passed separately as the head of the compound. The
    // arms are copied, since the body still needs them afterwards.
    for (std::size_t i = 1; i < body_result->seeds.size(); ++i) arms.push_back(body_result->seeds[i]);
    for (const auto& step : body_result->steps) arms.push_back(step);
    QV_TRY(body_result->order_by, bind_compound_order_by(body.order_by, body_result->seeds.front().select, arms));
  }
  if (body.limit) {
    QV_TRY(auto limit, bind_expr(*body.limit));
    body_result->limit = box(std::move(limit));
  }
  if (body.offset) {
    QV_TRY(auto offset, bind_expr(*body.offset));
    body_result->offset = box(std::move(offset));
  }

  // The reference is taken only now: binding the arms can grow the vector and would have left an
  // earlier reference dangling.
  BoundSource& source = lists.sources[reserved];
  // No arm read the CTE, so nothing recurses. The first seed becomes the head of an ordinary
  // compound select, the other seeds its arms, and ORDER BY, LIMIT and OFFSET move onto it.
  if (body_result->steps.empty()) {
    if (body_result->seeds.empty()) return parse_fail(ParseError::unsupported("missing select core", Span{}));
    BoundSelect plain = std::move(body_result->seeds.front().select);
    for (std::size_t i = 1; i < body_result->seeds.size(); ++i) {
      plain.compounds.push_back(std::move(body_result->seeds[i]));
    }
    plain.order_by = std::move(body_result->order_by);
    plain.limit = std::move(body_result->limit);
    plain.offset = std::move(body_result->offset);
    source.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(plain))};
  } else {
    source.rows = BoundSource::Recursive{Box<RecursiveBody>(std::move(*body_result))};
  }
  source.table = table;
  source.alias = name;
  source.join = join;
  source.constraint = OptionalExpr{};
  source.written_schema.reset();
  source.index_hint = {};
  // The source joins the enclosing scope only when it is complete, so the arms were bound without
  // it among their visible sources.
  if (!lists.scopes.empty()) lists.scopes.back().push_back(reserved);
  return {};
}

}  // namespace qv::sql
