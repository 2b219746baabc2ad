#pragma once
// Shared pieces of the log tests: a database path and identity, a writer over
// a fault-injecting file system, and a target that lists committed transactions.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "vfs/testing/fault_vfs.h"
#include "wal/recover.h"
#include "wal/testing/page_redo.h"
#include "wal/writer.h"

namespace qv::wal::test {

inline const DbPath kDb = DbPath::from("/db/main.tvb");
inline constexpr Identity kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string() << " / " << r.error().detail();
  return std::move(*r);
}
inline void ok(Result<void> r) { EXPECT_TRUE(r.has_value()) << r.error().to_string() << " / " << r.error().detail(); }

inline Wal open_wal(const VfsRef& vfs, Synchronous policy = Synchronous::Full, std::uint64_t limit = 1 << 20,
                    std::uint64_t start_lsn = 8, std::uint64_t sequence = 1) {
  auto wal = Wal::open(vfs, kDb, kId, start_lsn, sequence, limit, policy);
  if (!wal) ADD_FAILURE() << wal.error().detail();
  return std::move(*wal);
}

inline RecoveryStart start_at(std::uint64_t lsn = 8, std::uint64_t sequence = 1) {
  RecoveryStart s;
  s.identity = kId;
  s.start_lsn = lsn;
  s.start_sequence = sequence;
  return s;
}

inline Record image_record(std::uint64_t page, const ByteVec& bytes) { return Record{PageImage{page, bytes}}; }

// Lists the transactions whose Commit records recovery hands over.
class CommitList final : public Redo {
 public:
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::nullopt; }
  Result<void> redo(const Record& r, const std::vector<bool>&) override {
    if (std::holds_alternative<Commit>(r.body)) {
      if (!commits.insert(r.txn).second) ++repeated;
    }
    return {};
  }
  std::set<std::uint64_t> commits;
  std::uint64_t repeated = 0;
};

}  // namespace qv::wal::test
