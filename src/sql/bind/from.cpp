// FROM terms and their sources: tables, views, subqueries, common table
// expressions and table-valued functions; joins, USING and NATURAL.

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "sql/parser.h"

namespace qv::sql {
namespace {

bool is_outer(JoinKind join) { return join == JoinKind::Left || join == JoinKind::Right || join == JoinKind::Full; }

// Collects the sources that an expression's column and rowid nodes refer to by walking its
// children depth first. A source read twice is listed twice, which does no harm to a caller that
// merely tests each one.
std::vector<SourceId> sources_used(const BoundExpr& expr) {
  std::vector<SourceId> out;
  auto walk = [&](auto&& self, const BoundExpr& e) -> void {
    if (const auto* c = e.as<BoundExpr::Column>()) out.push_back(c->source);
    if (const auto* r = e.as<BoundExpr::Rowid>()) out.push_back(r->source);
    for (const BoundExpr* child : e.children()) self(self, *child);
  };
  walk(walk, expr);
  return out;
}

// Whether the planner merges the subquery's sources into the select that
// reads it: a plain select of sources, one row out for each joined row.
bool merges_into_its_reader(const BoundSelect& select) {
  return select.aggregates.empty() && select.group_by.empty() && !select.having && select.windows.empty() &&
         !select.distinct && !select.limit && !select.offset && select.order_by.empty() && select.compounds.empty() &&
         select.values.empty() && !select.sources.empty() && select.correlations.empty();
}

// The FROM terms of the sources once every plain subquery, view and common
// table expression written NOT MATERIALIZED has its sources merged in; an
// outer join keeps its side as one term.
std::size_t merged_terms(const std::vector<const BoundSource*>& sources) {
  // One RIGHT or FULL join in the list stops merging for all its members, so each of them then
  // counts as a single term.
  const bool outer = std::any_of(sources.begin(), sources.end(), [](const BoundSource* s) {
    return s->join == JoinKind::Right || s->join == JoinKind::Full;
  });
  std::size_t total = 0;
  for (const BoundSource* source : sources) {
    std::size_t terms = 1;
    const auto* sub = std::get_if<BoundSource::Subquery>(&source->rows);
    const DerivedNote& derived = source->derived;
    const bool merged = !outer && source->join != JoinKind::Left && sub && sub->select &&
                        (derived.cte ? derived.materialized == false : derived.materialized != true) &&
                        merges_into_its_reader(*sub->select);
    if (merged) {
      std::vector<const BoundSource*> inner;
      for (const BoundSource& s : sub->select->sources) inner.push_back(&s);
      // Merging is recursive. In FROM t, (SELECT ... FROM a, b, c) the subquery counts as 3 and
      // the total is 4; were one of its own terms a plain join of two tables, the total would be
      // 5.
      terms = merged_terms(inner);
    }
    // Sticks at SIZE_MAX when the sum would overflow. A wrapped total could come out small and
    // slip under the limit that bind_from_clause checks.
    total = terms > SIZE_MAX - total ? SIZE_MAX : total + terms;
  }
  return total;
}

}  // namespace

// ---- column references --------------------------------------------------------

ParseResult<BoundExpr> Binding::build_column(SourceId source, ColumnNumber column, Span span) {
  if (source >= lists.sources.size()) return parse_fail(ParseError::unsupported("unknown source", span));
  const TableInfo& table = *lists.sources[source].table;
  if (column >= table.columns.size()) return parse_fail(ParseError::unsupported("unknown column", span));
  if (table.rowid_alias == column) return BoundExpr{BoundExpr::Rowid{source}};
  const ColumnInfo& info = table.columns[column];
  if (info.generated && !info.stored) return bind_generated_column(source, column);
  BoundExpr::Column ref;
  ref.source = source;
  ref.column = column;
  // The position in a record can differ from the position in the declaration, since columns that
  // aren't stored take no slot. When the table reports no slot, the declared position is used.
  ref.slot = table.record_slot(column).value_or(column);
  ref.affinity = info.affinity;
  // A column without a collation, or with one that the lookup doesn't know, is compared as Binary
  // and causes no error here.
  ref.collation = info.collation.empty() ? Collation::Binary
                                         : bind::collation_by_name(collations, info.collation).value_or(Collation::Binary);
  return BoundExpr{ref};
}

// Joins several copies of a shared column into coalesce(a.id, b.id, ...), which gives the first
// one that is not NULL. The leftmost column comes first and also supplies the collation of the
// result.
ParseResult<BoundExpr> Binding::coalesce_columns(const std::vector<std::pair<SourceId, ColumnNumber>>& columns,
                                                 Span span) {
  const ScalarFunction code = function::lookup_scalar("coalesce");
  if (code == kScalarNone) return parse_fail(bind::unknown_function_error("coalesce", span));
  BoundExpr::Function call;
  call.func = code;
  for (const auto& [source, column] : columns) {
    QV_TRY(auto argument, read_column(source, column, span));
    call.arguments.push_back(std::move(argument));
  }
  call.collation = call.arguments.empty() ? Collation::Binary : call.arguments.front().collation().value_or(Collation::Binary);
  return BoundExpr{std::move(call)};
}

// Binds an expression kept as SQL text in the schema, such as a partial index's condition, with a
// separate Binding that sees just this source. Text that doesn't parse or bind gives nullopt and
// no error, leaving the caller to do without it.
std::optional<BoundExpr> Binding::bind_source_expression_text(std::string_view text, const BoundSource& source) {
  auto parsed = parser::parse_expression(text, Limits::defaults());
  if (!parsed) return std::nullopt;
  Binding inner(*catalog_, parsed->ast, *authorizer_);
  inner.external_functions = external_functions;
  inner.collations = collations;
  inner.trusted_schema = trusted_schema;
  inner.trigger_depth_limit = trigger_depth_limit;
  inner.in_schema = true;
  // The source must keep its own id, because the column nodes that come back are used in the outer
  // Binding. For id 3 the list gets four entries; the first three stay blank, and the scope names
  // just the last.
  inner.lists.sources.resize(source.id + 1);
  inner.lists.sources[source.id] = source;
  inner.lists.scopes.push_back({source.id});
  auto bound = inner.bind_expr(parsed->root);
  // Copied out before the failure check, so a subquery met during a bind that then fails is still
  // recorded.
  subquery_bound_ = subquery_bound_ || inner.subquery_bound_;
  if (!bound) return std::nullopt;
  return std::move(*bound);
}

// ---- FROM terms -----------------------------------------------------------------

ParseResult<void> Binding::bind_from_term(FromTermId id) {
  if (id.index >= ast_->from_terms().size()) return parse_fail(ParseError::unsupported("missing FROM term", Span{}));
  const FromTerm& term = ast_->from_term(id);
  QV_TRY_VOID(bind::check_stack(term.span));
  std::optional<std::string> alias;
  if (term.alias) alias = std::string(ast_->text(*term.alias));

  if (const auto* subquery = std::get_if<FromSource::Subquery>(&term.source.value)) {
    return bind_subquery_source(subquery->select, alias, {}, term.join);
  }
  if (const auto* group = std::get_if<FromSource::Join>(&term.source.value)) {
    if (lists.scopes.empty()) lists.scopes.emplace_back();
    // Items of the group go at the end of the scope that is already open, so its size now is the
    // position the first of them will take. That source then receives the join kind written before
    // the group.
    const std::size_t first = lists.scopes.back().size();
    for (std::size_t i = 0; i < group->items.size(); ++i) {
      QV_TRY_VOID(bind_from_term(group->items[i]));
      if (i == 0 && first < lists.scopes.back().size()) lists.sources[lists.scopes.back()[first]].join = term.join;
    }
    return bind_from_clause(group->items);
  }

  const auto& table = std::get<FromSource::Table>(term.source.value);
  QV_TRY_VOID(bind_named_source(table.database, table.name, term.alias, term.join, term.span));
  // bind_named_source has just added this term's source, and sources opened while binding a view's
  // body come before it, so back() is the term's own.
  BoundSource& source = lists.sources.back();
  if (const auto* indexed = std::get_if<IndexHint::IndexedBy>(&table.indexed_by.value)) {
    const std::string_view folded = ast_->folded(indexed->index);
    const auto& indexes = source.table->indexes;
    // INDEXED BY must name an index of this very table; otherwise the statement fails, even though
    // the table could be read without it.
    if (std::none_of(indexes.begin(), indexes.end(), [&](const IndexInfo& index) { return index.folded == folded; })) {
      return parse_fail(ParseError::message("no such index: " + std::string(ast_->text(indexed->index)), Span{}));
    }
    source.index_hint.value = BoundSource::IndexHint::Only{std::string(folded)};
  } else if (table.indexed_by.kind() == IndexHint::Kind::NotIndexed) {
    source.index_hint.value = BoundSource::IndexHint::NotIndexed{};
  }
  if (!table.arguments) return {};

  if (lists.scopes.empty() || lists.scopes.back().empty()) {
    return parse_fail(ParseError::unsupported("a table-valued function with no term", Span{}));
  }
  const SourceId target = lists.scopes.back().back();
  // Keeps its own handle to the table, because binding the arguments below may add sources and
  // move the elements of lists.sources.
  const TableHandle info = lists.sources[target].table;
  if (info->kind != TableKind::Virtual) {
    return parse_fail(ParseError::unsupported("arguments on a table that is not virtual", Span{}));
  }
  // Arguments of a table-valued function belong to its hidden columns, in declared order. With
  // hidden columns start, stop and step, the arguments (1, 10) become start = 1 and stop = 10, and
  // step gets no constraint. More arguments than hidden columns is an error; fewer is accepted.
  std::vector<ColumnNumber> hidden;
  for (ColumnNumber c = 0; c < info->columns.size(); ++c) {
    if (info->columns[c].hidden) hidden.push_back(c);
  }
  if (table.arguments->size() > hidden.size()) {
    return parse_fail(bind::wrong_argument_count_error(info->name, term.span));
  }
  for (std::size_t i = 0; i < table.arguments->size(); ++i) {
    const ColumnInfo& column = info->columns[hidden[i]];
    QV_TRY(auto argument, bind_expr((*table.arguments)[i]));
    const Collation collation =
        column.collation.empty() ? Collation::Binary
                                 : bind::collation_by_name(collations, column.collation).value_or(Collation::Binary);
    BoundExpr::Column ref;
    ref.source = target;
    ref.column = hidden[i];
    ref.slot = hidden[i];
    ref.affinity = column.affinity;
    ref.collation = collation;
    BoundExpr::Compare equal;
    equal.op = BinaryOp::Equal;
    equal.left = box(BoundExpr{ref});
    equal.right = box(std::move(argument));
    equal.collation = collation;
    // The equalities are queued apart from the term, since at this point the select's WHERE is not
    // at hand to take them.
    lists.pending_constraints.emplace_back(std::move(equal));
  }
  return {};
}

// Second pass over a FROM clause: the sources must already stand at the end of the current scope.
// It checks the limits, then gives each joined source its condition from NATURAL, ON or USING.
ParseResult<void> Binding::bind_from_clause(const std::vector<FromTermId>& terms) {
  if (lists.scopes.empty()) lists.scopes.emplace_back();
  const std::vector<SourceId>& scope = lists.scopes.back();
  if (terms.size() > kMaxFromTerms) {
    return parse_fail(
        ParseError::message("too many FROM clause terms, max: " + std::to_string(kMaxFromTerms), Span{}));
  }
  if (scope.size() > kMaxJoinSources) {
    return parse_fail(ParseError::message("at most " + std::to_string(kMaxJoinSources) + " tables in a join", Span{}));
  }
  // Stops when the scope holds fewer sources than there are terms; the unsigned subtraction that
  // gives base would wrap around to a huge position.
  if (terms.size() > scope.size()) return {};
  {
    // Merged as the planner merges them, the terms may still not pass the limit.
    std::vector<const BoundSource*> sources;
    // The pointers lead into lists.sources and stay good just for this block, where nothing is
    // bound and the vector doesn't grow.
    for (SourceId id : scope) sources.push_back(&lists.sources[id]);
    if (merged_terms(sources) > kMaxFromTerms) {
      return parse_fail(
          ParseError::message("too many FROM clause terms, max: " + std::to_string(kMaxFromTerms), Span{}));
    }
  }
  const std::size_t base = scope.size() - terms.size();
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].index >= ast_->from_terms().size()) continue;
    const FromTerm& term = ast_->from_term(terms[i]);
    if (term.source.kind() == FromSource::Kind::Join) continue;
    const std::size_t position = base + i;
    const SourceId right = lists.scopes.back()[position];

    // NATURAL is turned into USING: the names are the right table's visible columns that also
    // occur in some source to its left. With t(a, b) NATURAL JOIN u(b, c) the list is just b.
    if (term.natural) {
      std::vector<std::string> names;
      const TableInfo& table = *lists.sources[right].table;
      for (const ColumnInfo& column : table.columns) {
        if (column.hidden) continue;
        bool on_left = false;
        for (std::size_t p = 0; p < position && !on_left; ++p) {
          on_left = lists.sources[lists.scopes.back()[p]].table->column_position(column.folded).has_value();
        }
        if (on_left) names.push_back(column.folded);
      }
      QV_TRY(auto condition, using_condition(position, names));
      // With no name in common there is no condition, and the join keeps every pair of rows.
      lists.sources[right].constraint = condition ? box(std::move(*condition)) : OptionalExpr{};
      continue;
    }
    if (const auto* on = std::get_if<JoinConstraint::On>(&term.constraint.value)) {
      QV_TRY(auto condition, bind_expr(on->expr));
      // The whole scope is visible while ON binds, so a later table resolves without complaint.
      // For an outer join that is refused: in a LEFT JOIN b ON a.x = c.x JOIN c, b stands at
      // position 1 and c at 2. An inner join may refer ahead, as its ON acts like a filter.
      if (is_outer(lists.sources[right].join)) {
        const std::vector<SourceId>& now = lists.scopes.back();
        for (SourceId used : sources_used(condition)) {
          const auto at = std::find(now.begin(), now.end(), used);
          // A source that isn't in this scope belongs to an enclosing query, and the reference to
          // it is allowed.
          if (at != now.end() && static_cast<std::size_t>(at - now.begin()) > position) {
            return parse_fail(ParseError::message("ON clause references tables to its right", Span{}));
          }
        }
      }
      lists.sources[right].constraint = box(std::move(condition));
      continue;
    }
    if (const auto* using_list = std::get_if<JoinConstraint::Using>(&term.constraint.value)) {
      std::vector<std::string> names;
      for (NameId name : using_list->columns) {
        const std::string folded(ast_->folded(name));
        // Names are matched in folded form, while the error below shows the spelling the user
        // wrote.
        bool on_right = lists.sources[right].table->column_position(folded).has_value();
        bool on_left = false;
        for (std::size_t p = 0; p < position && !on_left; ++p) {
          on_left = lists.sources[lists.scopes.back()[p]].table->column_position(folded).has_value();
        }
        if (!on_right || !on_left) {
          return parse_fail(ParseError::message(
              "cannot join using column " + std::string(ast_->text(name)) + " - column not present in both tables",
              Span{}));
        }
        names.push_back(folded);
      }
      QV_TRY(auto condition, using_condition(position, names));
      // Every listed name was found on both sides above, so a missing condition here means that
      // the list itself was empty.
      if (!condition) return parse_fail(ParseError::unsupported("empty USING list", term.span));
      lists.sources[right].constraint = box(std::move(*condition));
    }
  }
  return {};
}

