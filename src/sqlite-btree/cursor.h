#pragma once
// A cursor over one table or index B-tree of a SQLite file: first and last,
// steps in key order, rowid and key seeks, and the current entry's rowid,
// payload and record. It pins every page of its path from the root, and
// compares frame versions to learn that a writer replaced one of them.

#include <cstdint>
#include <span>
#include <vector>

#include "base/limits.h"
#include "base/result.h"
#include "sqlite-btree/btree_page.h"
#include "sqlite-btree/page_cache.h"
#include "value/record.h"

namespace qv::sqlite {

class Pager;

enum class CursorState : std::uint8_t { Unpositioned = 0, Valid = 1, AtEnd = 2 };

struct PathEntry {
  PagePin pin;
  const btree::PageLayout* layout = nullptr;
  std::uint64_t version = 0;
  std::uint32_t index = 0;
  std::uint32_t page = 0;
  bool at_cell = false;
};

struct SavedPosition {
  enum class Kind : std::uint8_t { None = 0, Rowid = 1, Key = 2 };
  Kind kind = Kind::None;
  std::int64_t rowid = 0;
  ByteVec key;
};

class BTreeCursor {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  BTreeCursor(std::uint32_t root, bool is_index, KeyInfo key_info = {})
      : key_info_(std::move(key_info)), root_(root), is_index_(is_index) {}
  static BTreeCursor table(std::uint32_t root) { return BTreeCursor(root, false); }
  static BTreeCursor index(std::uint32_t root, KeyInfo key_info) { return BTreeCursor(root, true, std::move(key_info)); }

  Result<bool> first(Pager& pager);
  Result<bool> last(Pager& pager);
  Result<bool> next(Pager& pager);
  Result<bool> previous(Pager& pager);
  Result<bool> seek_rowid(Pager& pager, std::int64_t rowid, bool before);
  Result<bool> seek_index(Pager& pager, std::span<const Value> key, std::size_t count, bool before);

  Result<std::int64_t> rowid() const;
  Result<ByteVec> payload(Pager& pager, const Limits& limits) const;
  Result<void> payload_into(Pager& pager, const Limits& limits, ByteVec& out) const;
  Result<std::vector<Value>> record_values(Pager& pager, const Limits& limits) const;

  Result<SavedPosition> save_position(Pager& pager, const Limits& limits) const;
  Result<bool> restore(Pager& pager, const SavedPosition& saved, const Limits& limits);
  bool needs_restore(Pager& pager) const;
  bool path_is_current(Pager& pager) const;
  void reset();

  CursorState state() const { return state_; }
  const std::vector<PathEntry>& path() const { return path_; }
  std::uint32_t root() const { return root_; }
  bool is_index() const { return is_index_; }

 private:
  Result<PathEntry> load(Pager& pager, std::uint32_t page);
  // The entry of the previous path at this depth when it is that page and
  // still current, else the page loaded afresh.
  Result<PathEntry> load_at(Pager& pager, std::uint32_t page, std::size_t depth, std::vector<PathEntry>& previous);
  std::vector<PathEntry> take_path_for_seek(Pager& pager);
  Result<void> push_interior(PathEntry entry);
  Result<void> descend_first(Pager& pager, std::uint32_t page);
  Result<void> descend_last(Pager& pager, std::uint32_t page);
  Result<std::uint32_t> child_of_top(std::uint32_t position) const;
  bool top_on_cell() const;
  Result<const PathEntry*> current() const;
  Result<std::weak_ordering> compare_key(Pager& pager, const btree::BTreePage& page, std::uint32_t cell,
                                         std::span<const Value> key);

  std::vector<PathEntry> path_;
  KeyInfo key_info_;
  std::uint32_t root_;
  bool is_index_;
  CursorState state_ = CursorState::Unpositioned;
  ByteVec scratch_;
  // What the path was built against: the pager and the cache's replacement count.
  const Pager* path_pager_ = nullptr;
  std::uint64_t path_replacements_ = 0;
};

}  // namespace qv::sqlite
