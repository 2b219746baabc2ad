#pragma once
// INSERT literal lifting, for the plan cache: the literal numbers and strings
// of an INSERT's VALUES rows are taken out of its text and replaced by
// numbered parameters, so that texts differing only in their literals share
// one compiled statement. When every row has the same shape and only
// literals, the result is the one-row text and every row's values, run once
// per row. A text that does not fit gives none. Works on tokens, before any
// parsing; keeps no state of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::sql::lift {

// An integer, a real, or a text (UTF-8, without its quotes).
using LiftedValue = std::variant<std::int64_t, double, std::string>;

// The input with each lifted literal replaced by ?1, ?2, ... in text order.
struct Rewritten {
  std::string text;
  std::vector<LiftedValue> values;
  friend bool operator==(const Rewritten&, const Rewritten&) = default;
};

// The text up to VALUES followed by " (?1, ..., ?W)", and every row's W values, row after row.
struct BatchedRows {
  std::uint64_t width = 0;
  std::string text;
  std::vector<LiftedValue> values;
  friend bool operator==(const BatchedRows&, const BatchedRows&) = default;
};

using Lifted = std::variant<Rewritten, BatchedRows>;

inline constexpr std::size_t kMaxLiftedValues = 64;
inline constexpr std::size_t kMaxLiftedText = 65536;

std::optional<Lifted> lift_insert_literals(std::string_view sql);

// The first statement of a script, when it is an INSERT whose literals lift:
// its text up to and with its semicolon, rewritten in place (however many
// rows it has), the offset where the rest of the script starts, and the
// length of its head (the text up to and with VALUES). Nothing past that
// semicolon is read.
struct FirstStatement {
  Rewritten rewritten;
  std::size_t next = 0;
  std::size_t head = 0;
  friend bool operator==(const FirstStatement&, const FirstStatement&) = default;
};

// `known_head`, the head of an INSERT lifted before: a script that starts
// with its bytes has the same head, and its tokens are not read again.
std::optional<FirstStatement> lift_first_insert(std::string_view script, std::string_view known_head = {});

// The same lifting into `out`, whose text and values keep what they
// allocated for the next statement: a caller lifting statement after
// statement keeps one and allocates nothing per statement. False when the
// script's first statement does not lift; `out` then holds nothing of use.
bool lift_first_insert_into(std::string_view script, std::string_view known_head, FirstStatement& out);

}  // namespace qv::sql::lift
