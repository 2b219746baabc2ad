/*
 * Gives the enumerations of the parse tree their printable names, for debugging renderings. Each
 * overload indexes its own constant table with the enumeration's code, so a table must list its
 * names in the order of the codes in the header; the compiler does not check that order. The views
 * returned point at string literals and stay valid for the whole run.
 */
#include "sql/nodes.h"

#include <array>

namespace qv::sql {
std::string_view name_of(Literal::Kind value) {
  // With the size written out, a surplus name fails to compile, but a forgotten one leaves an
  // empty view at the end.
  static constexpr std::array<std::string_view, 9> kNames = {"Null", "Boolean", "Integer", "Float", "String", "Blob", "CurrentDate", "CurrentTime", "CurrentTimestamp"};
  return enum_name(kNames, value);
}

std::string_view name_of(Expr::Kind value) {
  // Expr::kind() is the index of the alternative held, so a new alternative needs the same
  // position in Node, Kind and this table: a Function has index 14 and reads names[14].
  static constexpr std::array<std::string_view, 19> kNames = {"Literal", "Parameter", "Column", "Star", "Unary", "Binary", "Collate", "Cast", "Pattern", "Between", "In", "IsNull", "Is", "Case", "Function", "Exists", "Subquery", "RowValue", "Raise"};
  return enum_name(kNames, value);
}

std::string_view name_of(PatternOp value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Like", "Glob", "Regexp", "Match"};
  return enum_name(kNames, value);
}

std::string_view name_of(RaiseAction value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Ignore", "Rollback", "Abort", "Fail"};
  return enum_name(kNames, value);
}

std::string_view name_of(SortOrder value) {
  static constexpr std::array<std::string_view, 2> kNames = {"Ascending", "Descending"};
  return enum_name(kNames, value);
}

std::string_view name_of(NullsOrder value) {
  static constexpr std::array<std::string_view, 2> kNames = {"First", "Last"};
  return enum_name(kNames, value);
}

std::string_view name_of(CompoundOperator value) {
  // These are enumerator spellings, not SQL: code 1 gives "UnionAll", not UNION ALL.
  static constexpr std::array<std::string_view, 4> kNames = {"Union", "UnionAll", "Intersect", "Except"};
  return enum_name(kNames, value);
}

std::string_view name_of(JoinOperator value) {
  // NATURAL is a separate flag of FromTerm, so a natural left join gives just "Left".
  static constexpr std::array<std::string_view, 6> kNames = {"Comma", "Inner", "Cross", "Left", "Right", "Full"};
  return enum_name(kNames, value);
}

std::string_view name_of(FrameUnit value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Rows", "Range", "Groups"};
  return enum_name(kNames, value);
}

std::string_view name_of(FrameExclude value) {
  static constexpr std::array<std::string_view, 4> kNames = {"NoOthers", "CurrentRow", "Group", "Ties"};
  return enum_name(kNames, value);
}

std::string_view name_of(InRhs::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"List", "Select", "Table"};
  return enum_name(kNames, value);
}

std::string_view name_of(IndexHint::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"None", "NotIndexed", "IndexedBy"};
  return enum_name(kNames, value);
}

std::string_view name_of(JoinConstraint::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"None", "On", "Using"};
  return enum_name(kNames, value);
}

std::string_view name_of(FromSource::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Table", "Subquery", "Join"};
  return enum_name(kNames, value);
}

std::string_view name_of(FrameBound::Kind value) {
  // The offset expression of Preceding and Following is not part of the name.
  static constexpr std::array<std::string_view, 5> kNames = {"UnboundedPreceding", "Preceding", "CurrentRow", "Following", "UnboundedFollowing"};
  return enum_name(kNames, value);
}

}  // namespace qv::sql
