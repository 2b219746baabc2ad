#pragma once
// SQL operators on single values: arithmetic, concatenation, bitwise
// operators and shifts, comparisons under an affinity and a collation, IS and
// IS NOT, three-valued AND, OR and NOT, unary minus, bitwise NOT, and the truth
// of a value as conditions use it. Every function is pure; none fails. Results
// are owned values. A text result that cannot be allocated throws
// std::bad_alloc, which the calling node reports as out of memory.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "sql/operators.h"
#include "value/affinity.h"
#include "value/collation.h"
#include "value/encoding.h"
#include "value/value.h"

namespace qv::eval {

// The truth of a value as a condition sees it.
enum class Truth : std::uint8_t { False = 0, True = 1, Unknown = 2 };

// Codes 8 to 17 (Add ... ShiftRight); any other code, or a NULL operand, gives NULL.
Value arithmetic(sql::BinaryOp op, const Value& left, const Value& right);

// The order of two operands as comparisons see it: with an affinity, each
// operand is first converted by that affinity; then compare_values.
std::weak_ordering ordering(const Value& left, const Value& right, std::optional<Affinity> affinity,
                            Collation collation, TextEncoding encoding);

// Codes 2 to 7 (Equal ... GreaterEqual): integer 0 or 1, NULL when either operand is NULL.
Value comparison(sql::BinaryOp op, const Value& left, const Value& right, std::optional<Affinity> affinity,
                 Collation collation, TextEncoding encoding);

// IS (negated false) and IS NOT (negated true): integer 0 or 1, never NULL.
Value is_comparison(bool negated, const Value& left, const Value& right, std::optional<Affinity> affinity,
                    Collation collation, TextEncoding encoding);

Value logical_or(const Value& left, const Value& right);
Value logical_and(const Value& left, const Value& right);
Value logical_not(const Value& value);
Truth truth(const Value& value);
Value negate(const Value& value);
Value bit_not(const Value& value);

// The UTF-8 text of a value: an integer's or real's SQL text, a text converted
// to UTF-8 (borrowed when it is UTF-8 already), a blob's bytes, nothing for NULL.
encoding::CowBytes text_bytes(const Value& value);

// The argument at a position of a call's argument slice; null when the call
// has fewer arguments (an absent argument).
inline const Value* argument(std::span<const Value> args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }
inline bool absent_or_null(const Value* v) { return v == nullptr || v->is_null(); }

// Owned TEXT (UTF-8, bytes unchecked) and BLOB results; throw std::bad_alloc
// when the storage cannot be allocated.
Value make_text(ByteSpan bytes);
Value make_text(std::string_view text);
Value make_blob(ByteSpan bytes);

}  // namespace qv::eval
