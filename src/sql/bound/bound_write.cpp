/*
 * Defines equality for the bound INSERT and its upsert clauses, comparing by content rather than
 * identity.
 */
#include "sql/bound/bound_write.h"

#include "sql/bound/bound_insert.h"
#include "sql/bound/bound_update.h"

namespace qv::sql {

bool operator==(const BoundUpsert& a, const BoundUpsert& b) = default;

// Written out by hand because the table handle needs its own rule, so a field added to BoundInsert
// takes part only once it is listed here.
bool operator==(const BoundInsert& a, const BoundInsert& b) {
  // Shared handles match at once; otherwise two non-null handles match when their tables are
  // equal. Two null handles are equal, and a null one never equals a non-null one.
  const bool same_table = a.table == b.table || (a.table && b.table && *a.table == *b.table);
  return same_table && a.target == b.target && a.columns == b.columns && a.rowid_value == b.rowid_value &&
         a.rowid_position == b.rowid_position && a.source == b.source && a.width == b.width && a.checks == b.checks &&
         a.not_null_defaults == b.not_null_defaults && a.virtual_generated == b.virtual_generated &&
         a.index_exprs == b.index_exprs && a.upserts == b.upserts && a.returning == b.returning &&
         a.triggers == b.triggers && a.replace_triggers == b.replace_triggers && a.sequence_root == b.sequence_root && a.conflict == b.conflict;
}

}  // namespace qv::sql
