// The copy every rebuild shares: a new database made at a path, the
// source's tables created from their texts, their rows copied table by
// table inside one transaction of the target (each table read whole before
// its rows are written, one INSERT compiled per table and run with
// parameters), then the indexes, views and triggers, the AUTOINCREMENT
// counters and the header values; the target is folded and closed.
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/functions.h"
#include "engine/statements.h"
#include "engine/vacuum/bulk_copy.h"
#include "engine/vacuum/vacuum.h"
#include "engine/vtab/modules.h"
#include "exec/expr/tree.h"
#include "sql/bound/schema_info.h"

namespace qv::engine::vacuum {
namespace {

using paged::SchemaEntry;
using paged::SchemaKind;

// One catalog entry the copy carries over.
struct CopiedObject {
  std::string name;
  std::string sql;
  SchemaKind kind = SchemaKind::Table;
  bool shadow = false;             // a shadow table of a virtual table
  bool virtual_with_shadows = false;  // a virtual table whose rows live in shadow tables
};

bool internal_name(std::string_view name) { return name.starts_with("sqlite_"); }

// ANALYZE's statistics are the one internal table copied as an object: the
// rebuilt file keeps them where they stood, as SQLite's VACUUM keeps them.
bool is_statistics(std::string_view name) { return sql::fold_name(name) == "sqlite_stat1"; }

std::vector<CopiedObject> copied_objects(DatabaseState& source) {
  std::vector<CopiedObject> objects;
  for (const auto& [id, entry] : source.schema_entries()) {
    if (entry.sql.empty() || (internal_name(entry.name) && !is_statistics(entry.name))) continue;
    CopiedObject object;
    object.name = entry.name;
    object.sql = entry.sql;
    object.kind = entry.kind;
    if (entry.kind == SchemaKind::Table) object.shadow = vtab::is_shadow_table(source, 0, entry.name);
    objects.push_back(std::move(object));
  }
  // A virtual table keeps its rows in shadow tables when one of them is named after it.
  for (CopiedObject& object : objects) {
    if (object.kind != SchemaKind::Table || object.shadow) continue;
    const sql::TableInfo* table = source.catalog()->find_table("main", object.name);
    if (!table || table->kind != sql::TableKind::Virtual) continue;
    const std::string prefix = sql::fold_name(object.name) + "_";
    for (const CopiedObject& other : objects)
      if (other.shadow && sql::fold_name(other.name).starts_with(prefix)) object.virtual_with_shadows = true;
  }
  return objects;
}

DbError detailed_misuse(std::string text) { return misuse_error(std::move(text)); }

std::string error_text(const DbError& error) {
  return std::string(error.detail().empty() ? error.message() : error.detail());
}

Result<void> run_text(DatabaseState& target, std::string_view name, const std::string& sql) {
  if (auto done = statements::execute_all(target, sql); !done) return fail(rebuild_error(name, done.error()));
  return {};
}

// A table made from its text; the statistics table, whose name is reserved,
// as ANALYZE makes it.
Result<void> create_table(DatabaseState& target, const CopiedObject& object) {
  if (!is_statistics(object.name)) return run_text(target, object.name, object.sql);
  if (auto made = statements::create_internal_table(target, object.name, object.sql); !made)
    return fail(rebuild_error(object.name, made.error()));
  if (auto loaded = target.load_schemas(); !loaded) return fail(rebuild_error(object.name, loaded.error()));
  return {};
}

// The columns a copy reads and writes: every column the table declares but
// the generated ones, which are computed again. A table without an INTEGER
// PRIMARY KEY gets fresh row ids in copy order, as SQLite's VACUUM gives.
std::vector<std::string> copied_columns(const sql::TableInfo& table) {
  std::vector<std::string> columns;
  for (const sql::ColumnInfo& column : table.columns) {
    if (column.generated || column.hidden) continue;
    columns.push_back(column.name);
  }
  return columns;
}

std::string joined_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += sql::catalog_view::quoted_name(names[i]);
  }
  return out;
}

Result<void> copy_rows(DatabaseState& source, DatabaseState& target, const CopiedObject& object) {
  const sql::TableInfo* table = source.catalog()->find_table("main", object.name);
  if (!table) return fail(rebuild_error(object.name, misuse_error("no such table: " + object.name)));
  const std::vector<std::string> columns = copied_columns(*table);
  if (columns.empty()) return {};
  const std::string list = joined_quoted(columns);
  const std::string quoted = sql::catalog_view::quoted_name(object.name);
  Result<Outcome> read = statements::execute_all(source, "SELECT " + list + " FROM main." + quoted);
  if (!read) return fail(rebuild_error(object.name, read.error()));
  if (read->rows.empty()) return {};
  if (!object.shadow && columns.size() == table->columns.size()) {
    Result<bool> built = bulk_copy(target, object.name, read->rows);
    if (!built) return fail(rebuild_error(object.name, built.error()));
    if (*built) return {};
  }
  std::string insert = std::string(object.shadow ? "INSERT OR REPLACE INTO " : "INSERT INTO ") + quoted + " (" + list +
                       ") VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) insert += (i > 0 ? ", ?" : "?") + std::to_string(i + 1);
  insert += ")";
  Result<std::shared_ptr<const CompiledStatement>> compiled = statements::prepare(target, insert);
  if (!compiled) return fail(rebuild_error(object.name, compiled.error()));
  for (const tree::OwnedRow& row : read->rows) {
    exec::physical::params::Params params;
    for (std::size_t i = 0; i < row.size(); ++i)
      params.set(static_cast<std::uint32_t>(i + 1), exec::expr::value_of(row[i].view()));
    if (auto done = statements::execute(target, **compiled, params); !done)
      return fail(rebuild_error(object.name, done.error()));
  }
  return {};
}

