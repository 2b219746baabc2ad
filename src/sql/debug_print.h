#pragma once
// The debugging form of the syntax tree's records: the type or variant name,
// then the fields by name in declaration order, ids as "ExprId(3)", optional
// fields as None or Some(...), lists in brackets, texts quoted:
//   Binary { op: Add, left: ExprId(0), right: ExprId(1) }

#include <string>

#include "sql/nodes.h"
#include "sql/statement.h"

namespace qv::sql {

std::string debug_string(const Expr& expr);
std::string debug_string(const Select& select);
std::string debug_string(const SelectCore& core);
std::string debug_string(const FromTerm& term);
std::string debug_string(const Window& window);
std::string debug_string(const ParsedStatement& statement);

}  // namespace qv::sql
