/*
 * Translates between the rows modules exchange with their shadow tables and the datums a paged
 * tree stores, then runs each read, scan, write or delete against the tree named by its root id.
 * Lookups and scans hand out owned copies, except the single-row visit, which lends bytes from a
 * pinned leaf. Writes share one log, built from the database's transaction when first needed and
 * then kept by the store. A root without a tree reads as an empty table and makes a delete do
 * nothing, while writing a row to it fails.
 */
#include "engine/vtab/stores.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <vector>

#include "engine/state.h"
#include "engine/wal_log.h"
#include "engine/vtab/stages.h"
#include "sql/vtab/key_order.h"

namespace qv::engine::vtab {
namespace {

// Datums over the values' bytes, valid while the values live.
std::vector<tree::Datum> datums_of(const shadow::Row& values) {
  std::vector<tree::Datum> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    switch (v.storage_class()) {
      case StorageClass::Null: out.push_back(tree::Datum::null()); break;
      case StorageClass::Integer: out.push_back(tree::Datum::integer(v.as_integer())); break;
      case StorageClass::Real: out.push_back(tree::Datum::real(v.as_real())); break;
      case StorageClass::Text: out.push_back(tree::Datum::text(v.span())); break;
      case StorageClass::Blob: out.push_back(tree::Datum::blob(v.span())); break;
    }
  }
  return out;
}

// Text and blobs are copied here, so the value may outlive the leaf or row the datum points into.
Result<Value> value_of(const tree::Datum& d) {
  switch (d.kind()) {
    case tree::DatumKind::Null: return Value::null();
    case tree::DatumKind::Integer: return Value::integer(d.as_integer());
    case tree::DatumKind::Real: return Value::real(d.as_real());
    case tree::DatumKind::Text: return Value::owned_text(d.bytes());
    case tree::DatumKind::Blob: return Value::owned_blob(d.bytes());
  }
  return Value::null();
}

// A value over the datum's bytes, valid while they live.
Value borrowed_value_of(const tree::Datum& d) {
  switch (d.kind()) {
    case tree::DatumKind::Null: return Value::null();
    case tree::DatumKind::Integer: return Value::integer(d.as_integer());
    case tree::DatumKind::Real: return Value::real(d.as_real());
    case tree::DatumKind::Text: return Value::borrowed_text(d.bytes());
    case tree::DatumKind::Blob: return Value::borrowed_blob(d.bytes());
  }
  return Value::null();
}

// Copies at most `width` leading columns: a width of 2 on a five-column row gives two values, and
// a width beyond the row's size gives the whole row.
template <class Datums>
Result<shadow::Row> row_of(const Datums& datums, std::size_t width) {
  shadow::Row out;
  const std::size_t n = std::min<std::size_t>(width, datums.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    QV_TRY(Value v, value_of(datums[i]));
    out.push_back(std::move(v));
  }
  return out;
}

// Gives 0 when the row is empty or does not begin with an integer, so a rowid visitor sees 0 for
// such rows.
std::int64_t rowid_of(const shadow::Row& row) {
  return !row.empty() && row[0].is_integer() ? row[0].as_integer() : 0;
}

// The largest size_t, so the minimum taken in row_of is the row's own size.
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

}  // namespace

// Root 0 stands for no tree and is answered without asking the database; callers must test for
// null.
tree::PagedTree* ReadStore::tree_of(std::uint32_t root) { return root == 0 ? nullptr : db_->open_tree(root); }

// The row id alone is the key, and with all columns asked for, the row returned still has the row
// id at position 0.
Result<std::optional<shadow::Row>> ReadStore::read_row(std::uint32_t root, std::int64_t rowid) {
  return read_keyed(root, shadow::Row{Value::integer(rowid)}, kAll);
}

