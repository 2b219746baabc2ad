#pragma once
// A join key computed over a whole batch at once where it is an integer: the
// key's columns read straight from their integer slots, its constants and
// its integer arithmetic (+, -, *, /, %, negation, a numeric affinity or
// CAST) done row after row in plain loops. A row whose key is anything else
// on the way (a NULL, another type, an overflow that would make it real, a
// division by zero) is left to the key's own evaluator, which gives what
// the key is for it; the integer found here is always the lookup key of
// what that evaluator gives (the integer, or a real that holds it).

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/batch.h"
#include "exec/expr/tree.h"

namespace qv::exec::join::hash {

class IntegerKeys {
 public:
  // The program of a key, when every node of it is one this path reads.
  static std::optional<IntegerKeys> of(const expr::tree::ExprTree& key);

  // For each logical row r of the batch: known(r) when the key is the integer value(r).
  void run(const Batch& batch);
  bool known(std::uint64_t row) const { return known_[row] != 0; }
  std::int64_t value(std::uint64_t row) const { return values_[row]; }

 private:
  enum class Op : std::uint8_t { Column, Constant, Add, Subtract, Multiply, Divide, Modulo, Negate };
  struct Node {
    Op op = Op::Column;
    std::uint64_t column = 0;  // a column's position
    std::int64_t constant = 0;
    std::size_t left = 0, right = 0;  // operands' nodes
  };
  // Appends the nodes of the tree in post-order; false for a node it cannot read.
  bool add(const expr::tree::ExprTree& tree);
  void read_column(const Batch& batch, std::uint64_t column, std::vector<std::int64_t>& values,
                   std::vector<std::uint8_t>& known) const;

  std::vector<Node> nodes_;
  // Per node: its values and whether each is an integer (the last node's are the key's).
  std::vector<std::vector<std::int64_t>> node_values_;
  std::vector<std::vector<std::uint8_t>> node_known_;
  std::vector<std::int64_t> values_;
  std::vector<std::uint8_t> known_;
};

}  // namespace qv::exec::join::hash
