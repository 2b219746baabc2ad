// Random expression trees over literals — arithmetic and comparisons nested
// up to four deep, every affinity and collation — compiled and evaluated on
// one row: the value is the one the scalar layer's own routines give when
// applied node by node.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "exec/expr/tree.h"
#include "scalar/eval.h"

namespace qv::exec {
namespace {

using expr::tree::ExprTree;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

const std::vector<OwnedDatum>& pool() {
  static const std::vector<OwnedDatum> values{
      OwnedDatum::null(),          OwnedDatum::integer(0),         OwnedDatum::integer(1),
      OwnedDatum::integer(-7),     OwnedDatum::integer(INT64_MAX), OwnedDatum::integer(INT64_MIN),
      OwnedDatum::real(2.5),       OwnedDatum::real(-0.0),         OwnedDatum::real(9007199254740993.0),
      OwnedDatum::text("12"),      OwnedDatum::text("3abc"),       OwnedDatum::text("x"),
      OwnedDatum::text(" 4 "),     OwnedDatum::text("1e2"),        OwnedDatum::text("X"),
      OwnedDatum::text("x  ")};
  return values;
}

// The tree and the value the scalar routines give for it.
ExprTree build(Input& in, int depth, Value& expected) {
  const std::uint8_t choice = depth == 0 ? 0 : in.next() % 3;
  if (choice == 0) {
    const OwnedDatum& d = pool()[in.next() % pool().size()];
    expected = expr::value_of(d.view());
    return ExprTree::literal(d);
  }
  Value left, right;
  ExprTree a = build(in, depth - 1, left);
  ExprTree b = build(in, depth - 1, right);
  if (choice == 1) {
    const auto op = static_cast<sql::BinaryOp>(8 + in.next() % 10);  // Add .. ShiftRight
    expected = eval::arithmetic(op, left, right);
    return ExprTree::GeneralArith{std::move(a), std::move(b), 0, op};
  }
  const auto op = static_cast<sql::BinaryOp>(2 + in.next() % 6);  // the comparisons
  const std::uint8_t a_byte = in.next();
  const std::optional<Affinity> affinity =
      a_byte % 2 ? std::optional<Affinity>(static_cast<Affinity>((a_byte / 2) % 6)) : std::nullopt;
  const Collation collations[] = {Collation::Binary, Collation::NoCase, Collation::RTrim};
  const Collation collation = collations[in.next() % 3];
  expected = eval::comparison(op, left, right, affinity, collation, TextEncoding::Utf8);
  return ExprTree::AffinityCompare{collation, std::move(a), std::move(b),
                                   static_cast<expr::tree::CompareOp>(static_cast<int>(op) - 2), affinity};
}

}  // namespace
}  // namespace qv::exec

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::exec;
  namespace tree = qv::exec::expr::tree;
  Input in{data, size};
  qv::Value expected;
  const tree::ExprTree built = build(in, 1 + in.next() % 4, expected);
  qv::Result<tree::EvalPtr> node = tree::compile(built, {});
  if (!node) std::abort();
  const Batch row{{}, 1, std::nullopt};
  qv::Result<tree::Computed> got = (*node)->value(row, 0);
  if (!got) std::abort();
  if (!(std::move(*got).into_owned() == OwnedDatum::from(expected))) std::abort();
  return 0;
}