// Finds the leaf for the key, looks the key up in it and lends the values without copying text or
// blobs. The answer is false when the row is absent and true once the visitor has succeeded; a
// visitor's error is passed on.
Result<bool> ReadStore::visit_row(std::uint32_t root, std::int64_t rowid, const shadow::BorrowedRowVisitor& visit) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree) return false;
  pool::Pool& pool = db_->database().pool();
  const std::array<tree::Datum, 1> key{tree::Datum::integer(rowid)};
  const tree::KeyBytes encoded = tree->encode_key_small(key);
  // The leaf stays pinned while the visitor reads the values it lends.
  QV_TRY(tree::LeafGuard at, tree->descend_guard(pool, encoded.bytes()));
  QV_TRY(tree::LeafRef parsed, tree::LeafRef::parse(at.guard.bytes()));
  // The hit's index is a position within `base`, so the extents and values below are read through
  // this same view.
  const tree::LeafRef base = tree->ordered(parsed);
  QV_TRY(tree::LeafHit hit, tree->hit_in(base, key));
  if (hit.kind == tree::LeafHit::Kind::Absent) return false;
  // The index counts either sorted rows, read column by column, or delta rows, so this one test
  // has to choose both the extents reader and the value reader.
  const bool sorted = hit.kind == tree::LeafHit::Kind::Sorted;
  QV_TRY(tree::Extents extents,
         sorted ? tree->read_extents_row(pool, base, hit.index) : tree->read_extents_delta(pool, base, hit.index));
  // `extents` is passed by pointer and backs values lent below, so like the pinned leaf it must
  // live until the visitor returns.
  const tree::LeafRef leaf = base.with_extents(&extents);
  shadow::Row row;
  row.reserve(leaf.columns());
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    if (sorted) {
      QV_TRY(tree::MiniColumn column, leaf.column(c));
      QV_TRY(tree::Datum d, column.value(hit.index));
      row.push_back(borrowed_value_of(d));
    } else {
      QV_TRY(tree::Datum d, leaf.delta_value(hit.index, c));
      row.push_back(borrowed_value_of(d));
    }
  }
  // The row holds borrowed values, so a visitor that wants to keep one has to copy it before
  // returning.
  QV_TRY_VOID(visit(row));
  return true;
}

Result<std::optional<shadow::Row>> ReadStore::read_keyed(std::uint32_t root, const shadow::Row& key,
                                                         std::size_t width) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree) return std::optional<shadow::Row>();
  const std::vector<tree::Datum> datums = datums_of(key);
  QV_TRY(std::optional<tree::OwnedRow> found, tree->point(db_->database().pool(), datums));
  if (!found) return std::optional<shadow::Row>();
  // The views point into `found`; row_of copies from them, so the result stays valid after `found`
  // is gone.
  std::vector<tree::Datum> views;
  views.reserve(found->size());
  for (const tree::OwnedDatum& d : *found) views.push_back(d.view());
  QV_TRY(shadow::Row row, row_of(views, width));
  return std::optional<shadow::Row>(std::move(row));
}

Result<void> ReadStore::write_row(std::uint32_t, std::int64_t, const shadow::Row&) {
  return fail(shadow::write_while_reading());
}
Result<void> ReadStore::delete_row(std::uint32_t, std::int64_t) { return fail(shadow::write_while_reading()); }
Result<void> ReadStore::write_keyed(std::uint32_t, std::size_t, const shadow::Row&) {
  return fail(shadow::write_while_reading());
}
Result<void> ReadStore::delete_keyed(std::uint32_t, const shadow::Row&) { return fail(shadow::write_while_reading()); }

// Answers 0 for a missing tree, for one without rows, and for one whose largest row id is
// negative: a table holding only -5 gives 0.
Result<std::int64_t> ReadStore::max_rowid(std::uint32_t root) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree) return std::int64_t{0};
  // From the last leaf leftwards until a leaf holds a live row: a last leaf
  // emptied by deletes must not hide the largest row id.
  std::optional<std::int64_t> largest;
  QV_TRY_VOID(tree->visit_reverse(db_->database().pool(), std::nullopt, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<std::vector<tree::Datum>> live, leaf.live());
    // Compares all live rows of the leaf, so the result does not depend on the order live() gives
    // them in.
    for (const std::vector<tree::Datum>& row : live)
      if (!row.empty() && row[0].is_integer() && (!largest || row[0].as_integer() > *largest))
        largest = row[0].as_integer();
    // True asks for another leaf, so the walk ends at the first one that gave a row id.
    return !largest.has_value();
  }));
  return largest && *largest > 0 ? *largest : std::int64_t{0};
}

