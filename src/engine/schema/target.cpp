/*
 * Resolves a database slot to the pair of states a schema change works with, and gives that pair
 * its quoting, lookup and reload.
 */
#include "engine/schema/target.h"

#include "engine/errors.h"
#include "sql/bound/schema_info.h"

namespace qv::engine::schema {

std::string SchemaTarget::qualified(std::string_view name) const {
  return sql::catalog_view::quoted_name(schema) + "." + sql::catalog_view::quoted_name(name);
}

const sql::TableInfo* SchemaTarget::find_table(std::string_view name) const {
  // Each state lists its own database as main, so this name also fits temp and attached owners.
  return owner.catalog()->find_table("main", name);
}

Result<void> SchemaTarget::reload() const {
  // The owner goes first, since the connection's load takes in the attached catalogs; for main one
  // load is enough.
  if (attached()) QV_TRY_VOID(owner.load_schemas());
  return connection.load_schemas();
}

Result<SchemaTarget> target_of(DatabaseState& db, std::uint64_t database, std::string_view what) {
  if (database == 0) return SchemaTarget{db, db, "main"};
  // The session's temporary database is made by the first change that names it.
  if (database == 1) {
    QV_TRY(DatabaseState * temp, db.database_for_writing(1));
    return SchemaTarget{db, *temp, "temp"};
  }
  DatabaseState* attached = db.attached_at(database);
  if (!attached) return fail(with_feature(std::string(what) + " outside the main database"));
  return SchemaTarget{db, *attached, std::string(db.catalog()->database_name(database))};
}

}  // namespace qv::engine::schema
