#include "engine/schema/index_build.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/schema/index_entries.h"
#include "engine/schema/index_runs.h"
#include "engine/statements.h"
#include "engine/wal_log.h"
#include "exec/packed_rows.h"
#include "exec/params.h"
#include "exec/spill.h"
#include "pool/pool.h"
#include "sql/bound/bound_write.h"
#include "tree/leaf/encode.h"
#include "tree/paged/streaming_build.h"
#include "tree/tree.h"

namespace qv::engine::schema {
namespace {

// The run bound a test set for the process; 0 for none.
std::atomic<std::uint64_t> g_run_bytes{0};

// A WITHOUT ROWID table's primary-key columns in key order; empty for a rowid table.
std::vector<std::size_t> primary_key_columns(const sql::TableInfo& table) {
  std::vector<std::size_t> key;
  if (!table.without_rowid) return key;
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].primary_key_position) key.push_back(c);
  std::ranges::sort(key, {}, [&](std::size_t c) { return *table.columns[c].primary_key_position; });
  return key;
}

// The tree positions of the index's keys then the row's identity, as the
// table tree stores them; none when a key is not a stored column.
std::optional<std::vector<std::uint64_t>> stored_positions(const exec::TreeLayout& layout, const sql::TableInfo& table,
                                                           const sql::IndexInfo& index) {
  std::vector<std::uint64_t> positions;
  auto stored = [&](std::size_t column) -> std::optional<std::uint64_t> {
    if (column >= layout.column_map.size()) return std::nullopt;
    return layout.column_map[column];
  };
  for (const sql::IndexColumnInfo& key : index.columns) {
    const std::optional<sql::ColumnNumber> column = key.plain_column();
    if (!column) return std::nullopt;
    const std::optional<std::uint64_t> at = stored(*column);
    if (!at) return std::nullopt;
    positions.push_back(*at);
  }
  const std::vector<std::size_t> primary = primary_key_columns(table);
  if (primary.empty()) {
    if (!layout.rowid) return std::nullopt;
    positions.push_back(*layout.rowid);
  }
  for (std::size_t c : primary) {
    const std::optional<std::uint64_t> at = stored(c);
    if (!at) return std::nullopt;
    positions.push_back(*at);
  }
  return positions;
}

// Where an index build's sorted runs go: a spill file, or none for a
// database with no file, whose runs stay in memory as its pages do.
std::shared_ptr<exec::spill::Spill> run_spill(DatabaseState& db) {
  if (db.memory()) return nullptr;
  return db.spill();
}

std::string quoted(std::string_view name) { return sql::catalog_view::quoted_name(name); }

// A name for the row id that no column of the table takes.
std::optional<std::string> rowid_term(const sql::TableInfo& table) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    const bool taken = std::ranges::any_of(
        table.columns, [&](const sql::ColumnInfo& c) { return sql::equals_ignoring_case(c.name, name); });
    if (!taken) return std::string(name);
  }
  return std::nullopt;
}

std::size_t width_of(const sql::TableInfo& table, const sql::IndexInfo& index) {
  const std::size_t identity = table.without_rowid ? primary_key_columns(table).size() : 1;
  return index.columns.size() + identity;
}

}  // namespace

std::uint64_t index_run_bytes(DatabaseState& db) {
  if (const std::uint64_t set = g_run_bytes.load(std::memory_order_relaxed); set != 0) return set;
  const pool::Pool& pool = db.database().pool();
  return std::max<std::uint64_t>(std::uint64_t{4} << 20, pool.budget() * pool.page_size() / 4);
}

ScopedIndexRunBytes::ScopedIndexRunBytes(std::uint64_t bytes) : before_(g_run_bytes.exchange(bytes)) {}
ScopedIndexRunBytes::~ScopedIndexRunBytes() { g_run_bytes.store(before_); }

bool leaf_path_serves(DatabaseState& db, const sql::TableInfo& table, const sql::IndexInfo& index) {
  if (index.partial_sql) return false;
  const std::shared_ptr<const exec::TreeLayout> layout = db.layout(table.root);
  return layout && db.open_tree(table.root) && stored_positions(*layout, table, index).has_value();
}

