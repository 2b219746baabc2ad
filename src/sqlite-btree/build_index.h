#pragma once
// Filling a new, empty index of a SQLite file from its table in one pass:
// every row's key is made, all keys are sorted in the file's key order and
// appended along the index's right edge, many entries to one page write.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "value/record.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::mutate {

struct IndexBuild {
  // Positions in the table's records, in index order.
  std::vector<std::uint16_t> columns;
  KeyInfo sort_key;
  // The column standing for the rowid, whose value is the rowid.
  std::optional<std::uint16_t> rowid_alias;
  // The key columns of a table without rowids, after the index columns; the rowid when empty.
  std::vector<std::uint16_t> key_suffix;
  // The key order of a table stored as an index-like tree.
  std::optional<KeyInfo> source_key;
};

Result<void> build_index(Pager& pager, std::uint32_t table_root, std::uint32_t index_root, const IndexBuild& build);
// The records must be in index order and sort after every entry already there.
Result<void> append_entries(Pager& pager, std::uint32_t index_root, std::span<const ByteVec> records);

}  // namespace qv::sqlite::mutate
