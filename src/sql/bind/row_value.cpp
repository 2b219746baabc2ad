// Row values: IN over lists of rows and over sub-selects, row comparisons,
// IS, BETWEEN and CASE over rows, and the MATCH-under-OR lifting. Every row
// construct is rewritten here into scalar bound forms.
#include <algorithm>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "sql/bound/expr_sources.h"

namespace qv::sql {
namespace {

BoundExpr and_of(BoundExpr left, BoundExpr right) { return BoundExpr::And{box(std::move(left)), box(std::move(right))}; }
BoundExpr or_of(BoundExpr left, BoundExpr right) { return BoundExpr::Or{box(std::move(left)), box(std::move(right))}; }
BoundExpr not_of(BoundExpr operand) { return BoundExpr::Not{box(std::move(operand))}; }

// The operands come in by const reference and are copied into the node, so a caller may use the
// same pair again, as row_ordering does for its strict and equality tests.
BoundExpr compare(BinaryOp op, const BoundExpr& left, const BoundExpr& right, const ComparisonRules& rules) {
  return BoundExpr::Compare{op, box(left), box(right), rules.affinity, rules.collation};
}

// Left-nested AND of the list; the list is not empty.
BoundExpr conjunction(std::vector<BoundExpr> terms) {
  // Taking the front of an empty vector is undefined, so callers deal with zero columns first.
  // Terms a, b, c come out as (a AND b) AND c.
  BoundExpr out = std::move(terms.front());
  for (std::size_t i = 1; i < terms.size(); ++i) out = and_of(std::move(out), std::move(terms[i]));
  return out;
}

std::string terms_text(std::size_t k) { return std::to_string(k) + (k == 1 ? " term" : " terms"); }

ParseError element_count_error(std::size_t found, std::size_t expected) {
  // A row of three against an operand of two columns reads "IN(...) element has 3 terms - expected
  // 2". The span is left empty.
  return ParseError::message("IN(...) element has " + terms_text(found) + " - expected " + std::to_string(expected),
                             Span{});
}

ParseError width_error(std::size_t found, std::size_t expected, Span span) {
  return ParseError::message(
      "sub-select returns " + std::to_string(found) + " columns - expected " + std::to_string(expected), span);
}

}  // namespace

// ---- tests on the parse tree ----------------------------------------------------

std::optional<std::vector<ExprId>> Binding::row_value_elements(ExprId id) const {
  return bind::case_operand_row(ast(), id);
}

// Works on the parse tree, before the sub-select is bound, and looks only at the first core of a
// compound. (SELECT a, b) is a row, (SELECT a) is not, and an index out of range answers false
// instead of being followed.
bool Binding::is_row_subquery(ExprId id) const {
  const Ast& tree = ast();
  if (id.index >= tree.exprs().size()) return false;
  const auto* subquery = tree.expr(id).as<Expr::Subquery>();
  if (subquery == nullptr || subquery->select.index >= tree.selects().size()) return false;
  const SelectCoreId first = tree.select(subquery->select).first;
  if (first.index >= tree.cores().size()) return false;
  const SelectCore& core = tree.core(first);
  // The first VALUES row alone decides: a width of two or more makes it a row.
  if (const auto* values = std::get_if<SelectBody::Values>(&core.body.value)) {
    return !values->rows.empty() && values->rows.front().size() > 1;
  }
  const auto& body = std::get<SelectBody::Select>(core.body.value);
  if (body.columns.size() < 2) return false;
  // A star hides how many columns there will be, so one star anywhere, as in SELECT a, b, t.*,
  // makes the answer false. A column without a valid expression index is treated the same way.
  return std::none_of(body.columns.begin(), body.columns.end(), [&](const ResultColumn& column) {
    return column.expr.index >= tree.exprs().size() || tree.expr(column.expr).kind() == Expr::Kind::Star;
  });
}

// ---- rows -------------------------------------------------------------------------

ParseResult<Binding::BoundRow> Binding::bind_subquery_row(SelectId select) {
  QV_TRY(auto bound, bind_subquery(select));
  return split_subquery_columns(std::move(bound));
}

// A written row is tried first, then a sub-select that is visibly wider than one column. Anything
// else, a plain scalar included, is reported as a misused row value.
ParseResult<Binding::BoundRow> Binding::bind_as_row(ExprId id) {
  if (auto elements = row_value_elements(id)) return bind_list(*elements);
  if (is_row_subquery(id)) return bind_subquery_row(ast().expr(id).as<Expr::Subquery>()->select);
  return parse_fail(bind::row_value_misused());
}

// Turns one select of several columns into that many scalar sub-selects, each holding a full copy
// of the select cut down to one column. SELECT x, y WHERE c becomes (SELECT x WHERE c) and (SELECT
// y WHERE c), each with its own subquery id.
Binding::BoundRow Binding::split_subquery_columns(BoundSelect select) {
  const std::size_t width = select.columns.size();
  BoundRow row;
  row.reserve(width);
  for (std::size_t j = 0; j < width; ++j) {
    // The copy is made from the untouched select on every pass, because keep_only destroys the
    // other columns and a later pass still needs them at their old index.
    BoundSelect copy = select;
    auto keep_only = [j](std::vector<BoundResultColumn>& columns) {
      if (j >= columns.size()) return;
      // The wanted column is moved out before clear(), which would otherwise destroy it with the
      // rest.
      BoundResultColumn kept = std::move(columns[j]);
      columns.clear();
      columns.push_back(std::move(kept));
    };
    keep_only(copy.columns);
    // Every arm of a compound keeps the same column, so the arms stay as wide as the first.
    for (CompoundArm& arm : copy.compounds) keep_only(arm.select.columns);
    // Read from the full select, since in the copy the kept column now sits at index 0. For a
    // compound this means the first arm supplies the collation.
    const BoundExpr& expr = select.columns[j].expr;
    BoundExpr::Subquery subquery;
    subquery.id = take_subquery_id();
    subquery.kind = SubqueryKind::Scalar;
    subquery.block = Box<BoundSelect>(std::move(copy));
    subquery.collation = bind::collation::result_collation(expr);
    row.push_back(std::move(subquery));
  }
  return row;
}

// ---- comparisons --------------------------------------------------------------------

ParseResult<BoundExpr> Binding::compare_rows(BinaryOp op, BoundRow left, BoundRow right) {
  switch (op) {
    case BinaryOp::Less:
    case BinaryOp::LessEqual:
    case BinaryOp::Greater:
    case BinaryOp::GreaterEqual: return row_ordering(op, std::move(left), std::move(right));
    case BinaryOp::Equal: return row_equality(std::move(left), std::move(right));
    // Negating the whole equality keeps three-valued logic right: (1, NULL) <> (2, 3) is NOT
    // (false AND NULL), which is true, while (1, NULL) <> (1, 3) stays NULL.
    case BinaryOp::NotEqual: return not_of(row_equality(std::move(left), std::move(right)));
    default: return parse_fail(bind::row_value_misused());
  }
}

// Picks comparison rules for each column pair on its own. IN over several rows needs one set of
// rules shared by all of them and so calls row_equality_under directly.
BoundExpr Binding::row_equality(BoundRow left, BoundRow right) {
  // Extra columns on the longer side are dropped without an error, so a width mismatch has to be
  // refused before this point, as compare_row_to_subquery and row_in do.
  const std::size_t n = std::min(left.size(), right.size());
  left.resize(n);
  right.resize(n);
  std::vector<ComparisonRules> rules;
  rules.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rules.push_back(comparison_rules_for(left[i], right[i]));
  return row_equality_under(std::move(left), std::move(right), rules);
}

BoundExpr Binding::row_equality_under(BoundRow left, BoundRow right, const std::vector<ComparisonRules>& rules) {
  const std::size_t n = std::min({left.size(), right.size(), rules.size()});
  // With no columns there is nothing to compare, and conjunction must not see an empty list, so
  // the result is NULL.
  if (n == 0) return BoundExpr::Null{};
  std::vector<BoundExpr> terms;
  terms.reserve(n);
  for (std::size_t i = 0; i < n; ++i) terms.push_back(compare(BinaryOp::Equal, left[i], right[i], rules[i]));
  return conjunction(std::move(terms));
}

// Compares column by column from the left, with later columns counting only on a tie. (a, b) <=
// (x, y) becomes a < x OR (a = x AND b <= y).
BoundExpr Binding::row_ordering(BinaryOp op, BoundRow left, BoundRow right) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return BoundExpr::Null{};
  // Built from the last column outwards: column i is
  // (l_i op' r_i) OR (l_i = r_i AND <column i+1>).
  std::optional<BoundExpr> result;
  // The test happens before the decrement, so the body sees n-1 down to 0 and the unsigned index
  // is never used after it wraps.
  for (std::size_t k = n; k-- > 0;) {
    const ComparisonRules rules = comparison_rules_for(left[k], right[k]);
    if (k == n - 1) {
      // The last column keeps the operator as written; it is here that <= and >= let equal rows
      // through.
      result = compare(op, left[k], right[k], rules);
      continue;
    }
    // Earlier columns need the strict form. For (1, 5) <= (1, 3), a first test of 1 <= 1 would
    // already answer true; with 1 < 1 the decision passes to 5 <= 3, which is false.
    BinaryOp strict = op;
    if (op == BinaryOp::LessEqual) strict = BinaryOp::Less;
    if (op == BinaryOp::GreaterEqual) strict = BinaryOp::Greater;
    BoundExpr equal = compare(BinaryOp::Equal, left[k], right[k], rules);
    result = or_of(compare(strict, left[k], right[k], rules), and_of(std::move(equal), std::move(*result)));
  }
  return std::move(*result);
}

