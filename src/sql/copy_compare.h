#pragma once
// Copying and comparing syntax trees. Every node and statement record copies
// deeply through its copy constructor (statement records own their boxed
// children) and compares field by field through operator==; an Ast copies
// completely and compares by its contents (names, nodes, spans, depths and
// its byte estimate), never by its name index or spare buffers. Statements
// hold ids, so statement equality means something only between statements
// whose arenas are equal: `same_statement` checks both, arena first.

#include "sql/ast.h"
#include "sql/statement.h"

namespace qv::sql {

bool same_statement(const Ast& a_ast, const ParsedStatement& a, const Ast& b_ast, const ParsedStatement& b);

}  // namespace qv::sql
