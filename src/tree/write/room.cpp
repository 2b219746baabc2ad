// Making room in a full leaf: compaction in place (splice first, then a full
// rebuild), a rewrite of a leaf with out-of-line values, or a split that adds
// a separator to the parent and grows the tree at the root.

#include <chrono>

#include "pool/page.h"
#include "tree/errors.h"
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
Result<bool> split_live_rows(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                             std::span<const std::uint64_t> path, const LiveRows& live, double fill) {
  if (live.columns == 0 || live.size() < 2) return fail(row_too_large());
  FlatRows rows(live.datums, live.columns);
  QV_TRY_VOID(split_rows(tree, db, log, leaf, fill, path, rows, nullptr));
  return true;
}

Result<bool> split_live(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                        std::span<const std::uint64_t> path, LiveOrder order, double fill) {
  QV_TRY(LiveRows live, std::move(order).materialise());
  return split_live_rows(tree, db, log, leaf, path, live, fill);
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
        std::optional<Collation> coll;
        if (c < collations_.size() && collations_[c].tag() != Collation::Binary) coll = collations_[c];
        const std::weak_ordering o = types::compare_under(coll, (*key)[c], largest[c]);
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
      // Rows appended at the end: while they pack into this leaf with a
      // quarter of a page to spare, the leaf is compacted in place, so that
      // the split that comes once it is full leaves a full leaf behind.
      QV_TRY(std::optional<ByteVec> spliced, compact_by_splice(*this, view, order));
      if (spliced) {
        QV_TRY(LeafMut packed, LeafMut::make(*spliced));
        QV_TRY(bool room, packed.room_for(needed + page_size_ / 4));
        if (room) {
          choose();
          QV_TRY_VOID(install_compacted(*this, db, log, leaf, std::move(*spliced), right, max_cts, view.format2()));
          return true;
        }
      }
      choose();
      // The live rows already decoded from the copy (a leaf without
      // out-of-line values reads the same with or without its extents).
      return split_live(*this, db, log, leaf, path, std::move(order), 0.95);
    }
    QV_TRY(std::optional<ByteVec> spliced, compact_by_splice(*this, view, order));
    if (spliced) {
      QV_TRY(bool room, image_has_room(*this, *spliced, needed));
      if (room) {
        choose();
        QV_TRY_VOID(install_compacted(*this, db, log, leaf, std::move(*spliced), right, max_cts, view.format2()));
        return true;
      }
    }
    QV_TRY(RebuildResult rebuilt, rebuild_for_room(*this, copy, view, std::move(order), needed, spliced.has_value()));
    choose();
    if (rebuilt.image) {
      QV_TRY_VOID(install_compacted(*this, db, log, leaf, std::move(*rebuilt.image), rebuilt.right, rebuilt.max_cts,
                                    rebuilt.omit_image));
      return true;
    }
    // The rows the rebuild decoded from the copy, which is still held here.
    return split_live_rows(*this, db, log, leaf, path, rebuilt.live, 0.5);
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