ParseResult<BoundExpr> Binding::compare_row_to_row(BinaryOp op, const std::vector<ExprId>& left,
                                                   const std::vector<ExprId>& right) {
  BoundRow l;
  BoundRow r;
  // Rows inside rows are unfolded for = alone. Under any other operator, <> included, an inner row
  // is handed to bind_expr like a plain element.
  QV_TRY_VOID(bind_row_pairs(left, right, op == BinaryOp::Equal, l, r));
  return compare_rows(op, std::move(l), std::move(r));
}

// Appends matching elements to l and r, which stay equally long. With nested set, ((1, 2), 3)
// against ((a, b), c) gives 1, 2, 3 and a, b, c; flattening keeps the meaning because row equality
// is one AND over all columns. On failure l and r may be partly filled.
ParseResult<void> Binding::bind_row_pairs(const std::vector<ExprId>& left, const std::vector<ExprId>& right,
                                          bool nested, BoundRow& l, BoundRow& r) {
  // Checked at each level, so ((1, 2), 3) against (1, 2, 3) is refused for having two elements
  // against three, even though both hold three scalars.
  if (left.size() != right.size() || left.empty()) return parse_fail(bind::row_value_misused());
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto inner_left = nested ? row_value_elements(left[i]) : std::nullopt;
    const auto inner_right = nested ? row_value_elements(right[i]) : std::nullopt;
    if (inner_left && inner_right) {
      QV_TRY_VOID(bind_row_pairs(*inner_left, *inner_right, nested, l, r));
      continue;
    }
    QV_TRY(auto a, bind_expr(left[i]));
    l.push_back(std::move(a));
    QV_TRY(auto b, bind_expr(right[i]));
    r.push_back(std::move(b));
  }
  return {};
}