// Builds left.name = right.name for each name and joins them with AND. position is the right
// source's place in the scope; all earlier places count as its left side. No usable name gives an
// empty result.
ParseResult<std::optional<BoundExpr>> Binding::using_condition(std::size_t position,
                                                               const std::vector<std::string>& names) {
  // A copy, so the ids stay in place even if binding a column's expression opens further scopes.
  const std::vector<SourceId> scope = lists.scopes.back();
  const SourceId right = scope[position];
  // RIGHT and FULL joins can fill the left side with NULLs, so a shared column can't be read from
  // the first table alone once one of them is present.
  const bool outer_merge = std::any_of(scope.begin(), scope.end(), [&](SourceId id) {
    return lists.sources[id].join == JoinKind::Right || lists.sources[id].join == JoinKind::Full;
  });
  std::optional<BoundExpr> result;
  for (const std::string& name : names) {
    std::vector<std::pair<SourceId, ColumnNumber>> left;
    for (std::size_t p = 0; p < position; ++p) {
      if (const auto column = lists.sources[scope[p]].table->column_position(name)) left.emplace_back(scope[p], *column);
    }
    const auto right_column = lists.sources[right].table->column_position(name);
    if (left.empty() || !right_column) continue;
    BoundExpr left_side;
    if (left.size() >= 2 && outer_merge) {
      for (std::size_t k = 1; k < left.size(); ++k) {
        const auto& suppressed = lists.sources[left[k].first].suppressed;
        // Copies of the name after the first must have been merged by an earlier USING or NATURAL.
        // After a JOIN b USING (id), b.id is marked, so FULL JOIN c USING (id) compares
        // coalesce(a.id, b.id) with c.id. Had b been joined with ON, there would be two unrelated
        // id columns and the name would be ambiguous.
        if (std::find(suppressed.begin(), suppressed.end(), left[k].second) == suppressed.end()) {
          return parse_fail(ParseError::message("ambiguous reference to " + name + " in USING()", Span{}));
        }
      }
      QV_TRY(left_side, coalesce_columns(left, Span{}));
    } else {
      QV_TRY(left_side, build_column(left.front().first, left.front().second, Span{}));
    }
    // Records that the right column has been merged with the one on its left. The check above
    // reads this mark when a later join uses the same name.
    lists.sources[right].suppressed.push_back(*right_column);
    QV_TRY(auto right_side, build_column(right, *right_column, Span{}));
    const ComparisonRules rules = bind::comparison_rules(left_side, right_side);
    BoundExpr::Compare equal;
    equal.op = BinaryOp::Equal;
    equal.left = box(std::move(left_side));
    equal.right = box(std::move(right_side));
    equal.affinity = rules.affinity;
    equal.collation = rules.collation;
    if (!result) {
      result = BoundExpr{std::move(equal)};
    } else {
      result = BoundExpr{BoundExpr::And{box(std::move(*result)), box(BoundExpr{std::move(equal)})}};
    }
  }
  return result;
}

