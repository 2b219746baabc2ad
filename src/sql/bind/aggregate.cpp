// Aggregate calls: the placement and misuse checks, binding of the arguments,
// FILTER and ORDER BY, the query level that owns the aggregate, and the
// split of a query whose aggregates are read from inside its subqueries.
#include "sql/bind/aggregate.h"

#include <algorithm>
#include <functional>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "value/encoding.h"

namespace qv::sql {
namespace bind {
namespace {

// The bytes read as UTF-8 with invalid sequences replaced by U+FFFD, so that
// a message stays valid text.
std::string valid_utf8(std::string_view text) {
  // The decoder reports how many bytes each code point took, so the walk also moves past a
  // malformed sequence. The reserve is only a first guess: U+FFFD needs three bytes in UTF-8, so
  // the output can grow longer than the input.
  const ByteVec bytes(text.begin(), text.end());
  ByteVec out;
  out.reserve(bytes.size());
  std::size_t position = 0;
  while (const auto code_point = encoding::next_utf8(bytes, position)) {
    encoding::push_utf8(out, code_point->value);
    position += code_point->length;
  }
  return std::string(out.begin(), out.end());
}

// Keeps the list in first-seen order without repeats.
void add_once(std::vector<SourceId>& ids, SourceId id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Walks the whole tree, but does not descend into a subquery's block: that block's correlations
// already name the outside sources it reads, so they must be complete before this runs.
void collect_sources(const BoundExpr& expr, std::vector<SourceId>& ids) {
  if (const auto* column = expr.as<BoundExpr::Column>()) add_once(ids, column->source);
  if (const auto* rowid = expr.as<BoundExpr::Rowid>()) add_once(ids, rowid->source);
  if (const auto* generated = expr.as<BoundExpr::Generated>()) add_once(ids, generated->source);
  if (const auto* subquery = expr.as<BoundExpr::Subquery>(); subquery != nullptr && subquery->block) {
    for (SourceId id : subquery->block->correlations) add_once(ids, id);
  }
  for (const BoundExpr* child : expr.children()) collect_sources(*child, ids);
}

}  // namespace

// GROUP BY takes precedence over the other wording and carries an empty span. Otherwise `colon`
// picks the form: for sum it gives "misuse of aggregate: sum()" when set and "misuse of aggregate
// function sum()" when not.
ParseError aggregate_misuse(bool in_group_by, bool colon, std::string_view name, Span span) {
  if (in_group_by) return ParseError::message("aggregate functions are not allowed in the GROUP BY clause", Span{});
  const std::string shown = valid_utf8(name);
  return ParseError::message((colon ? "misuse of aggregate: " : "misuse of aggregate function ") + shown + "()",
                             span);
}

// Sum and Total both become VectorSum, and Avg becomes VectorAvg, as soon as one argument is a
// vector column operand. Any other function comes back unchanged. The arguments must already be
// bound, since the test looks them up in `sources`.
AggregateFunction vector_aggregate(const std::vector<BoundSource>& sources, AggregateFunction func,
                                   const BoundExprList& arguments) {
  if (func != AggregateFunction::Sum && func != AggregateFunction::Total && func != AggregateFunction::Avg) return func;
  const bool vector = std::any_of(arguments.begin(), arguments.end(),
                                  [&](const BoundExpr& argument) { return is_vector_column_operand(sources, argument); });
  if (!vector) return func;
  return func == AggregateFunction::Avg ? AggregateFunction::VectorAvg : AggregateFunction::VectorSum;
}

// The result is empty for an argument list that reads no source, such as that of count(*);
// place_aggregate then leaves the aggregate at the current level.
std::vector<SourceId> sources_read(const BoundExprList& expressions) {
  std::vector<SourceId> ids;
  for (const BoundExpr& expr : expressions) collect_sources(expr, ids);
  return ids;
}

}  // namespace bind

namespace {

// The first explicit collation among the arguments.
std::optional<Collation> first_explicit_collation(const BoundExprList& arguments) {
  for (const BoundExpr& argument : arguments) {
    if (auto collation = argument.explicit_collation()) return collation;
  }
  return std::nullopt;
}

// Restores the argument flags of an aggregate call on every exit.
struct ArgumentFlags {
  // Holds the binder by reference and saves both flags on construction, so it must be created
  // before they are changed.
  Binding& binder;
  bool in_arguments;
  bool windows;
  explicit ArgumentFlags(Binding& b)
      : binder(b), in_arguments(b.in_aggregate_arguments), windows(b.windows_allowed) {}
  // Runs on the early error returns too, so a failed argument, FILTER or ORDER BY cannot leave the
  // binder in argument mode.
  ~ArgumentFlags() {
    binder.in_aggregate_arguments = in_arguments;
    binder.windows_allowed = windows;
  }
  ArgumentFlags(const ArgumentFlags&) = delete;
  ArgumentFlags& operator=(const ArgumentFlags&) = delete;
};

}  // namespace

// Checks placement and arity, binds the arguments, FILTER and ORDER BY, then lets place_aggregate
// choose the owning query. An absent argument list means the star form; a present but empty one
// means a call written with nothing between the parentheses.
ParseResult<BoundExpr> Binding::bind_aggregate_call(const Expr::Function& call, std::string_view written,
                                                    std::string_view folded, AggregateFunction func, Span span) {
  const bool star = !call.arguments.has_value();
  const std::size_t n = star ? 0 : call.arguments->size();
  // Computed before in_aggregate_arguments is set below, so it describes where the call stands and
  // not its own arguments.
  const bool disallowed = in_aggregate_arguments || colon_form || !aggregates_allowed;
  // Inside another aggregate, in GROUP BY, or with a single query level the misuse is certain and
  // reported now. Otherwise the call may belong to an enclosing query, which is known only once
  // its arguments are bound, so the verdict is left to place_aggregate.
  if (disallowed && (in_aggregate_arguments || binding_group_by || lists.scopes.size() < 2)) {
    return parse_fail(bind::aggregate_misuse(binding_group_by, colon_form, written, span));
  }
  const bool external = func == AggregateFunction::External;
  if (!external) {
    // The star form fits Count alone, so sum(*) is reported as a wrong argument count. Registered
    // aggregates skip this arity test.
    const bool fits = star ? func == AggregateFunction::Count : function::aggregate_arity_ok(func, n);
    if (!fits) return parse_fail(bind::wrong_argument_count_error(folded, span));
  }

  BoundAggregate aggregate;
  aggregate.func = func;
  aggregate.distinct = call.distinct;
  // count() is stored exactly like count(*), so the two compare equal and can share one slot.
  aggregate.star = star || (func == AggregateFunction::Count && n == 0);
  if (external) aggregate.external = std::string(folded);
  {
    ArgumentFlags restore(*this);
    // From here to the end of the block an aggregate call met directly among the arguments, filter
    // or ordering sees this flag and is refused, as in sum(count(x)).
    in_aggregate_arguments = true;
    windows_allowed = false;
    if (!star) {
      auto arguments = bind_list(*call.arguments);
      if (!arguments) {
        // A call that may not stand here reports its own misuse, not its arguments' errors.
        if (disallowed) return parse_fail(bind::aggregate_misuse(binding_group_by, colon_form, written, span));
        return parse_fail(std::move(arguments.error()));
      }
      aggregate.arguments = std::move(*arguments);
    }
    // A registered aggregate is handed no filter and no ordering, so neither may be written.
    if (external && (call.filter || !call.order_by.empty())) {
      return parse_fail(ParseError::unsupported(
          call.filter ? "FILTER on a registered aggregate" : "ORDER BY in a registered aggregate", span));
    }
    if (call.filter) {
      QV_TRY(auto filter, bind_expr(*call.filter));
      aggregate.filter = box(std::move(filter));
    }
    if (!call.order_by.empty()) {
      QV_TRY(aggregate.order_by, bind_order_by(call.order_by));
    }
  }
  aggregate.collation = Collation::Binary;
  if (!aggregate.arguments.empty()) {
    // The first argument alone decides the collation, explicit or not; without arguments or a
    // known collation it stays Binary.
    aggregate.collation = aggregate.arguments.front().collation().value_or(Collation::Binary);
  }
  // Must precede place_aggregate, which compares whole aggregates to find repeats and so needs the
  // final function.
  aggregate.func = bind::vector_aggregate(lists.sources, aggregate.func, aggregate.arguments);
  if (aggregate.distinct && aggregate.arguments.size() >= 2) {
    return parse_fail(ParseError::message("DISTINCT aggregates must have exactly one argument", span));
  }
  return place_aggregate(std::move(aggregate), disallowed, written, span);
}

// Finds the query level that owns the aggregate and returns an expression that reads its value: a
// column of a placeholder source when an enclosing query owns it, or a slot in this query's
// aggregate list.
ParseResult<BoundExpr> Binding::place_aggregate(BoundAggregate aggregate, bool disallowed, std::string_view written,
                                                Span span) {
  const std::size_t levels = lists.scopes.size();
  std::size_t owner = levels;  // 1-based depth
  if (levels > 1) {
    const std::vector<SourceId> read = bind::sources_read(aggregate.arguments);
    // Searches from the innermost level outwards, and the first level holding any source read
    // wins. With scopes {3} and {5}, arguments reading only source 3 give owner 1, while arguments
    // reading 3 and 5 give owner 2. If nothing matches, the current level keeps the aggregate.
    for (std::size_t depth = levels; depth >= 1 && !read.empty(); --depth) {
      const auto& scope = lists.scopes[depth - 1];
      const bool holds = std::any_of(read.begin(), read.end(), [&](SourceId id) {
        return std::find(scope.begin(), scope.end(), id) != scope.end();
      });
      if (holds) {
        owner = depth;
        break;
      }
    }
  }
  // The level directly inside the owner. Marks are bits in 64-bit words, so level 70 is bit 6 of
  // word 1; a level of 128 or more counts as unmarked, and the aggregate is then handled at the
  // current level.
  const std::size_t inside = owner + 1;
  const bool marked = inside < 128 && (level_marks[inside / 64] >> (inside % 64) & 1u) != 0;
  if (owner < levels && marked) {
    // The owning query must itself allow an aggregate where the subquery stands.
    const auto context = std::find_if(enclosing_contexts.rbegin(), enclosing_contexts.rend(),
                                      [&](const auto& entry) { return entry.first == inside; });
    if (context != enclosing_contexts.rend()) {
      const AggregateContext& at = context->second;
      if (!at.allowed || at.in_arguments || at.colon) {
        return parse_fail(bind::aggregate_misuse(at.group_by, true, written, span));
      }
    }
    // The call is not allowed where it is written but belongs further out, so it does not fail
    // here; only the first such call is remembered.
    if (disallowed && !deferred_aggregate) deferred_aggregate = std::pair{std::string(written), span};
    auto entry = std::find_if(outer_aggregates.begin(), outer_aggregates.end(),
                              [&](const OuterAggregates& e) { return e.level == owner; });
    if (entry == outer_aggregates.end()) {
      BoundSource placeholder;
      // The id equals the index the placeholder is about to get in lists.sources.
      // hoist_outer_aggregates relies on that to replace it with the real derived source.
      placeholder.id = lists.sources.size();
      placeholder.table = std::make_shared<const TableInfo>(TableInfo::subquery("", 0, {}));
      outer_aggregates.push_back(OuterAggregates{{}, owner, placeholder.id});
      lists.sources.push_back(std::move(placeholder));
      // The push may have moved the storage, so the iterator is taken anew.
      entry = outer_aggregates.end() - 1;
    }
    auto same = std::find_if(entry->aggregates.begin(), entry->aggregates.end(),
                             [&](const OuterAggregate& known) { return known.aggregate == aggregate; });
    // For a new aggregate this is the current count, which is the index it gets from the push
    // below: with two records known, the new one becomes column 2.
    const std::size_t column = static_cast<std::size_t>(same - entry->aggregates.begin());
    // Read before the aggregate is moved into the record.
    const std::optional<Collation> collation = first_explicit_collation(aggregate.arguments);
    if (same == entry->aggregates.end()) {
      entry->aggregates.push_back(OuterAggregate{std::move(aggregate), std::string(written), span});
    }
    const SourceId source = entry->source;
    note_correlation(source);
    BoundExpr::Column value;
    value.source = source;
    value.column = static_cast<ColumnNumber>(column);
    value.slot = static_cast<std::uint16_t>(column);
    value.affinity = Affinity::Blob;
    value.collation = Collation::Binary;
    // The Identity wrapper matches what derived_column does for an expression without an affinity
    // of its own. An explicit collation is then applied again on the outside, because the column
    // itself says Binary.
    BoundExpr result = BoundExpr::Unary{UnaryOp::Identity, box(BoundExpr{std::move(value)})};
    if (collation) result = bind::collate_expr(std::move(result), *collation);
    return result;
  }
  // The aggregate stays with this query after all, so the misuse postponed in bind_aggregate_call
  // is reported now.
  if (disallowed) return parse_fail(bind::aggregate_misuse(binding_group_by, colon_form, written, span));
  const std::optional<Collation> collation = first_explicit_collation(aggregate.arguments);
  auto same = std::find(lists.aggregates.begin(), lists.aggregates.end(), aggregate);
  // Equal aggregates share a slot: in sum(x) + sum(x) both calls get the same one and the value is
  // computed once. The explicit collation travels with each reference.
  const std::uint64_t slot = static_cast<std::uint64_t>(same - lists.aggregates.begin());
  if (same == lists.aggregates.end()) lists.aggregates.push_back(std::move(aggregate));
  return BoundExpr{BoundExpr::Aggregate{slot, collation}};
}

// `depth` is the 1-based level used by place_aggregate. The entry is removed as it is handed out,
// so a second call for that level finds nothing until new aggregates are recorded.
std::optional<Binding::OuterAggregates> Binding::take_outer_aggregates(std::size_t depth) {
  auto entry = std::find_if(outer_aggregates.begin(), outer_aggregates.end(),
                            [&](const OuterAggregates& e) { return e.level == depth; });
  if (entry == outer_aggregates.end()) return std::nullopt;
  OuterAggregates taken = std::move(*entry);
  outer_aggregates.erase(entry);
  return taken;
}

namespace {

// The rewriting of a query whose aggregates its subqueries read.
struct Hoist {
  // Sources that move into the derived query; reads of them from outside it must be redirected.
  std::vector<SourceId> own_sources;
  // A copy of the grouping keys, still needed for comparison while the query itself is being
  // rewritten.
  BoundExprList group_by;
  // Expression k here becomes output column k of the derived source, so entries are only appended,
  // never reordered.
  BoundExprList hoisted;
  SourceId derived = 0;

