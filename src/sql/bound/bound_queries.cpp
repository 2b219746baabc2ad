// Read-only questions asked of bound expressions: children, constancy, affinity.
#include "sql/bound/bound.h"

namespace qv::sql {
namespace {

template <class Ptr, class Expr>
void collect_children(Expr& e, std::vector<Ptr>& out) {
  auto add = [&](auto& child) {
    if (child) out.push_back(child.get());
  };
  auto add_all = [&](auto& list) {
    for (auto& item : list) out.push_back(&item);
  };
  std::visit(
      [&](auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BoundExpr::Raise>) {
          add(node.computed);
        } else if constexpr (std::is_same_v<T, BoundExpr::External> || std::is_same_v<T, BoundExpr::VirtualFunction> ||
                             std::is_same_v<T, BoundExpr::Time> || std::is_same_v<T, BoundExpr::Math> ||
                             std::is_same_v<T, BoundExpr::Json> || std::is_same_v<T, BoundExpr::Function>) {
          add_all(node.arguments);
        } else if constexpr (std::is_same_v<T, BoundExpr::Unary> || std::is_same_v<T, BoundExpr::Not> ||
                             std::is_same_v<T, BoundExpr::IsNull> || std::is_same_v<T, BoundExpr::Cast> ||
                             std::is_same_v<T, BoundExpr::Collate> || std::is_same_v<T, BoundExpr::Subquery>) {
          add(node.operand);
        } else if constexpr (std::is_same_v<T, BoundExpr::Arithmetic> || std::is_same_v<T, BoundExpr::Compare> ||
                             std::is_same_v<T, BoundExpr::And> || std::is_same_v<T, BoundExpr::Or> ||
                             std::is_same_v<T, BoundExpr::Is>) {
          add(node.left);
          add(node.right);
        } else if constexpr (std::is_same_v<T, BoundExpr::Between>) {
          add(node.operand);
          add(node.low);
          add(node.high);
        } else if constexpr (std::is_same_v<T, BoundExpr::InList>) {
          add(node.operand);
          add_all(node.list);
        } else if constexpr (std::is_same_v<T, BoundExpr::Case>) {
          add(node.operand);
          for (auto& [when, then] : node.branches) {
            out.push_back(&when);
            out.push_back(&then);
          }
          add(node.otherwise);
        } else if constexpr (std::is_same_v<T, BoundExpr::Pattern>) {
          add(node.operand);
          add(node.pattern);
          add(node.escape);
        } else if constexpr (std::is_same_v<T, BoundExpr::Generated>) {
          add(node.operand);
          add(node.present);
        }
      },
      e.node);
}

}  // namespace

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

std::optional<Affinity> BoundExpr::affinity() const {
  if (const auto* column = as<Column>()) return column->affinity;
  if (const auto* generated = as<Generated>()) return generated->affinity;
  if (const auto* cast = as<Cast>()) return cast->affinity;
  if (as<Rowid>() != nullptr) return Affinity::Integer;
  if (const auto* collate = as<Collate>()) return collate->operand ? collate->operand->affinity() : std::nullopt;
  if (const auto* subquery = as<Subquery>()) {
    if (subquery->kind != SubqueryKind::Scalar || !subquery->block) return std::nullopt;
    const BoundSelect* query = subquery->block.get();
    if (!query->compounds.empty()) query = &query->compounds.back().select;
    if (!query->values.empty() || query->columns.empty()) return std::nullopt;
    return query->columns.front().expr.affinity();
  }
  return std::nullopt;
}

}  // namespace qv::sql
