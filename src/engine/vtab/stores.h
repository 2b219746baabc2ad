#pragma once
// The shadow-table stores the engine hands to virtual-table modules. A
// shadow table is an ordinary table of the database, named to a module by
// its stored tree id; its rows are the tree's rows: a rowid table's begin
// with the row id, a WITHOUT ROWID table's with its key. ReadStore reads and
// refuses every write (it is handed out while a cursor answers a query);
// WriteStore writes through the tree layer with the log of its database's
// transaction, begun (within the running batch) at its first write.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ext/shadow/shadow_store.h"
#include "ext/vtab/module.h"
#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::vtab {

class ReadStore : public shadow::ShadowStore {
 public:
  explicit ReadStore(DatabaseState& db) : db_(&db) {}

  Result<std::optional<shadow::Row>> read_row(std::uint32_t root, std::int64_t rowid) override;
  // Lends the values' bytes from the leaf and the value pages read for the
  // row, so a large value is copied once, by the visitor.
  Result<bool> visit_row(std::uint32_t root, std::int64_t rowid, const shadow::BorrowedRowVisitor& visit) override;
  Result<void> write_row(std::uint32_t root, std::int64_t rowid, const shadow::Row& values) override;
  Result<void> delete_row(std::uint32_t root, std::int64_t rowid) override;
  Result<std::int64_t> max_rowid(std::uint32_t root) override;
  Result<void> scan(std::uint32_t root, const shadow::RowVisitor& visit) override;
  Result<void> scan_from(std::uint32_t root, std::int64_t rowid, const shadow::RowVisitor& visit) override;
  Result<std::optional<shadow::Row>> read_keyed(std::uint32_t root, const shadow::Row& key,
                                                std::size_t width) override;
  Result<void> write_keyed(std::uint32_t root, std::size_t key_count, const shadow::Row& row) override;
  Result<void> delete_keyed(std::uint32_t root, const shadow::Row& key) override;
  Result<void> scan_keyed(std::uint32_t root, const shadow::KeyedVisitor& visit) override;
  Result<void> scan_keyed_from(std::uint32_t root, const shadow::Row& key,
                               const shadow::KeyedVisitor& visit) override;

 protected:
  tree::PagedTree* tree_of(std::uint32_t root);
  DatabaseState* db_;
};

class WriteStore final : public ReadStore {
 public:
  explicit WriteStore(DatabaseState& db) : ReadStore(db) {}
  ~WriteStore() override;

  Result<void> write_row(std::uint32_t root, std::int64_t rowid, const shadow::Row& values) override;
  Result<void> delete_row(std::uint32_t root, std::int64_t rowid) override;
  Result<void> write_keyed(std::uint32_t root, std::size_t key_count, const shadow::Row& row) override;
  Result<void> delete_keyed(std::uint32_t root, const shadow::Row& key) override;
  Result<void> delete_rows(std::uint32_t root, std::span<const std::int64_t> rowids) override;
  Result<void> delete_keys(std::uint32_t root, std::span<const shadow::Row> keys) override;

 private:
  Result<void> put(std::uint32_t root, const shadow::Row& row, std::optional<std::int64_t> rowid);
  Result<void> remove(std::uint32_t root, const shadow::Row& key);
  // Deletes the rows of a run of keys in the tree's order, a leaf's at a time.
  Result<void> remove_run(tree::PagedTree& tree, std::span<const std::vector<tree::Datum>> run);
  Result<tree::TreeLog*> log();
  std::unique_ptr<tree::TreeLog> log_;
};

// What a module reaches during one call: the store it may use.
class StoreHost final : public ::qv::vtab::ModuleHost {
 public:
  explicit StoreHost(shadow::ShadowStore& store, const sql::CatalogView* catalog = nullptr)
      : store_(&store), catalog_(catalog) {}
  shadow::ShadowStore* shadow_store() override { return store_; }
  const sql::CatalogView* catalog() const override { return catalog_; }

 private:
  shadow::ShadowStore* store_;
  const sql::CatalogView* catalog_;
};

}  // namespace qv::engine::vtab
