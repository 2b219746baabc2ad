/*
 * Measures tables and their indexes and rewrites the matching sqlite_stat1 rows. For each
 * database, analyze_database makes sure sqlite_stat1 exists, measures the chosen tables in memory,
 * deletes their old rows, stores the new ones and reloads the schemas so that the catalog sees
 * them. The order matters: store numbers its rows from the largest rowid still present, so the
 * deletion has to come first. The deletion is shared with the clean-up after a DROP, and both
 * reach the table through open_stat1, which treats a missing sqlite_stat1 as nothing to do.
 */
#include "engine/maintenance/analyze.h"

#include <algorithm>
#include <limits>

#include "engine/errors.h"
#include "engine/maintenance/previous_key.h"
#include "engine/maintenance/same_values.h"
#include "engine/schema/target.h"
#include "engine/statements.h"
#include "engine/wal_log.h"

namespace qv::engine::maintenance {
namespace {

using Count = std::uint64_t;
// Ceiling of the counts. It is the signed 64-bit maximum although Count is unsigned, so two counts
// within it can be added without wrapping.
constexpr Count kLargest = static_cast<Count>(std::numeric_limits<std::int64_t>::max());

// The inner min keeps the subtraction from wrapping below zero when b is above the ceiling.
Count add_saturating(Count a, Count b) { return a > kLargest - std::min(b, kLargest) ? kLargest : a + b; }
// Overflow is tested by dividing before the product is formed, and the zero test guards that
// division.
Count times_saturating(Count a, Count b) { return b != 0 && a > kLargest / b ? kLargest : a * b; }

// The view borrows the datum's bytes, so it must not outlive the row it was read from.
std::optional<std::string_view> text_of(const tree::Datum& d) {
  if (!d.is_text()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
}

bool is_stat1(const sql::TableInfo& t) { return t.kind == sql::TableKind::Table && t.folded == "sqlite_stat1"; }

// The main database's ordinary tables, in load order.
std::vector<sql::TableHandle> main_tables(DatabaseState& db) {
  const auto& databases = db.catalog()->databases();
  return databases.empty() ? std::vector<sql::TableHandle>{} : databases.front().tables;
}

const sql::TableInfo* find_stat1(DatabaseState& db) {
  for (const sql::TableHandle& t : main_tables(db))
    if (is_stat1(*t)) return t.get();
  return nullptr;
}

// Where sqlite_stat1 keeps its rowid and its three columns.
struct Stat1 {
  tree::PagedTree* tree = nullptr;
  std::shared_ptr<const exec::TreeLayout> layout;
  std::size_t rowid = 0;
  std::size_t tbl = 0, idx = 0, stat = 0;
};

// Empty when the database has no sqlite_stat1, but an error when the table is listed and its tree,
// layout, rowid or one of its three columns cannot be found. Callers can therefore use tree and
// the positions without testing them again.
Result<std::optional<Stat1>> open_stat1(DatabaseState& db) {
  const std::optional<std::uint64_t> id = stat1_tree(db);
  if (!id) return std::optional<Stat1>();
  Stat1 s;
  s.tree = db.open_tree(*id);
  s.layout = db.layout(*id);
  if (!s.tree || !s.layout || !s.layout->rowid || s.layout->column_map.size() < 3 || !s.layout->column_map[0] ||
      !s.layout->column_map[1] || !s.layout->column_map[2])
    return fail(misuse_error("sqlite_stat1 has no tree"));
  s.rowid = *s.layout->rowid;
  s.tbl = *s.layout->column_map[0];
  s.idx = *s.layout->column_map[1];
  s.stat = *s.layout->column_map[2];
  return std::optional<Stat1>(std::move(s));
}

// The live rows of a table's tree.
Result<Count> count_rows(DatabaseState& db, std::uint32_t root) {
  tree::PagedTree* tree = db.open_tree(root);
  if (!tree) return Count{0};
  Count rows = 0;
  QV_TRY_VOID(tree->visit_leaves_unresolved(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::uint32_t live, leaf.live_count());
    rows = add_saturating(rows, live);
    return true;
  }));
  return rows;
}

// The entries of an index's tree and, per key prefix length, how many
// distinct prefixes they hold, walked in key order.
struct IndexCounts {
  Count entries = 0;
  std::vector<Count> distinct;
};

// Equal prefixes lie next to each other in key order, so comparing each key with the one before is
// enough. A key that shares its first `same` columns with its predecessor starts a new prefix at
// each longer length. For the keys (1,1), (1,2), (2,2) the counts go {1,1}, {1,2}, {2,3}: two
// distinct first columns and three distinct pairs.
Result<IndexCounts> count_index(DatabaseState& db, tree::PagedTree& tree, std::size_t key_columns) {
  IndexCounts out;
  out.distinct.assign(key_columns, 0);
  std::vector<std::size_t> columns(key_columns);
  for (std::size_t i = 0; i < key_columns; ++i) columns[i] = i;
  PreviousKey previous;
  QV_TRY_VOID(tree.visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY_VOID(leaf.visit_live(columns, [&](std::span<const tree::Datum> key) -> Result<void> {
      std::size_t same = 0;
      if (previous.present())
        while (same < key_columns && same_value(previous.get()[same], key[same])) ++same;
      for (std::size_t k = same; k < key_columns; ++k) out.distinct[k] = add_saturating(out.distinct[k], 1);
      previous.set(key);
      out.entries = add_saturating(out.entries, 1);
      return {};
    }));
    // The last key set came from this leaf and is compared with the first key of the next one, so
    // it has to be kept before the walk moves on. Without it, a prefix running across two leaves
    // could not be recognised as the same.
    previous.keep();
    return true;
  }));
  return out;
}

