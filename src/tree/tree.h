#pragma once
// PagedTree: the handle of one B-tree stored in the pages of an own-format
// database file. The handle holds no pages: interior and leaf pages live in
// the buffer pool and are borrowed for one step at a time. Its operations are
// defined by topic: the handle and descents (paged/descent.cpp), walks,
// probes and the pool's merged copies of leaves (paged/cursor.cpp), the skip
// scan (paged/skip.cpp), occupancy (paged/occupancy.cpp), the structure check
// (paged/shape.cpp), bulk building (paged/bulk.cpp) and the write path
// (write/*.cpp).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/extent.h"
#include "pool/file.h"
#include "pool/interior.h"
#include "pool/pool.h"
#include "tree/datum.h"
#include "tree/keyenc.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/stages.h"
#include "tree/tree_log.h"
#include "tree/types.h"

namespace qv::tree {

// An encoded search key: inline up to 40 bytes (two numbers of 18 bytes
// each, the key of an index on one integer column), on the heap beyond.
class KeyBytes {
 public:
  static constexpr std::size_t kInline = 40;
  KeyBytes() = default;
  static KeyBytes from_slice(ByteSpan bytes);
  ByteSpan bytes() const { return heap_.empty() ? ByteSpan(inline_.data(), length_) : ByteSpan(heap_); }
  std::size_t size() const { return heap_.empty() ? length_ : heap_.size(); }
  bool is_inline() const { return heap_.empty(); }
  void push_back(std::uint8_t b);

 private:
  std::array<std::uint8_t, kInline> inline_{};
  std::size_t length_ = 0;
  ByteVec heap_;
};

struct LeafHit {
  enum class Kind : std::uint8_t { Sorted, Delta, Absent };
  Kind kind = Kind::Absent;
  std::uint32_t index = 0;
  friend bool operator==(const LeafHit&, const LeafHit&) = default;
};

struct TreeShape {
  std::uint16_t height = 0;
  std::uint64_t leftmost = 0;
};

// The leaf an optimistic descent reached, its guard still held.
struct LeafGuard {
  pool::PageGuard guard;
  std::uint64_t page = 0;
};

// (interior page, child index) from the root down.
using DescentPath = std::vector<std::pair<std::uint64_t, std::size_t>>;
struct Descent {
  DescentPath path;
  std::uint64_t leaf = 0;
};

// The leaf a write descent reached and the interior pages above it, root first.
struct WriteDescent {
  std::uint64_t leaf = 0;
  std::vector<std::uint64_t> path;
};

// The room a look into a leaf measured for a new delta row of a payload's
// length: where the delta area starts once the row is in, and the leaf's
// header as the look read it. The write takes the room as measured for a
// payload of that length while the header is still the same, and with it
// the look's parse of the page while that parse was of the same bytes (a
// parse reads nothing but the header).
struct MeasuredRoom {
  std::size_t payload_length = 0;
  std::uint32_t new_start = 0;
  std::array<std::uint8_t, leaf_header::kSize> header{};
  LeafRef view;
};

struct LeafRangeEntry {
  ByteVec low;
  ByteVec high;
  std::uint64_t leaf = 0;
  std::uint64_t right = 0;
  bool has_high = false;
};

// The write path's counters; all saturate.
struct WriteCounters {
  std::uint64_t writes = 0;
  std::uint64_t deletes = 0;
  std::uint64_t in_place_updates = 0;
  std::uint64_t splits = 0;
  std::uint64_t merges = 0;
  std::uint64_t compactions = 0;
  std::uint64_t splices = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t write_descents = 0;
  Nanos splice_time = 0;
  Nanos materialise_time = 0;
  Nanos rebuild_time = 0;
  Nanos fitting_time = 0;
  Nanos encoding_time = 0;
  Nanos make_room_time = 0;
  Nanos make_room_split_time = 0;
  Nanos make_room_nosplit_time = 0;
  Nanos make_room_decode_time = 0;
  Nanos make_room_choice_time = 0;
};

struct OccupiedPage {
  std::uint64_t page = 0;
  bool shared = false;
  friend bool operator==(const OccupiedPage&, const OccupiedPage&) = default;
};

// A change the update callback of a sorted run answers with.
struct RunChange {
  enum class Kind : std::uint8_t { Set, Skip, Unchanged, Rewrite };
  Kind kind = Kind::Skip;
  std::size_t column = 0;
  OwnedDatum value;
};

struct UpdateState {
  std::size_t consumed = 0;
  std::size_t changed = 0;
  std::optional<OwnedRow> stopped;
};

// Visitors return "continue" or an error; false ends a walk with success.
using LeafVisitor = std::function<Result<bool>(const LeafRef& leaf)>;
// Given the number of live rows of one leaf (zero for an empty one).
using LeafCountVisitor = std::function<Result<bool>(std::uint64_t live_rows)>;
using SpanVisitor = std::function<Result<bool>(const LeafRef& leaf, std::uint32_t start, std::uint32_t end)>;
using PrefixVisitor = std::function<Result<bool>(std::span<const Datum> prefix)>;
using DeleteCallback = std::function<Result<void>(std::span<const Datum> old_row)>;
using UpdateCallback = std::function<Result<RunChange>(std::span<const Datum> old_row)>;

// A bound of a span: the key values and whether it is inclusive.
struct SpanBound {
  std::span<const Datum> key;
  bool inclusive = true;
};

class PagedTree {
 public:
  // ---- the handle (paged/descent.cpp)
  static PagedTree attach(pool::Pool& pool, std::uint64_t tree_id, std::uint64_t root, std::vector<ColumnSpec> layout,
                          std::size_t key_columns, std::uint64_t leaf_count, std::uint64_t row_count);
  static Result<PagedTree> attach_scanned(pool::Pool& pool, std::uint64_t tree_id, std::uint64_t root,
                                          std::vector<ColumnSpec> layout, std::size_t key_columns);
  // Attached without walking the leaves: the leaf and row counts are not
  // known until `count` walks them (reads the root and the leftmost path).
  static Result<PagedTree> attach_uncounted(pool::Pool& pool, std::uint64_t tree_id, std::uint64_t root,
                                            std::vector<ColumnSpec> layout, std::size_t key_columns);
  // Walks the leaves once to learn the leaf and row counts of a tree attached
  // uncounted; a counted tree keeps its counts current and reads nothing.
  Result<void> count(pool::Pool& pool);

