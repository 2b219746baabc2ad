/*
 * Builds the in-memory catalog of one SQLite database file from its schema rows. The rows are
 * walked three times: tables and views first, then indexes, then triggers, because the later kinds
 * attach to a table that must already be there. Statistics, foreign key plans and the schema table
 * aliases follow, in that order, while the tables can still be changed; at the end they are frozen
 * behind shared const handles. The first object whose text does not parse fails the whole load,
 * with an error that names the object.
 */
#include "catalog/sqlite_catalog.h"

#include <optional>
#include <string>

#include "base/limits.h"
#include "catalog/load.h"
#include "sql/parse_error.h"
#include "sql/plan/foreign_key_plan.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/pager.h"
#include "value/encoding.h"
#include "value/record.h"

namespace qv::load {
namespace {

using sqlite::SchemaKind;
using sqlite::SchemaRow;

// One object's failure: its code kept, the sentence naming the object as both
// message and detail.
DbError in_object(DbError error, std::string_view kind, std::string_view name) {
  // The sentence is completed before the context is touched, since it is built from the error's
  // old message.
  const std::string sentence =
      "in " + std::string(kind) + " " + sql::lossy_utf8(name) + ": " + std::string(error.message());
  ErrorContext& context = error.context_mut();
  context.message = sentence;
  context.detail = sentence;
  return error;
}

// Compares exactly, so callers pass a name that is already folded. The pointer leads into the
// vector and is lost when the vector grows, so no table may be added while one is in use.
sql::TableInfo* first_folded(std::vector<sql::TableInfo>& tables, std::string_view folded) {
  for (sql::TableInfo& table : tables) {
    if (table.folded == folded) return &table;
  }
  return nullptr;
}

// Field i as UTF-8 text; none when it is missing, not text or unreadable.
std::optional<std::string> text_field(const RecordRef& record, std::size_t i) {
  if (i >= record.field_count()) return std::nullopt;
  auto value = record.value(i);
  if (!value || !value->is_text()) return std::nullopt;
  const encoding::CowBytes utf8 = encoding::to_utf8(value->span(), value->text_encoding());
  // The converted bytes may belong to the local utf8, so they are copied into a string before it
  // goes away.
  return std::string(reinterpret_cast<const char*>(utf8.span().data()), utf8.span().size());
}

// Applies every readable row of the file's first sqlite_stat1 table; rows that
// do not parse, or lack their table or statistics text, are passed over.
Result<void> apply_file_statistics(sqlite::Pager& pager, std::vector<sql::TableInfo>& tables) {
  const sql::TableInfo* stat = first_folded(tables, "sqlite_stat1");
  // Page numbers in a SQLite file start at 1, so a root of 0 means there is no tree to read.
  if (stat == nullptr || stat->root == 0) return {};
  sqlite::BTreeCursor cursor = sqlite::BTreeCursor::table(stat->root);
  ByteVec payload;
  QV_TRY(bool more, cursor.first(pager));
  while (more) {
    // Failing to read a payload or to step the cursor fails the load, unlike a payload that was
    // read but does not parse as a record. The buffer is shared by all rows, so nothing taken from
    // it may be kept past the iteration; text_field returns copies.
    QV_TRY_VOID(cursor.payload_into(pager, Limits::defaults(), payload));
    if (auto record = RecordRef::parse_with_limits(payload, pager.text_encoding(), Limits::defaults())) {
      const std::optional<std::string> table = text_field(*record, 0);
      const std::optional<std::string> index = text_field(*record, 1);
      const std::optional<std::string> statistics = text_field(*record, 2);
      if (table && statistics) {
        // A row without an index name is still applied: in sqlite_stat1 a null there marks a row
        // about the table as a whole.
        apply_statistic(tables, *table, index ? std::optional<std::string_view>(*index) : std::nullopt, *statistics);
      }
    }
    QV_TRY(more, cursor.next(pager));
  }
  cursor.reset();
  return {};
}

}  // namespace

Result<LoadedSqliteCatalog> load_database_catalog_with_strays(sqlite::Pager& pager, std::string_view name,
                                                              std::uint64_t database) {
  QV_TRY(const std::vector<SchemaRow> rows, sqlite::schema::load_schema(pager));
  std::vector<sql::TableInfo> tables;

  // A pass of its own, so that an index or trigger row may come before its table's row in the
  // schema.
  for (const SchemaRow& row : rows) {
    if (row.kind == SchemaKind::Table) {
      if (!row.sql || row.sql->empty()) {
        // A table row without its text: a placeholder with no module.
        sql::TableInfo placeholder;
        placeholder.kind = sql::TableKind::Virtual;
        placeholder.name = row.name;
        placeholder.folded = sql::fold_name(row.name);
        placeholder.root = row.root_page;
        placeholder.database = database;
        tables.push_back(std::move(placeholder));
        continue;
      }
      auto table = table_from_create_sql(*row.sql, database, row.root_page);
      if (!table) return fail(in_object(std::move(table).error(), "object", row.name));
      // The row's name replaces the one parsed from the text. Indexes and triggers find their
      // table by comparing the folded tbl_name with this folded form.
      table->name = row.name;
      table->folded = sql::fold_name(row.name);
      tables.push_back(std::move(*table));
    } else if (row.kind == SchemaKind::View) {
      const std::string text = row.sql.value_or("");
      auto body = view_from_create_sql(text);
      if (!body) return fail(in_object(std::move(body).error(), "view", row.name));
      sql::TableInfo view;
      view.kind = sql::TableKind::View;
      view.name = row.name;
      view.folded = sql::fold_name(row.name);
      view.database = database;
      view.create_sql = text;
      view.view = std::move(*body);
      tables.push_back(std::move(view));
    }
  }

  // From here until the aliases are appended the vector does not grow, which keeps the pointers
  // from first_folded valid.
  for (const SchemaRow& row : rows) {
    if (row.kind != SchemaKind::Index) continue;
    sql::TableInfo* table = first_folded(tables, sql::fold_name(row.tbl_name));
    // An index whose table is not found is dropped without an error, whereas such a trigger is
    // kept as a stray.
    if (table == nullptr) continue;
    if (row.sql) {
      auto index = index_from_create_sql(*row.sql, *table, row.root_page);
      if (!index) return fail(in_object(std::move(index).error(), "index", row.name));
      table->indexes.push_back(std::move(*index));
      continue;
    }
    // An automatic index: its description came with the table's text.
    const std::string folded = sql::fold_name(row.name);
    // Only the root is taken from the row. If no index of the table has this name, the row changes
    // nothing.
    for (sql::IndexInfo& index : table->indexes) {
      if (index.folded == folded) {
        index.root = row.root_page;
        break;
      }
    }
  }

  std::vector<SchemaRow> strays;
  for (const SchemaRow& row : rows) {
    if (row.kind != SchemaKind::Trigger) continue;
    sql::TableInfo* table = first_folded(tables, sql::fold_name(row.tbl_name));
    // SQLite lets a temp trigger belong to a table of another database, so a missing table is no
    // error here. The row is handed on unparsed and in schema order. This test precedes the one
    // for missing text, so a stray may have no sql.
    if (table == nullptr) {
      strays.push_back(row);
      continue;
    }
    if (!row.sql) continue;
    auto trigger = trigger_from_create_sql(*row.sql);
    if (!trigger) return fail(in_object(std::move(trigger).error(), "trigger", row.name));
    // Each at the front: the list ends in the reverse of schema order.
    table->triggers.insert(table->triggers.begin(), std::move(*trigger));
  }

  // Statistics rows can name an index, so they are applied after the indexes have been attached.
  QV_TRY_VOID(apply_file_statistics(pager, tables));
  sql::foreign_key::plan_schema(tables, name, Limits::defaults());
  // Added after planning, so plan_schema does not see the aliases, and at the end, so a
  // first-match lookup prefers a table of the file with the same name.
  for (sql::TableInfo& alias : schema_table_aliases(database)) tables.push_back(std::move(alias));

  LoadedSqliteCatalog loaded;
  loaded.catalog.name = std::string(name);
  loaded.catalog.schema_cookie = pager.header().schema_cookie;
  // The handles are to const tables, so every change to a table has to happen above this point.
  for (sql::TableInfo& table : tables) loaded.catalog.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(table)));
  loaded.strays = std::move(strays);
  return loaded;
}

// For callers that have no use for strays: they are discarded without an error.
Result<DatabaseCatalog> load_database_catalog(sqlite::Pager& pager, std::string_view name, std::uint64_t database) {
  QV_TRY(LoadedSqliteCatalog loaded, load_database_catalog_with_strays(pager, name, database));
  // Returning a member would copy it; the explicit move hands over the table list instead.
  return std::move(loaded.catalog);
}

}  // namespace qv::load