// A row to be stored; without an index name it describes the table itself, and store leaves its
// idx column unset.
struct NewRow {
  std::string table;
  std::optional<std::string> index;
  std::string stat;
};

// The rows ANALYZE writes for one table: one per index (that is not skipped),
// then the table's own row when no index but partial ones describes it.
Result<std::vector<NewRow>> measure(DatabaseState& db, const sql::TableInfo& table,
                                    const sql::IndexInfo* only) {
  std::vector<NewRow> out;
  QV_TRY(const Count rows, count_rows(db, table.root));
  bool only_partial = true;
  for (const sql::IndexInfo& index : table.indexes) {
    if (index.origin == sql::IndexOrigin::Module) continue;  // a vector index has no tree to measure
    const bool partial = index.partial_sql.has_value();
    // Updated before the two skips below, so a full index that is not measured this time still
    // keeps the table's own row from being written.
    only_partial = only_partial && partial;
    if (only && &index != only) continue;
    // An empty table gets no row for its full indexes, while a partial index is measured and
    // written even then.
    if (rows == 0 && !partial) continue;
    // The primary key index of a WITHOUT ROWID table is recorded under the table's name instead of
    // the index's.
    const bool primary_of_table = table.without_rowid && index.origin == sql::IndexOrigin::PrimaryKey;
    // The stat starts as the bare row count and stays so when the index's tree cannot be opened.
    NewRow row{table.name, primary_of_table ? table.name : index.name, std::to_string(rows)};
    if (tree::PagedTree* tree = db.open_tree(index.root)) {
      QV_TRY(IndexCounts counts, count_index(db, *tree, index.columns.size()));
      // A full index uses the larger of the two counts, a partial one just its own entries: a
      // partial index with 10 entries on a table of 100 rows starts its text with 10.
      const Count n = !partial && rows >= counts.entries ? rows : counts.entries;
      row.stat = stat_text(n, counts.distinct);
    }
    out.push_back(std::move(row));
  }
  if (rows > 0 && !only && only_partial) out.push_back(NewRow{table.name, std::nullopt, std::to_string(rows)});
  return out;
}

// Finds the largest live integer key leaf by leaf, then inserts the rows in order with rowids
// counting up from there. Without a sqlite_stat1 table or without rows it returns before asking
// for the writing transaction.
Result<void> store(DatabaseState& db, const std::vector<NewRow>& rows) {
  QV_TRY(std::optional<Stat1> stat1, open_stat1(db));
  if (!stat1 || rows.empty()) return {};
  pool::Pool& pool = db.database().pool();
  std::int64_t largest = 0;
  QV_TRY_VOID(stat1->tree->visit_leaves_unresolved(pool, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::optional<std::int64_t> key, leaf.largest_live_int_key());
    if (key) largest = std::max(largest, *key);
    return true;
  }));
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  std::int64_t rowid = largest;
  for (const NewRow& r : rows) {
    if (rowid < std::numeric_limits<std::int64_t>::max()) ++rowid;
    std::vector<tree::Datum> row(stat1->layout->width);
    row[stat1->rowid] = tree::Datum::integer(rowid);
    row[stat1->tbl] = tree::Datum::text(r.table);
    if (r.index) row[stat1->idx] = tree::Datum::text(*r.index);
    row[stat1->stat] = tree::Datum::text(r.stat);
    QV_TRY(std::optional<tree::OwnedRow> replaced, stat1->tree->insert(db.database(), log, row));
    (void)replaced;
  }
  return {};
}