Result<void> ReadStore::scan(std::uint32_t root, const shadow::RowVisitor& visit) {
  return scan_keyed(root, [&](const shadow::Row& row) { return visit(rowid_of(row), row); });
}

Result<void> ReadStore::scan_from(std::uint32_t root, std::int64_t rowid, const shadow::RowVisitor& visit) {
  return scan_keyed_from(root, shadow::Row{Value::integer(rowid)},
                         [&](const shadow::Row& row) { return visit(rowid_of(row), row); });
}

// A visitor answering false ends the scan without an error: the false leaves the row loop and also
// stops the leaf walk.
Result<void> ReadStore::scan_keyed(std::uint32_t root, const shadow::KeyedVisitor& visit) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree) return {};
  QV_TRY_VOID(tree->visit_leaves(db_->database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<std::vector<tree::Datum>> live, leaf.live());
    for (const std::vector<tree::Datum>& datums : live) {
      QV_TRY(shadow::Row row, row_of(datums, kAll));
      QV_TRY(bool more, visit(row));
      if (!more) return false;
    }
    return true;
  }));
  return {};
}

// Begins at the leaf the encoded key leads to instead of reading the table from its start.
Result<void> ReadStore::scan_keyed_from(std::uint32_t root, const shadow::Row& key,
                                        const shadow::KeyedVisitor& visit) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree) return {};
  const std::vector<tree::Datum> datums = datums_of(key);
  const tree::KeyBytes start = tree->encode_key_small(datums);
  QV_TRY_VOID(tree->visit_range(db_->database().pool(), start.bytes(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<std::vector<tree::Datum>> live, leaf.live());
    for (const std::vector<tree::Datum>& stored : live) {
      QV_TRY(shadow::Row row, row_of(stored, kAll));
      // The starting leaf can also hold rows before the key: starting at 10 in a leaf of 7, 9, 10
      // and 12, rows 7 and 9 are skipped and 12 is visited.
      if (sql::vtab::key_sorts_below(row, key)) continue;
      QV_TRY(bool more, visit(row));
      if (!more) return false;
    }
    return true;
  }));
  return {};
}

WriteStore::~WriteStore() = default;

Result<tree::TreeLog*> WriteStore::log() {
  // The first write gets the transaction and later ones reuse the log, so one store serves one
  // transaction. When no transaction can be had nothing is cached, and the next write asks again.
  if (!log_) {
    QV_TRY(txn::Transaction * txn, db_->writing());
    log_ = std::make_unique<WalLog>(*txn);
  }
  return log_.get();
}

Result<void> WriteStore::put(std::uint32_t root, const shadow::Row& row, std::optional<std::int64_t> rowid) {
  StageClock clock;
  std::vector<tree::Datum> datums = datums_of(row);
  // A given row id replaces whatever the module put in the first column: row id 7 with (NULL, 'x')
  // stores (7, 'x').
  if (rowid && !datums.empty()) datums[0] = tree::Datum::integer(*rowid);
  tree::PagedTree* tree = tree_of(root);
  // Unlike a delete, a write to a root without a tree would lose its row, so it is an error.
  if (!tree) return fail(shadow::no_table_for_root());
  // This lap covers converting the row and opening the tree; getting the log is timed with the
  // tree write.
  const Nanos before = clock.lap();
  QV_TRY(tree::TreeLog * log, this->log());
  QV_TRY(bool replaced, tree->put(db_->database(), *log, datums));
  (void)replaced;
  // Reached only after a successful put, so a failed write adds nothing to the record.
  if (clock.on()) {
    ModuleStageNanos& stages = stage_record();
    add_saturating(stages.store_before_tree, before);
    add_saturating(stages.store_tree_writes, clock.lap());
    add_saturating(stages.store_writes, 1);
  }
  return {};
}