  Result<TreeShape> shape(pool::Pool& pool);
  Result<std::uint16_t> height(pool::Pool& pool);
  Result<std::uint64_t> first_leaf(pool::Pool& pool);
  ByteVec encode_key(std::span<const Datum> key) const;
  KeyBytes encode_key_small(std::span<const Datum> key);
  Result<LeafGuard> descend_guard(pool::Pool& pool, ByteSpan key);
  Result<Descent> descend(pool::Pool& pool, ByteSpan key);
  Result<LeafHit> hit_in(const LeafRef& leaf, std::span<const Datum> key) const;
  void note_largest_key(std::uint64_t leaf, ByteSpan page, std::uint64_t key);
  // After a put of the integer key into the leaf: the key noted as the
  // tree's largest when the leaf is the last and holds no key above it.
  void note_largest_if_last(pool::Pool& pool, std::uint64_t leaf, const Datum& key);
  std::optional<std::uint64_t> hinted_largest_key(pool::Pool& pool);
  void note_leaf_count(std::int64_t change);
  // A leaf view carrying this tree's key order.
  LeafRef ordered(const LeafRef& leaf) const { return leaf.with_key_order(collations_, orders_); }

  // ---- walks and probes (paged/cursor.cpp)
  Result<void> visit_from(pool::Pool& pool, std::uint64_t start, const LeafVisitor& visitor);
  Result<void> visit_leaves(pool::Pool& pool, const LeafVisitor& visitor);
  Result<void> visit_leaves_as_stored(pool::Pool& pool, const LeafVisitor& visitor);
  Result<void> visit_leaves_unresolved(pool::Pool& pool, const LeafVisitor& visitor);
  // Every leaf's number of live rows left to right, as visit_leaves reads the
  // leaves (paged/leaf_counts.cpp); a leaf with no changes and no out-of-line
  // values is counted from its header.
  Result<void> visit_leaf_counts(pool::Pool& pool, const LeafCountVisitor& visitor);
  Result<void> visit_range(pool::Pool& pool, ByteSpan key, const LeafVisitor& visitor);
  Result<void> visit_span(pool::Pool& pool, std::optional<SpanBound> lower, std::optional<SpanBound> upper,
                          const SpanVisitor& visitor);
  Result<void> visit_equal(pool::Pool& pool, std::span<const Datum> key, const SpanVisitor& visitor);
  Result<void> visit_reverse(pool::Pool& pool, std::optional<ByteSpan> key, const LeafVisitor& visitor);
  Result<void> visit_span_reverse(pool::Pool& pool, std::optional<SpanBound> lower, std::optional<SpanBound> upper,
                                  const SpanVisitor& visitor);
  KeyBytes after_prefix(std::span<const Datum> prefix);
  Result<std::vector<OwnedRow>> rows(pool::Pool& pool);
  Result<std::optional<OwnedRow>> point(pool::Pool& pool, std::span<const Datum> key);
  Result<bool> contains(pool::Pool& pool, std::span<const Datum> key);
  Result<std::optional<pool::MergedCopy>> merged_copy(pool::Pool& pool, std::uint64_t page, const LeafRef& leaf);
  Result<std::vector<pool::ExtentRef>> extent_refs(const LeafRef& leaf) const;
  Result<Extents> read_extents(pool::Pool& pool, const LeafRef& leaf) const;
  Result<Extents> read_extents_row(pool::Pool& pool, const LeafRef& leaf, std::uint32_t row) const;
  Result<Extents> read_extents_delta(pool::Pool& pool, const LeafRef& leaf, std::uint32_t delta) const;