// ---- named sources ----------------------------------------------------------------

ParseResult<void> Binding::bind_named_source(std::optional<NameId> database, NameId name, std::optional<NameId> alias,
                                             JoinKind join, Span span) {
  const std::string folded(ast_->folded(name));
  const std::string written(ast_->text(name));
  std::string shown = database ? std::string(ast_->text(*database)) + "." + written : written;
  const std::optional<std::string> alias_text =
      alias ? std::optional<std::string>(std::string(ast_->text(*alias))) : std::nullopt;

  if (!database) {
    for (auto target = lists.recursive_targets.rbegin(); target != lists.recursive_targets.rend(); ++target) {
      if (target->folded != folded) continue;
      // Tells the code that set up the recursion that its body does read itself.
      target->referenced = true;
      BoundSource source;
      // The id must equal the index the source is about to get, so it is taken just before the
      // push with nothing bound in between.
      source.id = lists.sources.size();
      source.rows = BoundSource::RecursiveSelf{target->source};
      source.table = std::make_shared<const TableInfo>(*target->table);
      source.alias = alias_text.value_or(target->table->name);
      source.join = join;
      if (!lists.scopes.empty()) lists.scopes.back().push_back(source.id);
      lists.sources.push_back(std::move(source));
      return {};
    }
    for (auto frame = lists.with_stack.rbegin(); frame != lists.with_stack.rend(); ++frame) {
      for (const PendingCte& entry : *frame) {
        if (entry.folded == folded) {
          // The entry is used after the stack has been cut, which would leave a reference to it
          // unreliable.
          const PendingCte cte = entry;  // the frame may move while the body binds
          // The body sees the WITH clauses around its definition, not the
          // ones opened since (a nested WITH naming the same CTE).
          const auto depth = static_cast<std::size_t>(lists.with_stack.rend() - frame);
          std::vector<std::vector<PendingCte>> inner(std::make_move_iterator(lists.with_stack.begin() + static_cast<std::ptrdiff_t>(depth)),
                                                     std::make_move_iterator(lists.with_stack.end()));
          lists.with_stack.erase(lists.with_stack.begin() + static_cast<std::ptrdiff_t>(depth), lists.with_stack.end());
          auto bound = bind_cte_reference(cte, alias_text, join, span);
          // The frames go back whether or not the body bound, since the result is merely held
          // until after this loop.
          for (auto& hidden : inner) lists.with_stack.push_back(std::move(hidden));
          return bound;
        }
      }
    }
  }

  // An unqualified name inside a view's body is looked up in the view's own database, which
  // bind_view puts in default_schema.
  const std::optional<std::string> wanted =
      database ? std::optional<std::string>(std::string(ast_->folded(*database))) : default_schema;
  const TableInfo* found = catalog_->find_table(wanted, folded);
  std::optional<std::string> used = wanted;
  if (found == nullptr && !database && default_schema) {
    const TableInfo* anywhere = catalog_->find_table(std::nullopt, folded);
    // The one exception to that rule: a virtual table may be found in any database. used is then
    // cleared, so shared_table below searches in the same way and arrives at the same table.
    if (anywhere != nullptr && anywhere->kind == TableKind::Virtual) {
      found = anywhere;
      used.reset();
    }
  }
  if (found == nullptr) return parse_fail(ParseError::message("no such table: " + shown, span));
  if (found->kind == TableKind::View) return bind_view(*found, alias_text, join, span);
  QV_TRY_VOID(check_module_use(*found, span));
  if (found->kind == TableKind::Virtual && found->columns.empty()) {
    return parse_fail(ParseError::unsupported("that virtual table's module", span));
  }

  schema_cookie_of(found->database);
  TableHandle handle = catalog_->shared_table(used, folded);
  if (!handle) return parse_fail(ParseError::message("no such table: " + shown, span));
  BoundSource source;
  source.id = lists.sources.size();
  source.rows = BoundSource::Table{};
  source.table = handle;
  source.alias = alias_text.value_or(handle->name);
  source.join = join;
  if (database) source.written_schema = std::string(ast_->text(*database));
  if (!lists.scopes.empty()) lists.scopes.back().push_back(source.id);
  lists.sources.push_back(source);

  // Index expressions and partial-index conditions, bound against this source alone.
  std::vector<BoundIndexExprs> index_exprs;
  for (std::size_t i = 0; i < handle->indexes.size(); ++i) {
    const IndexInfo& index = handle->indexes[i];
    const bool has_expression = std::any_of(index.columns.begin(), index.columns.end(),
                                            [](const IndexColumnInfo& c) { return c.expr_sql.has_value(); });
    // A plain index has nothing to bind. The ones kept carry their position in the table's index
    // list, since skipping breaks the match between the two lists.
    if (!index.partial_sql && !has_expression) continue;
    BoundIndexExprs entry;
    entry.position = i;
    bool usable = true;
    // An index whose condition or key can't be bound is left out of index_exprs, and the statement
    // goes on; a broken index definition doesn't make the table unreadable.
    if (index.partial_sql) {
      auto predicate = bind_source_expression_text(*index.partial_sql, source);
      if (predicate) entry.predicate = box(std::move(*predicate));
      else usable = false;
    }
    for (const IndexColumnInfo& key : index.columns) {
      if (!usable) break;
      if (!key.expr_sql) {
        // An empty place for an ordinary column, so that keys[k] still belongs to
        // index.columns[k].
        entry.keys.emplace_back();
        continue;
      }
      auto bound = bind_source_expression_text(*key.expr_sql, source);
      if (!bound) usable = false;
      else entry.keys.push_back(box(std::move(*bound)));
    }
    if (usable) index_exprs.push_back(std::move(entry));
  }
  // Written through the list because the push above stored a copy; a change to the local source
  // would not reach it.
  lists.sources[source.id].index_exprs = std::move(index_exprs);
  return {};
}

