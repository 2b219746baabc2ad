#include "engine/vtab/followers.h"

#include <algorithm>

#include "catalog/alter_text.h"
#include "catalog/load.h"
#include "catalog/rename.h"
#include "engine/errors.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "engine/vtab/writes.h"
#include "exec/expr/tree.h"
#include "scalar/vector_fns.h"

namespace qv::engine::vtab {
namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of the first key=value argument whose key is `key` (any case),
// quotes around the value taken off.
std::optional<std::string> find_option(const std::vector<std::string>& arguments, std::string_view key) {
  for (const std::string& argument : arguments) {
    const std::size_t eq = argument.find('=');
    if (eq == std::string::npos) continue;
    if (!sql::equals_ignoring_case(trimmed(std::string_view(argument).substr(0, eq)), key)) continue;
    std::string_view value = trimmed(std::string_view(argument).substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// The ordinary table of that name in the database slot, as the connection lends it.
const sql::TableInfo* table_in(DatabaseState& db, std::uint64_t database, std::string_view name) {
  const std::string folded = sql::fold_name(name);
  for (const sql::TableInfo* t : db.catalog()->every_table())
    if (t->database == database && t->kind == sql::TableKind::Table && t->folded == folded) return t;
  return nullptr;
}

// "<database>"."<name>", each part quoted.
std::string qualified(DatabaseState& db, std::uint64_t database, std::string_view name) {
  return rename::quoted(db.catalog()->database_name(database)) + "." + rename::quoted(name);
}

Result<Value> owned_value(const tree::OwnedDatum& d) { return exec::expr::value_of(d.view()).into_owned(); }

// The six values a retrieval module takes for one followed row: the row id
// as text, then the vector fourth, the rest NULL.
std::vector<Value> follower_values(std::int64_t rowid, Value vector) {
  std::vector<Value> values(6);
  const std::string text = std::to_string(rowid);
  values[0] = Value::owned_text(text).value_or(Value::null());
  values[3] = std::move(vector);
  return values;
}

constexpr std::string_view kOneColumn = "an index USING quorvandel_hnsw takes exactly one column";

// The distance a follower's searches rank by: a search table's metric=
// setting (l2 or cosine), cosine for any other module.
sql::IndexMetric metric_of(const Connected& connected) {
  if (sql::equals_ignoring_case(connected.arguments.module, "quorvandel_search")) {
    const std::optional<std::string> metric = find_option(connected.arguments.arguments, "metric");
    if (metric && sql::equals_ignoring_case(*metric, "l2")) return sql::IndexMetric::L2;
  }
  return sql::IndexMetric::Cosine;
}

// The entry a follower gives its table's description: the follower's name,
// a key of the followed column alone, no tree, and the distance its
// searches rank by.
sql::IndexInfo synthetic_entry(const Follower& follower, const Connected& connected) {
  sql::IndexInfo index;
  index.name = follower.name;
  index.folded = sql::fold_name(follower.name);
  sql::IndexColumnInfo key;
  key.column = follower.column_number;
  key.collation = "binary";
  index.columns.push_back(std::move(key));
  index.origin = sql::IndexOrigin::Module;
  index.metric = metric_of(connected);
  return index;
}

// Whether every component of a vector blob is zero (either sign).
bool is_zero_vector(ByteSpan bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != 0 && !(i % 4 == 3 && bytes[i] == 0x80)) return false;
  return true;
}

using NullRowsKey = std::pair<std::uint64_t, std::string>;
NullRowsKey null_rows_key(const Follower& follower) { return {follower.database, sql::fold_name(follower.name)}; }

// Counts a row among the kept rows without a vector or with a zero one.
void note_null_row(NullRows& rows, std::int64_t rowid, const tree::Datum& vector) {
  if (vector.is_null()) rows.absent.insert(rowid);
  else if (vector.is_blob() && is_zero_vector(vector.bytes())) rows.zero.insert(rowid);
}

// A name as a setting's value: bare when it is a plain identifier, quoted otherwise.
std::string setting_value(std::string_view name) {
  const bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
                     std::ranges::all_of(name, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                     });
  return plain ? std::string(name) : rename::quoted(name);
}

// The declaration "CREATE VIRTUAL TABLE ... USING <module>(...)" with the
// value of its first `key`=... argument (`key` lower case) replaced; none
// when it has no such argument or does not lex.
std::optional<std::string> with_setting(std::string_view create_sql, std::string_view key, std::string_view value) {
  Result<alter_text::LexedSql> lexed = alter_text::lex_schema_sql(create_sql);
  if (!lexed) return std::nullopt;
  std::size_t open = 0;
  while (open < lexed->size() && !lexed->is_bare(open, "using")) ++open;
  open += 2;
  if (!lexed->is_punct(open, sql::Punct::LParen)) return std::nullopt;
  int depth = 0;
  for (std::size_t i = open + 1; i < lexed->size(); ++i) {
    const bool starts_argument = depth == 0 && (i == open + 1 || lexed->is_punct(i - 1, sql::Punct::Comma));
    if (lexed->is_punct(i, sql::Punct::LParen)) ++depth;
    if (lexed->is_punct(i, sql::Punct::RParen) && depth-- == 0) return std::nullopt;
    if (!starts_argument || !lexed->is_bare(i, key) || !lexed->is_punct(i + 1, sql::Punct::Eq)) continue;
    std::size_t last = i + 1;
    for (int inner = 0; last + 1 < lexed->size(); ++last) {
      const std::size_t next = last + 1;
      if (inner == 0 && (lexed->is_punct(next, sql::Punct::Comma) || lexed->is_punct(next, sql::Punct::RParen))) break;
      if (lexed->is_punct(next, sql::Punct::LParen)) ++inner;
      if (lexed->is_punct(next, sql::Punct::RParen)) --inner;
    }
    if (last == i + 1) return std::nullopt;
    const std::uint32_t from = lexed->tokens[i + 2].span.start, to = lexed->tokens[last].span.end;
    return std::string(create_sql.substr(0, from)) + std::string(value) + std::string(create_sql.substr(to));
  }
  return std::nullopt;
}

}  // namespace

Result<void> follow_rename(DatabaseState& db, DatabaseState& owner, std::uint64_t database,
                           const sql::TableInfo& table, const sql::BoundAlterAction& action) {
  // The followers are kept under the tree id the connection lends the table by.
  const sql::TableInfo* lent = database == 0 ? &table : table_in(db, database, table.name);
  if (!lent) return {};
  const auto it = db.modules().followers.find(lent->root);
  if (it == db.modules().followers.end()) return {};
  std::string key, value;
  std::optional<std::string> renamed_column;
  if (const auto* to = std::get_if<sql::BoundAlterAction::RenameTo>(&action.value)) {
    key = "source";
    value = setting_value(to->new_name);
  } else if (const auto* column = std::get_if<sql::BoundAlterAction::RenameColumn>(&action.value)) {
    key = "source_column";
    value = setting_value(column->new_name);
    renamed_column = sql::fold_name(column->old_name);
  } else {
    return {};
  }
  const std::vector<Follower> followers = it->second;
  for (const Follower& follower : followers) {
    if (renamed_column && (follower.column_number >= table.columns.size() ||
                           table.columns[follower.column_number].folded != *renamed_column))
      continue;
    const auto connected = db.modules().tables.find(key_of(database, follower.name));
    if (connected == db.modules().tables.end()) continue;
    const std::string folded = sql::fold_name(follower.name);
    for (const auto& [id, entry] : owner.schema_entries()) {
      if (entry.kind != paged::SchemaKind::Table || sql::fold_name(entry.name) != folded) continue;
      const std::optional<std::string> text = with_setting(entry.sql, key, value);
      if (!text) break;
      paged::SchemaEntry next = entry;
      next.sql = *text;
      QV_TRY_VOID(owner.replace_entry(id, next));
      // The connected table stays as it is (it may hold the batch's rows):
      // only the text it came from and its settings follow the new name.
      QV_TRY(sql::TableInfo declared, load::table_from_create_sql(*text, 0, entry.tree_id));
      if (declared.module) connected->second.arguments.arguments = declared.module->arguments;
      connected->second.create_sql = *text;
      break;
    }
  }
  return {};
}

void index_sources(DatabaseState& db, std::uint64_t database, std::vector<sql::TableInfo>& tables) {
  Modules& modules = db.modules();
  IndexSources sources;
  std::map<std::uint64_t, std::vector<sql::IndexInfo>> entries;
  for (const auto& [key, connected] : modules.tables) {
    if (key.first != database) continue;
    const std::optional<std::string> source = find_option(connected.arguments.arguments, "source");
    const std::optional<std::string> column = find_option(connected.arguments.arguments, "source_column");
    if (!source || !column) continue;
    const std::string folded = sql::fold_name(*source);
    const auto table = std::ranges::find_if(tables, [&](const sql::TableInfo& t) {
      return t.database == database && t.kind == sql::TableKind::Table && t.folded == folded;
    });
    if (table == tables.end()) continue;
    const std::shared_ptr<const exec::TreeLayout> layout = db.layout(table->root);
    const std::optional<sql::ColumnNumber> number = table->column_position(sql::fold_name(*column));
    if (!layout || !number || !layout->rowid || *number >= layout->column_map.size() || !layout->column_map[*number])
      continue;
    const Follower follower{connected.arguments.table, *layout->column_map[*number], *layout->rowid,
                            static_cast<std::uint16_t>(*number), database};
    entries[table->root].push_back(synthetic_entry(follower, connected));
    sources[table->root].push_back(follower);
  }
  for (sql::TableInfo& table : tables) {
    std::erase_if(table.indexes, [](const sql::IndexInfo& index) { return index.origin == sql::IndexOrigin::Module; });
    if (table.kind != sql::TableKind::Table) continue;
    const auto found = entries.find(table.root);
    if (found == entries.end()) continue;
    for (sql::IndexInfo& index : found->second) table.indexes.push_back(std::move(index));
  }
  // Run-time tree ids are the connection's, one per tree of every database.
  if (database == 0) modules.followers.clear();
  modules.null_rows.clear();
  for (auto& [tree_id, followers] : sources) modules.followers[tree_id] = std::move(followers);
}

bool is_vector_index(DatabaseState& db, std::uint64_t database, std::string_view name) {
  const std::string folded = sql::fold_name(name);
  for (const auto& [tree_id, followers] : db.modules().followers)
    for (const Follower& follower : followers)
      if (follower.database == database && sql::fold_name(follower.name) == folded) return true;
  return false;
}

bool is_followed(DatabaseState& db, std::uint64_t tree_id) { return db.modules().followers.contains(tree_id); }

Result<bool> propagate_source_writes(DatabaseState& db, const std::vector<exec::dml::CapturedChange>& changes) {
  bool visited = false;
  for (const exec::dml::CapturedChange& change : changes) {
    const auto it = db.modules().followers.find(change.tree_id);
    if (it == db.modules().followers.end()) continue;
    // A copy: a module write may load the schemas again.
    const std::vector<Follower> followers = it->second;
    visited |= !followers.empty();
    for (const Follower& follower : followers) {
      const exec::dml::Row& row = change.row;
      if (follower.rowid_position >= row.size()) continue;
      const tree::Datum rowid = row[follower.rowid_position].view();
      if (rowid.kind() != tree::DatumKind::Integer) continue;
      if (const auto kept = db.modules().null_rows.find(null_rows_key(follower)); kept != db.modules().null_rows.end()) {
        kept->second.absent.erase(rowid.as_integer());
        kept->second.zero.erase(rowid.as_integer());
        if (!change.removed)
          note_null_row(kept->second, rowid.as_integer(),
                        follower.column_position < row.size() ? row[follower.column_position].view() : tree::Datum::null());
      }
      // A row written over a stored one comes after that row's removal, so a
      // written row is new to the index; one without a vector stays out.
      if (change.removed) {
        QV_TRY(std::optional<std::int64_t> removed,
               write_through_module(db, follower.database, follower.name, ::qv::vtab::RowDelete{Value::integer(rowid.as_integer())}));
        (void)removed;
        continue;
      }
      if (follower.column_position >= row.size() || row[follower.column_position].view().is_null()) continue;
      QV_TRY(Value vector, owned_value(row[follower.column_position]));
      ::qv::vtab::RowInsert insert{Value::integer(rowid.as_integer()),
                                   follower_values(rowid.as_integer(), std::move(vector))};
      QV_TRY(std::optional<std::int64_t> done, write_through_module(db, follower.database, follower.name, insert));
      (void)done;
    }
  }
  return visited;
}

Result<NullDistances> rows_at_null_distance(DatabaseState& db, std::uint64_t table_tree, const Follower& follower,
                                            const Value& query) {
  NullDistances found;
  const auto connected = db.modules().tables.find(key_of(follower.database, follower.name));
  const bool cosine = connected == db.modules().tables.end() || metric_of(connected->second) == sql::IndexMetric::Cosine;
  const sql::TableInfo* table = nullptr;
  for (const sql::TableInfo* t : db.catalog()->every_table())
    if (t->database == follower.database && t->kind == sql::TableKind::Table && t->root == table_tree) table = t;
  if (!table || follower.column_number >= table->columns.size()) return found;
  const sql::ColumnInfo& column = table->columns[follower.column_number];
  // The distance functions' own reading of the query: no vector, one of
  // another width, or (for cosine) a zero one is at no distance from any row.
  const std::optional<std::vector<float>> asked = vector_fns::vector_argument(&query);
  const std::optional<std::uint64_t> width = column.vector_dimensions();
  found.every = !asked || (width && asked->size() != *width) ||
                (cosine && std::ranges::all_of(*asked, [](float x) { return x == 0.0f; }));
  if (!found.every && !cosine && column.not_null) return found;
  // The rows kept from an earlier read answer, unless a statement that may
  // not have passed its rows on yet is running.
  const NullRowsKey key = null_rows_key(follower);
  NullRowsByFollower& kept = db.modules().null_rows;
  const bool settled = db.batch().access_depth <= 1;
  if (const auto hit = kept.find(key); !found.every && settled && hit != kept.end()) {
    found.rowids.assign(hit->second.absent.begin(), hit->second.absent.end());
    if (cosine) {
      const std::size_t absent = found.rowids.size();
      found.rowids.insert(found.rowids.end(), hit->second.zero.begin(), hit->second.zero.end());
      std::ranges::inplace_merge(found.rowids, found.rowids.begin() + static_cast<std::ptrdiff_t>(absent));
    }
    return found;
  }
  // The rows are read from the table's own database, under its own tree id.
  DatabaseState* owner = db.database_at(follower.database);
  if (!owner) return found;
  const sql::TableInfo* own = follower.database == 0 ? table : owner->catalog()->find_table("main", table->name);
  tree::PagedTree* tree = own ? owner->open_tree(own->root) : nullptr;
  if (!tree) return found;
  NullRows read;
  QV_TRY_VOID(tree->visit_leaves(owner->database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<tree::Row> live, leaf.live());
    for (const tree::Row& row : live) {
      if (follower.rowid_position >= row.size() || !row[follower.rowid_position].is_integer()) continue;
      const std::int64_t rowid = row[follower.rowid_position].as_integer();
      const tree::Datum vector =
          follower.column_position < row.size() ? row[follower.column_position] : tree::Datum::null();
      if (found.every) found.rowids.push_back(rowid);
      note_null_row(read, rowid, vector);
    }
    return true;
  }));
  if (settled) kept.insert_or_assign(key, read);
  if (!found.every) {
    found.rowids.assign(read.absent.begin(), read.absent.end());
    if (cosine) found.rowids.insert(found.rowids.end(), read.zero.begin(), read.zero.end());
  }
  std::ranges::sort(found.rowids);
  return found;
}

