/*
 * Flattens a key expression into a list of nodes and evaluates that list over a batch, one node at
 * a time for all rows. `of` builds the list through `add` and gives up on the whole key as soon as
 * one node is of a kind it does not handle. `run` fills one array of values and one of known flags
 * per node, each operator reading the arrays of its operands, then hands the last node's arrays to
 * `known` and `value`. An unknown operand makes the result unknown for that row alone. The answers
 * belong to the batch last given to `run`, and a value means something only where its flag is set.
 */
#include "exec/join/integer_keys.h"

#include <limits>
#include <type_traits>
#include <variant>

#include "base/bytes.h"

namespace qv::exec::join::hash {
namespace {

using expr::tree::ExprTree;

// The one integer whose negation, and whose quotient by -1, does not fit in 64 bits.
constexpr std::int64_t kSmallest = std::numeric_limits<std::int64_t>::min();

// Whether an affinity leaves every integer as one whose key is the same:
// only TEXT turns it into something else (REAL keeps the number's key).
bool keeps_integers(Affinity affinity) { return affinity != Affinity::Text; }

}  // namespace

// A failed `add` may leave nodes behind, so the half-built program is dropped with it. Success
// guarantees at least one node, which `run` needs when it takes the last one.
std::optional<IntegerKeys> IntegerKeys::of(const ExprTree& key) {
  IntegerKeys program;
  if (!program.add(key)) return std::nullopt;
  // A key of constants alone is no column key.
  bool reads = false;
  for (const Node& node : program.nodes_) reads = reads || node.op == Op::Column;
  if (!reads) return std::nullopt;
  program.node_values_.resize(program.nodes_.size());
  program.node_known_.resize(program.nodes_.size());
  return program;
}

// Each successful call leaves the root of its tree as the last node, which is how a parent finds
// its operands. Column 0 + 5 * 2 becomes 0: column, 1: constant 5, 2: constant 2, 3: multiply(1,
// 2), 4: add(0, 3).
bool IntegerKeys::add(const ExprTree& tree) {
  auto binary = [&](Op op, const ExprTree& left, const ExprTree& right) {
    if (!add(left)) return false;
    // Taken before the right operand is added, since that moves the end of the list.
    const std::size_t l = nodes_.size() - 1;
    if (!add(right)) return false;
    const std::size_t r = nodes_.size() - 1;
    nodes_.push_back(Node{op, 0, 0, l, r});
    return true;
  };
  return std::visit(
      [&](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ExprTree::Column>) {
          nodes_.push_back(Node{Op::Column, node.position, 0, 0, 0});
          return true;
        } else if constexpr (std::is_same_v<T, ExprTree::Literal>) {
          const Datum d = node.datum.view();
          // A literal that is NULL, a real or text refuses the whole key, not single rows.
          if (!d.is_integer()) return false;
          nodes_.push_back(Node{Op::Constant, 0, d.as_integer(), 0, 0});
          return true;
        } else if constexpr (std::is_same_v<T, ExprTree::Arith>) {
          switch (node.op) {
            case expr::tree::ArithOp::Add: return binary(Op::Add, *node.left, *node.right);
            case expr::tree::ArithOp::Subtract: return binary(Op::Subtract, *node.left, *node.right);
            case expr::tree::ArithOp::Multiply: return binary(Op::Multiply, *node.left, *node.right);
          }
          return false;
        } else if constexpr (std::is_same_v<T, ExprTree::GeneralArith>) {
          switch (node.op) {
            case sql::BinaryOp::Add: return binary(Op::Add, *node.left, *node.right);
            case sql::BinaryOp::Subtract: return binary(Op::Subtract, *node.left, *node.right);
            case sql::BinaryOp::Multiply: return binary(Op::Multiply, *node.left, *node.right);
            case sql::BinaryOp::Divide: return binary(Op::Divide, *node.left, *node.right);
            case sql::BinaryOp::Modulo: return binary(Op::Modulo, *node.left, *node.right);
            default: return false;
          }
        } else if constexpr (std::is_same_v<T, ExprTree::Unary>) {
          // Identity, and below it the accepted affinities and casts, add no node of their own: an
          // integer passes through them unchanged, and a row whose operand is not an integer is
          // already unknown.
          if (node.op == sql::UnaryOp::Identity) return add(*node.operand);
          if (node.op != sql::UnaryOp::Negate || !add(*node.operand)) return false;
          nodes_.push_back(Node{Op::Negate, 0, 0, nodes_.size() - 1, 0});
          return true;
        } else if constexpr (std::is_same_v<T, ExprTree::ApplyAffinity>) {
          return keeps_integers(node.affinity) && add(*node.operand);
        } else if constexpr (std::is_same_v<T, ExprTree::Cast>) {
          return (node.target == Affinity::Integer || node.target == Affinity::Numeric) && add(*node.operand);
        } else {
          return false;
        }
      },
      tree.node);
}