namespace {

// The entries through SELECT <keys>, <identity> FROM <schema>.<table> [WHERE <where>],
// run by the connection.
Result<BoundedEntries> query_index_entries(const SchemaTarget& target, const sql::TableInfo& table,
                                           const sql::IndexInfo& index, const tree::PagedTree& shape,
                                           std::uint64_t bound) {
  std::string terms;
  auto add = [&](const std::string& term) {
    if (!terms.empty()) terms += ", ";
    terms += term;
  };
  for (const sql::IndexColumnInfo& key : index.columns) {
    if (std::optional<std::string> computed = key.computed_text(table)) {
      add(*computed);
      continue;
    }
    if (!key.column) return fail(misuse_error("an index key that is neither"));
    if (*key.column >= table.columns.size()) return fail(misuse_error("an index on a column the table has not got"));
    add(quoted(table.columns[*key.column].name));
  }
  const std::vector<std::size_t> primary = primary_key_columns(table);
  if (primary.empty()) {
    const std::optional<std::string> rowid = rowid_term(table);
    if (!rowid) return fail(misuse_error("an index on a table whose row id no name reaches"));
    add(*rowid);
  }
  for (std::size_t c : primary) add(quoted(table.columns[c].name));
  std::string text = "SELECT " + terms + " FROM " + target.qualified(table.name);
  if (index.partial_sql) text += " WHERE (" + *index.partial_sql + ")";
  // The rows come packed, a few bytes a value, and are read back from there.
  QV_TRY(std::shared_ptr<const CompiledStatement> compiled, statements::prepare(target.connection, text));
  exec::physical::params::Params params;
  exec::PackedRows selected;
  QV_TRY_VOID(statements::execute(target.connection, *compiled, params, &selected));
  BoundedEntries entries(shape, width_of(table, index), selected.size(), bound, run_spill(target.owner));
  std::vector<tree::Datum> row;
  for (std::size_t at = 0;;) {
    QV_TRY(const bool more, selected.read(at, row));
    if (!more) break;
    QV_TRY_VOID(entries.add(row));
  }
  return entries;
}

// The entries of the index (its root already set to its tree id): the leaf
// path where it serves, the query path otherwise.
Result<BoundedEntries> collect_index_entries(const SchemaTarget& target, const sql::TableInfo& table,
                                             const sql::IndexInfo& index, const tree::PagedTree& shape,
                                             std::uint64_t bound) {
  DatabaseState& db = target.owner;
  if (!leaf_path_serves(db, table, index)) return query_index_entries(target, table, index, shape, bound);
  const std::shared_ptr<const exec::TreeLayout> layout = db.layout(table.root);
  tree::PagedTree* rows = db.open_tree(table.root);
  const std::vector<std::uint64_t> positions = *stored_positions(*layout, table, index);
  BoundedEntries entries(shape, positions.size(), rows->row_count(), bound, run_spill(db));
  const std::vector<std::size_t> columns(positions.begin(), positions.end());
  QV_TRY_VOID(rows->visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY_VOID(leaf.visit_live(columns, [&](std::span<const tree::Datum> row) -> Result<void> {
      return entries.add(row);
    }));
    return true;
  }));
  return entries;
}

// Whether two neighbours of the tree's order collide in their first
// `compared` columns: equal under the tree's key order, no NULL among them.
class NeighbourCheck {
 public:
  NeighbourCheck(const tree::PagedTree& shape, std::size_t compared) : shape_(shape), compared_(compared) {}
  // Whether the entry collides with the one before it.
  bool collides(std::span<const tree::Datum> entry) {
    const std::span<const tree::Datum> keys = entry.first(compared_);
    if (std::ranges::any_of(keys, [](const tree::Datum& d) { return d.is_null(); })) {
      previous_valid_ = false;
      return false;
    }
    key_.clear();
    shape_.key_form().encode_into(keys, shape_.key_collations(), shape_.key_order(), key_);
    const bool same = previous_valid_ && key_ == previous_;
    std::swap(previous_, key_);
    previous_valid_ = true;
    return same;
  }