// Bounds how far views and the like unfold, by name and in total. If each view reads the one
// before it twice, ten levels reach the first one 2^10 = 1024 times, so a short schema could
// otherwise grow into a huge tree. Names are counted in folded form, so a change of case doesn't
// start a new count.
ParseResult<void> Binding::count_expansion(std::string_view name, Span span) {
  const std::string folded = fold_name(name);
  auto it = references_by_name.find(folded);
  if (it == references_by_name.end()) it = references_by_name.emplace(folded, 0).first;
  if (it->second >= kMaxExpandedReferences || expanded_references >= kMaxExpansions) {
    return parse_fail(ParseError::message(
        "too many references to \"" + std::string(name) + "\": max " + std::to_string(kMaxExpandedReferences), span));
  }
  ++it->second;
  ++expanded_references;
  return {};
}

// Binds the view's stored select as though it were a subquery written in its place. While the body
// binds, this Binding works on the view's tree, text and database, and the caller's state is put
// back afterwards.
ParseResult<void> Binding::bind_view(const TableInfo& view, std::optional<std::string> alias, JoinKind join,
                                     Span span) {
  if (!view.view) return parse_fail(ParseError::unsupported("the view's definition could not be parsed", span));
  // Counted before the body is bound, so a view that leads back to itself runs into the limit.
  QV_TRY_VOID(count_expansion(view.name, span));
  schema_cookie_of(view.database);
  const std::vector<std::string> declared = view.view->columns;
  const std::string database(catalog_->database_name(view.database));

  const Ast* saved_ast = std::exchange(ast_, &view.view->ast);
  std::string saved_sql = std::exchange(sql, view.create_sql);
  const bool saved_in_schema = std::exchange(in_schema, true);
  // The caller's WITH frames are set aside, so a common table expression with the name of one of
  // the view's tables doesn't take that table's place.
  auto saved_with = std::exchange(lists.with_stack, {});
  std::optional<std::string> saved_default =
      std::exchange(default_schema, equals_ignoring_case(database, "temp") ? std::nullopt
                                                                           : std::optional<std::string>(fold_name(database)));
  auto body = bind_select(view.view->select);
  // Everything exchanged above is restored before the result is examined. An early return placed
  // between the two would leave the Binding pointing at the view's tree.
  ast_ = saved_ast;
  sql = std::move(saved_sql);
  in_schema = saved_in_schema;
  lists.with_stack = std::move(saved_with);
  default_schema = std::move(saved_default);

  if (!body) {
    if (equals_ignoring_case(database, "temp")) return parse_fail(std::move(body.error()));
    return parse_fail(bind::qualify_missing_table(std::move(body.error()), database));
  }
  // Checked where the view is used: for a view v(a, b) whose select gives one column, the message
  // is "expected 2 columns for 'v' but got 1".
  if (!declared.empty() && declared.size() != body->columns.size()) {
    return parse_fail(ParseError::message("expected " + std::to_string(declared.size()) + " columns for '" +
                                              view.name + "' but got " + std::to_string(body->columns.size()),
                                          span));
  }
  for (BoundResultColumn& column : body->columns) column.written.reset();
  QV_TRY_VOID(add_subquery_source(std::move(*body), alias.value_or(view.name), declared, join));
  lists.sources.back().derived.view = true;
  lists.sources.back().derived.name = view.name;
  return {};
}