// Expects both arrays sized to the batch's logical rows. It sets every known flag, so nothing of
// an earlier batch's flags survives.
void IntegerKeys::read_column(const Batch& batch, std::uint64_t column, std::vector<std::int64_t>& values,
                              std::vector<std::uint8_t>& known) const {
  const std::uint64_t n = batch.logical_rows();
  if (column >= batch.columns.size()) {
    std::fill(known.begin(), known.end(), 0);
    return;
  }
  const Vector& vector = batch.columns[column];
  if (const auto* ints = std::get_if<Vector::Ints>(&vector.form())) {
    const std::uint64_t width = ints->width;
    if ((width == 1 || width == 2 || width == 4 || width == 8)) {
      const std::uint8_t* data = ints->data.data();
      const std::uint64_t slots = ints->data.size() / width;
      // The unused high bits of a slot, for sign extension: at width 2 the shift is 48, and raw
      // 65534 moved up and back down becomes -2.
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint64_t p = batch.physical(r);
        bool present = p < slots;
        // Classes take two bits a slot, four slots a byte, and only class 1 counts as an integer
        // here. Slot 5 is read from byte 1, bits 2 and 3; a slot past the end of the classes
        // counts as absent.
        if (present && ints->classes) {
          const std::uint64_t byte = p / 4;
          present = byte < ints->classes->size() && (((*ints->classes)[byte] >> (2 * (p % 4))) & 3) == 1;
        }
        // The value may stay as an earlier batch left it: operators can compute on it without
        // harm, because their arithmetic is checked and the row's flag stays 0.
        if (!present) {
          known[r] = 0;
          continue;
        }
        const std::uint64_t raw = bytes::load_le(data + p * width, width);
        // Without a base the slot is a signed number; with one it is an unsigned distance from the
        // base, added as unsigned so that wrapping is defined. At width 1, raw 200 reads as -56
        // without a base and as 1200 with base 1000.
        values[r] = ints->base == 0
                        ? (shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift)
                        : static_cast<std::int64_t>(static_cast<std::uint64_t>(ints->base) + raw);
        known[r] = 1;
      }
      return;
    }
  }
  // Every other form: the value of each row, an integer or not.
  for (std::uint64_t r = 0; r < n; ++r) {
    // A value that fails to read only makes its row unknown; the error is not reported from here.
    const Result<Datum> d = vector.at(batch.physical(r));
    known[r] = d && d->is_integer() ? 1 : 0;
    values[r] = known[r] ? d->as_integer() : 0;
  }
}

// Going through the nodes in list order is enough, as operands stand before the node that uses
// them.
void IntegerKeys::run(const Batch& batch) {
  const std::uint64_t n = batch.logical_rows();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    std::vector<std::int64_t>& v = node_values_[i];
    std::vector<std::uint8_t>& k = node_known_[i];
    v.resize(n);
    k.resize(n);
    switch (node.op) {
      case Op::Column: read_column(batch, node.column, v, k); continue;
      case Op::Constant:
        std::fill(v.begin(), v.end(), node.constant);
        std::fill(k.begin(), k.end(), 1);
        continue;
      case Op::Negate: {
        const std::vector<std::int64_t>& a = node_values_[node.left];
        const std::vector<std::uint8_t>& ka = node_known_[node.left];
        for (std::uint64_t r = 0; r < n; ++r) {
          const bool ok = ka[r] && a[r] != kSmallest;
          v[r] = ok ? -a[r] : 0;
          k[r] = ok;
        }
        continue;
      }
      // The binary operators leave the switch here and share the loop below; the other nodes have
      // already continued with the next one.
      default: break;
    }
    const std::vector<std::int64_t>& a = node_values_[node.left];
    const std::vector<std::uint8_t>& ka = node_known_[node.left];
    const std::vector<std::int64_t>& b = node_values_[node.right];
    const std::vector<std::uint8_t>& kb = node_known_[node.right];
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::int64_t x = a[r];
      const std::int64_t y = b[r];
      std::int64_t out = 0;
      bool ok = true;
      switch (node.op) {
        case Op::Add: ok = !__builtin_add_overflow(x, y, &out); break;
        case Op::Subtract: ok = !__builtin_sub_overflow(x, y, &out); break;
        case Op::Multiply: ok = !__builtin_mul_overflow(x, y, &out); break;
        // A zero divisor makes NULL and the smallest integer over -1 a
        // real: both are the evaluator's to give.
        case Op::Divide:
          ok = y != 0 && !(x == kSmallest && y == -1);
          out = ok ? x / y : 0;
          break;
        case Op::Modulo:
          ok = y != 0;
          // Any integer modulo -1 is 0, and answering so without dividing avoids the smallest
          // integer % -1, which is undefined in C++. Otherwise the remainder takes the sign of x:
          // -7 % 2 is -1.
          out = !ok || y == -1 ? 0 : x % y;
          break;
        default: ok = false;
      }
      v[r] = out;
      // The operands' flags are joined only here, after computing, so the result of an unknown row
      // may be any number.
      k[r] = ok && ka[r] && kb[r];
    }
  }
  // Swapping instead of copying keeps both buffers in use: the last node gets the previous
  // answer's arrays, which the next run resizes and overwrites.
  values_.swap(node_values_.back());
  known_.swap(node_known_.back());
}

}  // namespace qv::exec::join::hash