 private:
  const tree::PagedTree& shape_;
  std::size_t compared_;
  ByteVec previous_;
  ByteVec key_;
  bool previous_valid_ = false;
};

// The rows a leaf-by-leaf build waits on before it writes the leaves they
// fill: past the rows it kept the last time, as many as take this many bytes
// of cells, or this many bytes of their texts and blobs. The rows of the
// leaf left open are measured and kept again with the next batch, so a batch
// spans many leaves: a batch of a few rows would measure each row several
// times over.
constexpr std::size_t kStreamedBytes = std::size_t{1} << 20;

// The rows a batch waits on past the ones kept: as many as take
// kStreamedBytes of cells, and at least 1024.
std::size_t streamed_rows(std::size_t width) {
  return std::max<std::size_t>(1024, kStreamedBytes / (std::max<std::size_t>(width, 1) * IndexEntries::kCellBytes));
}

// The tree built leaf by leaf from the merged runs.
Result<tree::PagedTree> build_from_merge(DatabaseState& db, const exec::BuiltLayout& built, std::uint64_t tree_id,
                                         MergedEntries& merged) {
  const std::size_t width = built.layout.width;
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  QV_TRY(tree::StreamingBuild build,
         tree::StreamingBuild::start(db.database(), &log, tree_id, built.columns, width));
  const std::size_t batch_rows = streamed_rows(width);
  IndexEntries open(width, batch_rows);
  IndexEntries rest(width, batch_rows);
  std::size_t rows_due = batch_rows;
  std::size_t bytes_due = kStreamedBytes;
  std::vector<tree::Datum> values(width);
  for (;;) {
    QV_TRY(const std::optional<std::span<const tree::Datum>> entry, merged.next());
    if (!entry) break;
    open.add(*entry);
    if (open.count() < rows_due && open.value_bytes() < bytes_due) continue;
    QV_TRY(const std::size_t taken, build.write_filled(AddedEntries(open)));
    // The rows of the open leaf come again, first, in the next batch.
    rest.clear();
    for (std::size_t r = taken; r < open.count(); ++r) {
      for (std::size_t c = 0; c < width; ++c) values[c] = open.value(r, c);
      rest.add(values);
    }
    std::swap(open, rest);
    rows_due = open.count() + batch_rows;
    bytes_due = open.value_bytes() + kStreamedBytes;
  }
  return build.finish(AddedEntries(open));
}

void fill_shape(BuiltTree& out, const tree::PagedTree& tree) {
  out.root = tree.root();
  out.first_leaf = tree.cached_shape() ? tree.cached_shape()->leftmost : tree.root();
  out.leaf_count = tree.leaf_count();
  out.row_count = tree.row_count();
}

// Whether two neighbours of the rows, in the tree's order, collide.
bool rows_collide(const tree::PagedTree& shape, const tree::Rows& rows, std::size_t compared) {
  NeighbourCheck check(shape, compared);
  std::vector<tree::Datum> keys(compared);
  for (std::size_t r = 0; r < rows.len(); ++r) {
    for (std::size_t c = 0; c < compared; ++c) keys[c] = rows.value(r, c);
    if (check.collides(keys)) return true;
  }
  return false;
}

// The tree built leaf by leaf from the runs kept in memory, through their
// merged order: the leaves and pages the build from runs in a file makes.
Result<tree::PagedTree> build_from_held(DatabaseState& db, const exec::BuiltLayout& built, std::uint64_t tree_id,
                                        std::span<const HeldRun> runs, std::span<const HeldPlace> order) {
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  QV_TRY(tree::StreamingBuild build,
         tree::StreamingBuild::start(db.database(), &log, tree_id, built.columns, built.layout.width));
  QV_TRY(const std::size_t taken, build.write_filled(HeldRunRows(runs, order)));
  return build.finish(HeldRunRows(runs, order.subspan(taken)));
}

