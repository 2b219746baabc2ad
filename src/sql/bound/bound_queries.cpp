// Read-only questions asked of bound expressions: children, constancy, affinity.
#include "sql/bound/bound.h"
#include "sql/bound/expr_children.h"

namespace qv::sql {
namespace {

// Serves both the const and the mutable accessor: Ptr is a pointer whose constness matches that of
// Expr, so one body gives either kind of list. The pointers refer into the tree and own nothing.
template <class Ptr, class Expr>
void collect_children(Expr& e, std::vector<Ptr>& out) {
  visit_children(e, [&](Ptr child) { out.push_back(child); });
}

}  // namespace

void BoundExpr::for_each_child(const std::function<void(const BoundExpr&)>& visit) const {
  visit_children(*this, [&](const BoundExpr* child) { visit(*child); });
}

std::vector<const BoundExpr*> BoundExpr::children() const {
  std::vector<const BoundExpr*> out;
  collect_children(*this, out);
  return out;
}

std::vector<BoundExpr*> BoundExpr::children_mut() {
  std::vector<BoundExpr*> out;
  collect_children(*this, out);
  return out;
}

// Decides the listed kinds outright and judges any other kind by its children, stopping at the
// first that is not constant. An unlisted kind without children therefore counts as constant, so a
// new kind that reads a row must join the false group.
bool BoundExpr::is_constant() const {
  switch (kind()) {
    case Kind::Null:
    case Kind::Integer:
    case Kind::Real:
    case Kind::Text:
    case Kind::Blob:
    case Kind::Parameter: return true;
    case Kind::Raise:
    case Kind::Column:
    case Kind::Rowid:
    case Kind::External:
    case Kind::VirtualFunction:
    case Kind::WindowRef:
    case Kind::Aggregate:
    case Kind::SorterColumn:
    case Kind::Subquery:
    case Kind::Generated: return false;
    default: break;
  }
  for (const BoundExpr* child : children()) {
    if (!child->is_constant()) return false;
  }
  return true;
}

// An empty result means the expression carries no affinity, as for a literal or a sum of two
// columns. It differs from Affinity::Blob, which is a stated value.
std::optional<Affinity> BoundExpr::affinity() const {
  if (const auto* column = as<Column>()) return column->affinity;
  if (const auto* generated = as<Generated>()) return generated->affinity;
  if (const auto* cast = as<Cast>()) return cast->affinity;
  if (as<Rowid>() != nullptr) return Affinity::Integer;
  // COLLATE leaves its operand's affinity as it is, so nested ones are followed down to the
  // expression underneath.
  if (const auto* collate = as<Collate>()) return collate->operand ? collate->operand->affinity() : std::nullopt;
  if (const auto* subquery = as<Subquery>()) {
    if (subquery->kind != SubqueryKind::Scalar || !subquery->block) return std::nullopt;
    const BoundSelect* query = subquery->block.get();
    // In a compound the last arm decides: for (SELECT a UNION SELECT b) the affinity is that of b.
    if (!query->compounds.empty()) query = &query->compounds.back().select;
    // A VALUES body gives none, and the test for empty columns also keeps front() from being
    // called on an empty vector.
    if (!query->values.empty() || query->columns.empty()) return std::nullopt;
    return query->columns.front().expr.affinity();
  }
  return std::nullopt;
}

}  // namespace qv::sql
