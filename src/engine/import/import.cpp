// The import of a SQLite database: every table and index of the source read
// whole through the SQLite file reader, each built bottom-up as a tree of a
// new file named by its source root page, the catalog entries written, the
// file made durable and then opened as any database is, its catalog read
// back and compared with what was written.
//
// The new file is built under a staging name beside the copy and renamed
// over it only once it is whole and durable, so a crash mid-import never
// leaves an unopenable file at the copy's path.
#include "engine/import/import.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_tree.h"
#include "catalog/sqlite_catalog.h"
#include "engine/errors.h"
#include "engine/import/names.h"
#include "engine/import/shadow_tables.h"
#include "engine/key_order.h"
#include "engine/layouts.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "pool/busy.h"
#include "pool/file.h"
#include "sql/parse_error.h"
#include "sqlite-reader/sqlite_file.h"
#include "tree/leaf/encode.h"
#include "vfs/os.h"

namespace qv::engine {
namespace {

using paged::SchemaEntry;
using paged::SchemaKind;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The schema rows' texts by (type, name in ASCII lower case); a later row
// replaces an earlier one.
using SchemaTexts = std::map<std::pair<std::string, std::string>, std::string>;

SchemaTexts schema_texts(const std::vector<sqlite::SchemaObject>& rows) {
  SchemaTexts texts;
  for (const sqlite::SchemaObject& row : rows) texts[{row.type, lower_ascii(row.name)}] = row.sql;
  return texts;
}

const std::string* text_for(const SchemaTexts& texts, std::string_view type, std::string_view name) {
  auto found = texts.find({std::string(type), lower_ascii(name)});
  return found == texts.end() ? nullptr : &found->second;
}

tree::OwnedDatum datum_of(const sqlite::OwnedValue& value) {
  using Kind = sqlite::OwnedValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return tree::OwnedDatum::null();
    case Kind::Integer: return tree::OwnedDatum::integer(value.as_integer());
    case Kind::Real: return tree::OwnedDatum::real(value.as_real());
    case Kind::Text: return tree::OwnedDatum::text(std::string_view(value.bytes()));
    case Kind::Blob: break;
  }
  const std::string& bytes = value.bytes();
  return tree::OwnedDatum::blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Built {
  std::uint64_t root = 0;
  std::uint64_t first_leaf = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t row_count = 0;
};

Result<Built> build_tree(pool::Database& db, std::uint64_t tree_id, const exec::BuiltLayout& built,
                         const std::vector<tree::OwnedRow>& rows) {
  const tree::OwnedRowList source(rows);
  QV_TRY(tree::PagedTree tree, tree::PagedTree::bulk_build_rows(db, nullptr, tree_id, built.columns,
                                                                 built.layout.key_columns, source));
  Built out;
  out.root = tree.root();
  QV_TRY(out.first_leaf, tree.first_leaf(db.pool()));
  out.leaf_count = tree.leaf_count();
  out.row_count = tree.row_count();
  return out;
}

// A rowid table's rows: the row id, then each stored column where the
// layout keeps it (the row-id alias is the key itself).
std::vector<tree::OwnedRow> rowid_rows(const sql::TableInfo& table, const exec::BuiltLayout& built,
                                       std::vector<std::vector<sqlite::OwnedValue>>& source) {
  const std::vector<sql::ColumnNumber> stored = table.record_order();
  std::vector<tree::OwnedRow> rows;
  rows.reserve(source.size());
  for (std::vector<sqlite::OwnedValue>& values : source) {
    tree::OwnedRow row(built.layout.width);
    row[built.layout.rowid.value_or(0)] = datum_of(values[0]);
    for (std::size_t k = 0; k < stored.size(); ++k) {
      const sql::ColumnNumber column = stored[k];
      if (table.rowid_alias && *table.rowid_alias == column) continue;
      const auto& at = built.layout.column_map[column];
      if (!at || k + 1 >= values.size()) continue;
      row[*at] = datum_of(values[k + 1]);
    }
    rows.push_back(std::move(row));
  }
  source.clear();
  return rows;
}

// Records read as they are stored (a WITHOUT ROWID table's, an index's):
// tree position p takes the record's value number sources[p] (NULL past the
// record's end).
std::vector<tree::OwnedRow> stored_rows(const std::vector<std::size_t>& sources,
                                        std::vector<std::vector<sqlite::OwnedValue>>& source) {
  std::vector<tree::OwnedRow> rows;
  rows.reserve(source.size());
  for (const std::vector<sqlite::OwnedValue>& values : source) {
    tree::OwnedRow row(sources.size());
    for (std::size_t p = 0; p < sources.size(); ++p) {
      if (sources[p] < values.size()) row[p] = datum_of(values[sources[p]]);
    }
    rows.push_back(std::move(row));
  }
  source.clear();
  return rows;
}

// Where each tree position of an index finds its value in SQLite's index
// record, and how many values the record holds. The layout keeps the key
// columns, then the table's identity: the row id, or every primary-key
// column of a WITHOUT ROWID table. SQLite's record of the latter holds the
// key columns, then only the primary-key columns not among them.
std::pair<std::vector<std::size_t>, std::size_t> index_sources(const sql::TableInfo& table, const sql::IndexInfo& index,
                                                               const exec::BuiltLayout& built) {
  const std::size_t n = index.columns.size();
  std::vector<std::size_t> sources(built.layout.width);
  for (std::size_t p = 0; p < n && p < sources.size(); ++p) sources[p] = p;
  if (!table.without_rowid) {
    for (std::size_t p = n; p < sources.size(); ++p) sources[p] = p;
    return {sources, sources.size()};
  }
  const std::vector<sql::ColumnNumber> key = table.primary_key();
  std::size_t next = n;
  for (std::size_t i = 0; i < key.size() && n + i < sources.size(); ++i) {
    const sql::ColumnNumber column = key[i];
    std::optional<std::size_t> among;
    for (std::size_t j = 0; j < n && !among; ++j) {
      const sql::IndexColumnInfo& term = index.columns[j];
      const bool same_collation = term.collation.empty() ||
                                  layouts::named_collation(term.collation) ==
                                      layouts::named_collation(table.columns[column].collation);
      if (term.column && *term.column == column && !term.expr_sql && same_collation) among = j;
    }
    sources[n + i] = among ? *among : next++;
  }
  return {sources, next};
}

DbError rows_unreadable(DbError error, std::string_view table) {
  const std::string name = sql::lossy_utf8(table);
  const ErrorContext* context = error.context_ptr();
  const std::string former = context && context->detail ? *context->detail : std::string();
  ErrorContext& edited = error.context_mut();
  edited.message = "the rows of " + name + " could not be read from the source database";
  edited.detail = "the rows of " + name + " could not be read: " + former;
  return error;
}

using import::VirtualTables;
using import::virtual_tables_of;

bool imported_as_table(const sql::TableInfo& table, const VirtualTables& virtuals) {
  if (table.kind != sql::TableKind::Table || table.root == 0) return false;
  if (virtuals.is_shadow(table.name)) return false;
  if (table.name.starts_with("sqlite_")) {
    const std::string folded = lower_ascii(table.name);
    return folded == "sqlite_stat1" || folded == "sqlite_sequence";
  }
  return true;
}

struct Written {
  std::vector<SchemaEntry> entries;
};

// Tree ids are the source's root pages: each must be past page 1 (the
// schema's own) and name one object, a WITHOUT ROWID table's primary key
// sharing its table's root apart. Checked before anything is built.
Result<void> check_roots(const DatabaseCatalog& catalog, const VirtualTables& virtuals) {
  std::set<std::uint64_t> seen;
  auto claim = [&](std::uint64_t root, std::string_view name) -> Result<void> {
    if (root == 1 || !seen.insert(root).second) {
      return fail(DbError::detailed(code::kCorrupt, "the source database roots " + sql::lossy_utf8(name) +
                                                        " at page " + std::to_string(root) +
                                                        ", which is not a tree of its own"));
    }
    return {};
  };
  for (const sql::TableHandle& handle : catalog.tables) {
    const sql::TableInfo& table = *handle;
    if (!imported_as_table(table, virtuals)) continue;
    QV_TRY_VOID(claim(table.root, table.name));
    for (const sql::IndexInfo& index : table.indexes) {
      if (index.root == 0 || (table.without_rowid && index.root == table.root)) continue;
      QV_TRY_VOID(claim(index.root, index.name));
    }
  }
  return {};
}

// Builds every imported table and index into the new file and lists their entries.
Result<void> import_trees(pool::Database& db, sqlite::SqliteFile& source, const DatabaseCatalog& catalog,
                          const SchemaTexts& texts, Written& written) {
  const VirtualTables virtuals = virtual_tables_of(catalog);
  QV_TRY_VOID(check_roots(catalog, virtuals));
  for (const sql::TableHandle& handle : catalog.tables) {
    const sql::TableInfo& table = *handle;
    if (!imported_as_table(table, virtuals)) continue;
    const std::uint64_t tree_id = table.root;
    Result<Built> table_built = [&]() -> Result<Built> {
      QV_TRY(exec::BuiltLayout built, layouts::of_table(table));
      std::vector<tree::OwnedRow> rows;
      if (!table.without_rowid) {
        QV_TRY(auto source_rows, source.read_table(table.root, table.record_order().size()));
        rows = rowid_rows(table, built, source_rows);
      } else {
        const std::vector<sql::ColumnNumber> stored = table.record_order();
        std::vector<std::size_t> sources(built.layout.width, stored.size());
        for (std::size_t k = 0; k < stored.size(); ++k) {
          if (const auto& at = built.layout.column_map[stored[k]]) sources[*at] = k;
        }
        QV_TRY(auto source_rows, source.read_index(table.root, stored.size()));
        rows = stored_rows(sources, source_rows);
        sort_into_key_order(db.pool(), tree_id, built, rows);
      }
      return build_tree(db, tree_id, built, rows);
    }();
    if (!table_built) return fail(rows_unreadable(std::move(table_built).error(), table.name));
    SchemaEntry entry;
    entry.kind = SchemaKind::Table;
    entry.name = entry.table_name = table.name;
    entry.sql = table.create_sql;
    entry.root = table_built->root;
    entry.first_leaf = table_built->first_leaf;
    entry.leaf_count = table_built->leaf_count;
    entry.row_count = table_built->row_count;
    entry.tree_id = tree_id;
    written.entries.push_back(std::move(entry));

    for (const sql::IndexInfo& index : table.indexes) {
      if (index.root == 0 || (table.without_rowid && index.root == table.root)) continue;
      const exec::BuiltLayout built = layouts::of_index(table, index);
      const auto [sources, record_width] = index_sources(table, index, built);
      QV_TRY(auto source_entries, source.read_index(index.root, record_width));
      std::vector<tree::OwnedRow> rows = stored_rows(sources, source_entries);
      sort_into_key_order(db.pool(), index.root, built, rows);
      QV_TRY(Built index_built, build_tree(db, index.root, built, rows));
      SchemaEntry on;
      on.kind = SchemaKind::Index;
      on.name = index.name;
      on.table_name = table.name;
      if (const std::string* sql = text_for(texts, "index", index.name)) on.sql = *sql;
      on.root = index_built.root;
      on.first_leaf = index_built.first_leaf;
      on.leaf_count = index_built.leaf_count;
      on.row_count = index_built.row_count;
      on.tree_id = index.root;
      written.entries.push_back(std::move(on));
    }
  }
  return {};
}

// Refuses with BUSY a copy that a connection, of this process or another,
// has open. A file that cannot be opened is no copy in use.
Result<void> refuse_a_copy_in_use(Vfs& vfs, const DbPath& copy) {
  qv::OpenOptions options;
  options.kind = FileKind::MainDb;
  auto file = vfs.open(copy, options);
  if (!file) return {};
  auto elsewhere = (*file)->marked_open_elsewhere();
  if (!elsewhere) return fail(elsewhere.error().into_db_error());
  if (!*elsewhere) return {};
  DbError busy = DbError::with_text(code::kBusy, "database is locked");
  busy.context_mut().detail = copy.display() + " is open in another connection; a copy is replaced only when none has it open";
  return fail(std::move(busy));
}

// The files beside a database that belong to it: its log segments, its
// journal and a creation left unfinished.
void remove_companions_of(std::string_view path) {
  const std::filesystem::path file{std::string(path)};
  const std::string name = file.filename().string();
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string other = entry.path().filename().string();
    if (!other.starts_with(name + "-")) continue;
    const std::string_view rest = std::string_view(other).substr(name.size() + 1);
    if (rest.starts_with("wal.") || rest == "journal" || rest == "creating") std::filesystem::remove(entry.path(), ignored);
  }
}

bool same_entry(const SchemaEntry& a, const SchemaEntry& b) {
  return a.tree_id == b.tree_id && a.kind == b.kind && a.name == b.name && a.table_name == b.table_name &&
         a.root == b.root && a.sql == b.sql && a.first_leaf == b.first_leaf && a.leaf_count == b.leaf_count &&
         a.row_count == b.row_count;
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine::import {

Result<std::unique_ptr<DatabaseState>> import_beside(std::string_view source, std::uint32_t page_size,
                                                     std::uint64_t frames) {
  return import_into(source, copy_path(source, page_size, frames), page_size, frames);
}

Result<std::unique_ptr<DatabaseState>> import_into(std::string_view source_path, std::string_view copy_path,
                                                   std::uint32_t page_size, std::uint64_t frames) {
  // The source first: nothing is written before it reads.
  QV_TRY(sqlite::SqliteFile source, sqlite::SqliteFile::open(source_path));
  QV_TRY(DatabaseCatalog catalog, load::load_database_catalog(source.pager(), "main", 0));
  QV_TRY(std::vector<sqlite::SchemaObject> schema, source.schema());
  const SchemaTexts texts = schema_texts(schema);

  VfsRef vfs = OsVfs::create();
  const DbPath copy = DbPath::from(sql::lossy_utf8(copy_path));
  OpenOptions options;
  options.page_size = page_size;
  options.frames = std::max<std::uint64_t>(frames, 64);
  // A copy already there is replaced only when no connection has it open
  // (every open marks the file until it closes, idle or not): one open
  // elsewhere fails the import with the busy error and stays. Asked once,
  // without waiting: the import does not queue behind a holder.
  QV_TRY(bool copy_exists, vfs->access(copy, AccessKind::Exists));
  if (copy_exists) QV_TRY_VOID(refuse_a_copy_in_use(*vfs, copy));
  const DbPath staging = DbPath::from(sql::lossy_utf8(copy_path) + "-importing");
  (void)vfs->delete_file(staging, true);
  const std::uint64_t pool_frames = std::max<std::uint64_t>(frames, 64);
  Written written;
  Result<void> staged = [&]() -> Result<void> {
    QV_TRY(std::unique_ptr<pool::Database> db, pool::Database::create(vfs, staging, page_size, pool_frames));
    QV_TRY_VOID(db->finish_new_file());
    QV_TRY_VOID(db->begin_write());
    QV_TRY_VOID(import_trees(*db, source, catalog, texts, written));
    for (const sql::TableHandle& table : catalog.tables) {
      if (table->kind != sql::TableKind::View) continue;
      SchemaEntry view;
      view.kind = SchemaKind::View;
      view.name = view.table_name = table->name;
      view.sql = table->create_sql;
      written.entries.push_back(std::move(view));
    }
    for (const sql::TableHandle& table : catalog.tables) {
      for (const sql::TriggerInfo& trigger : table->triggers) {
        const std::string* sql = text_for(texts, "trigger", trigger.name);
        if (sql == nullptr || sql->empty()) continue;
        SchemaEntry entry;
        entry.kind = SchemaKind::Trigger;
        entry.name = trigger.name;
        entry.table_name = table->name;
        entry.sql = *sql;
        written.entries.push_back(std::move(entry));
      }
    }
    QV_TRY(tree::PagedTree written_catalog, paged::write_catalog(*db, written.entries));
    (void)written_catalog;
    return db->checkpoint();
  }();
  if (!staged) {
    (void)vfs->delete_file(staging, true);
    return fail(std::move(staged).error());
  }
  // Whole and durable: only now does it take the copy's name, with the log
  // and journal files of the copy it replaces gone first (the new file's
  // open would read them as its own).
  remove_companions_of(copy_path);
  if (auto renamed = vfs->rename(staging, copy); !renamed) return fail(renamed.error().into_db_error());
  QV_TRY(std::unique_ptr<DatabaseState> state, DatabaseState::open(vfs, copy, options));
  const auto& read_back = state->schema_entries();
  bool same = read_back.size() == written.entries.size();
  for (std::size_t i = 0; same && i < read_back.size(); ++i) same = same_entry(read_back[i].second, written.entries[i]);
  if (!same) {
    return fail(DbError::with_text(code::kCorrupt, "the catalog read back from the file is not the one written to it"));
  }
  return state;
}

}  // namespace qv::engine::import