// The tree built at once from rows in its order.
Result<void> build_from_rows(DatabaseState& db, const exec::BuiltLayout& built, std::uint64_t tree_id,
                             const tree::Rows& rows, BuiltTree& out) {
  auto start = std::chrono::steady_clock::now();
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  out.flatten = nanoseconds_since(start);
  start = std::chrono::steady_clock::now();
  QV_TRY(tree::PagedTree tree,
         tree::PagedTree::bulk_build_rows(db.database(), &log, tree_id, built.columns, built.layout.width, rows));
  out.pack = nanoseconds_since(start);
  fill_shape(out, tree);
  return {};
}

}  // namespace

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  const auto spent = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
}

Result<BuiltTree> build_index_tree(const SchemaTarget& target, const sql::TableInfo& table,
                                   const sql::IndexInfo& index) {
  DatabaseState& db = target.owner;
  BuiltTree out;
  const exec::BuiltLayout built = layouts::of_index(table, index);
  const std::size_t width = built.layout.width;
  pool::Database& file = db.database();
  // A handle of the tree's key order, to order the entries as the tree will.
  const tree::PagedTree shape = tree::PagedTree::attach(file.pool(), index.root, 0, built.columns, width, 0, 0);
  const std::uint64_t bound = index_run_bytes(db);
  auto start = std::chrono::steady_clock::now();
  QV_TRY(BoundedEntries entries, collect_index_entries(target, table, index, shape, bound));
  if (entries.held().width() != width) return fail(internal_error("an index's entries do not fit its layout"));
  const auto collision = [&] {
    return DbError::with_text(code::kConstraintUnique, sql::dml::unique_message(table, index));
  };

  if (entries.spilled()) {
    // The runs are merged once to find a collision before any page is
    // written, and once more into the tree.
    QV_TRY(SpilledRuns runs, entries.finish());
    out.sort = entries.spill_nanoseconds();
    out.scan = nanoseconds_since(start) - out.sort;
    if (runs.in_memory()) {
      // Runs kept in memory are merged into one order where they lie, and
      // built from it leaf by leaf.
      start = std::chrono::steady_clock::now();
      const std::vector<HeldPlace> order = merged_order(runs.held());
      out.sort += nanoseconds_since(start);
      if (index.unique) {
        start = std::chrono::steady_clock::now();
        if (rows_collide(shape, HeldRunRows(runs.held(), order), index.columns.size())) return fail(collision());
        out.unique = nanoseconds_since(start);
      }
      start = std::chrono::steady_clock::now();
      QV_TRY(tree::PagedTree tree, build_from_held(db, built, index.root, runs.held(), order));
      out.pack = nanoseconds_since(start);
      fill_shape(out, tree);
      return out;
    }
    QV_TRY(MergedEntries merged, MergedEntries::open(std::move(runs), bound));
    if (index.unique) {
      start = std::chrono::steady_clock::now();
      NeighbourCheck check(shape, index.columns.size());
      for (;;) {
        QV_TRY(const std::optional<std::span<const tree::Datum>> entry, merged.next());
        if (!entry) break;
        if (check.collides(*entry)) return fail(collision());
      }
      merged.rewind();
      out.unique = nanoseconds_since(start);
    }
    start = std::chrono::steady_clock::now();
    QV_TRY(tree::PagedTree tree, build_from_merge(db, built, index.root, merged));
    out.pack = nanoseconds_since(start);
    fill_shape(out, tree);
    return out;
  }

  const IndexEntries& held = entries.held();
  out.scan = nanoseconds_since(start);
  start = std::chrono::steady_clock::now();
  const std::vector<std::uint32_t> order = held.sorted_order(shape, width);
  out.sort = nanoseconds_since(start);
  if (index.unique) {
    start = std::chrono::steady_clock::now();
    if (held.first_collision(shape, order, index.columns.size())) return fail(collision());
    out.unique = nanoseconds_since(start);
  }
  const OrderedEntries rows(held, order);
  QV_TRY_VOID(build_from_rows(db, built, index.root, rows, out));
  return out;
}

}  // namespace qv::engine::schema