ParseResult<BoundExpr> Binding::compare_row_to_subquery(BinaryOp op, const std::vector<ExprId>& left, SelectId select) {
  QV_TRY(auto bound, bind_subquery(select));
  // The width is taken after binding, so a sub-select written with a star can be accepted here
  // although is_row_subquery turns it down. The check must come before the split, as row_equality
  // and row_ordering would silently cut the longer side.
  if (column_names::result_width(bound) != left.size()) return parse_fail(bind::row_value_misused());
  QV_TRY(auto row, bind_list(left));
  return compare_rows(op, std::move(row), split_subquery_columns(std::move(bound)));
}

// The right side may be a written row or a sub-select of whatever width; compare_row_to_subquery
// judges the width. A scalar on the right is a misuse.
ParseResult<BoundExpr> Binding::bind_row_comparison(BinaryOp op, const std::vector<ExprId>& left, ExprId right) {
  if (auto elements = row_value_elements(right)) return compare_row_to_row(op, left, *elements);
  if (right.index < ast().exprs().size()) {
    if (const auto* subquery = ast().expr(right).as<Expr::Subquery>()) {
      return compare_row_to_subquery(op, left, subquery->select);
    }
  }
  return parse_fail(bind::row_value_misused());
}

ParseResult<BoundExpr> Binding::bind_row_between(bool negated, const std::vector<ExprId>& row, ExprId low,
                                                 ExprId high) {
  // Becomes row >= low AND row <= high. The row is bound afresh for each half, so its expressions
  // occur in both, and low and high may each be a written row or a sub-select.
  QV_TRY(auto above, bind_row_comparison(BinaryOp::GreaterEqual, row, low));
  QV_TRY(auto below, bind_row_comparison(BinaryOp::LessEqual, row, high));
  BoundExpr both = and_of(std::move(above), std::move(below));
  return negated ? not_of(std::move(both)) : std::move(both);
}

