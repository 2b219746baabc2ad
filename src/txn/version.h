#pragma once
// The snapshot clock and the version log of the versioned transaction engine.
// The clock keeps the newest commit timestamp and registers open snapshots;
// the version log keeps, per changed row, its earlier bytes tagged with the
// commit timestamp that replaced them, so older snapshots still see them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::txn {

class Snapshot;

class Clock {
 public:
  struct Shared {
    std::mutex mutex;
    std::map<std::uint64_t, std::uint64_t> registry;  // snapshot id -> timestamp
    std::atomic<std::uint64_t> next_id{0};
  };

  explicit Clock(std::uint64_t latest);
  std::uint64_t latest() const { return latest_.load(); }
  // Raises the latest timestamp by one and returns the new value.
  std::uint64_t advance() { return latest_.fetch_add(1) + 1; }
  // Lowers the latest timestamp to `ts` when it is above it: snapshots taken
  // afterwards read below the commits that failed.
  void take_back_to(std::uint64_t ts);
  // Raises the latest timestamp to `ts` when it is below it: snapshots taken
  // afterwards read the commits replayed up to it.
  void raise_to(std::uint64_t ts);
  Snapshot snapshot();
  std::size_t active_snapshots() const;
  // In snapshot-id order.
  std::vector<std::uint64_t> active_timestamps() const;
  std::uint64_t oldest_snapshot() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> latest_;
};

// A registered snapshot; releasing it (destroying it) removes it from the registry.
class Snapshot {
 public:
  Snapshot(Snapshot&& other) noexcept = default;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { release(); }

  std::uint64_t timestamp() const { return timestamp_; }
  std::uint64_t id() const { return id_; }

 private:
  friend class Clock;
  Snapshot(std::shared_ptr<Clock::Shared> shared, std::uint64_t timestamp, std::uint64_t id)
      : shared_(std::move(shared)), timestamp_(timestamp), id_(id) {}
  void release();

  std::shared_ptr<Clock::Shared> shared_;
  std::uint64_t timestamp_ = 0;
  std::uint64_t id_ = 0;
};

struct Version {
  std::optional<ByteVec> before;  // absent when the commit created the row
  std::uint64_t stamp = 0;
};

// What a snapshot sees of one row.
struct Visible {
  enum class Kind : std::uint8_t { Current = 0, Before = 1, NoRow = 2 };
  Kind kind = Kind::Current;
  ByteSpan bytes;  // for Before, borrowed from the log
};

class VersionLog {
 public:
  Visible visible(std::uint64_t tree, ByteSpan key, std::uint64_t ts) const;
  // Drops every version no active timestamp needs; returns how many.
  std::uint64_t collect(std::vector<std::uint64_t> active);
  Result<std::uint64_t> withdraw(std::uint64_t stamp);
  // Appends a version at the end of the row's list, unless its last version
  // already carries this stamp (the first change in a commit holds the bytes).
  void publish(std::uint64_t tree, ByteSpan key, std::optional<ByteVec> before, std::uint64_t stamp);
  std::uint64_t held() const { return held_; }
  std::size_t rows() const { return map_.size(); }

 private:
  struct RowKey {
    std::uint64_t tree = 0;
    ByteVec key;
  };
  struct RowView {
    std::uint64_t tree = 0;
    ByteSpan key;
  };
  struct Order {
    using is_transparent = void;
    static RowView view(const RowKey& k) { return {k.tree, k.key}; }
    static RowView view(const RowView& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const RowView x = view(a), y = view(b);
      if (x.tree != y.tree) return x.tree < y.tree;
      return std::lexicographical_compare(x.key.begin(), x.key.end(), y.key.begin(), y.key.end());
    }
  };

  void drop(std::uint64_t n) { held_ = n > held_ ? 0 : held_ - n; }

  std::map<RowKey, std::vector<Version>, Order> map_;
  std::uint64_t held_ = 0;
};

}  // namespace qv::txn
