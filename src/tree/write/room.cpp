// Making room in a full leaf: compaction in place (splice first, then a full
// rebuild), a rewrite of a leaf with out-of-line values, or a split that adds
// a separator to the parent and grows the tree at the root.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/tree.h"
#include "tree/write/compact.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

using Clock = std::chrono::steady_clock;

Nanos since(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  return ns > 0 ? static_cast<Nanos>(ns) : Nanos{0};
}

// Splits the leaf from its live rows in key order, decoded from a page copy.
Result<bool> split_flat_rows(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                             std::span<const std::uint64_t> path, std::span<const Datum> datums, std::size_t columns,
                             double fill) {
  if (columns == 0 || datums.size() / columns < 2) return fail(row_too_large());
  FlatRows rows(datums, columns);
  QV_TRY_VOID(split_rows(tree, db, log, leaf, fill, path, rows, nullptr, true));
  return true;
}
Result<bool> split_live_rows(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                             std::span<const std::uint64_t> path, const LiveRows& live, double fill) {
  return split_flat_rows(tree, db, log, leaf, path, live.datums, live.columns, fill);
}

// Whether the live rows are the delta rows alone, every one in its place and
// decoded whole (a fresh right leaf's): their decoded datums, row after row,
// are then the live rows as materialised.
bool deltas_are_the_rows(const LiveOrder& order) {
  const std::size_t n = order.size();
  if (order.decoded_columns() != order.columns() || order.delta_datums().size() != n * order.columns()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const LivePos pos = order.order()[i];
    if (pos.kind != kDeltaRow || pos.index != i) return false;
  }
  return true;
}

// Rows appended at the end of the last leaf. While they pack into it with a
// quarter of a page to spare, the leaf is compacted in place (spliced, or
// encoded afresh when it cannot be); once it is full, it keeps its rows as
// packed and the new key starts the next leaf, so that no row is encoded
// again by the split.
Result<bool> room_at_right_edge(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                                std::span<const std::uint64_t> path, const LeafRef& view, LiveOrder order,
                                std::span<const Datum> key, std::size_t needed) {
  const std::uint64_t right = view.right_sibling();
  const std::uint64_t max_cts = view.max_cts();
  const std::size_t spare = needed + tree.page_size() / 4;
  if (order.size() > UINT32_MAX) return fail(err::corrupt("a leaf holds more rows than a page can"));
  const auto live = static_cast<std::uint32_t>(order.size());
  QV_TRY(std::optional<ByteVec> spliced, compact_by_splice(tree, view, order));
  if (spliced) {
    QV_TRY(LeafMut packed, LeafMut::make(*spliced));
    QV_TRY(bool room, packed.room_for(spare));
    if (room) {
      QV_TRY_VOID(install_compacted(tree, db, log, leaf, std::move(*spliced), right, max_cts, view.format2()));
    } else {
      QV_TRY_VOID(split_after_last_row(tree, db, log, leaf, path, std::move(*spliced), live, key, view.format2()));
    }
    return true;
  }
  // The live rows already decoded from the copy (a leaf without out-of-line
  // values reads the same with or without its extents), taken as decoded
  // when they are the delta rows alone.
  std::optional<LiveRows> materialised;
  if (!deltas_are_the_rows(order)) {
    QV_TRY(materialised, std::move(order).materialise());
  }
  const std::span<const Datum> datums = materialised ? std::span<const Datum>(materialised->datums)
                                                     : std::span<const Datum>(order.delta_datums());
  const std::size_t columns = materialised ? materialised->columns : order.columns();
  const FlatRows flat(datums, columns);
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  const PackedSize size = builder.measure_all_rows(flat);
  if (layout::fill_budget(write::kCompactFill, tree.page_size()) < size.bytes())
    return split_flat_rows(tree, db, log, leaf, path, datums, columns, 0.95);
  QV_TRY(ByteVec image, builder.encode_rows_with(flat, 0, flat.len(), nullptr, &size.widths));
  tree_detail::bump(tree.counters_mut().compactions);
  QV_TRY(LeafMut packed, LeafMut::make(image));
  QV_TRY(bool room, packed.room_for(spare));
  // Replayed as a compaction that cannot splice, the image is encoded again
  // just so: a format-2 leaf's record need not carry it.
  if (room) {
    QV_TRY_VOID(install_compacted(tree, db, log, leaf, std::move(image), right, max_cts, view.format2()));
  } else {
    QV_TRY_VOID(split_after_last_row(tree, db, log, leaf, path, std::move(image), live, key, view.format2()));
  }
  return true;
}

}  // namespace

