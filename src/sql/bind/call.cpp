// Function calls: auxiliary functions of virtual tables, registered functions,
// aggregates, and the built-ins by family, with the checks on FILTER, argument
// counts and functions in schema SQL.
#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

// The collation of the first argument that has one.
Collation first_collation(const BoundExprList& arguments) {
  // Explicit and inherited collations are not told apart here: the scan runs left to right and
  // stops at the first argument that reports one. With none, or with an empty list, the result is
  // Binary.
  for (const BoundExpr& argument : arguments) {
    if (auto collation = argument.collation()) return *collation;
  }
  return Collation::Binary;
}

// JSON (json) or binary JSON (jsonb) made by the aggregate a reference names.
std::optional<JsonFunction> aggregate_json(const std::vector<BoundAggregate>& aggregates, const BoundExpr& expr) {
  const auto* reference = expr.as<BoundExpr::Aggregate>();
  // The slot is an index into the list passed in, so the caller must supply the aggregates of the
  // same SELECT the expression belongs to. A slot past the end counts as not JSON.
  if (reference == nullptr || reference->slot >= aggregates.size()) return std::nullopt;
  switch (aggregates[reference->slot].func) {
    case AggregateFunction::JsonGroupArray:
    case AggregateFunction::JsonGroupObject: return JsonFunction::Json;
    case AggregateFunction::JsonbGroupArray:
    case AggregateFunction::JsonbGroupObject: return JsonFunction::Jsonb;
    default: return std::nullopt;
  }
}

// Whether a JSON function's argument already holds JSON, and of which kind.
std::optional<JsonFunction> json_kind(const std::vector<BoundAggregate>& aggregates, const BoundExpr& argument) {
  if (auto kind = aggregate_json(aggregates, argument)) return kind;
  const auto* subquery = argument.as<BoundExpr::Subquery>();
  // Only a scalar subquery yields a value that can carry JSON; other kinds, and one without a
  // bound block, are treated as plain values.
  if (subquery == nullptr || subquery->kind != SubqueryKind::Scalar || !subquery->block) return std::nullopt;
  // In a compound SELECT the last member decides: for A UNION ALL B the loop ends at B, and A's
  // columns are never examined.
  const BoundSelect* block = subquery->block.get();
  while (!block->compounds.empty()) block = &block->compounds.back().select;
  if (block->columns.size() != 1) return std::nullopt;
  const BoundExpr& column = block->columns.front().expr;
  // Slots inside the subquery refer to its own aggregate list, so the outer `aggregates` would
  // give the wrong function here.
  if (auto kind = aggregate_json(block->aggregates, column)) return kind;
  if (const auto* json = column.as<BoundExpr::Json>(); json != nullptr && Binding::returns_json_text(json->func)) {
    return JsonFunction::Json;
  }
  return std::nullopt;
}

}  // namespace

// Looks through every open scope, not just the innermost, so a correlated subquery also sees a
// virtual table of an outer query. It serves as a cheap gate before bind_call tries to resolve a
// first argument as a table name.
bool Binding::virtual_source_in_scope() const {
  for (const auto& scope : lists.scopes) {
    for (SourceId id : scope) {
      if (id < lists.sources.size() && lists.sources[id].table->kind == TableKind::Virtual) return true;
    }
  }
  return false;
}

ParseResult<void> Binding::check_module_use(const TableInfo& table, Span span) const {
  // The restriction applies only while binding schema SQL, and a null module list restricts
  // nothing. The comparison uses the module's folded name, so entries in the list must be folded
  // too.
  if (!in_schema || table.kind != TableKind::Virtual || !table.module || !direct_only_modules) return {};
  for (const std::string& module : *direct_only_modules)
    if (module == table.module->folded)
      return parse_fail(ParseError::message("unsafe use of virtual table \"" + table.name + "\"", span));
  return {};
}