ParseResult<void> Binding::bind_subquery_source(SelectId select, std::optional<std::string> alias,
                                                const std::vector<std::string>& columns, JoinKind join) {
  QV_TRY(auto bound, bind_select(select));
  std::vector<NestedColumn> nested;
  // For a select made from a parenthesized join, notes which table and column each result came
  // from, so that a name qualified with a table inside the parentheses can still be matched. A
  // result that isn't a plain column or rowid gets no entry.
  if (select.index < ast_->selects().size() && ast_->select(select).nested_from) {
    for (std::size_t i = 0; i < bound.columns.size(); ++i) {
      const BoundExpr* e = &bound.columns[i].expr;
      if (const auto* call = e->as<BoundExpr::Function>(); call != nullptr && !call->arguments.empty()) {
        // A column merged by USING may be a coalesce call, whose first argument is the leftmost
        // table's column; the result is listed under that table.
        e = &call->arguments.front();
      }
      const auto* column = e->as<BoundExpr::Column>();
      SourceId source = 0;
      ColumnNumber position = 0;
      if (column != nullptr) {
        source = column->source;
        position = column->column;
      } else if (const auto* rowid = e->as<BoundExpr::Rowid>()) {
        // A rowid alias column reads as the rowid.
        if (rowid->source >= lists.sources.size() || !lists.sources[rowid->source].table->rowid_alias) continue;
        source = rowid->source;
        position = *lists.sources[rowid->source].table->rowid_alias;
      } else {
        continue;
      }
      if (source >= lists.sources.size()) continue;
      // A column of a join nested deeper keeps the names of the tables inside it.
      const auto deeper = std::find_if(nested_columns.begin(), nested_columns.end(),
                                       [&](const auto& entry) { return entry.first == source; });
      if (deeper != nested_columns.end() && column != nullptr) {
        std::vector<NestedColumn> carried;
        // i is the column's place in the new, outer select. The qualifier and name are carried
        // over from the deeper join and just the position is renewed, so in ((a JOIN b) JOIN c) a
        // column of a is still listed under a.
        for (const NestedColumn& c : deeper->second)
          if (c.position == position) carried.push_back(NestedColumn{c.qualifier, c.folded, static_cast<std::uint16_t>(i)});
        if (!carried.empty()) {
          nested.insert(nested.end(), carried.begin(), carried.end());
          continue;
        }
      }
      const BoundSource& inner = lists.sources[source];
      if (position >= inner.table->columns.size()) continue;
      nested.push_back(NestedColumn{fold_name(inner.alias), inner.table->columns[position].folded,
                                    static_cast<std::uint16_t>(i)});
    }
  }
  const bool anonymous = !alias.has_value();
  QV_TRY_VOID(add_subquery_source(std::move(bound), alias.value_or("subquery"), columns, join));
  lists.sources.back().derived.anonymous = anonymous;
  // Stored under the id of the source just added, which is where the lookup for a still deeper
  // nesting searches.
  if (!nested.empty()) nested_columns.emplace_back(lists.sources.back().id, std::move(nested));
  return {};
}

}  // namespace qv::sql
