#pragma once
// Records that the grammar's Parser members give back, and the map of where
// each grammar member lives. The members themselves are declared in the
// grammar section of `Parser` (sql/parser/frame.h); each is defined in the
// file of its construct:
//
//   expr.cpp          parse_expr, parse_expr_from, parse_binary, parse_operators,
//                     parse_pragma_value
//   primary.cpp       parse_primary, parse_unary, parse_case, parse_cast, parse_raise,
//                     parse_function_call, parse_column_ref
//   type_name.cpp     parse_type_name
//   select.cpp        parse_select_statement, parse_select, parse_with, parse_select_core,
//                     parse_result_columns, parse_alias, parse_order_by, parse_limit,
//                     parse_window_clause
//   from.cpp          parse_from, parse_from_term, parse_join_constraint, wrap_nested_join
//   window.cpp        parse_window, parse_frame_bound
//   dml.cpp           parse_with_statement, parse_trigger_statement, parse_delete, parse_insert,
//                     parse_update, parse_upsert, parse_assignments, parse_conflict_action,
//                     parse_returning
//   create_table.cpp  parse_create, parse_column_def, parse_if_not_exists, parse_conflict_clause,
//                     parse_indexed_column, parse_indexed_column_list, parse_foreign_key_clause
//   create_other.cpp  capture_arguments (and the CREATE INDEX/VIEW/TRIGGER/VIRTUAL TABLE
//                     continuations of parse_create, as helpers of that file)
//   alter_drop.cpp    parse_drop, parse_alter_table, parse_add_column, parse_add_check,
//                     parse_alter_column
//   directives.cpp    parse_begin, parse_commit, parse_rollback, parse_savepoint, parse_release,
//                     parse_pragma, parse_attach, parse_detach, parse_vacuum, parse_analyze,
//                     parse_reindex, parse_explain
//
// Helpers several grammar files share are declared in grammar_support.h, the
// CREATE continuations other than CREATE TABLE in create_other.h.
// The frame (frame.cpp) itself defines parse_statement, the token operations,
// intern_name_token and peek_second_is_keyword.
//
// Helpers a grammar file needs beyond these members can be free functions
// taking `Parser&`: every member of Parser is public.

#include <cstdint>
#include <optional>

#include "sql/ast_ids.h"

namespace qv::sql::parser {

// Binding levels of the expression parser, loosest first (0 is a whole
// expression), as SQLite's grammar has them.
inline constexpr int kLevelAny = 0;
inline constexpr int kLevelOr = 1;
inline constexpr int kLevelAnd = 2;
inline constexpr int kLevelNot = 3;
// =, ==, !=, <>, IS [NOT], [NOT] IN, LIKE, GLOB, MATCH, REGEXP, BETWEEN,
// ISNULL, NOTNULL, NOT NULL.
inline constexpr int kLevelEquality = 4;
// <, <=, >, >=.
inline constexpr int kLevelCompare = 5;
inline constexpr int kLevelBits = 6;
inline constexpr int kLevelAdd = 7;
inline constexpr int kLevelMultiply = 8;
inline constexpr int kLevelConcat = 9;
inline constexpr int kLevelCollate = 10;
inline constexpr int kLevelPrefix = 11;

// What parse_alias reads: the alias, and whether AS introduced it.
struct Alias {
  std::optional<NameId> name;
  bool explicit_as = false;
};

// What parse_limit reads.
struct LimitOffset {
  std::optional<ExprId> limit;
  std::optional<ExprId> offset;
};

}  // namespace qv::sql::parser
