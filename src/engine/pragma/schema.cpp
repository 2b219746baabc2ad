#include "engine/pragma/schema.h"

#include <algorithm>

#include "engine/pragma/helpers.h"
#include "engine/pragma/statement_tools.h"
#include "engine/vtab/modules.h"
#include "sql/plan/foreign_key_plan.h"

namespace qv::engine::pragma {
namespace {

using tree::OwnedDatum;

Outcome with_columns(std::initializer_list<std::string_view> names) {
  Outcome out;
  for (std::string_view name : names) out.names.emplace_back(name);
  return out;
}

OwnedDatum text(std::string_view s) { return OwnedDatum::text(s); }
OwnedDatum integer(std::int64_t v) { return OwnedDatum::integer(v); }
OwnedDatum flag(bool on) { return OwnedDatum::integer(on ? 1 : 0); }

std::string_view origin_text(sql::IndexOrigin origin) {
  switch (origin) {
    case sql::IndexOrigin::Created: return "c";
    case sql::IndexOrigin::Unique: return "u";
    case sql::IndexOrigin::PrimaryKey: return "pk";
    case sql::IndexOrigin::Module: return "v";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler can
  // warn when a new origin is left without a case.
  return "c";
}

std::string_view action_text(sql::ForeignKeyAction action) {
  switch (action) {
    case sql::ForeignKeyAction::SetNull: return "SET NULL";
    case sql::ForeignKeyAction::SetDefault: return "SET DEFAULT";
    case sql::ForeignKeyAction::Cascade: return "CASCADE";
    case sql::ForeignKeyAction::Restrict: return "RESTRICT";
    case sql::ForeignKeyAction::NoAction: return "NO ACTION";
  }
  return "NO ACTION";
}

// The index of that folded name: within the prefixed slot, else the first.
std::pair<const sql::TableInfo*, const sql::IndexInfo*> find_index(const DatabaseState& db,
                                                                    std::string_view folded, Prefix prefix) {
  for (const sql::TableInfo* table : pragma_tables(db)) {
    if (prefix && table->database != *prefix) continue;
    for (const sql::IndexInfo& index : table->indexes)
      if (index.folded == folded) return {table, &index};
  }
  // Both pointers are null together, so a caller needs to test just one of them. When set, they
  // point at the catalog's own table and index, not at copies.
  return {nullptr, nullptr};
}

}  // namespace

// The comparisons are exact and expect lower case: nocase becomes NOCASE, while any other spelling
// comes back unchanged, as a registered collation's name does. An empty name means the default,
// BINARY.
std::string collation_display_name(std::string_view name) {
  if (name.empty() || name == "binary") return "BINARY";
  if (name == "nocase") return "NOCASE";
  if (name == "rtrim") return "RTRIM";
  return std::string(name);
}

Outcome table_info_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix, bool hidden) {
  Outcome out = hidden ? with_columns({"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"})
                       : with_columns({"cid", "name", "type", "notnull", "dflt_value", "pk"});
  const sql::TableInfo* table = pragma_table(db, argument, prefix);
  if (!table) return out;
  // A view's columns are computed instead of read from its catalog entry. They are kept in a named
  // local because the reference below may be bound to it for the whole loop.
  const std::vector<sql::ColumnInfo> computed =
      table->kind == sql::TableKind::View ? view_columns(db, *table) : std::vector<sql::ColumnInfo>{};
  const std::vector<sql::ColumnInfo>& columns = table->kind == sql::TableKind::View ? computed : table->columns;
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const sql::ColumnInfo& c = columns[i];
    // table_info leaves out hidden and generated columns; table_xinfo shows them and tells them
    // apart in its last column.
    if (!hidden && (c.hidden || c.generated)) continue;
    // table_info numbers the rows it keeps, table_xinfo the table's columns. For a, a generated b,
    // and c, the cid of c is 1 in the first and 2 in the second. A column without a default gives
    // null, and one outside the primary key gives pk 0.
    tree::OwnedRow row{integer(hidden ? static_cast<std::int64_t>(i) : kept++), text(c.name), text(c.declared_type),
                       flag(c.not_null), c.default_sql ? text(*c.default_sql) : OwnedDatum::null(),
                       integer(c.primary_key_position.value_or(0))};
    // Gives 1 for a hidden column, 0 for an ordinary one, 2 for a generated column that is not
    // stored and 3 for a stored one. Hidden is tested first and so wins over generated.
    if (hidden) row.push_back(integer(c.hidden ? 1 : !c.generated ? 0 : c.stored ? 3 : 2));
    out.rows.push_back(std::move(row));
  }
  return out;
}

