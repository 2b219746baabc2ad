#pragma once
// A shadow store in front of another that counts the keyed writes (per key's
// second value, the term of a full-text dictionary row, and in bytes) and
// can fail the k-th of them, and the rows ranged scans visit, for tests of
// how often and how a module writes and reads.

#include <cstdint>
#include <map>
#include <string>

#include "ext/shadow/shadow_store.h"

namespace qv::ext::testing {

class CountingShadowStore final : public shadow::ShadowStore {
 public:
  explicit CountingShadowStore(shadow::ShadowStore& inner) : inner_(inner) {}
  std::int64_t fail_at = -1;  // the number of the keyed write that fails, from 0; -1 none
  std::int64_t keyed_writes = 0;
  std::uint64_t keyed_bytes = 0;
  std::map<std::string, int> writes_per_key;
  std::uint64_t rows_scanned_from = 0;  // rows handed to scan_from's visitors

  Result<std::optional<shadow::Row>> read_row(std::uint32_t r, std::int64_t id) override { return inner_.read_row(r, id); }
  Result<void> write_row(std::uint32_t r, std::int64_t id, const shadow::Row& v) override {
    return inner_.write_row(r, id, v);
  }
  Result<void> delete_row(std::uint32_t r, std::int64_t id) override { return inner_.delete_row(r, id); }
  Result<std::int64_t> max_rowid(std::uint32_t r) override { return inner_.max_rowid(r); }
  Result<void> scan(std::uint32_t r, const shadow::RowVisitor& v) override { return inner_.scan(r, v); }
  Result<void> scan_from(std::uint32_t r, std::int64_t id, const shadow::RowVisitor& v) override {
    return inner_.scan_from(r, id, [&](std::int64_t rowid, const shadow::Row& row) -> Result<bool> {
      ++rows_scanned_from;
      return v(rowid, row);
    });
  }
  Result<std::optional<shadow::Row>> read_keyed(std::uint32_t r, const shadow::Row& k, std::size_t w) override {
    return inner_.read_keyed(r, k, w);
  }
  Result<void> write_keyed(std::uint32_t r, std::size_t n, const shadow::Row& row) override {
    if (keyed_writes++ == fail_at) return fail(DbError::detailed(code::kIoErr, "the disk failed"));
    for (const Value& v : row) keyed_bytes += v.has_bytes() ? v.bytes().size() : 8;
    if (row.size() >= 2 && row[1].has_bytes()) ++writes_per_key[std::string(row[1].bytes().view())];
    return inner_.write_keyed(r, n, row);
  }
  Result<void> delete_keyed(std::uint32_t r, const shadow::Row& k) override { return inner_.delete_keyed(r, k); }
  Result<void> scan_keyed(std::uint32_t r, const shadow::KeyedVisitor& v) override { return inner_.scan_keyed(r, v); }
  Result<void> scan_keyed_from(std::uint32_t r, const shadow::Row& k, const shadow::KeyedVisitor& v) override {
    return inner_.scan_keyed_from(r, k, v);
  }

 private:
  shadow::ShadowStore& inner_;
};

}  // namespace qv::ext::testing
