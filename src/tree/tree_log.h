#pragma once
// TreeLog: what every writing operation of a tree reports its changes to. The
// tree registers the undo of a change, then hands the change's log record to
// the log, then changes the page stamped with the number it got back.
// CountingLog writes nothing and numbers its records 8, 16, 24, ...

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "tree/removed_rows.h"
#include "wal/record.h"

namespace qv::tree {

using SharedImage = std::shared_ptr<const ByteVec>;

class TreeLog {
 public:
  virtual ~TreeLog() = default;
  // The record's log sequence number, greater than every one before it.
  virtual Result<std::uint64_t> log(const wal::Record& record) = 0;
  // Whether undo entries are kept; before-images of rows are built only then.
  virtual bool is_logging() const = 0;
  // Whether the records are kept to be read back (replayed after a crash or
  // by another process). A log that keeps none, a database's with no file,
  // lets a leaf change take a cheaper form than the one its record replays
  // byte for byte.
  virtual bool keeps_records() const { return true; }
  virtual void expect_undo(std::size_t n) = 0;
  // Restores the old row under the key, or removes the key when there is none.
  virtual Result<void> undo(std::uint64_t tree, std::span<const Datum> key, std::optional<OwnedRow> old_row) = 0;
  // The same with the old row read later from the page image (kind 0 sorted, 1 delta row).
  virtual Result<void> undo_from_page(std::uint64_t tree, std::span<const Datum> key, SharedImage image,
                                      std::uint32_t kind, std::uint32_t index) = 0;
  // The same for the rows one change removed from a leaf, in the order
  // removed: a log may keep them as one entry; by default each row's undo is
  // registered on its own.
  virtual Result<void> undo_removed(std::uint64_t tree, const RemovedRows& rows);

  // Convenience: logs a record built from its body (a body of one kind or a
  // RecordBody), the record's body constructed from it in place.
  template <class Body>
  Result<std::uint64_t> log_body(Body&& body) {
    const wal::Record record{wal::RecordBody(std::forward<Body>(body))};
    return log(record);
  }
};

class CountingLog final : public TreeLog {
 public:
  explicit CountingLog(std::uint64_t start = 0) : counter_(start) {}

  Result<std::uint64_t> log(const wal::Record& record) override;
  bool is_logging() const override { return false; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const Datum>, std::optional<OwnedRow>) override { return {}; }
  Result<void> undo_from_page(std::uint64_t tree, std::span<const Datum> key, SharedImage image, std::uint32_t kind,
                              std::uint32_t index) override;

  std::uint64_t counter() const { return counter_; }

 private:
  std::uint64_t counter_;
};

}  // namespace qv::tree