Outcome index_list_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix) {
  Outcome out = with_columns({"seq", "name", "unique", "origin", "partial"});
  const sql::TableInfo* table = pragma_table(db, argument, prefix);
  if (!table) return out;
  std::int64_t seq = 0;
  // Walks from the last index to the first: with i1, i2 and i3 in the catalog, i3 gets seq 0 and
  // i1 gets seq 2.
  for (auto it = table->indexes.rbegin(); it != table->indexes.rend(); ++it)
    out.rows.push_back({integer(seq++), text(it->name), flag(it->unique), text(origin_text(it->origin)),
                        flag(it->partial_sql.has_value())});
  return out;
}

Outcome index_info_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix,
                        bool extended) {
  Outcome out = extended ? with_columns({"seqno", "cid", "name", "desc", "coll", "key"})
                         : with_columns({"seqno", "cid", "name"});
  if (!has_argument(argument)) return out;
  const auto [table, index] = find_index(db, folded_argument(argument), prefix);
  if (!index) return out;
  std::int64_t seqno = 0;
  // Gives null both for an expression, which has no column number, and for a number past the
  // table's columns.
  auto column_name = [&](std::optional<sql::ColumnNumber> n) {
    return n && *n < table->columns.size() ? text(table->columns[*n].name) : OwnedDatum::null();
  };
  for (const sql::IndexColumnInfo& key : index->columns) {
    const std::optional<sql::ColumnNumber> plain = key.plain_column();
    // A key that is an expression has cid -2 and a null name. An index on (b, lower(a)), where b
    // is column 1, gives cid 1 and then -2.
    tree::OwnedRow row{integer(seqno++), integer(plain ? static_cast<std::int64_t>(*plain) : -2), column_name(plain)};
    if (extended) {
      row.push_back(flag(key.declared_descending));
      row.push_back(text(collation_display_name(key.collation.empty() ? std::string_view("binary")
                                                                       : std::string_view(key.collation))));
      row.push_back(integer(1));
    }
    out.rows.push_back(std::move(row));
  }
  if (!extended) return out;
  // Adds a row for a column the index carries without having it as a key, hence the 0 in the key
  // column where the rows above have 1. seqno runs on from the key columns.
  auto aux = [&](std::int64_t cid, OwnedDatum name, std::string coll) {
    out.rows.push_back({integer(seqno++), integer(cid), std::move(name), integer(0), text(coll), integer(0)});
  };
  // Indexes the columns without a range check, so the caller has to test n first.
  auto column_coll = [&](sql::ColumnNumber n) {
    return collation_display_name(sql::fold_name(table->columns[n].collation));
  };
  if (table->without_rowid || table->kind == sql::TableKind::View) {
    // The table's own primary-key index carries every other column; any
    // other index the primary-key columns it lacks.
    std::vector<sql::ColumnNumber> carried;
    // Origin alone is not enough: the index must also share the table's root to count as the
    // table's own storage and carry the remaining columns.
    if (index->origin == sql::IndexOrigin::PrimaryKey && index->root == table->root) {
      for (std::size_t n = 0; n < table->columns.size() && n < 65536; ++n)
        carried.push_back(static_cast<sql::ColumnNumber>(n));
    } else {
      carried = table->primary_key();
    }
    for (sql::ColumnNumber n : carried) {
      // A column already in the key is not listed twice. With primary key (a, b), an index on b
      // adds just a. An index on an expression over a still adds a, because an expression has no
      // plain column to match.
      const bool in_key = std::any_of(index->columns.begin(), index->columns.end(),
                                      [&](const sql::IndexColumnInfo& k) { return k.plain_column() == n; });
      if (!in_key && n < table->columns.size()) aux(n, text(table->columns[n].name), column_coll(n));
    }
  } else {
    // In a table with row ids the index carries the row id instead, shown as cid -1 without a
    // name.
    aux(-1, OwnedDatum::null(), "BINARY");
  }
  return out;
}

Outcome foreign_key_list_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix) {
  Outcome out = with_columns({"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"});
  const sql::TableInfo* table = pragma_table(db, argument, prefix);
  if (!table) return out;
  std::int64_t id = 0;
  // Ids run backwards over the catalog: of three keys, the last has id 0 and the first id 2.
  // foreign_key_check_rows computes its fkid by the same rule, so that the number leads back to a
  // row here; change both together.
  for (auto it = table->foreign_keys.rbegin(); it != table->foreign_keys.rend(); ++it, ++id) {
    const sql::ForeignKeyInfo& key = *it;
    // A key over several columns gives one row per column, with a shared id and seq counting from
    // 0. Where the key names no parent column, "to" is null.
    for (std::size_t seq = 0; seq < key.columns.size(); ++seq) {
      const sql::ColumnNumber from = key.columns[seq];
      out.rows.push_back({integer(id), integer(static_cast<std::int64_t>(seq)), text(key.parent),
                          text(from < table->columns.size() ? std::string_view(table->columns[from].name) : ""),
                          seq < key.parent_columns.size() ? text(key.parent_columns[seq]) : OwnedDatum::null(),
                          text(action_text(key.on_update)), text(action_text(key.on_delete)), text("NONE")});
    }
  }
  return out;
}