  // ---- skip scan, occupancy, structure check
  Result<void> skip_scan(pool::Pool& pool, std::size_t prefix, const PrefixVisitor& visitor);
  Result<std::vector<OccupiedPage>> pages_occupied(pool::Pool& pool);
  Result<void> check(pool::Pool& pool);

  // ---- bulk building (paged/bulk.cpp)
  static Result<PagedTree> bulk_build_rows_syncing(pool::Database& db, TreeLog* log, std::uint64_t tree_id,
                                                   std::vector<ColumnSpec> layout, std::size_t key_columns,
                                                   const Rows& rows, bool sync);
  static Result<PagedTree> bulk_build_rows(pool::Database& db, TreeLog* log, std::uint64_t tree_id,
                                           std::vector<ColumnSpec> layout, std::size_t key_columns,
                                           const Rows& rows);

  // ---- single-row writes (write/rows.cpp, write/put.cpp)
  Result<bool> put(pool::Database& db, TreeLog& log, std::span<const Datum> row);
  Result<std::optional<OwnedRow>> insert(pool::Database& db, TreeLog& log, std::span<const Datum> row);
  Result<void> put_new_key(pool::Database& db, TreeLog& log, std::span<const Datum> row);
  Result<bool> put_absent(pool::Database& db, TreeLog& log, std::span<const Datum> row);
  Result<std::optional<OwnedRow>> put_row(pool::Database& db, TreeLog& log, std::span<const Datum> row,
                                          bool want_old, bool replace, bool new_key);
  // `delete` is a keyword: the deletes are delete_key and delete_near.
  Result<std::optional<OwnedRow>> delete_key(pool::Database& db, TreeLog& log, std::span<const Datum> key);
  Result<std::optional<OwnedRow>> delete_near(pool::Database& db, TreeLog& log, std::span<const Datum> key,
                                              std::optional<std::uint64_t>& hint);
  Result<bool> update_in_place(pool::Database& db, TreeLog& log, std::span<const Datum> key, std::size_t column,
                               const Datum& value, const OwnedRow* old_row = nullptr);