// Unlike row equality, IS treats two NULLs as the same, so (1, NULL) IS (1, NULL) is true. IS NOT
// negates the whole conjunction, so one differing column is enough to make it true.
BoundExpr Binding::row_is(bool negated, BoundRow left, BoundRow right) {
  const std::size_t n = std::min(left.size(), right.size());
  BoundExpr result = BoundExpr::Null{};
  if (n > 0) {
    std::vector<BoundExpr> terms;
    terms.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Has to be worked out before the next statement moves both operands away.
      const ComparisonRules rules = bind::comparison_rules(left[i], right[i]);
      terms.push_back(BoundExpr::Is{false, box(std::move(left[i])), box(std::move(right[i])), rules.affinity,
                                    rules.collation});
    }
    result = conjunction(std::move(terms));
  }
  return negated ? not_of(std::move(result)) : std::move(result);
}

// Rewrites to a CASE without an operand: CASE (a, b) WHEN (1, 2) THEN x becomes CASE WHEN a = 1
// AND b = 2 THEN x. The operand row is bound again for each branch, and a branch whose comparison
// is NULL is not taken.
ParseResult<BoundExpr> Binding::bind_case_row(const std::vector<ExprId>& operand,
                                              const std::vector<std::pair<ExprId, ExprId>>& branches,
                                              std::optional<ExprId> otherwise) {
  BoundExpr::Case bound;
  for (const auto& [when_id, then_id] : branches) {
    QV_TRY(auto when, bind_row_comparison(BinaryOp::Equal, operand, when_id));
    QV_TRY(auto then, bind_expr(then_id));
    bound.branches.emplace_back(std::move(when), std::move(then));
  }
  if (otherwise) {
    QV_TRY(auto value, bind_expr(*otherwise));
    bound.otherwise = box(std::move(value));
  }
  return bound;
}

// ---- IN -------------------------------------------------------------------------------

ParseResult<BoundExpr> Binding::bind_row_in(const std::vector<ExprId>& elements, const InRhs& rhs, bool negated,
                                            Span span) {
  QV_TRY(auto row, bind_list(elements));
  return row_in(std::move(row), rhs, negated, span);
}

// Gives one rule per column, used for all rows of the list, so that the same left value is
// compared in the same way against each of them. Affinity comes from the operand and the last row;
// for VALUES the first row also has a say in the collation.
std::vector<ComparisonRules> Binding::row_list_rules(const BoundRow& operand, const std::vector<BoundRow>& rows,
                                                     bool values) const {
  std::vector<ComparisonRules> rules;
  if (rows.empty()) return rules;
  const BoundRow& first = rows.front();
  const BoundRow& last = rows.back();
  const std::size_t n = std::min({operand.size(), first.size(), last.size()});
  rules.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ComparisonRules rule = comparison_rules_for(operand[i], last[i]);
    if (values) {
      // A CAST in the last VALUES row does not contribute its affinity; the operand's own is used.
      if (last[i].as<BoundExpr::Cast>() != nullptr) rule.affinity = operand[i].affinity();
      // Order of choice for VALUES: explicit on the operand, explicit in the first row, the
      // operand's own, the last row's own, then Binary. An explicit collation found only in the
      // last row is not used: with no other collation present, the result is Binary.
      std::optional<Collation> chosen = operand[i].explicit_collation();
      if (!chosen) chosen = first[i].explicit_collation();
      if (!chosen) chosen = operand[i].collation();
      if (!chosen && !last[i].explicit_collation()) chosen = last[i].collation();
      rule.collation = chosen.value_or(Collation::Binary);
    }
    rules.push_back(rule);
  }
  return rules;
}