Result<bool> PagedTree::make_room(pool::Database& db, TreeLog& log, std::uint64_t leaf,
                                  std::span<const std::uint64_t> path, std::optional<std::span<const Datum>> key,
                                  std::size_t needed) {
  const auto start = Clock::now();
  const std::uint64_t splits_before = counters_.splits;
  bool chosen = false;
  auto choose = [&] {
    if (!chosen) tree_detail::add_time(counters_.make_room_choice_time, since(start));
    chosen = true;
  };
  auto body = [&]() -> Result<bool> {
    pool::Pool& pool = db.pool();
    ByteVec copy;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
      QV_TRY_VOID(LeafRef::parse(guard.bytes()));
      copy.assign(guard.bytes().begin(), guard.bytes().end());
    }
    QV_TRY(LeafRef parsed, LeafRef::parse(copy));
    const LeafRef base = ordered(parsed);
    QV_TRY(Extents extents, read_extents(pool, base));
    const LeafRef view = base.with_extents(&extents);
    const auto decode_start = Clock::now();
    QV_TRY(LiveOrder order, view.live_order_decoding(view.columns()));
    const Nanos decoding = since(decode_start);
    tree_detail::add_time(counters_.materialise_time, decoding);
    tree_detail::add_time(counters_.make_room_decode_time, decoding);

    std::vector<Datum> largest;
    if (order.size() > 0) {
      for (std::size_t c = 0; c < key_columns_ && c < view.columns(); ++c) {
        QV_TRY(Datum d, order.value(order.size() - 1, c));
        largest.push_back(d);
      }
    }
    bool right_edge = false;
    if (key && order.size() >= 2 && pool::page::right_of(copy).value_or(1) == 0 && !largest.empty()) {
      const std::size_t n = std::min({key_columns_, key->size(), largest.size()});
      for (std::size_t c = 0; c < n; ++c) {
        // In the tree's key order (a descending column reversed): the key
        // goes after every row only when it sorts after the last one.
        const std::weak_ordering o = view.compare_column(c, (*key)[c], largest[c]);
        if (o != 0) {
          right_edge = o > 0;
          break;
        }
      }
    }
    if (order.size() < 2) {
      choose();
      return false;
    }
    if (view.has_flag(leaf_flag::kExtents)) {
      QV_TRY(OwnedRowSet set, owned_rows_of_leaf(*this, pool, leaf));
      choose();
      if (set.rows.size() < 2) return false;
      QV_TRY_VOID(rewrite_leaf(*this, db, log, leaf, path, std::move(set), right_edge));
      return true;
    }
    const std::uint64_t right = pool::page::right_of(copy).value_or(0);
    const std::uint64_t max_cts = pool::page::read_u64(copy, leaf_header::kMaxCts).value_or(0);
    if (right_edge) {
      choose();
      return room_at_right_edge(*this, db, log, leaf, path, view, std::move(order), *key, needed);
    }
    QV_TRY(SpliceChoice spliced, splice_if_room(*this, view, order, needed));
    if (spliced.image) {
      QV_TRY(bool room, image_has_room(*this, *spliced.image, needed));
      if (room) {
        choose();
        QV_TRY_VOID(
            install_compacted(*this, db, log, leaf, std::move(*spliced.image), right, max_cts, view.format2()));
        return true;
      }
    }
    QV_TRY(RebuildResult rebuilt, rebuild_for_room(*this, copy, view, order, needed, spliced.possible));
    choose();
    if (rebuilt.image) {
      QV_TRY_VOID(install_compacted(*this, db, log, leaf, std::move(*rebuilt.image), rebuilt.right, rebuilt.max_cts,
                                    rebuilt.omit_image));
      return true;
    }
    // A leaf whose halves splice splits so, no row encoded again.
    QV_TRY(bool halved, split_by_splice(*this, db, log, leaf, path, view, order));
    if (halved) return true;
    // The rows the rebuild decoded from the copy, which is still held here,
    // or decoded now when the rebuild was ruled out before it read them.
    if (!rebuilt.live) {
      QV_TRY(rebuilt.live, order.materialise());
    }
    return split_live_rows(*this, db, log, leaf, path, *rebuilt.live, 0.5);
  };
  Result<bool> out = body();
  const Nanos total = since(start);
  tree_detail::add_time(counters_.make_room_time, total);
  if (counters_.splits != splits_before) {
    tree_detail::add_time(counters_.make_room_split_time, total);
  } else {
    tree_detail::add_time(counters_.make_room_nosplit_time, total);
  }
  return out;
}

}  // namespace qv::tree
