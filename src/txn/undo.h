#pragma once
// The undo buffer of a writing transaction: the key and earlier bytes of every
// row it changed, in order, with named savepoints marking positions; and the
// sinks that put undone changes back into their trees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::txn {

struct UndoChange {
  ByteVec key;
  std::optional<ByteVec> before;  // absent when the change created the row
  std::uint64_t tree = 0;
  friend bool operator==(const UndoChange&, const UndoChange&) = default;
};

struct Publication {
  ByteVec key;
  std::uint64_t tree = 0;
  std::optional<ByteVec> before;
};

class UndoBuffer {
 public:
  void record(std::uint64_t tree, ByteSpan key, std::optional<ByteVec> before);
  void savepoint(std::string_view name);
  std::vector<std::string> savepoints() const;
  // The entries recorded after the newest savepoint of that name, newest
  // first; newer savepoints are dropped, the found one stays.
  Result<std::vector<UndoChange>> rollback_to(std::string_view name);
  // Drops the newest savepoint of that name and every newer one.
  Result<void> release(std::string_view name);
  // Every entry, newest first; the savepoints are dropped.
  std::vector<UndoChange> take_all();
  // Every entry, oldest first; the savepoints are dropped.
  std::vector<Publication> take_for_publication();
  // Drops every entry and savepoint.
  void clear() {
    entries_.clear();
    savepoints_.clear();
  }
  // Puts entries taken newest first back, oldest first at the end of the buffer.
  void put_back(std::vector<UndoChange> newest_first);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::optional<std::size_t> find(std::string_view name) const;

  std::vector<UndoChange> entries_;
  std::vector<std::pair<std::string, std::size_t>> savepoints_;
};

// Puts an undone change back. A sink that restores into trees writes each
// restore through the rolling-back transaction's log: recovery redoes a
// rolled-back transaction's records, restores included, so that the pages
// its splits and merges left come back as later records expect them.
class UndoSink {
 public:
  virtual ~UndoSink() = default;
  virtual Result<void> restore(const UndoChange& change) = 0;
};

// Refuses every change: a transaction without trees to restore into.
class RefuseUndo final : public UndoSink {
 public:
  Result<void> restore(const UndoChange& change) override;
};

// Keeps a copy of every change it is handed.
class RecordingUndo final : public UndoSink {
 public:
  Result<void> restore(const UndoChange& change) override {
    restored.push_back(change);
    return {};
  }
  std::vector<UndoChange> restored;
};

}  // namespace qv::txn
