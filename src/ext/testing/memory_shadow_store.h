#pragma once
// A shadow store in memory for module tests, keeping the store contract the
// engine's stores keep: unknown roots read as empty and refuse writes, and
// its read-only view refuses every write. It keeps a transaction with nested
// savepoints the way the engine's database does, so that a module's shadow
// rows are undone by ROLLBACK and ROLLBACK TO just as its own state is.

#include <cstdint>
#include <map>
#include <vector>

#include "ext/shadow/shadow_store.h"

namespace qv::ext::testing {

// Orders whole keys: value by value under BINARY, a shorter key below a longer one it begins.
struct KeyLess {
  bool operator()(const shadow::Row& a, const shadow::Row& b) const;
};

class MemoryShadowStore final : public shadow::ShadowStore {
 public:
  // A new empty table; its root is returned (roots count from 2).
  std::uint32_t create_table();
  void drop_table(std::uint32_t root);
  bool has_table(std::uint32_t root) const { return tables_.contains(root); }
  // The rows of either kind a table holds (0 for an unknown root).
  std::size_t row_count(std::uint32_t root) const;

  // Transaction state: begin() is implicit at the first savepoint or write.
  void begin();
  void commit();
  void rollback();
  void savepoint(std::int32_t level);
  void release(std::int32_t level);
  void rollback_to(std::int32_t level);
  bool in_transaction() const { return base_.has_value(); }

  // The store as a query sees it: reads pass through, writes fail.
  shadow::ShadowStore& read_only_view() { return view_; }

  Result<std::optional<shadow::Row>> read_row(std::uint32_t root, std::int64_t rowid) override;
  Result<void> write_row(std::uint32_t root, std::int64_t rowid, const shadow::Row& values) override;
  Result<void> delete_row(std::uint32_t root, std::int64_t rowid) override;
  Result<std::int64_t> max_rowid(std::uint32_t root) override;
  Result<void> scan(std::uint32_t root, const shadow::RowVisitor& visit) override;
  Result<void> scan_from(std::uint32_t root, std::int64_t rowid, const shadow::RowVisitor& visit) override;
  Result<std::optional<shadow::Row>> read_keyed(std::uint32_t root, const shadow::Row& key, std::size_t width) override;
  Result<void> write_keyed(std::uint32_t root, std::size_t key_count, const shadow::Row& row) override;
  Result<void> delete_keyed(std::uint32_t root, const shadow::Row& key) override;
  Result<void> scan_keyed(std::uint32_t root, const shadow::KeyedVisitor& visit) override;
  Result<void> scan_keyed_from(std::uint32_t root, const shadow::Row& key, const shadow::KeyedVisitor& visit) override;

 private:
  struct Table {
    std::map<std::int64_t, shadow::Row> rows;
    std::map<shadow::Row, shadow::Row, KeyLess> keyed;
  };
  using Tables = std::map<std::uint32_t, Table>;

  class ReadOnlyView final : public shadow::ShadowStore {
   public:
    explicit ReadOnlyView(MemoryShadowStore& store) : store_(store) {}
    Result<std::optional<shadow::Row>> read_row(std::uint32_t root, std::int64_t rowid) override {
      return store_.read_row(root, rowid);
    }
    Result<void> write_row(std::uint32_t, std::int64_t, const shadow::Row&) override {
      return fail(shadow::write_while_reading());
    }
    Result<void> delete_row(std::uint32_t, std::int64_t) override { return fail(shadow::write_while_reading()); }
    Result<std::int64_t> max_rowid(std::uint32_t root) override { return store_.max_rowid(root); }
    Result<void> scan(std::uint32_t root, const shadow::RowVisitor& visit) override { return store_.scan(root, visit); }
    Result<void> scan_from(std::uint32_t root, std::int64_t rowid, const shadow::RowVisitor& visit) override {
      return store_.scan_from(root, rowid, visit);
    }
    Result<std::optional<shadow::Row>> read_keyed(std::uint32_t root, const shadow::Row& key,
                                                  std::size_t width) override {
      return store_.read_keyed(root, key, width);
    }
    Result<void> write_keyed(std::uint32_t, std::size_t, const shadow::Row&) override {
      return fail(shadow::write_while_reading());
    }
    Result<void> delete_keyed(std::uint32_t, const shadow::Row&) override { return fail(shadow::write_while_reading()); }
    Result<void> scan_keyed(std::uint32_t root, const shadow::KeyedVisitor& visit) override {
      return store_.scan_keyed(root, visit);
    }
    Result<void> scan_keyed_from(std::uint32_t root, const shadow::Row& key,
                                 const shadow::KeyedVisitor& visit) override {
      return store_.scan_keyed_from(root, key, visit);
    }

   private:
    MemoryShadowStore& store_;
  };

  Table* find(std::uint32_t root);
  Result<Table*> writable(std::uint32_t root);

  Tables tables_;
  std::uint32_t next_root_ = 2;
  std::optional<Tables> base_;                             // as the transaction found it
  std::vector<std::pair<std::int32_t, Tables>> marks_;     // savepoint level, tables as it found them
  ReadOnlyView view_{*this};
};

}  // namespace qv::ext::testing