Result<Outcome> foreign_key_check_rows(DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix) {
  Outcome out = with_columns({"table", "rowid", "parent", "fkid"});
  std::optional<std::string> name;
  if (has_argument(argument)) name = folded_argument(argument);
  // Settles the one database to check. Even without a table name the check stays within this slot,
  // for children and parents alike.
  QV_TRY(std::uint64_t slot, find_table(db, name ? std::optional<std::string_view>(*name) : std::nullopt, prefix));
  const std::string schema = pragma_schema_name(db, slot);
  const std::vector<const sql::TableInfo*> tables = pragma_tables(db);
  // One foreign key with the query that finds its violations. The checks are gathered in full
  // before any query runs, because the tables are then visited in another order and the entries
  // below keep pointers into this vector, which must not grow any more.
  struct Check {
    const sql::TableInfo* child;
    std::string parent;
    std::int64_t fkid;
    std::string query;
  };
  std::vector<Check> checks;
  for (const sql::TableInfo* child : tables) {
    // Views, virtual tables and names starting with sqlite_ are passed over, as are tables of
    // other databases.
    if (child->kind != sql::TableKind::Table || child->folded.starts_with("sqlite_") || child->database != slot) continue;
    if (name && child->folded != *name) continue;
    const std::size_t count = child->foreign_keys.size();
    for (std::size_t i = 0; i < count; ++i) {
      const sql::ForeignKeyInfo& key = child->foreign_keys[i];
      // Matches the id in foreign_key_list_rows: with three keys, position 0 gives 2 and position
      // 2 gives 0.
      const std::size_t fkid = count - 1 - i;
      const sql::TableInfo* parent = nullptr;
      // The parent is sought in the child's own database. A missing parent is not an error: the
      // key then gets the orphan query in place of the violation query.
      for (const sql::TableInfo* t : tables)
        if (t->database == slot && t->folded == key.parent_folded) parent = t;
      std::optional<std::string> query = parent ? sql::foreign_key::violation_query(*child, *parent, key, schema)
                                                : sql::foreign_key::orphan_query(*child, key, schema);
      // Without a query there is nothing to run for this key, and it adds no rows.
      if (!query) continue;
      checks.push_back({child, key.parent, fkid > 65535 ? 0 : static_cast<std::int64_t>(fkid), std::move(*query)});
    }
  }
  // The child tables in the reverse of their catalog order.
  std::vector<const sql::TableInfo*> children;
  // A table with several foreign keys has several checks; the search keeps it from being visited,
  // and its rows reported, more than once.
  for (auto it = checks.rbegin(); it != checks.rend(); ++it)
    if (std::find(children.begin(), children.end(), it->child) == children.end()) children.push_back(it->child);
  for (const sql::TableInfo* child : children) {
    struct Entry {
      OwnedDatum rowid;
      const Check* check;
    };
    std::vector<Entry> entries;
    for (const Check& check : checks) {
      if (check.child != child) continue;
      // Columns named rowid, _rowid_ and oid leave the row id no name.
      const bool unnamed_rowid = !child->without_rowid && !child->rowid_alias && !child->is_rowid_name("rowid") &&
                                 !child->is_rowid_name("_rowid_") && !child->is_rowid_name("oid");
      QV_TRY(statement_tools::Rows found, unnamed_rowid ? statement_tools::run_reading_rowid(db, check.query)
                                                          : statement_tools::run(db, check.query));
      // The first value of a found row is taken as its row id, and a row without values gives
      // null. Each entry remembers its check, which supplies the parent and fkid later.
      for (tree::OwnedRow& row : found.rows)
        entries.push_back({row.empty() ? OwnedDatum::null() : std::move(row[0]), &check});
    }
    // Stable: ascending rowids where both are integers and differ, else ascending fkid.
    auto before = [](const Entry& a, const Entry& b) {
      // Row id 7 with fkid 1, 3 with fkid 0 and 7 with fkid 0 come out as 3, then 7 with fkid 0,
      // then 7 with fkid 1. If either row id is not an integer, fkid alone decides.
      const tree::Datum x = a.rowid.view(), y = b.rowid.view();
      if (x.kind() == tree::DatumKind::Integer && y.kind() == tree::DatumKind::Integer && x.as_integer() != y.as_integer())
        return x.as_integer() < y.as_integer();
      return a.check->fkid < b.check->fkid;
    };
    // An insertion sort that swaps neighbours only where before holds, so ties keep their order.
    // Where integers and other values mix, before can run in a circle: 5 with fkid 2, 9 with fkid
    // 0 and null with fkid 1 each precede the next. The standard sorts require an order without
    // such circles; this loop ends regardless.
    for (std::size_t i = 1; i < entries.size(); ++i)
      for (std::size_t j = i; j > 0 && before(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
    for (Entry& e : entries)
      out.rows.push_back({text(child->name), std::move(e.rowid), text(e.check->parent), integer(e.check->fkid)});
  }
  return out;
}

Outcome table_list_rows(DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix) {
  Outcome out = with_columns({"schema", "name", "type", "ncol", "wr", "strict"});
  std::optional<std::string> name;
  if (has_argument(argument)) name = folded_argument(argument);
  // Database by database in slot order ("temp" always listed): each one's
  // tables from the last to the first, then its schema table.
  std::vector<const sql::TableInfo*> tables = pragma_tables(db);
  // Reverses a local vector of pointers, so the catalog's own order is untouched.
  std::ranges::reverse(tables);
  std::vector<std::uint64_t> slots = database_slots(db);
  // Slot 1 is temp. Slots 0 and 2 become 0, 1 and 2, which puts temp right after main. The
  // insertion position requires at least one slot in the list.
  if (std::find(slots.begin(), slots.end(), 1) == slots.end()) slots.insert(slots.begin() + 1, 1);
  for (std::uint64_t slot : slots) {
    if (prefix && *prefix != slot) continue;
    for (const sql::TableInfo* listed : tables) {
      const sql::TableInfo& t = *listed;
      if (t.database != slot || (name && t.folded != *name)) continue;
      std::string_view type = "table";
      std::int64_t ncol = static_cast<std::int64_t>(t.columns.size());
      // A view's column count comes from its computed columns, as in table_info_rows. The shadow
      // test comes last, so it is asked only about tables that are neither views nor virtual.
      if (t.kind == sql::TableKind::View) {
        type = "view";
        ncol = static_cast<std::int64_t>(view_columns(db, t).size());
      } else if (t.kind == sql::TableKind::Virtual) {
        type = "virtual";
      } else if (vtab::is_shadow_table(db, t.database, t.name)) {
        type = "shadow";
      }
      out.rows.push_back({text(pragma_schema_name(db, t.database)), text(t.name), text(type), integer(ncol),
                          flag(t.without_rowid), flag(t.strict)});
    }
    const std::string_view schema_name = slot == 1 ? "sqlite_temp_schema" : "sqlite_schema";
    // An argument picks the schema table by its older name, as SQLite's does.
    const std::string_view older = slot == 1 ? "sqlite_temp_master" : "sqlite_master";
    // With the argument sqlite_master the row is listed under the name sqlite_schema; the argument
    // sqlite_schema does not match here. The temp database goes by its own pair of names.
    if (name && *name != older) continue;
    // The 5 counts the columns of SQLite's schema table: type, name, tbl_name, rootpage and sql.
    out.rows.push_back({text(pragma_schema_name(db, slot)), text(schema_name), text("table"), integer(5), integer(0),
                        integer(0)});
  }
  return out;
}

Outcome database_list_rows(const DatabaseState& db) {
  Outcome out = with_columns({"seq", "name", "file"});
  // A database in memory has no file name.
  for (std::uint64_t slot : database_slots(db)) {
    const DatabaseState* one = db.database_at(slot);
    if (!one) continue;
    // seq is the slot number, not a running count, so slots 0 and 2 are listed as 0 and 2. Unlike
    // table_list_rows, temp is not added when database_slots leaves it out.
    out.rows.push_back({integer(static_cast<std::int64_t>(slot)), text(pragma_schema_name(db, slot)),
                        text(one->memory() ? std::string() : one->path().display())});
  }
  return out;
}

Outcome collation_list_rows(const DatabaseState& db) {
  Outcome out = with_columns({"seq", "name"});
  std::vector<std::string> names{"decimal", "BINARY", "NOCASE", "RTRIM", "uint"};
  for (const sql::RegisteredCollation& c : db.registrations().collations()) {
    // Letter case is ignored, so registering "nocase" adds no second row beside NOCASE. The search
    // covers names added by earlier turns too, so two registrations that differ just in case give
    // one row, spelled as the first.
    const bool listed = std::any_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return sql::equals_ignoring_case(n, c.name); });
    if (!listed) names.push_back(c.name);
  }
  // Numbered after the list is complete, so the five fixed names hold 0 to 4 and registered ones
  // start at 5.
  for (std::size_t i = 0; i < names.size(); ++i) out.rows.push_back({integer(static_cast<std::int64_t>(i)), text(names[i])});
  return out;
}

}  // namespace qv::engine::pragma