  bool own(SourceId id) const { return std::find(own_sources.begin(), own_sources.end(), id) != own_sources.end(); }

  // Looks at the top node only; the callers do the descending.
  bool reads_own_source(const BoundExpr& e) const {
    if (const auto* column = e.as<BoundExpr::Column>()) return own(column->source);
    if (const auto* rowid = e.as<BoundExpr::Rowid>()) return own(rowid->source);
    if (const auto* generated = e.as<BoundExpr::Generated>()) return own(generated->source);
    return false;
  }

  // The column of the derived source that carries `e`.
  BoundExpr derived_column(const BoundExpr& e) {
    // An expression already hoisted reuses its column; a new one gets the next index, taken before
    // the push.
    auto found = std::find(hoisted.begin(), hoisted.end(), e);
    const std::size_t k = static_cast<std::size_t>(found - hoisted.begin());
    if (found == hoisted.end()) hoisted.push_back(e);
    BoundExpr::Column column;
    column.source = derived;
    column.column = static_cast<ColumnNumber>(k);
    column.slot = static_cast<std::uint16_t>(k);
    // The new column reports the affinity and collation of the expression it replaces, so
    // surrounding comparisons keep their rules. Without an affinity, Identity wraps the column.
    const std::optional<Affinity> affinity = e.affinity();
    column.affinity = affinity.value_or(Affinity::Blob);
    column.collation = e.collation().value_or(Collation::Binary);
    BoundExpr out{std::move(column)};
    if (!affinity) out = BoundExpr::Unary{UnaryOp::Identity, box(std::move(out))};
    if (const auto collation = e.explicit_collation()) out = bind::collate_expr(std::move(out), *collation);
    return out;
  }

