/*
 * Turns a bound expression tree into text by visiting each node's variant and recursing into its
 * children. Apart from the number formatting, the helpers return pieces that bring their own
 * leading space, or an empty string when there is nothing to print, so the visitor joins them
 * without separators. The helpers for children call back into render_bound, so the recursion goes
 * as deep as the tree.
 */
#include "sql/testing/render_bound.h"

#include <cstdio>

#include "sql/nodes.h"
#include "value/affinity.h"

namespace qv::sql::testing {
namespace {

std::string affinity(std::optional<Affinity> a) {
  return a ? " aff=" + std::string(affinity_name(*a)) : std::string();
}

std::string coll(Collation c) { return " coll=" + c.display_name(); }
// A plain Collation matches the overload above exactly, so coll(*c) does not call itself. With
// both overloads the visitor writes the same call whether a collation is optional or not.
std::string coll(std::optional<Collation> c) { return c ? coll(*c) : std::string(); }

// Seventeen significant digits tell any two different finite doubles apart, so trees that differ
// only in the last bit render differently; 0.1 prints as 0.10000000000000001. A whole value loses
// its point, 2.0 printing as 2, and only the Real tag added by the caller separates it from an
// Integer. The longest result is about 24 characters, well within the buffer.
std::string real_text(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// An empty list adds nothing, so the closing parenthesis follows the name directly. InList puts
// its brackets around this result, giving "[ (Integer 1) (Integer 2) ]" for two items and "[ ]"
// for none.
std::string list(const BoundExprList& items) {
  std::string out;
  for (const auto& item : items) out += " " + render_bound(item);
  return out;
}

// For children that may be absent. An empty box leaves no placeholder, which is how a Case without
// a base operand or a Pattern without an escape renders.
std::string child(const Box<BoundExpr>& e) { return e ? " " + render_bound(*e) : std::string(); }

}  // namespace

// Time and Json print their function as the enumerator's number, so reordering either enum changes
// the rendered text.
std::string render_bound(const BoundExpr& expr) {
  using E = BoundExpr;
  // The lambda declares its return type because std::visit needs one result type for all
  // alternatives, while the Null branch returns a string literal.
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::remove_cvref_t<decltype(n)>;
        // if constexpr discards the branches that do not match T, so each may use fields that only
        // its own node type has. The last else tests no type: a new alternative without a branch
        // lands there and, if it happens to have source, column and operand, compiles and prints
        // as Generated.
        if constexpr (std::is_same_v<T, E::Null>) return "Null";
        else if constexpr (std::is_same_v<T, E::Integer>) return "(Integer " + std::to_string(n.value) + ")";
        else if constexpr (std::is_same_v<T, E::Real>) return "(Real " + real_text(n.value) + ")";
        else if constexpr (std::is_same_v<T, E::Text>) return "(Text '" + n.bytes + "')";
        else if constexpr (std::is_same_v<T, E::Blob>) return "(Blob " + std::to_string(n.bytes.size()) + " bytes)";
        else if constexpr (std::is_same_v<T, E::Parameter>) return "(Parameter " + std::to_string(n.number) + ")";
        else if constexpr (std::is_same_v<T, E::Raise>)
          return "(Raise " + std::string(name_of(n.action)) + (n.message ? " '" + *n.message + "'" : "") + child(n.computed) + ")";
        else if constexpr (std::is_same_v<T, E::Column>)
          return "(Column " + std::to_string(n.source) + "." + std::to_string(n.column) + affinity(n.affinity) + coll(n.collation) + ")";
        else if constexpr (std::is_same_v<T, E::Rowid>) return "(Rowid " + std::to_string(n.source) + ")";
        else if constexpr (std::is_same_v<T, E::External>) return "(External " + n.name + list(n.arguments) + ")";
        else if constexpr (std::is_same_v<T, E::VirtualFunction>) return "(VirtualFunction " + n.name + list(n.arguments) + ")";
        else if constexpr (std::is_same_v<T, E::Unary>) return "(Unary " + std::string(unary_op_name(n.op)) + child(n.operand) + ")";
        else if constexpr (std::is_same_v<T, E::Arithmetic>)
          return "(Arithmetic " + std::string(binary_op_name(n.op)) + child(n.left) + child(n.right) + ")";
        else if constexpr (std::is_same_v<T, E::Compare>)
          return "(Compare " + std::string(binary_op_name(n.op)) + child(n.left) + child(n.right) + affinity(n.affinity) + coll(n.collation) + ")";
        else if constexpr (std::is_same_v<T, E::And>) return "(And" + child(n.left) + child(n.right) + ")";
        else if constexpr (std::is_same_v<T, E::Or>) return "(Or" + child(n.left) + child(n.right) + ")";
        else if constexpr (std::is_same_v<T, E::Not>) return "(Not" + child(n.operand) + ")";
        else if constexpr (std::is_same_v<T, E::IsNull>) return std::string(n.negated ? "(NotNull" : "(IsNull") + child(n.operand) + ")";
        else if constexpr (std::is_same_v<T, E::Is>)
          return std::string(n.negated ? "(IsNot" : "(Is") + child(n.left) + child(n.right) + affinity(n.affinity) + coll(n.collation) + ")";
        else if constexpr (std::is_same_v<T, E::Between>)
          return std::string(n.negated ? "(NotBetween" : "(Between") + child(n.operand) + child(n.low) + child(n.high) +
                 affinity(n.low_affinity) + coll(n.low_collation) + affinity(n.high_affinity) + coll(n.high_collation) + ")";
        else if constexpr (std::is_same_v<T, E::InList>)
          return std::string(n.negated ? "(NotInList" : "(InList") + child(n.operand) + " [" + list(n.list) + " ]" + affinity(n.affinity) + coll(n.collation) + ")";
        else if constexpr (std::is_same_v<T, E::Case>) {
          std::string out = "(Case" + child(n.operand);
          for (std::size_t i = 0; i < n.branches.size(); ++i) {
            out += " (When " + render_bound(n.branches[i].first) + " " + render_bound(n.branches[i].second);
            // comparisons pairs with branches by index and may be shorter, so the check prevents a
            // read past its end. A branch without an entry prints just its two expressions.
            if (i < n.comparisons.size()) out += affinity(n.comparisons[i].affinity) + coll(n.comparisons[i].collation);
            out += ")";
          }
          // A Null node here prints (Else Null), while an empty box prints nothing, so the two
          // stay distinct.
          if (n.otherwise) out += " (Else" + child(n.otherwise) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, E::Cast>) return "(Cast" + child(n.operand) + affinity(n.affinity) + ")";
        else if constexpr (std::is_same_v<T, E::Pattern>)
          return std::string(n.negated ? "(NotPattern " : "(Pattern ") + std::string(name_of(n.op)) + child(n.operand) + child(n.pattern) + child(n.escape) + ")";
        else if constexpr (std::is_same_v<T, E::Time>) return "(Time " + std::to_string(static_cast<int>(n.func)) + list(n.arguments) + ")";
        else if constexpr (std::is_same_v<T, E::Math>) return "(Math " + std::string(math_function_name(n.func)) + list(n.arguments) + ")";
        else if constexpr (std::is_same_v<T, E::Json>) return "(Json " + std::to_string(static_cast<int>(n.func)) + list(n.arguments) + ")";
        else if constexpr (std::is_same_v<T, E::Function>)
          return "(Function " + std::string(scalar_function_name(n.func)) + list(n.arguments) + ")";
        else if constexpr (std::is_same_v<T, E::WindowRef>) return "(WindowRef " + std::to_string(n.slot) + coll(n.collation) + ")";
        else if constexpr (std::is_same_v<T, E::Aggregate>) return "(Aggregate " + std::to_string(n.slot) + coll(n.collation) + ")";
        else if constexpr (std::is_same_v<T, E::SorterColumn>) return "(SorterColumn " + std::to_string(n.column) + ")";
        else if constexpr (std::is_same_v<T, E::Subquery>) {
          // The id stands in for the inner select, whose content does not appear in the text.
          return "(Subquery " + std::string(name_of(n.kind)) + " #" + std::to_string(n.id) +
                 (n.negated ? " negated" : "") + child(n.operand) + affinity(n.affinity) + coll(n.collation) + ")";
        } else if constexpr (std::is_same_v<T, E::Collate>) return "(Collate" + child(n.operand) + coll(n.collation) + ")";
        else return "(Generated " + std::to_string(n.source) + "." + std::to_string(n.column) + child(n.operand) + ")";
      },
      expr.node);
}

}  // namespace qv::sql::testing