bool same_ascii_nocase(std::string_view a, std::string_view b) { return sql::fold_name(a) == sql::fold_name(b); }

}  // namespace

// The averages are rounded up by adding d - 1 before the division: 10 rows with 4 distinct values
// give 13 / 4 = 3, so the text is "10 3".
std::string stat_text(std::uint64_t rows, std::span<const std::uint64_t> distinct) {
  const Count n = std::min<Count>(rows, kLargest);
  std::string text = std::to_string(n);
  for (Count d : distinct) {
    // A count of zero is raised to one to avoid dividing by zero; no rows and no prefixes give "0
    // 0".
    d = std::max<Count>(d, 1);
    Count average = add_saturating(n, d - 1) / d;
    // A rounded 2 becomes 1 when there are at most 1.1 rows per prefix. With 10 distinct values,
    // 11 rows give 110 <= 110 and so 1, while 12 rows give 120 <= 110, which fails, and the 2
    // stays.
    if (average == 2 && times_saturating(n, 10) <= times_saturating(d, 11)) average = 1;
    text += ' ';
    text += std::to_string(average);
  }
  return text;
}

std::optional<std::uint64_t> stat1_tree(DatabaseState& db) {
  const sql::TableInfo* t = find_stat1(db);
  if (!t) return std::nullopt;
  return std::optional<std::uint64_t>(t->root);
}

namespace {

// ANALYZE of one database, in its own state: its sqlite_stat1, made when
// missing, gets the rows of its tables.
Result<void> analyze_database(DatabaseState& db, const sql::BoundDirective::Analyze& directive) {
  // The schemas are loaded again after the creation because the table list below and open_stat1
  // both look in the catalog.
  if (!find_stat1(db)) {
    QV_TRY_VOID(statements::create_internal_table(db, "sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"));
    QV_TRY_VOID(db.load_schemas());
  }
  // index_table and only point into the tables behind these handles, so this list has to live
  // until the last use of either.
  const std::vector<sql::TableHandle> tables = main_tables(db);
  // A name is an index first (of the first table having it), else tables.
  std::optional<std::string> folded;
  const sql::TableInfo* index_table = nullptr;
  const sql::IndexInfo* only = nullptr;
  if (directive.target) {
    folded = sql::fold_name(*directive.target);
    for (const sql::TableHandle& t : tables) {
      for (const sql::IndexInfo& index : t->indexes)
        if (!only && index.folded == *folded && index.origin != sql::IndexOrigin::Module) {
          index_table = t.get();
          only = &index;
        }
    }
  }
  std::vector<NewRow> rows;
  std::vector<std::string> analysed;
  for (const sql::TableHandle& t : tables) {
    // Names starting with sqlite_ are passed over, which keeps sqlite_stat1 from measuring itself.
    if (t->kind != sql::TableKind::Table || t->module || t->folded.starts_with("sqlite_")) continue;
    // With an index found, just its table passes; otherwise a given name has to match the table,
    // and without a name every table passes. A name matching nothing leaves both lists empty, so
    // no row is deleted or stored.
    if (only ? t.get() != index_table : folded && t->folded != *folded) continue;
    QV_TRY(std::vector<NewRow> measured, measure(db, *t, only));
    for (NewRow& r : measured) rows.push_back(std::move(r));
    // Recorded even when measure returned no rows, so a table that has become empty still loses
    // its old statistics.
    analysed.push_back(t->name);
  }
  if (!analysed.empty()) {
    QV_TRY_VOID(delete_statistics(db, [&](std::optional<std::string_view> tbl, std::optional<std::string_view> idx) {
      if (!tbl || std::ranges::find(analysed, *tbl) == analysed.end()) return false;
      // When a single index was named, the rows of the table's other indexes are left in place.
      return !only || (idx && same_ascii_nocase(*idx, only->name));
    }));
  }
  QV_TRY_VOID(store(db, rows));
  // The planner's figures come from the catalog: an undo of this statement reloads it.
  db.batch().catalog_written = true;
  return db.load_schemas();
}

}  // namespace

