/*
 * Works out the names, affinities and collations that a query's columns have when the query serves
 * as a table. subquery_columns ties the steps together: it picks a raw name per column, makes the
 * names unique, then derives the affinity from each expression feeding the column and the
 * collation from the select's own expression. For the affinity, the feeding expressions are
 * gathered across compound arms and VALUES rows and sorted into value classes, and classes that
 * disagree give Blob. The functions keep no state and only read the select.
 */
#include "sql/bound/column_names.h"

#include "sql/bound/schema_info.h"

namespace qv::sql::column_names {
namespace {

std::string collation_name(Collation collation) {
  switch (collation.tag()) {
    case Collation::Binary: return "binary";
    case Collation::NoCase: return "nocase";
    case Collation::RTrim: return "rtrim";
    case Collation::Decimal: return "decimal";
    case Collation::Uint: return "uint";
    default: return "custom";
  }
}

// A result column's collation: the column's own through unary plus and CAST,
// a scalar subquery's when not BINARY, else the explicit one, else BINARY.
Collation column_collation(const BoundExpr& expr) {
  // Unary plus and CAST are peeled off in any nesting, so CAST(+x AS TEXT) still shows the
  // collation of column x. A COLLATE is not peeled and therefore ends the walk.
  const BoundExpr* e = &expr;
  for (;;) {
    if (const auto* unary = e->as<BoundExpr::Unary>(); unary != nullptr && unary->op == UnaryOp::Identity) {
      e = unary->operand.get();
    } else if (const auto* cast = e->as<BoundExpr::Cast>()) {
      e = cast->operand.get();
    } else {
      break;
    }
  }
  if (const auto* column = e->as<BoundExpr::Column>()) return column->collation;
  if (const auto* generated = e->as<BoundExpr::Generated>()) return generated->collation;
  if (const auto* subquery = e->as<BoundExpr::Subquery>();
      subquery != nullptr && subquery->kind == SubqueryKind::Scalar && !(subquery->collation == Collation::Binary)) {
    return subquery->collation;
  }
  // Asks the whole expression, not the peeled one, so an explicit collation is looked for from the
  // outside. A scalar subquery with BINARY also ends up here.
  return expr.explicit_collation().value_or(Collation::Binary);
}

enum class ValueClass : std::uint8_t { Null, Text, Numeric, Other };

// An affinity, where the expression has one, decides alone; the shape of the expression counts
// only without one. Null means the expression has no say in the column's class, and Other means no
// single class can be told.
ValueClass value_class(const BoundExpr& e) {
  if (const auto affinity = e.affinity()) {
    if (*affinity == Affinity::Blob) return ValueClass::Other;
    if (*affinity == Affinity::Text) return ValueClass::Text;
    return ValueClass::Numeric;
  }
  using K = BoundExpr::Kind;
  switch (e.kind()) {
    case K::Null: return ValueClass::Null;
    case K::Integer: case K::Real: case K::Compare: case K::And: case K::Or: case K::Not: case K::IsNull:
    case K::Is: case K::Between: case K::InList: case K::Pattern:
      return ValueClass::Numeric;
    case K::Text: return ValueClass::Text;
    case K::Unary: {
      const auto& unary = *e.as<BoundExpr::Unary>();
      return unary.op == UnaryOp::Identity ? value_class(*unary.operand) : ValueClass::Numeric;
    }
    case K::Arithmetic:
      switch (e.as<BoundExpr::Arithmetic>()->op) {
        case BinaryOp::Add: case BinaryOp::Subtract: case BinaryOp::Multiply: case BinaryOp::Divide:
        case BinaryOp::Modulo: case BinaryOp::BitAnd: case BinaryOp::BitOr: case BinaryOp::ShiftLeft:
        case BinaryOp::ShiftRight:
          return ValueClass::Numeric;
        case BinaryOp::Concat: return ValueClass::Text;
        default: return ValueClass::Other;
      }
    case K::Subquery:
      return e.as<BoundExpr::Subquery>()->kind == SubqueryKind::Scalar ? ValueClass::Other : ValueClass::Numeric;
    case K::Collate: return value_class(*e.as<BoundExpr::Collate>()->operand);
    case K::Case: {
      // NULL results are passed over and a missing ELSE counts as NULL. Results 1, NULL and ELSE 2
      // give Numeric, while 1 with ELSE 'x' gives Other. If nothing but NULL remains, the CASE
      // itself is Null.
      const auto& node = *e.as<BoundExpr::Case>();
      std::optional<ValueClass> otherwise;
      if (node.otherwise) otherwise = value_class(*node.otherwise);
      std::optional<ValueClass> first;
      for (const auto& branch : node.branches) {
        const ValueClass c = value_class(branch.second);
        if (c == ValueClass::Null) continue;
        if (!first) first = c;
        else if (*first != c) return ValueClass::Other;
      }
      if (!first) {
        return otherwise && *otherwise != ValueClass::Null ? *otherwise : ValueClass::Null;
      }
      if (!otherwise || *otherwise == ValueClass::Null) return *first;
      return *otherwise == *first ? *first : ValueClass::Other;
    }
    default: return ValueClass::Other;
  }
}

// Appends pointers into `select`, which must outlive `out`. A row or arm too narrow to have column
// `i` adds nothing, so the list may come back empty.
void column_expressions(const BoundSelect& select, std::size_t i, std::vector<const BoundExpr*>& out) {
  if (!select.values.empty()) {
    for (const auto& row : select.values) {
      if (row.size() > i) out.push_back(&row[i]);
    }
  } else if (i < select.columns.size()) {
    out.push_back(&select.columns[i].expr);
  }
  for (const auto& arm : select.compounds) column_expressions(arm.select, i, out);
}

bool has_multi_row_values(const BoundSelect& select) {
  if (select.values.size() > 1) return true;
  for (const auto& arm : select.compounds) {
    if (has_multi_row_values(arm.select)) return true;
  }
  return false;
}

// "a:12" gives cut 1, the position of the colon; "a12" and "12" answer false. `cut` is written
// only when the answer is true.
bool ends_with_counter(std::string_view name, std::size_t& cut) {
  std::size_t end = name.size();
  std::size_t digits = 0;
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') {
    --end;
    ++digits;
  }
  if (digits == 0 || end == 0 || name[end - 1] != ':') return false;
  cut = end - 1;
  return true;
}

}  // namespace

