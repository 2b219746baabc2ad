#pragma once
// The compiled nodes, built by compile: columns, constants, parameters,
// arithmetic, comparison, logic and affinity (nodes.cpp), and CASE, CAST, IN,
// IS, BETWEEN, LIKE, GLOB and function calls (scalar_nodes.cpp).

#include "exec/expr/tree.h"

namespace qv::exec::expr::nodes {

using tree::ArithOp;
using tree::CompareOp;
using tree::EvalPtr;

// 0 or 1 from an ordering under a comparison operator.
bool holds(CompareOp op, std::weak_ordering order);

EvalPtr column(std::uint64_t index);
EvalPtr literal(OwnedDatum datum);
EvalPtr parameter(physical::params::SharedSlots slots, std::uint32_t number);
EvalPtr row_offset(std::shared_ptr<const std::vector<std::pair<std::int64_t, std::int64_t>>> directory, EvalPtr rowid);
EvalPtr raise(std::string message, EvalPtr computed, std::int32_t code, std::uint8_t unwind);
EvalPtr arith(EvalPtr left, EvalPtr right, ArithOp op, bool integers);
EvalPtr compare(EvalPtr left, EvalPtr right, CompareOp op, bool integers);
EvalPtr int_column_against_constant(std::uint64_t column, std::int64_t constant, CompareOp op);
EvalPtr affinity_compare(Collation collation, EvalPtr left, EvalPtr right, CompareOp op, std::optional<Affinity> affinity);
EvalPtr conjunction(EvalPtr left, EvalPtr right);
EvalPtr disjunction(EvalPtr left, EvalPtr right);
EvalPtr negation(EvalPtr operand);
EvalPtr null_test(EvalPtr operand, bool is_null);
EvalPtr length(EvalPtr operand);
EvalPtr unary(EvalPtr operand, sql::UnaryOp op);
EvalPtr general_arith(EvalPtr left, EvalPtr right, std::uint64_t length_limit, sql::BinaryOp op);
EvalPtr int_by_constant(std::int64_t constant, EvalPtr left, EvalPtr right, std::uint64_t length_limit, sql::BinaryOp op);
EvalPtr apply_affinity(EvalPtr operand, Affinity affinity, bool to_real);

// The value of `a op b` as the general arithmetic node makes it: / % || and
// the bit operators, with the concatenation length limit (0 for none).
Result<tree::Computed> general(const Datum& a, const Datum& b, std::uint64_t limit, sql::BinaryOp op);

// scalar_nodes.cpp
EvalPtr external(std::vector<EvalPtr> arguments, tree::ScalarBody body);
EvalPtr function(std::vector<EvalPtr> arguments, Collation collation, sql::ScalarFunction function,
                 const physical::params::ScalarContext& context);
EvalPtr math(std::vector<EvalPtr> arguments, sql::MathFunction function);
// A date and time call; with a `pure_use`, one that reads the clock fails
// with SQLite's "non-deterministic use of f() in <use>".
EvalPtr time(std::vector<EvalPtr> arguments, double now, sql::DateTimeFunction function,
             std::string_view pure_use = {});
EvalPtr json(std::vector<EvalPtr> arguments, sql::JsonFunction function);
EvalPtr cast(EvalPtr operand, Affinity target);
EvalPtr is_test(Collation collation, EvalPtr left, EvalPtr right, bool negated, std::optional<Affinity> affinity);
EvalPtr between(Collation low_collation, Collation high_collation, EvalPtr operand, EvalPtr low, EvalPtr high,
                bool negated, std::optional<Affinity> low_affinity, std::optional<Affinity> high_affinity);
EvalPtr in_list(std::vector<EvalPtr> items, Collation collation, EvalPtr operand, bool negated,
                std::optional<Affinity> affinity);
struct CompiledArm {
  EvalPtr when;
  EvalPtr then;
};
EvalPtr case_of(std::vector<CompiledArm> arms, std::vector<tree::ComparisonEntry> comparisons, EvalPtr operand,
                EvalPtr otherwise);
EvalPtr pattern(EvalPtr escape, EvalPtr operand, EvalPtr pattern, bool negated, tree::PatternKind kind,
                bool case_sensitive_like);

}  // namespace qv::exec::expr::nodes
