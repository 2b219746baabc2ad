// Expression binding: literals, operators, CAST, COLLATE, patterns, BETWEEN,
// IS, CASE, subqueries and RAISE. Calls are in bind/call.cpp.
#include <algorithm>
#include <bit>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "value/numeric.h"

namespace qv::sql {
namespace {

// Looks at the syntax tree because binding turns TRUE and FALSE into the integers 1 and 0, after
// which they can't be told from a written 1 or 0. An id out of range counts as not boolean.
bool is_boolean_literal(const Ast& ast, ExprId id) {
  if (id.index >= ast.exprs().size()) return false;
  const auto* literal = ast.expr(id).as<Literal>();
  return literal != nullptr && literal->kind == Literal::Kind::Boolean;
}

const Literal* literal_at(const Ast& ast, ExprId id) {
  return id.index < ast.exprs().size() ? ast.expr(id).as<Literal>() : nullptr;
}

bool is_row_value(const Ast& ast, ExprId id) {
  return id.index < ast.exprs().size() && ast.expr(id).kind() == Expr::Kind::RowValue;
}

// The flag chooses which test is made: with nonzero true it accepts an integer constant other than
// 0, otherwise just the constant 0. Anything that is not an Integer node gives false both ways,
// including NULL and 1.0.
bool is_integer(const BoundExpr& e, bool nonzero) {
  const auto* integer = e.as<BoundExpr::Integer>();
  return integer != nullptr && (nonzero ? integer->value != 0 : integer->value == 0);
}

BoundExpr call(ScalarFunction func, BoundExprList arguments) {
  return BoundExpr::Function{func, std::move(arguments), Collation::Binary};
}

}  // namespace

// Keeps the order of ids and gives up at the first element that fails, returning that error.
ParseResult<BoundExprList> Binding::bind_list(const std::vector<ExprId>& ids) {
  BoundExprList out;
  out.reserve(ids.size());
  for (ExprId id : ids) {
    QV_TRY(auto bound, bind_expr(id));
    out.push_back(std::move(bound));
  }
  return out;
}

// A source's id is its index in lists.sources, which is why a plain subscript is enough. An id
// past the end gives null, and callers must test for it.
const BoundSource* Binding::source_of(SourceId id) const {
  return id < lists.sources.size() ? &lists.sources[id] : nullptr;
}

// Central recursive step: it dispatches on the node's type, and most of the binders it calls come
// back here for their operands. The stack check runs before any descent, so deeply nested input
// ends in an error and not in exhausted stack.
ParseResult<BoundExpr> Binding::bind_expr(ExprId id) {
  if (id.index >= ast_->exprs().size()) {
    return parse_fail(ParseError::unsupported("missing expression", ast_->expr_span(id)));
  }
  const Span span = ast_->expr_span(id);
  QV_TRY_VOID(bind::check_stack(span));
  // A copy: binding a view or trigger body may make another Ast current.
  const Expr node = ast_->expr(id);
  return std::visit(
      [&](const auto& n) -> ParseResult<BoundExpr> {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return bind_literal(n, span);
        } else if constexpr (std::is_same_v<T, Expr::Parameter>) {
          return BoundExpr::Parameter{n.index};
        } else if constexpr (std::is_same_v<T, Expr::Column>) {
          return bind_column_ref(id, n);
        } else if constexpr (std::is_same_v<T, Expr::Star>) {
          // A star has no value of its own, so one that arrives here as an ordinary expression is
          // a syntax error.
          return parse_fail(ParseError::syntax("*", span));
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          return bind_unary(n.op, n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          return bind_binary(n.op, n.left, n.right);
        } else if constexpr (std::is_same_v<T, Expr::Collate>) {
          return bind_collate(id, n);
        } else if constexpr (std::is_same_v<T, Expr::Cast>) {
          QV_TRY(auto operand, bind_expr(n.operand));
          return BoundExpr::Cast{box(std::move(operand)), bind::affinity_of_type_name(ast_->text(n.declared))};
        } else if constexpr (std::is_same_v<T, Expr::Pattern>) {
          return bind_pattern(n);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return bind_between(n);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          return bind_in(id, n);
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          QV_TRY(auto operand, bind_expr(n.operand));
          return BoundExpr::IsNull{n.negated, box(std::move(operand))};
        } else if constexpr (std::is_same_v<T, Expr::Is>) {
          return bind_is(n.negated, n.distinct_from, n.left, n.right);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          return bind_case(n);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          return bind_call(id, n);
        } else if constexpr (std::is_same_v<T, Expr::Exists>) {
          return bind_subquery_expr(id, n.select, n.negated);
        } else if constexpr (std::is_same_v<T, Expr::Subquery>) {
          // The missing flag is what tells bind_subquery_expr that this is a scalar subquery;
          // EXISTS passes true or false for its negation.
          return bind_subquery_expr(id, n.select, std::nullopt);
        } else if constexpr (std::is_same_v<T, Expr::RowValue>) {
          // Binders that accept rows, such as bind_binary, bind_is and bind_between, test for a
          // row value before they call bind_expr. One that still gets here stands where a single
          // value is needed.
          return parse_fail(bind::row_value_misused());
        } else {
          // Makes a newly added node type fail to compile here until it has a branch of its own,
          // where otherwise it would be taken for RAISE.
          static_assert(std::is_same_v<T, Expr::Raise>);
          return bind_raise(n.action, n.message);
        }
      },
      node.node);
}

// ---- literals and operators --------------------------------------------------

ParseResult<BoundExpr> Binding::bind_literal(const Literal& literal, Span span) {
  switch (literal.kind) {
    case Literal::Kind::Null: return BoundExpr::Null{};
    // Booleans have no bound form of their own. Code that must treat TRUE differently from 1 has
    // to ask is_boolean_literal with the ExprId.
    case Literal::Kind::Boolean: return BoundExpr::Integer{literal.boolean ? 1 : 0};
    case Literal::Kind::Integer: return bind::integer_literal_value(literal.bytes, span);
    case Literal::Kind::Float: return BoundExpr::Real{bind::real_literal_value(literal.bytes)};
    case Literal::Kind::String: return BoundExpr::Text{literal.bytes};
    case Literal::Kind::Blob: return BoundExpr::Blob{literal.bytes};
    case Literal::Kind::CurrentDate: return BoundExpr::Time{DateTimeFunction::Date, {}};
    case Literal::Kind::CurrentTime: return BoundExpr::Time{DateTimeFunction::Time, {}};
    case Literal::Kind::CurrentTimestamp: return BoundExpr::Time{DateTimeFunction::DateTime, {}};
  }
  return BoundExpr::Null{};
}

// A minus directly before a numeric literal is folded into the constant; other operands are bound
// and wrapped in a node.
ParseResult<BoundExpr> Binding::bind_unary(UnaryOp op, ExprId operand) {
  if (op == UnaryOp::Negate) {
    if (const Literal* literal = literal_at(*ast_, operand)) {
      if (literal->kind == Literal::Kind::Float) {
        return BoundExpr::Real{-bind::real_literal_value(literal->bytes)};
      }
      if (literal->kind == Literal::Kind::Integer) {
        // The sign is joined to the digits before conversion because the int64 range is lopsided:
        // 9223372036854775808 alone does not fit and would turn into a real, while
        // -9223372036854775808 is the smallest int64 and stays an integer.
        return bind::integer_literal_value("-" + literal->bytes, ast_->expr_span(operand));
      }
    }
  }
  QV_TRY(auto bound, bind_expr(operand));
  if (op == UnaryOp::Not) return BoundExpr::Not{box(std::move(bound))};
  return BoundExpr::Unary{op, box(std::move(bound))};
}

// Works out the affinity and collation a comparison applies. It differs from
// bind::comparison_rules by first correcting the affinity of columns read from a FROM subquery, so
// callers need both operands still intact: call it before they are moved into a node.
ComparisonRules Binding::comparison_rules_for(const BoundExpr& left, const BoundExpr& right) const {
  // A Blob column of a FROM subquery whose result column carries no affinity
  // of its own (a plain expression) counts as having none.
  auto effective = [&](const BoundExpr& e) -> std::optional<Affinity> {
    const auto affinity = e.affinity();
    const auto* column = e.as<BoundExpr::Column>();
    // Just a column reference with Blob affinity needs the closer look; whatever else comes in
    // keeps the affinity it reports.
    if (column == nullptr || affinity != Affinity::Blob) return affinity;
    const BoundSource* source = source_of(column->source);
    if (source == nullptr) return affinity;
    const auto* subquery = std::get_if<BoundSource::Subquery>(&source->rows);
    if (subquery == nullptr || !subquery->select) return affinity;
    const BoundSelect& body = *subquery->select;
    // Asks the subquery's body about the column. An empty answer means the result is a plain
    // expression, as x is in (SELECT a+1 AS x FROM t), and the comparison then sees no affinity
    // where the column reports Blob.
    return column_names::column_affinity_if_any(body, column->column);
  };
  return bind::comparison_rules_over(left, right, effective(left), effective(right));
}

ParseResult<BoundExpr> Binding::bind_binary(BinaryOp op, ExprId left_id, ExprId right_id) {
  // A range test on the enumerators, so Equal through GreaterEqual must stay contiguous in
  // BinaryOp, with no operator that isn't a comparison placed between them.
  const bool comparison = op >= BinaryOp::Equal && op <= BinaryOp::GreaterEqual;
  if (is_row_value(*ast_, left_id) || is_row_value(*ast_, right_id)) {
    if (!comparison) return parse_fail(bind::row_value_misused());
    // Taken when the left side is a written row. A row written just on the right gives no elements
    // here and falls through to the block below, which binds both sides as rows.
    if (auto elements = row_value_elements(left_id)) return bind_row_comparison(op, *elements, right_id);
  }
  if (comparison && (is_row_value(*ast_, right_id) || is_row_subquery(left_id) || is_row_subquery(right_id))) {
    // Both sides as rows: a row-valued sub-select is split into its columns.
    QV_TRY(auto left, bind_as_row(left_id));
    QV_TRY(auto right, bind_as_row(right_id));
    // Rows of different width can't be paired: (1, 2) = (1, 2, 3) is refused while binding.
    if (left.size() != right.size()) return parse_fail(bind::row_value_misused());
    return compare_rows(op, std::move(left), std::move(right));
  }
  QV_TRY(auto left, bind_expr(left_id));
  QV_TRY(auto right, bind_expr(right_id));
  auto vector_operand = [&](const BoundExpr& e) { return is_vector_column_operand(lists.sources, e); };
  switch (op) {
    case BinaryOp::Or:
      // Folding comes after both sides have bound, so an unknown column in x OR 1 is still
      // reported. With valid operands, x OR 1 becomes 1 whatever x is, NULL included.
      if (is_integer(left, true) || is_integer(right, true)) return BoundExpr::Integer{1};
      return BoundExpr::Or{box(std::move(left)), box(std::move(right))};
    case BinaryOp::And:
      // The mirror case: a constant 0 on either side makes AND 0, since even NULL AND 0 is 0. A
      // constant 1 is not simplified away, because x AND 1 must still turn x into a truth value.
      if (is_integer(left, false) || is_integer(right, false)) return BoundExpr::Integer{0};
      return BoundExpr::And{box(std::move(left)), box(std::move(right))};
    case BinaryOp::Equal:
    case BinaryOp::NotEqual:
    case BinaryOp::Less:
    case BinaryOp::LessEqual:
    case BinaryOp::Greater:
    case BinaryOp::GreaterEqual: {
      // The wrapper keeps a written TRUE distinct from a written 1 in the bound tree, where both
      // would otherwise be the same Integer node. It goes on before the comparison rules are
      // worked out, so those see the wrapped operand.
      if (is_boolean_literal(*ast_, left_id)) left = BoundExpr::Unary{UnaryOp::Identity, box(std::move(left))};
      if (is_boolean_literal(*ast_, right_id)) right = BoundExpr::Unary{UnaryOp::Identity, box(std::move(right))};
      // Must be computed before the next line, which moves both operands away.
      const ComparisonRules rules = comparison_rules_for(left, right);
      return BoundExpr::Compare{op, box(std::move(left)), box(std::move(right)), rules.affinity, rules.collation};
    }
    case BinaryOp::Add:
    case BinaryOp::Subtract:
    case BinaryOp::Multiply:
      // One vector operand is enough to turn +, - and * into a vector function; the other side is
      // passed on as it is.
      if (vector_operand(left) || vector_operand(right)) {
        const ScalarFunction func = op == BinaryOp::Add        ? ScalarFunction::VectorAdd
                                    : op == BinaryOp::Subtract ? ScalarFunction::VectorSubtract
                                                               : ScalarFunction::VectorMultiply;
        return call(func, {std::move(left), std::move(right)});
      }
      return BoundExpr::Arithmetic{op, box(std::move(left)), box(std::move(right))};
    case BinaryOp::Extract:
    case BinaryOp::ExtractText: {
      const JsonFunction func = op == BinaryOp::Extract ? JsonFunction::Arrow : JsonFunction::ArrowShift;
      BoundExprList arguments;
      arguments.push_back(std::move(left));
      arguments.push_back(std::move(right));
      return BoundExpr::Json{func, std::move(arguments)};
    }
    // There is no built-in meaning for MATCH as an operator, so it fails as an unknown function.
    // Both operands have bound by now, so an error in either of them is reported first.
    case BinaryOp::Match: return parse_fail(bind::unknown_function_error("match", ast_->expr_span(right_id)));
    // The operands swap places: X REGEXP Y is the call regexp(Y, X), with the pattern first.
    // bind_pattern builds the same order.
    case BinaryOp::Regexp: return call(ScalarFunction::Regexp, {std::move(right), std::move(left)});
    case BinaryOp::L2Distance: return call(ScalarFunction::VectorDistanceL2, {std::move(left), std::move(right)});
    case BinaryOp::CosineDistance: return call(ScalarFunction::VectorDistanceCos, {std::move(left), std::move(right)});
    case BinaryOp::L1Distance: return call(ScalarFunction::VectorDistanceL1, {std::move(left), std::move(right)});
    case BinaryOp::HammingDistance:
      return call(ScalarFunction::VectorDistanceHamming, {std::move(left), std::move(right)});
    case BinaryOp::JaccardDistance:
      return call(ScalarFunction::VectorDistanceJaccard, {std::move(left), std::move(right)});
    case BinaryOp::NegativeInnerProduct:
      // There is no separate function for this operator: it is the dot product with its sign
      // turned, so a dot product of 6 gives -6 and larger products sort first in ascending order.
      return BoundExpr::Unary{UnaryOp::Negate, box(call(ScalarFunction::VectorDot, {std::move(left), std::move(right)}))};
    default:
      // The operators without a case of their own have no vector form, so a vector column on
      // either side is refused here and doesn't reach scalar arithmetic.
      if (vector_operand(left) || vector_operand(right)) {
        return parse_fail(ParseError::unsupported("arithmetic over a vector column", ast_->expr_span(left_id)));
      }
      return BoundExpr::Arithmetic{op, box(std::move(left)), box(std::move(right))};
  }
}

ParseResult<BoundExpr> Binding::bind_is(bool negated, bool distinct_from, ExprId left_id, ExprId right_id) {
  // Folds four spellings into one flag, true when the result is "differs". IS gives false and IS
  // NOT true; IS DISTINCT FROM gives true, and IS NOT DISTINCT FROM, with both flags set, gives
  // false again.
  const bool n = negated != distinct_from;
  if (is_row_value(*ast_, left_id) || is_row_value(*ast_, right_id) || is_row_subquery(left_id) ||
      is_row_subquery(right_id)) {
    const auto left_elements = row_value_elements(left_id);
    const auto right_elements = row_value_elements(right_id);
    // Two written rows are bound pair by pair. If either side is a sub-select, both go through
    // bind_as_row and their widths are checked afterwards.
    if (left_elements && right_elements) {
      BoundRow left;
      BoundRow right;
      QV_TRY_VOID(bind_row_pairs(*left_elements, *right_elements, !n, left, right));
      return row_is(n, std::move(left), std::move(right));
    }
    QV_TRY(auto left, bind_as_row(left_id));
    QV_TRY(auto right, bind_as_row(right_id));
    if (left.size() != right.size()) return parse_fail(bind::row_value_misused());
    return row_is(n, std::move(left), std::move(right));
  }
  // IS TRUE tests truth and not equality, so 5 IS TRUE is 1. Just the right side is examined: TRUE
  // IS x takes the ordinary path below.
  if (is_boolean_literal(*ast_, right_id)) {
    const bool truth = ast_->expr(right_id).as<Literal>()->boolean;
    QV_TRY(auto left, bind_expr(left_id));
    // x IS FALSE becomes CASE WHEN NOT x THEN 1 ELSE 0 END. For a NULL x the condition is NULL, no
    // branch is taken, and the ELSE supplies 0. With NOT the two results swap, so NULL IS NOT
    // FALSE gives 1. The result itself is therefore never NULL.
    BoundExpr condition = truth ? std::move(left) : BoundExpr(BoundExpr::Not{box(std::move(left))});
    BoundExpr::Case result;
    result.branches.emplace_back(std::move(condition), BoundExpr::Integer{n ? 0 : 1});
    result.otherwise = box(BoundExpr::Integer{n ? 1 : 0});
    return result;
  }
  QV_TRY(auto left, bind_expr(left_id));
  QV_TRY(auto right, bind_expr(right_id));
  const ComparisonRules rules = bind::comparison_rules(left, right);
  return BoundExpr::Is{n, box(std::move(left)), box(std::move(right)), rules.affinity, rules.collation};
}

// Valid just while a trigger's body is being bound, which trigger_table being set shows. A message
// that binds to a text constant is stored as text; any other expression is kept in computed to be
// worked out later.
ParseResult<BoundExpr> Binding::bind_raise(RaiseAction action, std::optional<ExprId> message) {
  if (!trigger_table) return parse_fail(ParseError::message("RAISE() may only be used within a trigger-program", Span{}));
  BoundExpr::Raise raise;
  raise.action = action;
  if (message) {
    QV_TRY(auto bound, bind_expr(*message));
    if (auto* text = bound.as<BoundExpr::Text>()) {
      raise.message = std::move(text->bytes);
    } else {
      raise.computed = box(std::move(bound));
    }
  }
  return raise;
}

// ---- the other forms ------------------------------------------------------------

ParseResult<BoundExpr> Binding::bind_collate(ExprId, const Expr::Collate& node) {
  const std::string_view name = ast_->text(node.collation);
  // The collation is looked up before the operand is bound, so for an expression with both faults
  // the unknown collation is the one reported.
  const auto collation = bind::collation_by_name(collations, name);
  if (!collation) return parse_fail(bind::no_such_collation_error(name));
  QV_TRY(auto operand, bind_expr(node.operand));
  return bind::collate_expr(std::move(operand), *collation);
}

ParseResult<BoundExpr> Binding::bind_pattern(const Expr::Pattern& node) {
  QV_TRY(auto operand, bind_expr(node.operand));
  QV_TRY(auto pattern, bind_expr(node.pattern));
  if (node.op == PatternOp::Regexp) {
    BoundExpr regexp = call(ScalarFunction::Regexp, {std::move(pattern), std::move(operand)});
    // The bound call has no negation flag, unlike the Pattern node below, so NOT REGEXP is
    // expressed as a Not around it.
    if (node.negated) return BoundExpr::Not{box(std::move(regexp))};
    return regexp;
  }
  BoundExpr::Pattern bound{node.negated, node.op, box(std::move(operand)), box(std::move(pattern)), OptionalExpr{}};
  if (node.escape && node.op != PatternOp::Match) {
    QV_TRY(auto escape, bind_expr(*node.escape));
    bound.escape = box(std::move(escape));
  }
  return bound;
}

ParseResult<BoundExpr> Binding::bind_between(const Expr::Between& node) {
  if (auto elements = row_value_elements(node.operand)) {
    return bind_row_between(node.negated, *elements, node.low, node.high);
  }
  // Binds the middle sub-select twice, because each comparison takes ownership of its row and the
  // two can't share one. x BETWEEN a AND b thus becomes x >= a AND x <= b over two separate
  // copies, and NOT wraps the whole conjunction.
  if (is_row_subquery(node.operand)) {
    // A row-valued sub-select between two rows: two row comparisons, each
    // with the sub-select's columns.
    QV_TRY(auto from_low, bind_as_row(node.operand));
    QV_TRY(auto low_row, bind_as_row(node.low));
    QV_TRY(auto from_high, bind_as_row(node.operand));
    QV_TRY(auto high_row, bind_as_row(node.high));
    if (from_low.size() != low_row.size() || from_high.size() != high_row.size())
      return parse_fail(bind::row_value_misused());
    QV_TRY(auto above, compare_rows(BinaryOp::GreaterEqual, std::move(from_low), std::move(low_row)));
    QV_TRY(auto below, compare_rows(BinaryOp::LessEqual, std::move(from_high), std::move(high_row)));
    BoundExpr both = BoundExpr::And{box(std::move(above)), box(std::move(below))};
    return node.negated ? BoundExpr(BoundExpr::Not{box(std::move(both))}) : std::move(both);
  }
  QV_TRY(auto operand, bind_expr(node.operand));
  QV_TRY(auto low, bind_expr(node.low));
  QV_TRY(auto high, bind_expr(node.high));
  // Each bound gets its own rules, since the two may differ: with a column as low and a plain
  // constant as high, the affinity and collation for one comparison need not suit the other.
  const ComparisonRules low_rules = comparison_rules_for(operand, low);
  const ComparisonRules high_rules = comparison_rules_for(operand, high);
  return BoundExpr::Between{node.negated,          box(std::move(operand)), box(std::move(low)),
                            box(std::move(high)),  low_rules.affinity,      low_rules.collation,
                            high_rules.affinity,   high_rules.collation};
}

// The left side decides the route: a written row first, then a sub-select that returns a row
// against anything but a list, then a single value against a list or a subquery.
ParseResult<BoundExpr> Binding::bind_in(ExprId id, const Expr::In& node) {
  const Span span = ast_->expr_span(id);
  if (auto elements = row_value_elements(node.operand)) return bind_row_in(*elements, node.rhs, node.negated, span);
  if (is_row_subquery(node.operand) && node.rhs.kind() != InRhs::Kind::List) {
    QV_TRY(auto row, bind_subquery_row(ast_->expr(node.operand).as<Expr::Subquery>()->select));
    return row_in(std::move(row), node.rhs, node.negated, span);
  }
  QV_TRY(auto operand, bind_expr(node.operand));
  if (const auto* list = std::get_if<InRhs::List>(&node.rhs.value)) {
    QV_TRY(auto items, bind_list(list->items));
    // One affinity and one collation serve the whole list, so they are settled from the operand
    // and the items together, before both are moved into the node.
    const ComparisonRules rules = bind::set_rules::in_list_rules(operand, items);
    return BoundExpr::InList{node.negated, box(std::move(operand)), std::move(items), rules.affinity, rules.collation};
  }
  return bind_in_subquery(std::move(operand), node, span);
}

// Binds a single value IN (SELECT ...). The subquery must give one column, whose affinity and
// collation are weighed against the operand's to find how the two are compared.
ParseResult<BoundExpr> Binding::bind_in_subquery(BoundExpr operand, const Expr::In& node, Span span) {
  const auto* sub = std::get_if<InRhs::Select>(&node.rhs.value);
  if (sub == nullptr) return parse_fail(ParseError::unsupported("IN over a table name", span));
  QV_TRY(auto block, bind_subquery(sub->select));
  const std::size_t width = column_names::result_width(block);
  if (width != 1) return parse_fail(bind::subselect_columns_error(width));
  // In a compound select the right-hand column is taken from the last arm: for SELECT a UNION
  // SELECT b it is b that shapes the comparison. Without compounds the block is its own last arm.
  const BoundSelect& last = block.compounds.empty() ? block : block.compounds.back().select;
  if (last.columns.empty()) return parse_fail(ParseError::unsupported("a subquery with no result column", span));
  const BoundExpr& right = last.columns.front().expr;
  ComparisonRules rules = comparison_rules_for(operand, right);
  // A column of the sub-select's own FROM subquery (a CTE, a VALUES list)
  // that carries no affinity of its own: the left operand's applies.
  if (const auto* column = right.as<BoundExpr::Column>(); column != nullptr && column->affinity == Affinity::Blob) {
    for (const BoundSource& source : last.sources) {
      const auto* from = std::get_if<BoundSource::Subquery>(&source.rows);
      if (source.id != column->source || from == nullptr || !from->select) continue;
      // Passing nullopt for the right side states that it has no affinity, which differs from
      // passing Blob. The operand's side is given its own reported affinity, and these rules
      // replace the ones computed above.
      if (!column_names::column_affinity_if_any(*from->select, column->column))
        rules = bind::comparison_rules_over(operand, right, operand.affinity(), std::nullopt);
    }
  }
  BoundExpr::Subquery subquery;
  subquery.kind = SubqueryKind::In;
  subquery.negated = node.negated;
  subquery.operand = box(std::move(operand));
  subquery.block = Box<BoundSelect>(std::move(block));
  // Taken after the body has bound and passed its checks, so a subquery that fails to bind uses up
  // no id of its own.
  subquery.id = take_subquery_id();
  subquery.affinity = rules.affinity;
  subquery.collation = rules.collation;
  return subquery;
}

ParseResult<BoundExpr> Binding::bind_case(const Expr::Case& node) {
  if (node.operand) {
    // A written row as the operand, as in CASE (a, b) WHEN (1, 2) THEN ..., is compared column by
    // column and has a binder of its own.
    if (auto elements = row_value_elements(*node.operand)) return bind_case_row(*elements, node.branches, node.otherwise);
  }
  BoundExpr::Case bound;
  if (node.operand) {
    QV_TRY(auto operand, bind_expr(*node.operand));
    bound.operand = box(std::move(operand));
  }
  for (const auto& [when_id, then_id] : node.branches) {
    QV_TRY(auto when, bind_expr(when_id));
    QV_TRY(auto then, bind_expr(then_id));
    bound.branches.emplace_back(std::move(when), std::move(then));
  }
  if (node.otherwise) {
    QV_TRY(auto otherwise, bind_expr(*node.otherwise));
    bound.otherwise = box(std::move(otherwise));
  }
  // Just the form with an operand compares it with each WHEN, so it needs one set of rules per
  // branch. In CASE WHEN cond THEN ... the conditions are truth tests and comparisons stays empty.
  if (bound.operand) bound.comparisons = bind::case_comparisons(*bound.operand, bound.branches);
  return bound;
}

// Serves both EXISTS and a scalar subquery; exists_negated is empty for the scalar one. EXISTS
// asks merely whether a row comes back and so accepts any number of columns, while a scalar
// subquery must have one.
ParseResult<BoundExpr> Binding::bind_subquery_expr(ExprId, SelectId select, std::optional<bool> exists_negated) {
  QV_TRY(auto block, bind_select(select));
  if (!exists_negated) {
    // A VALUES body keeps its expressions in values, so its width is that of its first row:
    // (VALUES (1, 2)) counts as 2 and is refused.
    const std::size_t width = block.values.empty() ? block.columns.size() : block.values.front().size();
    if (width != 1) return parse_fail(bind::subselect_columns_error(width));
  }
  BoundExpr::Subquery subquery;
  subquery.id = take_subquery_id();
  subquery.kind = exists_negated ? SubqueryKind::Exists : SubqueryKind::Scalar;
  subquery.negated = exists_negated.value_or(false);
  subquery.block = Box<BoundSelect>(std::move(block));
  subquery.collation = Collation::Binary;
  return subquery;
}

ParseResult<BoundExpr> Binding::bind_column_ref(ExprId id, const Expr::Column& node) {
  return resolve_column(node.database, node.table, node.column, ast_->expr_span(id));
}

// ---- literal values -------------------------------------------------------------

namespace bind {

// Turns the text of an integer literal, with an optional leading minus, into a constant. Hex
// digits are taken as a 64-bit pattern; decimal text becomes an integer if it fits and a real if
// not. Underscores are separators and are skipped in both forms.
ParseResult<BoundExpr> integer_literal_value(std::string_view text, Span span) {
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative) body.remove_prefix(1);
  if (body.size() >= 3 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    const std::string_view digits = body.substr(2);
    std::size_t first = 0;
    while (first < digits.size() && (digits[first] == '_' || digits[first] == '0')) ++first;
    // Counts digits after the leading zeros, since those add no bits: 0x followed by twenty zeros
    // and FF has 2 significant digits and is accepted. Sixteen digits fill 64 bits, so a
    // seventeenth would push the top ones out of the shift below.
    std::size_t significant = 0;
    for (std::size_t i = first; i < digits.size(); ++i) {
      if (digits[i] != '_') ++significant;
    }
    if (significant >= 17) return parse_fail(ParseError::message("hex literal too big: " + std::string(text), span));
    std::uint64_t bits = 0;
    for (char c : digits) {
      if (c == '_') continue;
      std::uint64_t digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint64_t>(c - 'A' + 10);
      bits = (bits << 4) | digit;
    }
    // Two's complement negation in unsigned arithmetic, where overflow is well defined. -0x1 gives
    // all bits set, which is -1, and -0x8000000000000000 wraps to itself, the smallest int64.
    if (negative) bits = ~bits + 1;  // wraps
    // Reinterprets the bits without a range check, so 0xFFFFFFFFFFFFFFFF is -1 and not a large
    // positive number.
    return BoundExpr::Integer{std::bit_cast<std::int64_t>(bits)};
  }
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  const auto integer = numeric::atoi64(plain);
  if (integer.code == numeric::kAtoiExact) return BoundExpr::Integer{integer.value};
  // Reached when the decimal text has no exact int64 value, as with 9223372036854775808. The
  // literal then becomes a real and may lose its low digits.
  return BoundExpr::Real{numeric::atof(plain).value};
}

double real_literal_value(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  return numeric::atof(plain).value;
}

// Finds the affinity of a declared type by looking for known fragments anywhere in its name,
// ignoring ASCII case. An empty name, or one with no known fragment, is Numeric.
Affinity affinity_of_type_name(std::string_view text) {
  if (text.empty()) return Affinity::Numeric;
  Affinity result = Affinity::Numeric;
  // Holds the last four characters in lower case and slides along by one each time. The zeros at
  // the start let a short name match in its last three places: after "INT" the window is a zero
  // followed by "int".
  char window[4] = {0, 0, 0, 0};
  for (char c : text) {
    window[0] = window[1];
    window[1] = window[2];
    window[2] = window[3];
    window[3] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const std::string_view four(window, 4);
    // An "int" anywhere ends the search and beats whatever was found before. "FLOATING POINT" is
    // first Real at "floa", then becomes Integer at the "oint" of its last word.
    if (four.substr(1) == "int") return Affinity::Integer;
    if (four == "char" || four == "clob" || four == "text") {
      result = Affinity::Text;
    } else if (four == "blob" && (result == Affinity::Numeric || result == Affinity::Real)) {
      result = Affinity::Blob;
    } else if ((four == "real" || four == "floa" || four == "doub") && result == Affinity::Numeric) {
      result = Affinity::Real;
    }
  }
  return result;
}

// Hands back a copy of the row's elements, or nothing when the id is out of range or names an
// expression that is not a written row.
std::optional<std::vector<ExprId>> case_operand_row(const Ast& ast, ExprId id) {
  if (id.index >= ast.exprs().size()) return std::nullopt;
  const auto* row = ast.expr(id).as<Expr::RowValue>();
  if (row == nullptr) return std::nullopt;
  return row->items;
}

}  // namespace bind
}  // namespace qv::sql