Result<void> analyze(DatabaseState& db, const sql::BoundDirective::Analyze& directive) {
  if (!directive.all_databases) {
    QV_TRY(const schema::SchemaTarget target, schema::target_of(db, directive.database, "ANALYZE"));
    QV_TRY_VOID(analyze_database(target.owner, directive));
    // analyze_database reloads only the state it worked on, so for an attached target this state
    // is reloaded as well.
    return target.attached() ? db.load_schemas() : Result<void>{};
  }
  // Every database but the temp one, main first, then the attached ones in slot order.
  QV_TRY_VOID(analyze_database(db, directive));
  for (std::uint64_t slot = 2; DatabaseState* attached = db.attached_at(slot); ++slot)
    QV_TRY_VOID(analyze_database(*attached, directive));
  return db.attached_count() > 0 ? db.load_schemas() : Result<void>{};
}

// Works in two passes: the walk collects the rowids, and the rows are deleted once it has ended,
// so the tree does not change under the walk. The names handed to `pick` are views into the
// current row and must not be kept by it.
Result<void> delete_statistics(DatabaseState& db, const StatisticsPick& pick) {
  QV_TRY(std::optional<Stat1> stat1, open_stat1(db));
  if (!stat1) return {};
  std::vector<std::int64_t> picked;
  QV_TRY_VOID(stat1->tree->visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<tree::Row> live, leaf.live());
    for (const tree::Row& row : live) {
      const std::size_t width = row.size();
      // Deletion goes by rowid, so a row without an integer there cannot be picked.
      if (stat1->rowid >= width || !row[stat1->rowid].is_integer()) continue;
      const std::optional<std::string_view> tbl = stat1->tbl < width ? text_of(row[stat1->tbl]) : std::nullopt;
      const std::optional<std::string_view> idx = stat1->idx < width ? text_of(row[stat1->idx]) : std::nullopt;
      if (pick(tbl, idx)) picked.push_back(row[stat1->rowid].as_integer());
    }
    return true;
  }));
  // With nothing picked, the writing transaction is not asked for.
  if (picked.empty()) return {};
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  for (std::int64_t rowid : picked) {
    const tree::Datum key = tree::Datum::integer(rowid);
    QV_TRY(std::optional<tree::OwnedRow> gone, stat1->tree->delete_key(db.database(), log, std::span(&key, 1)));
    (void)gone;
  }
  return {};
}

Result<void> forget_statistics_of(DatabaseState& db, const sql::BoundDirective::Drop& drop) {
  const bool table = drop.kind == sql::DropKind::Table;
  if (!table && drop.kind != sql::DropKind::Index) return {};
  if (table && sql::fold_name(drop.name) == "sqlite_stat1") return {};
  return delete_statistics(db, [&](std::optional<std::string_view> tbl, std::optional<std::string_view> idx) {
    // A dropped table is matched on tbl, which takes the rows of its indexes along; a dropped
    // index is matched on idx alone, whichever table the row names.
    const std::optional<std::string_view> name = table ? tbl : idx;
    return name && same_ascii_nocase(*name, drop.name);
  });
}

std::vector<StatisticsRow> statistics(DatabaseState& db, std::string_view table) {
  std::vector<StatisticsRow> out;
  Result<std::optional<Stat1>> opened = open_stat1(db);
  // A missing sqlite_stat1 and a failure to open it both give an empty list, so the caller cannot
  // tell them apart.
  if (!opened || !*opened) return out;
  const Stat1& s = **opened;
  (void)s.tree->visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<tree::Row> live, leaf.live());
    for (const tree::Row& row : live) {
      const std::size_t width = row.size();
      const std::optional<std::string_view> tbl = s.tbl < width ? text_of(row[s.tbl]) : std::nullopt;
      if (!tbl || *tbl != table) continue;
      StatisticsRow r;
      if (s.idx < width)
        if (std::optional<std::string_view> idx = text_of(row[s.idx])) r.index = std::string(*idx);
      if (s.stat < width)
        if (std::optional<std::string_view> stat = text_of(row[s.stat])) r.stat = std::string(*stat);
      out.push_back(std::move(r));
    }
    return true;
  });
  return out;
}

}  // namespace qv::engine::maintenance