const Follower* follower_of(DatabaseState& db, std::uint64_t table_tree, std::string_view index) {
  const auto followers = db.modules().followers.find(table_tree);
  if (followers == db.modules().followers.end()) return nullptr;
  for (const Follower& follower : followers->second)
    if (sql::equals_ignoring_case(follower.name, index)) return &follower;
  return nullptr;
}

Result<void> drop_followers(DatabaseState& db, std::uint64_t database, std::string_view table_name) {
  const sql::TableInfo* table = table_in(db, database, table_name);
  if (!table) return {};
  const auto it = db.modules().followers.find(table->root);
  if (it == db.modules().followers.end()) return {};
  const std::vector<Follower> followers = it->second;
  for (const Follower& follower : followers) {
    QV_TRY(Outcome dropped, statements::run_internal_sql(db, "DROP TABLE " + qualified(db, database, follower.name)));
    (void)dropped;
  }
  return {};
}

Result<Outcome> create_vector_index(DatabaseState& db, const sql::BoundDirective::CreateIndex& create) {
  const std::string module = create.module.value_or("");
  if (create.columns.size() != 1) {
    DbError error = misuse_error(std::string(kOneColumn));
    error.context_mut().feature = "a multi-column vector index";
    return fail(std::move(error));
  }
  // The temp database holds no virtual tables yet.
  if (create.database == 1) return fail(with_feature("a vector index outside the main database"));
  const std::uint64_t database = create.database;
  const sql::TableInfo* table = table_in(db, database, create.table);
  if (!table) return fail(misuse_error("no such table: " + create.table));
  const sql::IndexKeyColumn& key = create.columns.front();
  if (!key.column) return fail(misuse_error("an index USING quorvandel_hnsw takes a column, not an expression"));
  if (*key.column >= table->columns.size()) return fail(misuse_error("the indexed column is not in the table"));
  const sql::ColumnInfo& column = table->columns[*key.column];
  const std::optional<std::uint64_t> dims = column.vector_dimensions();
  if (!dims)
    return fail(misuse_error(create.table + "." + column.name +
                             " is not declared VECTOR(N), so an index cannot know how wide its vectors are"));
  std::string options;
  bool mode = false;
  for (const sql::IndexSetting& setting : create.settings) {
    if (setting.key == "mode") {
      if (module == "ivfflat" && !mode)
        return fail(misuse_error("an index USING ivfflat has no mode setting: an inverted file is always approximate"));
      mode = true;
    }
    options += ", " + setting.key + "=" + setting.value;
  }
  if (!mode && module != "ivfflat") options += ", mode=approximate";
  // Names that are not plain identifiers are quoted, so that a space, comma
  // or parenthesis in one cannot end its argument.
  const std::string source = "source=" + setting_value(table->name) + ", source_column=" + setting_value(column.name);
  // Named in its table's database (the main database's as they always were).
  const std::string name = database == 0 ? setting_value(create.name) : qualified(db, database, create.name);
  const std::string declaration =
      module == "ivfflat"
          ? "CREATE VIRTUAL TABLE " + name + " USING ivfflat(dims=" + std::to_string(*dims) + ", " + source +
                options + ")"
          : "CREATE VIRTUAL TABLE " + name + " USING quorvandel_search(body, dims=" + std::to_string(*dims) +
                ", " + source + options + ")";
  const std::string table_name = table->name, column_name = column.name;
  // Its catalog entry loads the schemas again, which makes it a follower of the table.
  QV_TRY(Outcome made, statements::run_internal_sql(db, declaration));
  (void)made;
  // The rows there are now: the new index alone follows the table while it is filled.
  const std::string column_text = rename::quoted(column_name);
  QV_TRY(Outcome rows, statements::run_internal_sql(db, "SELECT rowid, " + column_text + " FROM " +
                                                            qualified(db, database, table_name) + " WHERE " +
                                                            column_text + " IS NOT NULL"));
  const sql::TableInfo* filled = table_in(db, database, table_name);
  if (!filled) return fail(internal_error("the indexed table went away"));
  IndexSources kept = std::exchange(db.modules().followers, {});
  db.modules().followers[filled->root] = {Follower{create.name, 1, 0, 0, database}};
  std::vector<exec::dml::CapturedChange> written;
  for (tree::OwnedRow& row : rows.rows) written.push_back({filled->root, false, std::move(row)});
  Result<bool> fill = propagate_source_writes(db, written);
  db.modules().followers = std::move(kept);
  if (!fill) return fail(std::move(fill.error()));
  return Outcome{};
}

}  // namespace qv::engine::vtab