Result<void> WriteStore::remove(std::uint32_t root, const shadow::Row& key) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree) return {};
  const std::vector<tree::Datum> datums = datums_of(key);
  QV_TRY(tree::TreeLog * log, this->log());
  // Whether a row was there is not looked at, so deleting an absent key is no error here.
  QV_TRY(std::optional<tree::OwnedRow> removed, tree->delete_key(db_->database(), *log, datums));
  (void)removed;
  return {};
}

Result<void> WriteStore::remove_run(tree::PagedTree& tree, std::span<const std::vector<tree::Datum>> run) {
  QV_TRY(tree::TreeLog * log, this->log());
  std::optional<std::uint64_t> hint;
  const tree::DeleteCallback ignore = [](std::span<const tree::Datum>) -> Result<void> { return {}; };
  // Each call takes the run's rows in one leaf (at least one key, present or not).
  for (std::size_t at = 0; at < run.size();) {
    QV_TRY(const std::size_t taken, tree.delete_sorted(db_->database(), *log, run.subspan(at), hint, ignore, false));
    // Moves on by at least one key even when a call reports none, so the loop always ends: a run
    // of 5 taken as 3 and then 2 goes from 0 to 3 to 5.
    at += std::max<std::size_t>(taken, 1);
  }
  return {};
}

Result<void> WriteStore::delete_rows(std::uint32_t root, std::span<const std::int64_t> rowids) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree || rowids.empty()) return {};
  std::vector<std::vector<tree::Datum>> run;
  run.reserve(rowids.size());
  for (const std::int64_t rowid : rowids) run.push_back({tree::Datum::integer(rowid)});
  // A strictly ascending list is used as it is. Otherwise it is sorted first, because std::unique
  // drops only equal neighbours: 5, 3, 5 becomes 3, 5, 5 and then 3, 5.
  if (!std::ranges::is_sorted(rowids) || std::ranges::adjacent_find(rowids) != rowids.end()) {
    std::ranges::sort(run, {}, [](const std::vector<tree::Datum>& key) { return key[0].as_integer(); });
    run.erase(std::unique(run.begin(), run.end(),
                          [](const auto& a, const auto& b) { return a[0].as_integer() == b[0].as_integer(); }),
              run.end());
  }
  return remove_run(*tree, run);
}

Result<void> WriteStore::delete_keys(std::uint32_t root, std::span<const shadow::Row> keys) {
  tree::PagedTree* tree = tree_of(root);
  if (!tree || keys.empty()) return {};
  // The whole list is checked before anything is deleted, so the fallback starts with all the keys
  // still to do.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // Keys out of order go one at a time.
    if (!sql::vtab::key_sorts_below(keys[i - 1], keys[i])) return ShadowStore::delete_keys(root, keys);
  }
  // These datums borrow from `keys`, which must stay unchanged until the run is removed.
  std::vector<std::vector<tree::Datum>> run;
  run.reserve(keys.size());
  for (const shadow::Row& key : keys) run.push_back(datums_of(key));
  return remove_run(*tree, run);
}

Result<void> WriteStore::write_row(std::uint32_t root, std::int64_t rowid, const shadow::Row& values) {
  return put(root, values, rowid);
}
Result<void> WriteStore::delete_row(std::uint32_t root, std::int64_t rowid) {
  return remove(root, shadow::Row{Value::integer(rowid)});
}
// The key count is not used, and without a row id the first column is stored as given.
Result<void> WriteStore::write_keyed(std::uint32_t root, std::size_t, const shadow::Row& row) {
  return put(root, row, std::nullopt);
}
Result<void> WriteStore::delete_keyed(std::uint32_t root, const shadow::Row& key) { return remove(root, key); }

}  // namespace qv::engine::vtab