std::size_t result_width(const BoundSelect& select) {
  if (!select.values.empty()) return select.values.front().size();
  return select.columns.size();
}

// Answers exactly one name per input, in the same order, which subquery_columns relies on to index
// both lists together. For "a", "A", "a" the result is "a", "A:1", "a:2": the third first tries
// "a:1", which clashes with the folded "A:1".
std::vector<std::string> unique_column_names(const std::vector<std::string>& names) {
  std::vector<std::string> accepted;
  std::vector<std::string> folded;
  accepted.reserve(names.size());
  for (std::size_t n = 0; n < names.size(); ++n) {
    std::string candidate = names[n];
    const std::string lower = fold_name(candidate);
    // The replacement goes through the clash test as well: after a column named "column2", an
    // empty second name becomes "column2:1".
    if (candidate.empty() || lower == "true" || lower == "false") candidate = "column" + std::to_string(n + 1);
    std::uint64_t k = 0;
    for (;;) {
      const std::string key = fold_name(candidate);
      bool clash = false;
      for (const auto& seen : folded) {
        if (seen == key) {
          clash = true;
          break;
        }
      }
      if (!clash) break;
      if (k != UINT64_MAX) ++k;
      std::size_t cut = 0;
      // An old counter is cut before the new one is added, so a second "a:7" becomes "a:1" and not
      // "a:7:1", and repeated tries do not pile up suffixes.
      if (ends_with_counter(candidate, cut)) candidate.resize(cut);
      candidate += ":" + std::to_string(k);
    }
    folded.push_back(fold_name(candidate));
    accepted.push_back(std::move(candidate));
  }
  return accepted;
}

std::optional<Affinity> column_affinity_if_any(const BoundSelect& select, std::size_t i) {
  // A VALUES with several rows anywhere in a compound settles on Blob at once. Without compounds,
  // its rows are weighed one by one below.
  if (!select.compounds.empty() && has_multi_row_values(select)) return Affinity::Blob;
  std::vector<const BoundExpr*> feeding;
  column_expressions(select, i, feeding);
  // A single feeding expression passes its affinity on unchanged, including none, without being
  // classed.
  if (feeding.size() == 1) return feeding.front()->affinity();
  bool any = false;
  for (const BoundExpr* e : feeding) any = any || e->affinity().has_value();
  // If no expression brings an affinity, the column gets none, even where the classes would agree.
  if (!any) return std::nullopt;
  std::optional<ValueClass> first;
  for (const BoundExpr* e : feeding) {
    const ValueClass c = value_class(*e);
    if (c == ValueClass::Null) continue;
    if (!first) first = c;
    else if (*first != c) return Affinity::Blob;
  }
  if (!first) return std::nullopt;
  if (*first == ValueClass::Other) return Affinity::Blob;
  if (*first == ValueClass::Text) return Affinity::Text;
  // Here each class is Numeric or Null, and at least one expression has an affinity, so `common`
  // gets set. Integer beside Real gives Numeric; Integer beside an expression without affinity
  // stays Integer.
  std::optional<Affinity> common;
  for (const BoundExpr* e : feeding) {
    const auto affinity = e->affinity();
    if (!affinity) continue;
    if (!common) common = affinity;
    else if (*common != *affinity) return Affinity::Numeric;
  }
  return common;
}

Affinity column_affinity(const BoundSelect& select, std::size_t i) {
  return column_affinity_if_any(select, i).value_or(Affinity::Blob);
}

std::vector<ColumnInfo> subquery_columns(const BoundSelect& select, const std::vector<std::string>& names) {
  std::vector<std::string> raw;
  raw.reserve(select.columns.size());
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    const BoundResultColumn& column = select.columns[i];
    if (i < names.size()) raw.push_back(names[i]);
    else if (column.written) raw.push_back(*column.written);
    else raw.push_back(column.name);
  }
  const std::vector<std::string> unique = unique_column_names(raw);
  std::vector<ColumnInfo> out;
  out.reserve(unique.size());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    ColumnInfo info;
    info.name = unique[i];
    info.folded = fold_name(unique[i]);
    info.declared_type = select.columns[i].declared_type;
    // The affinity weighs all compound arms, while the collation and declared type come from this
    // select's own column only.
    info.affinity = column_affinity(select, i);
    info.collation = collation_name(column_collation(select.columns[i].expr));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace qv::sql::column_names
