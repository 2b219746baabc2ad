#pragma once
// Test doubles for replaying trees through the real log: a tree log that
// hands every record to a transaction of the engine, and the recovery target
// that puts pages back the way the engine's recovery will: page images are
// installed stamped with their record's lsn, row records go to the row
// replay, and a page already stamped at or past a record is left alone.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pool/file.h"
#include "tree/tree_log.h"
#include "txn/engine.h"
#include "txn/redo.h"
#include "wal/recover.h"

namespace qv::txn::testing {

// Logs through the transaction; keeps no undo (the workloads never roll back).
class TransactionLog final : public tree::TreeLog {
 public:
  explicit TransactionLog(Transaction& txn) : txn_(&txn) {}
  Result<std::uint64_t> log(const wal::Record& record) override { return txn_->log(record); }
  bool is_logging() const override { return false; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const tree::Datum>, std::optional<tree::OwnedRow>) override { return {}; }
  Result<void> undo_from_page(std::uint64_t, std::span<const tree::Datum>, tree::SharedImage, std::uint32_t,
                              std::uint32_t) override {
    return {};
  }

 private:
  Transaction* txn_;
};

// Three columns, the first the key: Int64, Int64, Text.
std::vector<tree::ColumnSpec> key_number_text_layout();

class TreeRedo final : public wal::Redo {
 public:
  TreeRedo(pool::Database& db, RowRedo& rows) : db_(&db), rows_(&rows) {}

  // None for a page past the file's page count; CORRUPT for one the file
  // holds damaged or has lost the bytes of.
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override;
  Result<void> redo(const wal::Record& record, const std::vector<bool>& needs) override;

  // One answer per page of the record: whether its stamp lies below the record.
  std::vector<bool> needs_of(const wal::Record& record);
  // Whether the record is one this target applies (PageWritten, Commit and
  // the other pageless records are not).
  static bool applies(const wal::Record& record);

 private:
  Result<void> install_stamped(std::uint64_t page, ByteSpan image, std::uint64_t lsn);

  pool::Database* db_;
  RowRedo* rows_;
};

}  // namespace qv::txn::testing