// The AUTOINCREMENT counters as the source holds them: a counter past the
// largest row id copied (rows deleted at the end) stays past it.
Result<void> copy_sequence(DatabaseState& source, DatabaseState& target) {
  if (!source.catalog()->find_table("main", "sqlite_sequence")) return {};
  if (!target.catalog()->find_table("main", "sqlite_sequence")) return {};
  Result<Outcome> read = statements::execute_all(source, "SELECT name, seq FROM main.sqlite_sequence");
  if (!read) return fail(rebuild_error("sqlite_sequence", read.error()));
  QV_TRY_VOID(run_text(target, "sqlite_sequence", "DELETE FROM sqlite_sequence"));
  Result<std::shared_ptr<const CompiledStatement>> compiled =
      statements::prepare(target, "INSERT INTO sqlite_sequence(name, seq) VALUES (?1, ?2)");
  if (!compiled) return fail(rebuild_error("sqlite_sequence", compiled.error()));
  for (const tree::OwnedRow& row : read->rows) {
    exec::physical::params::Params params;
    for (std::size_t i = 0; i < row.size() && i < 2; ++i)
      params.set(static_cast<std::uint32_t>(i + 1), exec::expr::value_of(row[i].view()));
    if (auto done = statements::execute(target, **compiled, params); !done)
      return fail(rebuild_error("sqlite_sequence", done.error()));
  }
  return {};
}

Result<void> fill_target(DatabaseState& source, DatabaseState& target) {
  const std::vector<CopiedObject> objects = copied_objects(source);
  const pool::Meta& meta = source.database().meta();
  // The auto-vacuum mode is set while the target holds no table yet: it
  // changes at no other time.
  if (auto carried = statements::execute_all(target, "PRAGMA auto_vacuum=" + std::to_string(meta.auto_vacuum));
      !carried)
    return fail(detailed_misuse("VACUUM could not carry the header: " + error_text(carried.error())));
  QV_TRY_VOID(target.begin_batch());
  for (const CopiedObject& object : objects)
    if (object.kind == SchemaKind::Table && !object.shadow) QV_TRY_VOID(create_table(target, object));
  for (const CopiedObject& object : objects)
    if (object.kind == SchemaKind::Table && !object.virtual_with_shadows)
      QV_TRY_VOID(copy_rows(source, target, object));
  QV_TRY_VOID(copy_sequence(source, target));
  for (const CopiedObject& object : objects)
    if (object.kind == SchemaKind::Index) QV_TRY_VOID(run_text(target, object.name, object.sql));
  for (const CopiedObject& object : objects)
    if (object.kind == SchemaKind::View || object.kind == SchemaKind::Trigger)
      QV_TRY_VOID(run_text(target, object.name, object.sql));
  QV_TRY_VOID(target.commit_batch());
  const std::string header = "PRAGMA user_version=" + std::to_string(static_cast<std::int32_t>(meta.user_version)) +
                             "; PRAGMA application_id=" +
                             std::to_string(static_cast<std::int32_t>(meta.application_id));
  if (auto carried = statements::execute_all(target, header); !carried)
    return fail(detailed_misuse("VACUUM could not carry the header: " + error_text(carried.error())));
  // The rebuilt schema is one change past the one it copies; the fold writes it.
  target.database().meta().schema_version = meta.schema_version + 1;
  if (auto folded = target.checkpoint(); !folded)
    return fail(detailed_misuse("VACUUM could not checkpoint the rebuilt file: " + error_text(folded.error())));
  return {};
}

}  // namespace

DbError rebuild_error(std::string_view name, const DbError& error) {
  return misuse_error("cannot rebuild " + std::string(name) + ": " + error_text(error));
}

Result<void> copy_into_rebuilt(VfsRef vfs, DatabaseState& source, const DbPath& target, std::uint32_t page_size,
                               std::uint64_t frames) {
  OpenOptions options;
  options.page_size = page_size;
  options.frames = frames;
  // The copy is folded once at its end, never part way.
  options.fold_after_bytes = UINT64_MAX;
  Result<std::unique_ptr<DatabaseState>> made = DatabaseState::create(std::move(vfs), target, options);
  if (!made)
    return fail(detailed_misuse("VACUUM could not create the file to rebuild into, " + target.display() + ": " +
                                error_text(made.error())));
  // The target's functions and collations are the source's: texts naming them must bind.
  adopt_registrations_of(**made, source);
  return fill_target(source, **made);
}

}  // namespace qv::engine::vacuum
