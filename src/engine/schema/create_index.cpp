// CREATE [UNIQUE] INDEX: the stored text rebuilt from the statement, the
// index read back from it as the catalog will load it, its keys checked for
// collations a tree can key, its tree bulk-built from the table's rows, and
// its catalog entry written, all in the index's own database.
#include "catalog/ddl.h"
#include "catalog/load.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/schema/directives.h"
#include "engine/schema/index_build.h"
#include "engine/schema/target.h"
#include "engine/state/build_stages.h"

namespace qv::engine::schema {

Result<Outcome> create_index(DatabaseState& db, const CompiledStatement& compiled,
                             const sql::BoundDirective::CreateIndex& create) {
  if (create.exists) {
    if (create.if_not_exists) return Outcome{};
    return fail(engine_error("index " + create.name + " already exists"));
  }
  QV_TRY(const SchemaTarget target, target_of(db, create.database, "CREATE INDEX"));
  DatabaseState& owner = target.owner;
  const sql::TableInfo* table = target.find_table(create.table);
  if (table && table->kind == sql::TableKind::Virtual) return fail(engine_error("virtual tables may not be indexed"));
  if (!table || table->kind != sql::TableKind::Table)
    return fail(engine_error("no such table: " + target.schema + "." + create.table));
  const std::string sql = ddl::canonical_index_sql(create.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX",
                                                   compiled.text, create.name_offset,
                                                   static_cast<std::uint32_t>(compiled.text.size()));
  const std::uint64_t tree_id = owner.take_tree_id();
  QV_TRY(sql::IndexInfo index, load::index_from_create_sql(sql, *table, static_cast<std::uint32_t>(tree_id)));
  // Every key must be keyable before any tree exists.
  sql::TableInfo keyed = *table;
  keyed.without_rowid = false;  // the table's own key was checked when it was made
  keyed.indexes = {index};
  if (auto keyable = layouts::check_key_collations(keyed, db.registrations().collations()); !keyable) {
    std::string message = "index " + create.name + ": " + std::string(keyable.error().message());
    return fail(with_message(std::move(keyable.error()), std::move(message)));
  }
  QV_TRY(BuiltTree built, build_index_tree(target, *table, index));
  paged::SchemaEntry entry;
  entry.kind = paged::SchemaKind::Index;
  entry.name = create.name;
  entry.table_name = table->name;
  entry.sql = sql;
  entry.root = built.root;
  entry.first_leaf = built.first_leaf;
  entry.leaf_count = built.leaf_count;
  entry.row_count = built.row_count;
  entry.tree_id = tree_id;
  auto start = std::chrono::steady_clock::now();
  QV_TRY(std::int64_t id, owner.insert_entry(entry));
  (void)id;
  const std::uint64_t catalog = nanoseconds_since(start);
  start = std::chrono::steady_clock::now();
  QV_TRY_VOID(target.reload());
  const std::uint64_t seal = nanoseconds_since(start);
  db.build_stages() = BuildStages{{built.scan, built.sort, built.unique, built.flatten, built.pack, catalog, seal}};
  return Outcome{};
}

}  // namespace qv::engine::schema
