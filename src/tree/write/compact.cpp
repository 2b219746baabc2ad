/*
 * Packs a leaf's live rows into a fresh image, by splicing the old page or by encoding the rows
 * anew, and puts that image at the same page. Both ways aim at the same fill and, where room for a
 * waiting row matters, are measured before anything is built. Installing follows a fixed order:
 * inherited header fields, log record, then the page change under the record's number. Replay
 * rebuilds the image from the old leaf when the record has none.
 */
#include "tree/write/compact.h"

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/repack_floor.h"
#include "tree/leaf/splice.h"
#include "tree/mutate.h"
#include "tree/tree.h"

namespace qv::tree {

namespace write {

Result<std::optional<ByteVec>> compact_image_timed(const LeafBuilder& builder, const Rows& rows, PackTiming& timing) {
  return builder.pack_all_rows_timed(rows, timing, kCompactFill);
}

Result<std::optional<ByteVec>> compact_image(const LeafBuilder& builder, const Rows& rows) {
  PackTiming scratch;
  return compact_image_timed(builder, rows, scratch);
}

// The result depends on the leaf as it stood before the compaction, so replay must run on that
// state with a builder for the same columns.
Result<std::optional<ByteVec>> replay_compaction(const LeafBuilder& builder, const LeafRef& leaf,
                                                 std::uint32_t page_size) {
  QV_TRY(LiveOrder order, leaf.live_order_decoding(leaf.columns()));
  if (leaf.format2()) {
    QV_TRY(std::optional<ByteVec> spliced, leaf::splice::splice_image(leaf, order, page_size, kCompactFill));
    if (spliced) return spliced;
    // Consumes the order, so it must come after the splice attempt, which still reads it.
    QV_TRY(LiveRows live, std::move(order).materialise());
    return compact_image(builder, FlatRows(live.datums, live.columns));
  }
  QV_TRY(LiveRows live, std::move(order).materialise());
  QV_TRY(std::optional<ByteVec> image, compact_image(builder, FlatRows(live.datums, live.columns)));
  if (!image) return image;
  // The flag byte is byte 13, so an image needs at least 14 bytes to have one.
  if (image->size() <= 13) return fail(err::corrupt("a repacked leaf has no flag byte"));
  QV_TRY_VOID(mutate::set_page_flag(*image, leaf_flag::kDeltaDirectory, false));
  return image;
}

}  // namespace write

Result<std::optional<ByteVec>> compact_by_splice(PagedTree& tree, const LeafRef& leaf, const LiveOrder& order) {
  const auto start = std::chrono::steady_clock::now();
  QV_TRY(std::optional<ByteVec> image,
         leaf::splice::splice_image(leaf, order, tree.page_size(), write::kCompactFill));
  const auto spent = static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  // Time is added even when no splice came out; the splice count below rises only for an image.
  tree_detail::add_time(tree.counters_mut().splice_time, spent);
  if (image) tree_detail::bump(tree.counters_mut().splices);
  return image;
}

Result<SpliceChoice> splice_if_room(PagedTree& tree, const LeafRef& leaf, const LiveOrder& order,
                                    std::size_t needed) {
  const auto start = std::chrono::steady_clock::now();
  SpliceChoice out;
  QV_TRY(std::optional<leaf::splice::SpliceSize> size,
         leaf::splice::splice_size(leaf, order, tree.page_size(), write::kCompactFill));
  // Stays true when the room test below fails, so the caller can tell a leaf that cannot be
  // spliced from one whose splice would be too full.
  out.possible = size.has_value();
  if (size) {
    // Capping the size keeps the unsigned subtraction from wrapping: 9000 bytes on an 8192-byte
    // page leave 0 free, not a huge number.
    const std::uint64_t free = tree.page_size() - std::min<std::uint64_t>(tree.page_size(), size->bytes());
    if (free >= room_needed(tree, needed, order.size())) {
      QV_TRY(ByteVec image, leaf::splice::splice_measured(leaf, order, tree.page_size(), *size));
      out.image = std::move(image);
      tree_detail::bump(tree.counters_mut().splices);
    }
  }
  const auto spent = static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  tree_detail::add_time(tree.counters_mut().splice_time, spent);
  return out;
}

std::uint64_t room_needed(const PagedTree& tree, std::size_t needed, std::uint64_t rows) {
  std::uint64_t need = needed;
  // With 8192-byte pages, the reserve flag, 100 needed bytes and 200 rows, the sum is 100 + 1024 +
  // 4 + 32 = 1160.
  if (tree.reserve()) need += tree.page_size() / 8;
  // The delta row's length and directory entry, and a tombstone bitmap for the rows.
  return need + 4 + bitmap_bytes(rows);
}

Result<bool> image_has_room(const PagedTree& tree, ByteVec& image, std::size_t needed) {
  QV_TRY(LeafMut mut, LeafMut::make(image));
  std::size_t need = needed;
  if (tree.reserve()) {
    const std::size_t eighth = tree.page_size() / 8;
    // Saturates so that a huge need cannot wrap into a small one and pass the room test.
    need = need > SIZE_MAX - eighth ? SIZE_MAX : need + eighth;
  }
  return mut.room_for(need);
}

// Runs the cheap tests first: a lower bound on the packed size, then copying and measuring the
// rows, then encoding. It ends in one of three ways: neither image nor rows, rows alone for a
// split, or an image alone.
Result<RebuildResult> rebuild_for_room(PagedTree& tree, ByteSpan page, const LeafRef& leaf, const LiveOrder& order,
                                       std::size_t needed, bool spliced) {
  auto clock = [] { return std::chrono::steady_clock::now(); };
  auto nanos = [](auto a, auto b) {
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
  };
  WriteCounters& counters = tree.counters_mut();
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  const std::uint64_t page_size = tree.page_size();
  const std::uint64_t budget = layout::fill_budget(write::kCompactFill, page_size);
  auto leaves_room = [&](std::uint64_t bytes, std::uint64_t rows) {
    // The budget test comes first so that, with a budget no larger than the page, the subtraction
    // after it cannot wrap.
    return budget >= bytes && page_size - bytes >= room_needed(tree, needed, rows);
  };
  RebuildResult out;
  // A leaf whose live rows cannot pack into less than what leaves the room
  // is not rebuilt: the split takes them, copied out only if it needs them.
  auto t0 = clock();
  const bool possible = leaves_room(leaf::repack_size_floor(builder, order), order.size());
  tree_detail::add_time(counters.fitting_time, nanos(t0, clock()));
  if (!possible) return out;
  t0 = clock();
  QV_TRY(LiveRows live, order.materialise());
  auto t1 = clock();
  tree_detail::add_time(counters.materialise_time, nanos(t0, t1));
  // Measured before anything is encoded: a rebuild that would leave too
  // little room is not run, and the rows go to the split as they are.
  const FlatRows rows(live.datums, live.columns);
  const PackedSize size = builder.measure_all_rows(rows);
  const bool worth = leaves_room(size.bytes(), rows.len());
  auto t2 = clock();
  tree_detail::add_time(counters.fitting_time, nanos(t1, t2));
  std::optional<ByteVec> image;
  if (worth) {
    // Encodes with the widths just measured, so the image follows the layout that passed the test.
    QV_TRY(image, builder.encode_rows_with(rows, 0, rows.len(), nullptr, &size.widths));
    tree_detail::add_time(counters.encoding_time, nanos(t2, clock()));
  }
  tree_detail::add_time(counters.rebuild_time, nanos(t1, clock()));
  if (image) {
    // The finished image is tested as well; if it falls short it is dropped and the live rows are
    // returned instead.
    QV_TRY(bool room, image_has_room(tree, *image, needed));
    if (room) {
      out.image = std::move(image);
      // A fresh image lacks the old page's sibling link and commit stamp, so they are returned for
      // install_compacted to write.
      out.right = pool::page::right_of(page).value_or(0);
      out.max_cts = pool::page::read_u64(page, leaf_header::kMaxCts).value_or(0);
      // Replay tries a splice first on a format2 leaf. The record can go without its image only
      // when the caller passes spliced as false; otherwise replay could arrive at a different
      // image.
      out.omit_image = leaf.format2() && !spliced;
      return out;
    }
  }
  out.live = std::move(live);
  return out;
}

Result<void> install_compacted(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t page, ByteVec image,
                               std::uint64_t right, std::uint64_t max_cts, bool omit_image) {
  // Both fields must be set before logging, because the record refers to these same bytes.
  QV_TRY_VOID(pool::page::set_right(image, right));
  QV_TRY_VOID(pool::page::write_u64(image, leaf_header::kMaxCts, max_cts));
  std::uint64_t before = 0;
  {
    // The block ends the guard once the old page's number is read, so it is not held during
    // logging and install.
    QV_TRY(pool::PageGuard guard, db.pool().fetch(page));
    QV_TRY(before, pool::page::lsn_of(guard.bytes()));
  }
  // An empty span marks an image left for replay to rebuild; the old page's number goes along in
  // either case.
  wal::CompactLeaf record{tree.tree_id(), page, omit_image ? ByteSpan() : ByteSpan(image), before};
  QV_TRY(std::uint64_t lsn, log.log_body(record));
  // The number exists only after logging, so a logged image does not carry it; the installed page
  // does.
  QV_TRY_VOID(pool::page::set_lsn(image, lsn));
  QV_TRY_VOID(db.install(page, image));
  tree_detail::bump(tree.counters_mut().compactions);
  return {};
}

// Unlike install_compacted, it always logs the image and takes the old stamp from the caller's
// bytes instead of fetching the page.
Result<void> replace_leaf_image(PagedTree& tree, pool::Pool& pool, TreeLog& log, std::uint64_t leaf, ByteVec& image,
                                const LeafRef& view, ByteSpan before) {
  QV_TRY(LeafMut mut, LeafMut::make(image));
  QV_TRY_VOID(mut.set_right(view.right_sibling()));
  QV_TRY_VOID(mut.set_max_cts(view.max_cts()));
  QV_TRY(std::uint64_t stamp, pool::page::lsn_of(before));
  QV_TRY(std::uint64_t lsn, log.log_body(wal::CompactLeaf{tree.tree_id(), leaf, image, stamp}));
  // The new number is passed along with the image, which is not stamped here.
  return mutate::replace_image_in(pool, leaf, lsn, image);
}

}  // namespace qv::tree
