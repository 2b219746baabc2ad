#pragma once
// Walks that apply one visitor to every bound expression reachable from an
// expression, a select, or an INSERT, UPDATE or DELETE, so that a later stage
// can change expressions in place without knowing the tree's shape.
//
// Pre-order: the visitor sees a node before its children, and the walk then
// descends into the node as the visitor left it (a replacement's children,
// not the old node's). A subquery's select is walked after its operand.
// Trigger bodies, index expressions and the other stored declarations a write
// carries are not walked; a visitor that must reach them walks them itself.

#include <functional>

#include "sql/bound/bound.h"
#include "sql/bound/bound_insert.h"
#include "sql/bound/bound_update.h"

namespace qv::sql::rewrite {

using Visitor = std::function<void(BoundExpr&)>;

void rewrite_expr(BoundExpr& expr, const Visitor& visitor);
void rewrite_select(BoundSelect& select, const Visitor& visitor);
void rewrite_insert(BoundInsert& insert, const Visitor& visitor);
void rewrite_update(BoundUpdate& update, const Visitor& visitor);
void rewrite_delete(BoundDelete& del, const Visitor& visitor);

}  // namespace qv::sql::rewrite