  // Several own sources collapse into one entry: with own sources 1 and 2 and derived source 7,
  // the list 1, 4, 2 becomes 7, 4.
  void redirect(std::vector<SourceId>& correlations) const {
    std::vector<SourceId> out;
    for (SourceId id : correlations) {
      const SourceId mapped = own(id) ? derived : id;
      if (std::find(out.begin(), out.end(), mapped) == out.end()) out.push_back(mapped);
    }
    correlations = std::move(out);
  }

  // Every expression of a nested query, FROM subqueries and arms included.
  void visit_select(BoundSelect& s, const std::function<void(BoundExpr&)>& fn) {
    // `fn` receives the expressions of this select alone; nested selects go through visit_nested,
    // which also corrects their correlation lists.
    for (BoundSource& source : s.sources) {
      if (source.constraint) fn(*source.constraint);
      if (auto* sub = std::get_if<BoundSource::Subquery>(&source.rows); sub != nullptr && sub->select) {
        visit_nested(*sub->select);
      }
      if (auto* rec = std::get_if<BoundSource::Recursive>(&source.rows); rec != nullptr && rec->body) {
        for (auto& arm : rec->body->seeds) visit_nested(arm.select);
        for (auto& arm : rec->body->steps) visit_nested(arm.select);
        for (auto& term : rec->body->order_by) fn(term.expr);
        if (rec->body->limit) fn(*rec->body->limit);
        if (rec->body->offset) fn(*rec->body->offset);
      }
    }
    if (s.filter) fn(*s.filter);
    for (auto& e : s.group_by) fn(e);
    if (s.having) fn(*s.having);
    for (auto& column : s.columns) fn(column.expr);
    for (auto& term : s.order_by) fn(term.expr);
    if (s.limit) fn(*s.limit);
    if (s.offset) fn(*s.offset);
    for (auto& aggregate : s.aggregates) {
      for (auto& e : aggregate.arguments) fn(e);
      if (aggregate.filter) fn(*aggregate.filter);
      for (auto& term : aggregate.order_by) fn(term.expr);
    }
    for (auto& row : s.values) {
      for (auto& e : row) fn(e);
    }
    for (auto& window : s.windows) {
      for (auto& e : window.arguments) fn(e);
      if (window.filter) fn(*window.filter);
      for (auto& e : window.partition_by) fn(e);
      for (auto& term : window.order_by) fn(term.expr);
      if (window.start.offset) fn(*window.start.offset);
      if (window.end.offset) fn(*window.end.offset);
    }
    for (auto& arm : s.compounds) visit_nested(arm.select);
  }

