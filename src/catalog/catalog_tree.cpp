/*
 * Stores schema entries as rows of one tree keyed by id, and turns such rows back into entries. A
 * whole-tree build numbers the entries by list position and then points the database's meta at the
 * new root, while single inserts and deletes go through the tree log and address a row by its id.
 * Reading walks the leaves and decodes their live rows; the plain reader runs the one that keeps
 * ids and drops them.
 */
#include "catalog/catalog_tree.h"

#include "base/error.h"
#include "tree/leaf/encode.h"

namespace qv::paged {
namespace {

// The rows of the entries, numbered 1, 2, ... in list order.
class EntryRows final : public tree::Rows {
 public:
  // The rows are encoded up front and owned here because value() hands out views into them, so
  // this object must outlive the build that reads it.
  explicit EntryRows(std::span<const SchemaEntry> entries) {
    rows_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      rows_.push_back(catalog_row(static_cast<std::int64_t>(i + 1), entries[i]));
    }
  }
  std::size_t len() const override { return rows_.size(); }
  tree::Datum value(std::size_t row, std::size_t column) const override {
    // A position outside the rows reads as null, so a row with fewer columns than the reader asks
    // for is padded instead of failing.
    if (row >= rows_.size() || column >= rows_[row].size()) return tree::Datum::null();
    return rows_[row][column].view();
  }

 private:
  std::vector<tree::OwnedRow> rows_;
};

Result<tree::PagedTree> build(pool::Database& db, std::span<const SchemaEntry> entries, bool sync) {
  const EntryRows rows(entries);
  QV_TRY(auto built, tree::PagedTree::bulk_build_rows_syncing(db, nullptr, kCatalogTreeId, schema_layout(),
                                                                kCatalogKeyColumns, rows, sync));
  // The root moves only once the build has succeeded; an error returns above and leaves the
  // recorded root as it was.
  db.meta().catalog_root = built.root();
  return built;
}

}  // namespace

Result<void> insert_entry(tree::PagedTree& catalog, pool::Database& db, tree::TreeLog& log, std::int64_t id,
                          const SchemaEntry& entry) {
  const tree::OwnedRow row = catalog_row(id, entry);
  // The datums borrow from row, which therefore has to live until the insert returns.
  const std::vector<tree::Datum> datums = tree::datum::borrow_row(row);
  QV_TRY(auto previous, catalog.insert(db, log, datums));
  (void)previous;  // a row with the same id is replaced
  return {};
}

Result<bool> delete_entry(tree::PagedTree& catalog, pool::Database& db, tree::TreeLog& log, std::int64_t id) {
  const tree::Datum key[] = {tree::Datum::integer(id)};
  QV_TRY(auto removed, catalog.delete_key(db, log, key));
  return removed.has_value();
}

Result<std::vector<std::pair<std::int64_t, SchemaEntry>>> read_catalog_rows(tree::PagedTree& catalog,
                                                                            pool::Pool& pool) {
  std::vector<std::pair<std::int64_t, SchemaEntry>> out;
  QV_TRY_VOID(catalog.visit_leaves(pool, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(auto rows, leaf.live());
    for (const auto& row : rows) {
      // The key is checked before as_integer() reads it, and one bad row fails the whole read
      // instead of being skipped.
      if (row.empty() || !row[0].is_integer()) {
        return fail(DbError::detailed(code::kCorrupt, "a catalog row's key is not a rowid"));
      }
      QV_TRY(auto entry, entry_from_row(row));
      out.emplace_back(row[0].as_integer(), std::move(entry));
    }
    return true;
  }));
  return out;
}

Result<std::vector<SchemaEntry>> read_catalog(tree::PagedTree& catalog, pool::Pool& pool) {
  QV_TRY(auto rows, read_catalog_rows(catalog, pool));
  std::vector<SchemaEntry> out;
  out.reserve(rows.size());
  for (auto& [id, entry] : rows) out.push_back(std::move(entry));
  return out;
}

Result<tree::PagedTree> write_catalog(pool::Database& db, std::span<const SchemaEntry> entries) {
  return build(db, entries, true);
}

Result<tree::PagedTree> write_new_catalog(pool::Database& db) { return build(db, {}, false); }

Result<tree::PagedTree> attach_catalog(pool::Pool& pool, std::optional<std::uint64_t> catalog_root) {
  // An absent root and a root of 0 both mean that there is no catalog tree.
  if (!catalog_root || *catalog_root == 0) {
    return fail(DbError::detailed(code::kCorrupt, "the database has no catalog tree, so nothing in it can be named"));
  }
  return tree::PagedTree::attach_scanned(pool, kCatalogTreeId, *catalog_root, schema_layout(), kCatalogKeyColumns);
}

}  // namespace qv::paged
