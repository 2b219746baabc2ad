/*
 * Defines equality for the syntax-tree records field by field. Comparing two statements runs
 * through the node each one holds, while an Ast compares its names first and then its node arrays.
 * A field added to a record compared by hand must be added here too, or different trees will
 * compare equal.
 */
#include "sql/copy_compare.h"

#include "sql/ast.h"
#include "sql/nodes.h"
#include "sql/statement.h"

namespace qv::sql {

bool operator==(const Literal& a, const Literal& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    // Only the member that the kind uses is compared. Numbers compare by their bytes, not by a
    // computed value, and the remaining kinds are equal as soon as the kinds match.
    case Literal::Kind::Boolean: return a.boolean == b.boolean;
    case Literal::Kind::Integer:
    case Literal::Kind::Float:
    case Literal::Kind::String:
    case Literal::Kind::Blob: return a.bytes == b.bytes;
    default: return true;
  }
}

bool operator==(const ParsedStatement::CreateTrigger& a, const ParsedStatement::CreateTrigger& b) {
  return a.temporary == b.temporary && a.if_not_exists == b.if_not_exists && a.database == b.database &&
         a.name == b.name && a.time == b.time && a.event == b.event && a.table == b.table &&
         a.table_database == b.table_database && a.for_each_row == b.for_each_row && a.when == b.when &&
         a.body == b.body;
}

bool operator==(const ParsedStatement::Explain& a, const ParsedStatement::Explain& b) {
  return a.query_plan == b.query_plan && a.inner == b.inner;
}

bool operator==(const ParsedStatement& a, const ParsedStatement& b) { return a.node == b.node; }

bool operator==(const Ast& a, const Ast& b) {
  // Equal sizes are required before the loop indexes both lists with one counter.
  if (a.names_.size() != b.names_.size()) return false;
  for (std::size_t i = 0; i < a.names_.size(); ++i) {
    const Name& x = a.names_[i];
    const Name& y = b.names_[i];
    if (x.text != y.text || x.folded != y.folded || x.quote != y.quote || x.span != y.span) return false;
  }
  return a.exprs_ == b.exprs_ && a.expr_spans_ == b.expr_spans_ && a.expr_depths_ == b.expr_depths_ &&
         a.max_expr_depth_ == b.max_expr_depth_ && a.selects_ == b.selects_ && a.cores_ == b.cores_ &&
         a.from_terms_ == b.from_terms_ && a.windows_ == b.windows_ && a.bytes_ == b.bytes_;
}

bool same_statement(const Ast& a_ast, const ParsedStatement& a, const Ast& b_ast, const ParsedStatement& b) {
  // Node ids are compared only once the arenas are known to be equal.
  return a_ast == b_ast && a == b;
}

}  // namespace qv::sql