  // Inside nested queries only the reads of own sources move to the derived source.
  void visit_nested(BoundSelect& s) {
    // The correlations must change together with the column reads, or the block would still name
    // sources that are no longer visible to it.
    redirect(s.correlations);
    visit_select(s, [this](BoundExpr& e) { hoist_in_subquery(e); });
  }

  // Aggregate nodes are left alone here, unlike in rewrite, because their slots refer to the
  // nested query's own list.
  void hoist_in_subquery(BoundExpr& e) {
    if (reads_own_source(e)) {
      e = derived_column(e);
      return;
    }
    if (auto* subquery = e.as<BoundExpr::Subquery>(); subquery != nullptr && subquery->block) {
      visit_nested(*subquery->block);
    }
    for (BoundExpr* child : e.children_mut()) hoist_in_subquery(*child);
  }

  // Tries the whole expression before its parts. With GROUP BY a+1, the result (a+1)*2 hoists a+1
  // as one column and multiplies outside. Aggregates must be replaced because their slots index a
  // list that moves into the derived query.
  void rewrite(BoundExpr& e) {
    if (reads_own_source(e) || e.as<BoundExpr::Aggregate>() != nullptr ||
        std::find(group_by.begin(), group_by.end(), e) != group_by.end()) {
      e = derived_column(e);
      return;
    }
    if (auto* subquery = e.as<BoundExpr::Subquery>(); subquery != nullptr && subquery->block) {
      visit_nested(*subquery->block);
    }
    for (BoundExpr* child : e.children_mut()) rewrite(*child);
  }
};

}  // namespace

// Splits the query in two: an inner one that groups and aggregates, and an outer one that reads
// its columns. SELECT (SELECT sum(t.x)) FROM t GROUP BY t.y becomes SELECT (SELECT c0) over a
// subquery that selects sum(t.x) AS c0 FROM t GROUP BY t.y.
ParseResult<BoundSelect> Binding::hoist_outer_aggregates(BoundSelect q, OuterAggregates entry) {
  const SourceId g = entry.source;
  if (!q.windows.empty() || !q.values.empty()) {
    return parse_fail(
        ParseError::unsupported("an aggregate of an enclosing query inside a subquery, with a window function", Span{}));
  }
  Hoist hoist;
  hoist.derived = g;
  // Collected before q.sources is moved away below.
  for (const BoundSource& source : q.sources) hoist.own_sources.push_back(source.id);
  hoist.group_by = q.group_by;
  // Record i of the entry becomes column i of the derived source. The
  // aggregates join the query's own list (an equal one is reused).
  for (OuterAggregate& record : entry.aggregates) {
    const std::optional<Collation> collation = first_explicit_collation(record.aggregate.arguments);
    auto same = std::find(q.aggregates.begin(), q.aggregates.end(), record.aggregate);
    const std::uint64_t slot = static_cast<std::uint64_t>(same - q.aggregates.begin());
    if (same == q.aggregates.end()) q.aggregates.push_back(std::move(record.aggregate));
    // Added before any rewrite and without a search, because place_aggregate has already given out
    // these column numbers; columns found by the rewrites follow after them.
    hoist.hoisted.push_back(BoundExpr{BoundExpr::Aggregate{slot, collation}});
  }
  // The placeholder becomes this query's own source, so it is no longer a read from outside.
  std::erase(q.correlations, g);
  for (auto& column : q.columns) hoist.rewrite(column.expr);
  if (q.having) hoist.rewrite(*q.having);
  // In a compound query ORDER BY sorts the combined rows, so its terms are left untouched.
  if (q.compounds.empty()) {
    for (auto& term : q.order_by) hoist.rewrite(term.expr);
  }

  BoundSelect inner;
  // The filter and the grouping keys go along unrewritten, since they still stand beside the
  // original sources.
  inner.sources = std::move(q.sources);
  inner.filter = std::move(q.filter);
  inner.group_by = std::move(q.group_by);
  inner.aggregates = std::move(q.aggregates);
  // Runs after the rewrites, which may have extended the list; position k gives both the column
  // number and the name.
  for (std::size_t k = 0; k < hoist.hoisted.size(); ++k) {
    BoundResultColumn column;
    column.expr = hoist.hoisted[k];
    column.name = "c" + std::to_string(k);
    inner.columns.push_back(std::move(column));
  }
  inner.correlations = q.correlations;

  BoundSource derived;
  // Keeps the placeholder's id, so the columns already built by place_aggregate now read this
  // source.
  derived.id = g;
  // The column descriptions are derived from `inner`, so this must come before it is moved into
  // the rows.
  derived.table = std::make_shared<const TableInfo>(
      TableInfo::subquery("subquery", 0, column_names::subquery_columns(inner, {})));
  derived.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(inner))};
  derived.alias = "subquery";
  // Stores a copy over the placeholder, before the original is moved into the outer query.
  if (g < lists.sources.size()) lists.sources[g] = derived;

  BoundSelect out;
  out.sources.push_back(std::move(derived));
  // HAVING becomes a plain filter: each derived row is one group, and the aggregates it tested are
  // now columns.
  out.filter = std::move(q.having);
  out.columns = std::move(q.columns);
  out.order_by = std::move(q.order_by);
  out.compounds = std::move(q.compounds);
  out.limit = std::move(q.limit);
  out.offset = std::move(q.offset);
  out.distinct = q.distinct;
  out.correlations = std::move(q.correlations);
  return out;
}

}  // namespace qv::sql
