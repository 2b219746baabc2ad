/*
 * Builds bound statements and hands out typed views of them. Each factory moves its payload into a
 * Box, which selects the matching alternative of the variant, and each accessor gives back a
 * pointer to that payload, or null when the statement holds another kind.
 */
#include "sql/bound/bound_statement.h"

namespace qv::sql {
namespace {

// get_if yields null when another alternative is active, which is passed on as null. The result
// borrows from the node, so it must not be used once the statement is destroyed or reassigned.
template <class T, class Variant>
const T* boxed(const Variant& node) {
  const auto* box = std::get_if<Box<T>>(&node);
  return box ? box->get() : nullptr;
}

}  // namespace

const BoundSelect* BoundStatement::select() const { return boxed<BoundSelect>(node); }
const BoundInsert* BoundStatement::insert() const { return boxed<BoundInsert>(node); }
const BoundUpdate* BoundStatement::update() const { return boxed<BoundUpdate>(node); }
const BoundDelete* BoundStatement::del() const { return boxed<BoundDelete>(node); }
const BoundDirective* BoundStatement::directive() const { return boxed<BoundDirective>(node); }

BoundStatement BoundStatement::of_select(BoundSelect select) { return BoundStatement{Box<BoundSelect>(std::move(select))}; }
BoundStatement BoundStatement::of_insert(BoundInsert insert) { return BoundStatement{Box<BoundInsert>(std::move(insert))}; }
BoundStatement BoundStatement::of_update(BoundUpdate update) { return BoundStatement{Box<BoundUpdate>(std::move(update))}; }
BoundStatement BoundStatement::of_delete(BoundDelete del) { return BoundStatement{Box<BoundDelete>(std::move(del))}; }
BoundStatement BoundStatement::of_directive(BoundDirective directive) {
  return BoundStatement{Box<BoundDirective>(std::move(directive))};
}

}  // namespace qv::sql
