/*
 * Holds the value rules that expression evaluators share, plus a few operations on expression
 * trees. Datums are read as truth values, as doubles or as operands of + - *, with text and blobs
 * turned into numbers first. The arithmetic tries exact integers, then falls back to reals, and
 * the lane kernels call it for pairs they don't take themselves. On the tree side, a kind is
 * inferred bottom-up from the column kinds, and those same kinds are handed to compile for a list
 * of trees.
 */
#include "exec/expr/tree.h"

#include <limits>

#include "exec/expr/nodes.h"
#include "value/cast.h"
#include "value/numeric.h"

namespace qv::exec::expr {

Value value_of(const Datum& datum) {
  switch (datum.kind()) {
    case DatumKind::Null: return Value();
    case DatumKind::Integer: return Value::integer(datum.as_integer());
    case DatumKind::Real: return Value::real(datum.as_real());
    case DatumKind::Text: return Value::borrowed_text(datum.bytes());
    case DatumKind::Blob: return Value::borrowed_blob(datum.bytes());
  }
  return Value();
}

namespace {

double prefix_real(ByteSpan bytes) {
  // Parsing stops at the first zero byte, so the bytes 1, 2, NUL, 3 spelled as text read as 12.
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  return numeric::atof(bytes.first(n), TextEncoding::Utf8).value;
}

}  // namespace

std::optional<bool> truth(const Datum& d) {
  switch (d.kind()) {
    case DatumKind::Null: return std::nullopt;
    case DatumKind::Integer: return d.as_integer() != 0;
    case DatumKind::Real: return d.as_real() != 0.0;
    default: return prefix_real(d.bytes()) != 0.0;
  }
}

// NULL counts as 0.0 here, whereas truth keeps it apart from false. Integers beyond 2^53 may
// round: 9007199254740993 becomes 9007199254740992.0.
double numeric(const Datum& d) {
  switch (d.kind()) {
    case DatumKind::Null: return 0.0;
    case DatumKind::Integer: return static_cast<double>(d.as_integer());
    case DatumKind::Real: return d.as_real();
    default: return prefix_real(d.bytes());
  }
}

tree::Computed arith(tree::ArithOp op, const Datum& a, const Datum& b) {
  if (a.is_null()) return tree::Computed::null();
  if (a.is_integer() && b.is_integer()) {
    // int_op gives nothing on overflow, and the pair is then redone in doubles:
    // 9223372036854775807 + 1 yields the real 9223372036854775808.0.
    if (auto r = int_op(op, a.as_integer(), b.as_integer())) return tree::Computed::integer(*r);
    return tree::Computed::real(
        real_op(op, static_cast<double>(a.as_integer()), static_cast<double>(b.as_integer())));
  }
  if (b.is_null()) return tree::Computed::null();
  // Neither operand is NULL by now. Whatever the cast leaves as something other than a number
  // counts as integer 0, so x and y are always Integer or Real, which as_real relies on.
  auto number = [](const Datum& d) -> Value {
    if (d.is_integer() || d.is_real()) return value_of(d);
    Value v = cast::arithmetic_number(value_of(d));
    if (v.storage_class() != StorageClass::Integer && v.storage_class() != StorageClass::Real) return Value::integer(0);
    return v;
  };
  const Value x = number(a);
  const Value y = number(b);
  // Text that converts to an integer goes back through the integer branch to get its overflow
  // handling. The recursion is one level deep, since both arguments are now integers.
  if (x.storage_class() == StorageClass::Integer && y.storage_class() == StorageClass::Integer)
    return arith(op, Datum::integer(x.as_integer()), Datum::integer(y.as_integer()));
  auto as_real = [](const Value& v) {
    return v.storage_class() == StorageClass::Integer ? static_cast<double>(v.as_integer()) : v.as_real();
  };
  const double r = real_op(op, as_real(x), as_real(y));
  // Only NaN differs from itself; infinity minus infinity, for example, ends as NULL.
  if (r != r) return tree::Computed::null();
  return tree::Computed::real(r);
}

}  // namespace qv::exec::expr

