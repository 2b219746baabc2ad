// Comparisons and accessors of bound triggers and the bound UPDATE and DELETE.
#include "sql/bound/bound_write_declarations.h"

#include "sql/bound/bound_insert.h"
#include "sql/bound/bound_update.h"

namespace qv::sql {
namespace {

// Two handles match when both are null or share one table, and otherwise when both are set and the
// tables compare equal. A null handle never matches a set one, and the null test has to come
// before the dereference.
bool same_table(const TableHandle& a, const TableHandle& b) { return a == b || (a && b && *a == *b); }

template <class T, class Variant>
const T* boxed(const Variant& node) {
  // The lookup goes by type, so a step holding another statement kind answers null rather than
  // throwing. The pointer is borrowed from the box and ends with the node.
  const Box<T>* box = std::get_if<Box<T>>(&node);
  return box != nullptr ? box->get() : nullptr;
}

}  // namespace

const BoundInsert* BoundTriggerStep::insert() const { return boxed<BoundInsert>(node); }
const BoundUpdate* BoundTriggerStep::update() const { return boxed<BoundUpdate>(node); }
const BoundDelete* BoundTriggerStep::del() const { return boxed<BoundDelete>(node); }
const BoundSelect* BoundTriggerStep::select() const { return boxed<BoundSelect>(node); }
BoundSelect* BoundTriggerStep::select() {
  Box<BoundSelect>* box = std::get_if<Box<BoundSelect>>(&node);
  return box != nullptr ? box->get() : nullptr;
}

bool operator==(const BoundTriggerStep& a, const BoundTriggerStep& b) { return a.node == b.node; }

// Comparing the steps descends into their statements, and an update or delete step compares its
// own triggers in turn. The name is compared as declared, so a difference in letter case alone
// makes two triggers unequal.
bool operator==(const BoundTrigger& a, const BoundTrigger& b) {
  return a.name == b.name && a.table == b.table && a.steps == b.steps && a.when == b.when &&
         a.foreign_key == b.foreign_key && a.self_referencing == b.self_referencing && a.reentry == b.reentry &&
         a.time == b.time;
}

// The table goes through same_table, so two statements bound against separate but equal copies of
// a table still compare equal. The member list is kept by hand: a field added to the struct must
// be added here too, or statements differing only in it would compare equal.
bool operator==(const BoundUpdate& a, const BoundUpdate& b) {
  return same_table(a.table, b.table) && a.target == b.target && a.written_schema == b.written_schema &&
         a.from == b.from && a.assignments == b.assignments && a.stored_generated == b.stored_generated &&
         a.filter == b.filter && a.checks == b.checks && a.not_null_defaults == b.not_null_defaults &&
         a.virtual_generated == b.virtual_generated && a.index_exprs == b.index_exprs &&
         a.index_hint == b.index_hint && a.returning == b.returning && a.order_by == b.order_by &&
         a.limit == b.limit && a.offset == b.offset && a.triggers == b.triggers &&
         a.replace_triggers == b.replace_triggers && a.select == b.select && a.conflict == b.conflict;
}

bool operator==(const BoundDelete& a, const BoundDelete& b) {
  return same_table(a.table, b.table) && a.target == b.target && a.written_schema == b.written_schema &&
         a.index_exprs == b.index_exprs && a.index_hint == b.index_hint && a.filter == b.filter &&
         a.returning == b.returning && a.order_by == b.order_by && a.limit == b.limit && a.offset == b.offset &&
         a.triggers == b.triggers && a.select == b.select;
}

}  // namespace qv::sql
