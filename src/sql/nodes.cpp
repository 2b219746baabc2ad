#include "sql/nodes.h"

#include <array>

namespace qv::sql {
namespace {

template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E value) {
  const auto code = static_cast<std::size_t>(value);
  return code < N ? names[code] : std::string_view{};
}

}  // namespace

std::string_view name_of(Literal::Kind value) {
  static constexpr std::array<std::string_view, 9> kNames = {"Null", "Boolean", "Integer", "Float", "String", "Blob", "CurrentDate", "CurrentTime", "CurrentTimestamp"};
  return pick(kNames, value);
}

std::string_view name_of(Expr::Kind value) {
  static constexpr std::array<std::string_view, 19> kNames = {"Literal", "Parameter", "Column", "Star", "Unary", "Binary", "Collate", "Cast", "Pattern", "Between", "In", "IsNull", "Is", "Case", "Function", "Exists", "Subquery", "RowValue", "Raise"};
  return pick(kNames, value);
}

std::string_view name_of(PatternOp value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Like", "Glob", "Regexp", "Match"};
  return pick(kNames, value);
}

std::string_view name_of(RaiseAction value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Ignore", "Rollback", "Abort", "Fail"};
  return pick(kNames, value);
}

std::string_view name_of(SortOrder value) {
  static constexpr std::array<std::string_view, 2> kNames = {"Ascending", "Descending"};
  return pick(kNames, value);
}

std::string_view name_of(NullsOrder value) {
  static constexpr std::array<std::string_view, 2> kNames = {"First", "Last"};
  return pick(kNames, value);
}

std::string_view name_of(CompoundOperator value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Union", "UnionAll", "Intersect", "Except"};
  return pick(kNames, value);
}

std::string_view name_of(JoinOperator value) {
  static constexpr std::array<std::string_view, 6> kNames = {"Comma", "Inner", "Cross", "Left", "Right", "Full"};
  return pick(kNames, value);
}

std::string_view name_of(FrameUnit value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Rows", "Range", "Groups"};
  return pick(kNames, value);
}

std::string_view name_of(FrameExclude value) {
  static constexpr std::array<std::string_view, 4> kNames = {"NoOthers", "CurrentRow", "Group", "Ties"};
  return pick(kNames, value);
}

std::string_view name_of(InRhs::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"List", "Select", "Table"};
  return pick(kNames, value);
}

std::string_view name_of(IndexHint::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"None", "NotIndexed", "IndexedBy"};
  return pick(kNames, value);
}

std::string_view name_of(JoinConstraint::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"None", "On", "Using"};
  return pick(kNames, value);
}

std::string_view name_of(FromSource::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Table", "Subquery", "Join"};
  return pick(kNames, value);
}

std::string_view name_of(FrameBound::Kind value) {
  static constexpr std::array<std::string_view, 5> kNames = {"UnboundedPreceding", "Preceding", "CurrentRow", "Following", "UnboundedFollowing"};
  return pick(kNames, value);
}

}  // namespace qv::sql