namespace qv::exec::expr::tree {

Computed Computed::from_value(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return null();
    case StorageClass::Integer: return integer(value.as_integer());
    case StorageClass::Real: return real(value.as_real());
    default: return owned(OwnedDatum::from(value));
  }
}

// Default for nodes that don't override it: the plain value, never flagged as JSON.
Result<JsonComputed> Eval::json_value(const Batch& batch, std::uint64_t row) const {
  QV_TRY(Computed v, value(batch, row));
  return JsonComputed{std::move(v), false};
}

bool ExprTree::equals(const ExprTree& a, const ExprTree& b) {
  // Matching indexes make every std::get on b below valid.
  if (a.node.index() != b.node.index()) return false;
  if (auto* x = std::get_if<Column>(&a.node)) return x->position == std::get<Column>(b.node).position;
  if (auto* x = std::get_if<Literal>(&a.node))
    return Datum::compare(x->datum.view(), std::get<Literal>(b.node).datum.view()) == 0;
  if (auto* x = std::get_if<Arith>(&a.node)) {
    const Arith& y = std::get<Arith>(b.node);
    // Operands are matched by side, so a + b and b + a are unequal.
    return x->op == y.op && equals(*x->left, *y.left) && equals(*x->right, *y.right);
  }
  if (auto* x = std::get_if<Compare>(&a.node)) {
    const Compare& y = std::get<Compare>(b.node);
    return x->op == y.op && equals(*x->left, *y.left) && equals(*x->right, *y.right);
  }
  if (auto* x = std::get_if<AffinityCompare>(&a.node)) {
    const AffinityCompare& y = std::get<AffinityCompare>(b.node);
    return x->op == y.op && x->affinity == y.affinity && x->collation == y.collation && equals(*x->left, *y.left) &&
           equals(*x->right, *y.right);
  }
  return false;
}

std::uint8_t static_type(const ExprTree& tree, std::span<const std::uint8_t> kinds) {
  return std::visit(
      [&](const auto& n) -> std::uint8_t {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ExprTree::Column>) {
          // A position past the given kinds is treated as 3, anything.
          return n.position < kinds.size() ? kinds[n.position] : 3;
        } else if constexpr (std::is_same_v<T, ExprTree::Literal>) {
          switch (n.datum.kind()) {
            case DatumKind::Integer: return 0;
            case DatumKind::Real: return 1;
            case DatumKind::Text: return 2;
            default: return 3;
          }
        } else if constexpr (std::is_same_v<T, ExprTree::Arith>) {
          // Two reals give 3 rather than 1, as arith can answer NULL for them.
          return static_type(*n.left, kinds) == 0 && static_type(*n.right, kinds) == 0 ? 0 : 3;
        } else if constexpr (std::is_same_v<T, ExprTree::Compare> || std::is_same_v<T, ExprTree::AffinityCompare> ||
                             std::is_same_v<T, ExprTree::And> || std::is_same_v<T, ExprTree::Or> ||
                             std::is_same_v<T, ExprTree::Not> || std::is_same_v<T, ExprTree::IsNull> ||
                             std::is_same_v<T, ExprTree::NotNull> || std::is_same_v<T, ExprTree::Length> ||
                             std::is_same_v<T, ExprTree::Is> || std::is_same_v<T, ExprTree::Between> ||
                             std::is_same_v<T, ExprTree::In> || std::is_same_v<T, ExprTree::Pattern>) {
          return 0;
        } else {
          return 3;
        }
      },
      tree.node);
}

// Evaluators come out in the order of the trees; the first tree that fails to compile ends the
// call with its error.
Result<std::vector<EvalPtr>> compile_list(std::span<const ExprTree> trees, std::span<const std::uint8_t> kinds) {
  std::vector<EvalPtr> out;
  out.reserve(trees.size());
  for (const ExprTree& t : trees) {
    QV_TRY(EvalPtr node, compile(t, kinds));
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace qv::exec::expr::tree