// Written rows become an OR of row equalities. A sub-select becomes a CASE over two EXISTS probes,
// because a single EXISTS cannot tell "no match" from "unknown".
ParseResult<BoundExpr> Binding::row_in(BoundRow row, const InRhs& rhs, bool negated, Span span) {
  const std::size_t n = row.size();
  // The rows of a value list: a list naming at least one row value (a plain
  // element there is a row of one term), or a bare VALUES sub-select.
  std::vector<std::vector<ExprId>> written;
  bool values = false;
  bool list_of_rows = false;
  if (const auto* list = std::get_if<InRhs::List>(&rhs.value)) {
    const bool any_row = std::any_of(list->items.begin(), list->items.end(),
                                     [&](ExprId item) { return row_value_elements(item).has_value(); });
    if (any_row || list->items.empty()) {
      list_of_rows = true;
      for (ExprId item : list->items) {
        auto elements = row_value_elements(item);
        // (a, b) IN ((1, 2), 3) therefore reaches the count check with a row of one term and fails
        // with "element has 1 term - expected 2".
        written.push_back(elements ? std::move(*elements) : std::vector<ExprId>{item});
      }
    }
  } else if (const auto* sub = std::get_if<InRhs::Select>(&rhs.value)) {
    if (sub->select.index < ast().selects().size()) {
      const Select& query = ast().select(sub->select);
      // A VALUES with ORDER BY, LIMIT or OFFSET is a sub-select: those clauses choose its rows.
      const bool bare = query.with.empty() && query.compounds.empty() && query.order_by.empty() && !query.limit &&
                        !query.offset;
      if (bare && query.first.index < ast().cores().size()) {
        if (const auto* core = std::get_if<SelectBody::Values>(&ast().core(query.first).body.value)) {
          list_of_rows = true;
          values = true;
          written = core->rows;
        }
      }
    }
  }

  if (list_of_rows) {
    std::vector<BoundRow> rows;
    rows.reserve(written.size());
    for (const auto& elements : written) {
      if (elements.size() != n) return parse_fail(element_count_error(elements.size(), n));
      QV_TRY(auto bound, bind_list(elements));
      rows.push_back(std::move(bound));
    }
    // IN over an empty list is 0 and NOT IN is NOT 0, whatever the left side holds, NULL included.
    if (rows.empty()) {
      BoundExpr zero = BoundExpr::Integer{0};
      return negated ? not_of(std::move(zero)) : std::move(zero);
    }
    std::optional<BoundExpr> result;
    // A single row is compared exactly as a plain = would be, with rules from its own pairs. The
    // row is moved here but copied in the loop below, where each candidate needs it.
    if (rows.size() == 1) {
      result = row_equality(std::move(row), std::move(rows.front()));
    } else {
      const std::vector<ComparisonRules> rules = row_list_rules(row, rows, values);
      for (BoundRow& candidate : rows) {
        BoundExpr match = row_equality_under(row, std::move(candidate), rules);
        // (a, b) IN ((1, 2), (3, 4)) grows into (a = 1 AND b = 2) OR (a = 3 AND b = 4).
        result = result ? or_of(std::move(*result), std::move(match)) : std::move(match);
      }
    }
    return negated ? not_of(std::move(*result)) : std::move(*result);
  }

  const auto* sub = std::get_if<InRhs::Select>(&rhs.value);
  if (sub == nullptr) {
    return parse_fail(ParseError::unsupported("a row value IN a query rather than a value list", span));
  }

  QV_TRY(auto select, bind_subquery(sub->select));
  const std::size_t width = column_names::result_width(select);
  if (width != n) return parse_fail(width_error(width, n, span));

  // A flat select yields one result row per source row that passes its WHERE, so the match can
  // simply be added to that WHERE. With LIMIT 1, in contrast, the match would run before the row
  // is chosen and could find one the sub-select never returns. DISTINCT does not matter, since
  // duplicates cannot change existence.
  const bool flat = !select.sources.empty() && select.group_by.empty() && !select.having && !select.limit &&
                    !select.offset && select.compounds.empty() && select.windows.empty() &&
                    select.aggregates.empty() && select.values.empty();
  BoundRow right;
  right.reserve(n);
  std::vector<ComparisonRules> rules;
  rules.reserve(n);
  BoundSelect base;
  if (flat) {
    for (std::size_t i = 0; i < n; ++i) {
      right.push_back(select.columns[i].expr);
      rules.push_back(comparison_rules_for(row[i], right.back()));
    }
    base = std::move(select);
  } else {
    // The sub-select becomes a derived source that the probes read.
    std::vector<std::optional<Affinity>> affinities;
    std::vector<Collation> collations;
    for (std::size_t i = 0; i < n; ++i) {
      // Affinities, collations and correlations are all collected before the select is moved into
      // the derived source below.
      affinities.push_back(column_names::column_affinity_if_any(select, i));
      collations.push_back(select.columns.size() > i ? select.columns[i].expr.collation().value_or(Collation::Binary)
                                                     : Collation::Binary);
    }
    const std::vector<SourceId> correlations = select.correlations;
    BoundSource source;
    // The id is the index the source will have in the list, so no other source may be added before
    // the push_back below.
    source.id = lists.sources.size();
    source.table = std::make_shared<const TableInfo>(
        TableInfo::subquery("subquery", 0, column_names::subquery_columns(select, {})));
    source.alias = "subquery";
    source.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(select))};
    BoundSource listed = source;  // the binder's list keeps the description; the probes own the rows
    listed.rows = BoundSource::Table{};
    lists.sources.push_back(std::move(listed));
    for (std::size_t i = 0; i < n; ++i) {
      BoundExpr::Column column;
      column.source = source.id;
      column.column = static_cast<ColumnNumber>(i);
      column.slot = static_cast<std::uint16_t>(i);
      // The column node needs a definite affinity and gets Blob if there is none; the rules below
      // are given the optional itself, so they still see the difference.
      column.affinity = affinities[i].value_or(Affinity::Blob);
      column.collation = collations[i];
      BoundExpr reference = column;
      // A result column without an affinity of its own compares as having none.
      rules.push_back(bind::comparison_rules_over(row[i], reference, row[i].affinity(), affinities[i]));
      right.push_back(bind::collate_expr(std::move(reference), rules.back().collation));
    }
    base.sources.push_back(std::move(source));
    base.correlations = correlations;
  }

  // The match puts the left row's expressions inside the probes, so the sources they read are
  // added to the correlations, without duplicates. This must happen before the row is moved into
  // the equality.
  std::vector<SourceId> correlations = base.correlations;
  for (const BoundExpr& element : row) {
    for (SourceId used : bind::sources_used(element)) {
      if (std::find(correlations.begin(), correlations.end(), used) == correlations.end()) {
        correlations.push_back(used);
      }
    }
  }
  BoundExpr matches = row_equality_under(std::move(row), std::move(right), rules);
  // Takes a copy of the match, as the original is moved into the first probe on the next line.
  BoundExpr unknown = BoundExpr::IsNull{false, box(matches)};
  BoundExpr first = exists_subquery(base, std::move(matches), correlations);
  BoundExpr second = exists_subquery(base, std::move(unknown), correlations);
  // A true match must be tested before an unknown one. For (1, 2) against rows (1, NULL) and (3,
  // 4), the first comparison is NULL and the second false, so the first probe fails, the second
  // succeeds and the result is NULL. NOT IN swaps 1 and 0 but keeps the NULL.
  BoundExpr::Case result;
  result.branches.emplace_back(std::move(first), BoundExpr::Integer{negated ? 0 : 1});
  result.branches.emplace_back(std::move(second), BoundExpr::Null{});
  result.otherwise = box(BoundExpr::Integer{negated ? 1 : 0});
  return result;
}