  // ---- sorted runs (write/sorted.cpp)
  Result<std::size_t> delete_sorted(pool::Database& db, TreeLog& log, std::span<const std::vector<Datum>> run,
                                    std::optional<std::uint64_t>& hint, const DeleteCallback& callback,
                                    bool want_values);
  Result<void> update_sorted(pool::Database& db, TreeLog& log, std::span<const std::vector<Datum>> run,
                             std::optional<std::uint64_t>& hint, const UpdateCallback& callback, UpdateState& state);

  // ---- the write path's building blocks (write/descent.cpp, write/room.cpp)
  Result<Location> locate(pool::Pool& pool, std::uint64_t leaf, std::span<const Datum> key) const;
  Result<WriteDescent> descend_for_write(pool::Pool& pool, ByteSpan key);
  // key: the row's key columns, which place a replacing row among the delta
  // rows. Answers the number the leaf is stamped with. `measured`: the room
  // the caller's look found for a new key's row, planned on again only when
  // the leaf's header changed since.
  Result<std::uint64_t> write_delta_row(pool::Database& db, TreeLog& log, std::uint64_t leaf, Location at,
                                        std::span<const Datum> key, ByteSpan payload, bool has_extents,
                                        StageRecord& stages,
                                        const std::optional<MeasuredRoom>& measured = std::nullopt);
  Result<std::optional<OwnedRow>> read_row_at(pool::Pool& pool, const LeafRef& leaf, Location::Kind kind,
                                              std::uint32_t index) const;
  Result<bool> make_room(pool::Database& db, TreeLog& log, std::uint64_t leaf, std::span<const std::uint64_t> path,
                         std::optional<std::span<const Datum>> key, std::size_t needed);
  bool is_own_leaf(pool::Pool& pool, std::uint64_t page) const;
  // A leaf split in two: one leaf more, and only the split leaf's range of
  // the leaf-range cache gone (no other leaf's keys or neighbour changed).
  void note_leaf_split(std::uint64_t leaf);

  // ---- fields
  std::uint64_t tree_id() const { return tree_id_; }
  std::uint64_t root() const { return root_; }
  std::size_t key_columns() const { return key_columns_; }
  std::size_t column_count() const { return layout_.size(); }
  std::uint32_t page_size() const { return page_size_; }
  // The counts; both 0 while the tree is not counted.
  std::uint64_t leaf_count() const { return leaf_count_; }
  std::uint64_t row_count() const { return row_count_; }
  bool counted() const { return counted_; }
  const std::vector<ColumnSpec>& layout() const { return layout_; }
  std::span<const Collation> key_collations() const { return collations_; }
  std::span<const std::uint8_t> key_order() const { return orders_; }
  KeyEncoding key_form() const { return form_; }
  const WriteCounters& counters() const { return counters_; }
  WriteCounters& counters_mut() { return counters_; }
  const std::optional<TreeShape>& cached_shape() const { return shape_; }
  std::optional<TreeShape>& shape_mut() { return shape_; }
  const std::vector<LeafRangeEntry>& leaf_ranges() const { return ranges_; }
  std::size_t leaf_range_ring() const { return ring_; }
  bool reserve() const { return reserve_; }
  void set_reserve(bool on) { reserve_ = on; }
  void add_rows(std::int64_t change);
  std::optional<std::uint64_t> last_probed() const { return last_probed_; }
  // A builder for this tree's leaves.
  Result<LeafBuilder> leaf_builder() const;
  // The range of the leaf-range cache covering the key, for the single-row
  // write; valid until the cache next changes (a descent or a drop).
  const LeafRangeEntry* cached_range_for(ByteSpan key) const;
  void drop_cached_range(std::uint64_t leaf);

