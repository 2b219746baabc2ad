#include "exec/scan/point_probe.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/bit_count.h"

namespace qv::exec::paged {
namespace {

constexpr std::uint64_t kLentColumns = 8;

// The column list of the thread's one-row probe batches, kept between
// probes so that a probe allocates none; a probe made while another pushes
// its row (a subquery's, in the chain) lists its columns afresh.
struct ProbeColumns {
  std::vector<Vector> columns;
  bool in_use = false;
};

// Out of line, so that a probe looks the thread's list up once.
[[gnu::noinline]] ProbeColumns& probe_columns() {
  thread_local ProbeColumns kept;
  return kept;
}

// Room for the values a delta row lends, each slot set only as it is read:
// a sorted row, lent as the leaf's own columns, never touches them.
struct LentValues {
  LentValues() {}
  union {
    Datum slots[kLentColumns];
  };
};

std::uint64_t columns_read(const ScanOptions& options) {
  const std::uint64_t low = std::min<std::uint64_t>(options.width, 64);
  const std::uint64_t in_mask = low == 64 ? options.mask : options.mask & ((std::uint64_t{1} << low) - 1);
  return static_cast<std::uint64_t>(bits::count_ones(in_mask)) + (options.width > 64 ? options.width - 64 : 0);
}

}  // namespace

Result<PointHit> find_point(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key) {
  const tree::KeyBytes encoded = tree.encode_key_small(key);
  QV_TRY(tree::LeafGuard at, tree.descend_guard(pool, encoded.bytes()));
  QV_TRY(tree::LeafRef parsed, tree::LeafRef::parse(at.guard.bytes()));
  const tree::LeafRef leaf = tree.ordered(parsed);
  QV_TRY(tree::LeafHit hit, tree.hit_in(leaf, key));
  return PointHit{std::move(at), leaf, hit};
}

Result<const PointHit*> LeafFinger::find(tree::PagedTree& tree, pool::Pool& pool, std::int64_t rowid) {
  const Datum key = Datum::integer(rowid);
  const std::span<const Datum> probe(&key, 1);
  if (held_ && bounded_ && first_ <= rowid && rowid <= last_ && pool.validate(held_->at.guard.frame(), version_)) {
    QV_TRY(held_->hit, tree.hit_in(held_->leaf, probe));
    return &*held_;
  }
  held_.reset();
  bounded_ = false;
  QV_TRY(PointHit found, find_point(tree, pool, probe));
  held_.emplace(std::move(found));
  // Only a tree keyed by one ascending integer has its leaves bounded by their integer keys.
  const tree::LeafRef& leaf = held_->leaf;
  const std::optional<std::uint64_t> version = pool.observe(held_->at.guard.frame());
  if (version && tree.key_form() == tree::KeyEncoding::Integer && tree.key_columns() == 1 && !leaf.descending(0) &&
      leaf.rows() > 0) {
    const Result<Datum> first = leaf.value(0, 0);
    const Result<Datum> last = leaf.value(leaf.rows() - 1u, 0);
    if (first && last && first->is_integer() && last->is_integer()) {
      first_ = first->as_integer();
      last_ = last->as_integer();
      version_ = *version;
      bounded_ = true;
    }
  }
  return &*held_;
}

Result<void> probe_point(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                         std::span<const Datum> key, ops::collect::Sink& sink) {
  auto emit_copy = [&](std::optional<OwnedRow> row) -> Result<void> {
    if (!row) return {};
    row->resize(options.width);
    for (std::uint64_t c = 0; c < options.width && c < 64; ++c)
      if ((options.mask >> c & 1) == 0) (*row)[c] = OwnedDatum::null();
    const RowSet one{std::move(*row)};
    QV_TRY(bool stopped, ops::collect::emit_rows(one, sink));
    (void)stopped;
    return {};
  };
  if (columns_read(options) > kLentColumns) {
    QV_TRY(std::optional<OwnedRow> row, tree.point(pool, key));
    return emit_copy(std::move(row));
  }
  std::optional<OwnedRow> copy;
  {
    QV_TRY(PointHit found, find_point(tree, pool, key));
    const tree::LeafRef& leaf = found.leaf;
    const tree::LeafHit hit = found.hit;
    if (hit.kind == tree::LeafHit::Kind::Absent) return {};
    if (!leaf.has_flag(tree::leaf_flag::kExtents)) {
      // A sorted row: the leaf's own columns, one row of them selected. A
      // delta row: its values, read in place. Nothing is copied.
      const bool sorted = hit.kind == tree::LeafHit::Kind::Sorted;
      const std::uint32_t slot = hit.index;
      LentValues values;
      std::size_t read = 0;
      ProbeColumns& kept = probe_columns();
      const bool borrowed = !kept.in_use;
      Batch batch;
      if (borrowed) {
        batch.columns = std::move(kept.columns);
        batch.columns.clear();
        kept.in_use = true;
      }
      // The list goes back to the thread however the push ends.
      struct GiveBack {
        ProbeColumns& kept;
        Batch& batch;
        bool borrowed;
        ~GiveBack() {
          if (!borrowed) return;
          batch.columns.clear();
          kept.columns = std::move(batch.columns);
          kept.in_use = false;
        }
      } give_back{kept, batch, borrowed};
      batch.rows = sorted ? leaf.rows() : 1;
      if (sorted) batch.selection = std::span<const std::uint32_t>(&slot, 1);
      batch.columns.reserve(options.width);
      for (std::uint64_t c = 0; c < options.width; ++c) {
        if (c >= leaf.columns() || (c < 64 && (options.mask >> c & 1) == 0)) {
          batch.columns.push_back(Vector::constant(Datum::null()));
          continue;
        }
        if (!sorted) {
          // At most kLentColumns columns are read, so the values fit.
          QV_TRY(Datum value, leaf.delta_value(slot, static_cast<std::size_t>(c)));
          Datum& lent = *std::construct_at(&values.slots[read], value);
          batch.columns.push_back(Vector::values(std::span<const Datum>(&lent, 1)));
          ++read;
          continue;
        }
        QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(c)));
        batch.columns.push_back(Vector::from_column(column, leaf.page()));
      }
      QV_TRY(bool stopped, sink.push(batch));
      (void)stopped;
      return {};
    }
    // A row with values out of line: copied from the leaf still held, and
    // pushed once it is let go.
    const tree::Location::Kind kind =
        hit.kind == tree::LeafHit::Kind::Sorted ? tree::Location::Kind::Sorted : tree::Location::Kind::Delta;
    QV_TRY(copy, tree.read_row_at(pool, leaf, kind, hit.index));
  }
  return emit_copy(std::move(copy));
}

}  // namespace qv::exec::paged