// The order of the branches sets precedence: window calls, auxiliary functions, registered
// functions, aggregates, then the built-in families. The first match returns, so moving a branch
// changes which function a shared name reaches.
ParseResult<BoundExpr> Binding::bind_call(ExprId id, const Expr::Function& node) {
  const Span span = ast_->expr_span(id);
  if (node.over) return bind_window_call(id, node);
  const std::string_view written = ast_->text(node.name);
  const std::string_view folded = ast_->folded(node.name);
  if (!allows_everything()) {
    QV_TRY(auto verdict, authorize(AuthRequest{AuthRequest::Function{std::string(folded)}}, span));
    (void)verdict;
  }
  // A missing argument list means f(*), while f() has an empty one. Both give n == 0, so later
  // arity checks must test `star` separately.
  const bool star = !node.arguments.has_value();
  static const std::vector<ExprId> kNoArguments;
  const std::vector<ExprId>& argument_ids = star ? kNoArguments : *node.arguments;
  const std::uint64_t n = argument_ids.size();

  // An auxiliary function of a virtual table: the first argument names the
  // table's hidden column that carries the table's own name.
  if (!star && !node.distinct && n >= 1 && virtual_source_in_scope()) {
    if (const auto* first = ast_->expr(argument_ids.front()).as<Expr::Column>();
        first != nullptr && !first->table && !first->database) {
      // A failed resolution is not reported here; the call simply goes on to the ordinary lookups.
      auto column = resolve_column(std::nullopt, std::nullopt, first->column, ast_->expr_span(argument_ids.front()));
      const auto* ref = column ? column->as<BoundExpr::Column>() : nullptr;
      if (ref != nullptr && ref->source < lists.sources.size()) {
        const TableInfo& table = *lists.sources[ref->source].table;
        if (table.kind == TableKind::Virtual && ref->column < table.columns.size() &&
            table.columns[ref->column].folded == table.folded) {
          BoundExpr::VirtualFunction call;
          call.source = ref->source;
          call.name = std::string(folded);
          // Starts at 1 because the first argument is already represented by `call.source`: f(t,
          // 'a', 'b') keeps only 'a' and 'b' as arguments.
          for (std::size_t k = 1; k < argument_ids.size(); ++k) {
            QV_TRY(auto argument, bind_expr(argument_ids[k]));
            call.arguments.push_back(std::move(argument));
          }
          return call;
        }
      }
    }
  }

  // Looked up by name and count before any built-in, so a matching registration takes precedence
  // over a built-in of that name.
  if (const ExternalFunction* external =
          star ? nullptr : function::lookup_external(external_functions, folded, n)) {
    if (in_schema && (external->flags & ExternalFunction::kDirectOnly) != 0) {
      return parse_fail(ParseError::message(std::string(folded) + " may only be used from top-level SQL", span));
    }
    // Unlike the direct-only check above, this one is lifted by `trusted_schema`. Both precede the
    // aggregate dispatch, so they cover registered aggregates as well.
    if (in_schema && !trusted_schema && (external->flags & ExternalFunction::kInnocuous) == 0) {
      return parse_fail(ParseError::message(std::string(folded) + " is not allowed in a schema", span));
    }
    if (external->aggregate) return bind_aggregate_call(node, written, folded, AggregateFunction::External, span);
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::External{std::string(folded), std::move(arguments)};
  }

  if (function::is_aggregate_call(folded, n, star)) {
    return bind_aggregate_call(node, written, folded, function::lookup_aggregate(folded), span);
  }
  // Aggregates have already returned with their FILTER handled through `node`. A name that is not
  // a known scalar passes on, so an unknown function gets its own error instead of this one.
  if (node.filter && function::lookup_scalar(folded) != kScalarNone) {
    return parse_fail(
        ParseError::message("FILTER may not be used with non-aggregate " + std::string(written) + "()", span));
  }
  auto wrong_count = [&] { return parse_fail(bind::wrong_argument_count_error(folded, span)); };

  if (const auto datetime = function::lookup_datetime(folded)) {
    if (star || !function::datetime_arity_ok(*datetime, n)) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::Time{*datetime, std::move(arguments)};
  }
  if (const MathFunction math = function::lookup_math(folded); math != kMathNone) {
    // Both bounds are inclusive: with least 1 and most 2, counts 0 and 3 are rejected.
    const auto [least, most] = function::math_arity(math);
    if (star || n < least || n > most) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::Math{math, std::move(arguments)};
  }
  if (const JsonFunction json = function::lookup_json(folded); json != JsonFunction::None) {
    if (star || !function::json_arity_ok(json, n)) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    // Must follow bind_list, since json_kind inspects bound expressions and their aggregate slots.
    // In json_array(json_group_array(x)) the inner aggregate is wrapped in a Json node, so the
    // outer function receives it as JSON rather than as ordinary text.
    for (BoundExpr& argument : arguments) {
      if (const auto kind = json_kind(lists.aggregates, argument)) {
        // The argument is moved out first and its place in the list then overwritten with the
        // wrapper that owns it.
        BoundExprList marked;
        marked.push_back(std::move(argument));
        argument = BoundExpr::Json{*kind, std::move(marked)};
      }
    }
    return BoundExpr::Json{json, std::move(arguments)};
  }
  if (folded == "subtype" && n == 1) return bind_subtype(argument_ids.front());
  const ScalarFunction scalar = function::lookup_scalar(folded);
  if (scalar == kScalarNone) {
    // A registered function called with a count it was not registered for.
    if (!star && function::has_external_named(external_functions, folded)) return wrong_count();
    return parse_fail(bind::unknown_function_error(written, span));
  }
  if (star || !function::scalar_arity_ok(scalar, n)) return wrong_count();
  if (folded == "likely" || folded == "unlikely" || folded == "likelihood") {
    // Works on the unbound argument ids, so a bad call fails before its arguments are bound.
    QV_TRY_VOID(check_likelihood(folded, argument_ids, span));
  }
  QV_TRY(auto arguments, bind_list(argument_ids));
  // Has to be read before the return statement moves `arguments` away.
  const Collation collation = first_collation(arguments);
  return BoundExpr::Function{scalar, std::move(arguments), collation};
}

}  // namespace qv::sql