// Works on a copy, so row_in can build both probes from the same base. The select list is replaced
// by the constant 1, as only the presence of a row counts.
BoundExpr Binding::exists_subquery(const BoundSelect& select, std::optional<BoundExpr> filter,
                                   const std::vector<SourceId>& correlations) {
  BoundSelect copy = select;
  BoundResultColumn one;
  one.expr = BoundExpr::Integer{1};
  one.name = "1";
  copy.columns.clear();
  copy.columns.push_back(std::move(one));
  // Existence does not depend on order, and the terms may name the columns just dropped.
  copy.order_by.clear();
  copy.distinct = false;
  if (filter) {
    // The select's own WHERE stays in force; the filter is joined to it with AND.
    copy.filter = copy.filter ? box(and_of(std::move(*copy.filter), std::move(*filter))) : box(std::move(*filter));
  }
  // Replaces the copied list instead of extending it, so the caller has to pass in the select's
  // own correlations too.
  copy.correlations = correlations;
  if (!copy.correlations.empty()) number_subqueries(copy);
  BoundExpr::Subquery subquery;
  subquery.id = take_subquery_id();
  subquery.kind = SubqueryKind::Exists;
  subquery.block = Box<BoundSelect>(std::move(copy));
  subquery.collation = Collation::Binary;
  return subquery;
}