 private:
  PagedTree() = default;
  static Result<bool> keeps_integer_separators(pool::Pool& pool, std::uint64_t root, std::span<const ColumnSpec> layout,
                                               std::size_t key_columns);
  Result<bool> walk_leaves(pool::Pool& pool, std::uint64_t start, bool as_stored, bool resolve,
                           const LeafVisitor& visitor);
  // Presents one fetched leaf as a walk does.
  Result<bool> present(pool::Pool& pool, std::uint64_t page, ByteSpan bytes, bool as_stored, bool resolve,
                       const LeafVisitor& visitor);
  Result<std::optional<OwnedRow>> row_of(pool::Pool& pool, const LeafRef& leaf, LeafHit hit) const;
  Result<std::uint64_t> child_step(pool::Pool& pool, std::uint64_t parent, std::size_t index);
  Result<std::optional<OwnedRow>> delete_at(pool::Database& db, TreeLog& log, std::span<const Datum> key,
                                            std::optional<std::uint64_t>& hint, bool retried);

  // Largest-key hint.
  struct LargestKey {
    bool valid = false;
    std::uint64_t leaf = 0;
    std::uint64_t lsn = 0;
    std::uint64_t key = 0;
  };

  ByteVec scratch_;
  bool scratch_borrowed_ = false;
  // The payload of the row a single-row write is storing, kept for the next.
  ByteVec row_scratch_;
  std::vector<LeafRangeEntry> ranges_;
  bool ranges_borrowed_ = false;
  std::size_t ring_ = 0;
  WriteCounters counters_;
  LargestKey largest_;
  // The leaf the last put_row wrote its row into as a delta row, if it did.
  std::optional<std::uint64_t> last_put_leaf_;
  std::optional<std::uint64_t> last_probed_;
  std::uint64_t tree_id_ = 0;
  std::uint64_t root_ = 0;
  std::optional<TreeShape> shape_;
  std::size_t key_columns_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint64_t leaf_count_ = 0;
  std::uint64_t row_count_ = 0;
  // False from attach_uncounted until `count`: the counts above mean nothing.
  bool counted_ = true;
  std::vector<ColumnSpec> layout_;
  std::vector<Collation> collations_;
  std::vector<std::uint8_t> orders_;
  KeyEncoding form_ = KeyEncoding::Tagged;
  bool reserve_ = false;
  // The leaf put_absent found holding the tree's largest key, for the
  // put_row it calls next: a larger key goes there with no search for it.
  std::optional<std::uint64_t> append_leaf_;
  // That leaf's page as put_absent checked it, held until the put looks in
  // it: the page is fetched once.
  pool::PageGuard* append_page_ = nullptr;
  // The number the last put_row stamped its delta row's leaf with, and
  // whether that put made room in a leaf first (a split or a compaction).
  std::uint64_t last_put_lsn_ = 0;
  bool last_put_made_room_ = false;
  // Where the last put_row placed its new delta row in last_put_leaf_: the
  // next search in that leaf starts after it when the key sorts above it.
  std::optional<std::uint32_t> last_delta_index_;
};

// The descending byte of each of the first key columns of a layout.
std::vector<std::uint8_t> key_order_flags(std::span<const ColumnSpec> layout, std::size_t key_columns);

// The leftmost leaf below a page, passing at most 64 interior pages.
Result<std::uint64_t> leftmost_leaf(pool::Pool& pool, std::uint64_t start);
// Child i of an interior page as a page number, the reference swizzled on the way.
Result<std::uint64_t> child_page(pool::Pool& pool, std::uint64_t parent, std::size_t index);
// The child a lookup in the parent's page found, as a page number, once the
// parent's page is no longer held; an unswizzled reference is swizzled.
Result<std::uint64_t> child_of_lookup(pool::Pool& pool, std::uint64_t parent, std::uint32_t parent_frame,
                                      const pool::ChildLookup& lookup);
// The same child held: a swizzled reference is fetched by its frame, any
// other is fetched and swizzled. `child` is the page the lookup names.
Result<pool::PageGuard> fetch_child_of_lookup(pool::Pool& pool, std::uint64_t parent, std::uint32_t parent_frame,
                                              const pool::ChildLookup& lookup, std::uint64_t child);

namespace tree_detail {
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline void bump(std::uint64_t& c, std::uint64_t by = 1) { c = sat_add(c, by); }
inline void add_time(Nanos& sum, Nanos t) { sum = stages::saturating_add(sum, t); }
}  // namespace tree_detail

}  // namespace qv::tree