// ---- MATCH under OR ------------------------------------------------------------------------

ParseResult<void> Binding::lift_match_under_or(BoundExpr& where) {
  // Replaces a MATCH leaf by a rowid test: t MATCH 'x' OR b = 1 becomes t.rowid IN (SELECT rowid
  // FROM t AS t2 WHERE t2 MATCH 'x') OR b = 1, with t2 a second reading of the same table. Leaves
  // that do not qualify, such as a negated MATCH, are left as they are without an error.
  auto lift = [&](BoundExpr& leaf) -> ParseResult<void> {
    auto* pattern = leaf.as<BoundExpr::Pattern>();
    if (pattern == nullptr || pattern->op != PatternOp::Match || pattern->negated || !pattern->operand) return {};
    const auto* column = pattern->operand->as<BoundExpr::Column>();
    // Only a table's rows can be read again by rowid.
    if (column == nullptr || column->source >= lists.sources.size() ||
        lists.sources[column->source].rows_kind() != BoundSource::RowsKind::Table) {
      return {};
    }
    // The pattern moves into a sub-select that is given no correlations, so it must not depend on
    // a row.
    if (bind::reads_row(*pattern->pattern)) {
      return parse_fail(ParseError::unsupported("a MATCH under an OR whose pattern reads a row", Span{}));
    }
    const SourceId s = column->source;
    BoundSource copy = lists.sources[s];
    const SourceId t = lists.sources.size();
    copy.id = t;
    // The copy stands alone in its sub-select, so the join kind and constraint of the original
    // source must not come along.
    copy.join = JoinKind::Comma;
    copy.constraint = OptionalExpr{};
    lists.sources.push_back(copy);

    BoundExpr::Pattern probe = *pattern;
    // Only the probe is pointed at the new source; the outer rowid below still refers to s.
    probe.operand->as<BoundExpr::Column>()->source = t;
    BoundSelect select;
    select.sources.push_back(std::move(copy));
    BoundResultColumn rowid;
    rowid.expr = BoundExpr::Rowid{t};
    rowid.name = "rowid";
    select.columns.push_back(std::move(rowid));
    select.filter = box(BoundExpr{std::move(probe)});

    const BoundExpr outer = BoundExpr::Rowid{s};
    const ComparisonRules rules = bind::comparison_rules(outer, BoundExpr::Rowid{t});
    BoundExpr::Subquery subquery;
    subquery.kind = SubqueryKind::In;
    subquery.operand = box(outer);
    subquery.block = Box<BoundSelect>(std::move(select));
    subquery.id = take_subquery_id();
    subquery.affinity = rules.affinity;
    subquery.collation = rules.collation;
    // Overwrites the node that pattern and column point into, so neither may be used after this.
    leaf = std::move(subquery);
    return {};
  };
  // Below an OR, both ANDs and ORs are searched down to their leaves. Other nodes, NOT among them,
  // go to lift whole and are not entered. The lambda receives itself as a parameter because it
  // cannot name itself.
  auto branches = [&](auto&& self, BoundExpr& e) -> ParseResult<void> {
    if (auto* a = e.as<BoundExpr::And>()) {
      QV_TRY_VOID(self(self, *a->left));
      return self(self, *a->right);
    }
    if (auto* o = e.as<BoundExpr::Or>()) {
      QV_TRY_VOID(self(self, *o->left));
      return self(self, *o->right);
    }
    return lift(e);
  };
  // Follows the top-level ANDs until it meets an OR. In t MATCH 'a' AND (t MATCH 'b' OR c = 1) the
  // first MATCH stays in place and the second is lifted.
  auto conjuncts = [&](auto&& self, BoundExpr& e) -> ParseResult<void> {
    if (auto* a = e.as<BoundExpr::And>()) {
      QV_TRY_VOID(self(self, *a->left));
      return self(self, *a->right);
    }
    if (e.as<BoundExpr::Or>() != nullptr) return branches(branches, e);
    return {};
  };
  // The tree is changed in place, so when an error is returned, leaves visited earlier may already
  // have been rewritten.
  return conjuncts(conjuncts, where);
}

}  // namespace qv::sql
