/*
 * Applies the log's leaf records to pages in the pool while a log is replayed. TreeRows needs the
 * shape of a tree (its columns and key width) before the first record that names it, because keys
 * and rows in the log are bare tagged datums. Row changes edit the leaf in place through the
 * pool's modify_page, while compactions and splits build whole new page images, stamp them with
 * the record's lsn and install them. RefuseRows stands in where no tree is at hand and fails on
 * each of these records.
 */
#include "txn/redo.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "pool/page.h"
#include "tree/datum.h"
#include "tree/errors.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/split_log.h"
#include "tree/write/compact.h"

namespace qv::txn {

namespace {

using tree::Datum;
using tree::LeafBuilder;
using tree::LeafMut;
using tree::LeafRef;
using tree::Location;
namespace err = tree::err;

// The collations and descending flags of the key columns.
struct KeyOrder {
  // Both vectors run in step, one entry a key column; their length is the key width the leaf
  // lookups are given.
  std::vector<Collation> collations;
  std::vector<std::uint8_t> descending;
};

KeyOrder key_order(const TreeShape& shape) {
  KeyOrder order;
  // Bounded by the layout, so a key width of 3 over a layout of 2 columns gives 2 entries instead
  // of reading past its end.
  const std::size_t n = std::min<std::size_t>(shape.key_columns, shape.layout.size());
  for (std::size_t i = 0; i < n; ++i) {
    order.collations.push_back(shape.layout[i].collation.value_or(Collation()));
    order.descending.push_back(shape.layout[i].descending);
  }
  return order;
}

// Up to key_columns datums from the front of the key bytes; a key may be a prefix.
Result<std::vector<Datum>> decode_key(ByteSpan key, std::uint64_t key_columns) {
  std::vector<Datum> out;
  std::size_t at = 0;
  // Stops at the key width or at the end of the bytes, whichever comes first. A whole row can
  // therefore be passed as its own key: with 2 key columns, a row of 5 gives its first 2 datums
  // and the rest is not decoded.
  while (out.size() < key_columns && at < key.size()) {
    QV_TRY(tree::DecodedDatum d, Datum::decode_tagged(key.subspan(at)));
    out.push_back(d.datum);
    at += d.taken;
  }
  return out;
}

// Whether the row holds a value stored out of line among its first `columns` columns.
Result<bool> row_has_extent(ByteSpan row, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < columns && at < row.size(); ++c) {
    QV_TRY(std::uint8_t tag, Datum::tag_of(row.subspan(at)));
    // Tag 5 marks the out-of-line value. The walk steps from tag to tag by each datum's span,
    // without decoding values, and ends at the first hit.
    if (tag == 5) return true;
    QV_TRY(std::size_t span, Datum::tagged_span(row.subspan(at)));
    at += span;
  }
  return false;
}

// A leaf view under the tree's key order over writable page bytes.
Result<std::pair<LeafMut, LeafRef>> open_leaf(MutByteSpan bytes, const KeyOrder& order) {
  // Both halves of the pair lie over the same bytes. The view is taken before any change, so a
  // caller that changes the leaf and then needs another lookup has to take a new view, as
  // insert_row does.
  QV_TRY(LeafMut leaf, LeafMut::make(bytes));
  QV_TRY(LeafRef view, leaf.view());
  return std::pair<LeafMut, LeafRef>(std::move(leaf), view.with_key_order(order.collations, order.descending));
}

// Serves only the failure text of compact_leaf, which tells live rows from dead ones.
Result<std::uint32_t> tombstoned_rows(const LeafRef& leaf) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < leaf.rows(); ++i) {
    QV_TRY(bool dead, leaf.is_tombstoned(i));
    if (dead) ++n;
  }
  return n;
}

Result<void> stamp_and_install(pool::Database& db, std::uint64_t page, ByteVec image, std::uint64_t lsn) {
  // The stamp goes into the image before the install, so the pool is handed bytes that already
  // carry the lsn of the record that made them.
  QV_TRY_VOID(pool::page::set_lsn(image, lsn));
  return db.install(page, image);
}

Result<LeafBuilder> builder_for(const pool::Database& db, std::uint64_t tree, const TreeShape& shape) {
  return LeafBuilder::make(static_cast<std::uint32_t>(db.page_size()), tree, shape.layout,
                           static_cast<std::size_t>(shape.key_columns));
}

}  // namespace

Result<void> RowRedo::note(pool::Database&, ByteSpan, std::uint64_t) { return {}; }

// Callable on an rvalue only: it moves the object out again, so calls can be chained while a
// TreeRows is being built.
TreeRows TreeRows::with_tree(std::uint64_t tree, std::vector<tree::ColumnSpec> layout,
                             std::uint64_t key_columns) && {
  add_tree(tree, std::move(layout), key_columns);
  return std::move(*this);
}

void TreeRows::add_tree(std::uint64_t tree, std::vector<tree::ColumnSpec> layout, std::uint64_t key_columns) {
  // A tree added twice keeps the later shape.
  shapes_.insert_or_assign(tree, TreeShape{std::move(layout), key_columns});
}

bool TreeRows::add_tree_shaped_as(std::uint64_t tree, std::uint64_t model) {
  const auto it = shapes_.find(model);
  if (it == shapes_.end()) return false;
  // Copied out before the insert, so the map is not changed while one of its own entries is being
  // read. The new tree gets a shape of its own: changing the model's later does not reach it.
  TreeShape copy = it->second;
  shapes_.insert_or_assign(tree, std::move(copy));
  return true;
}

Result<const TreeShape*> TreeRows::shape(std::uint64_t tree) const {
  const auto it = shapes_.find(tree);
  if (it == shapes_.end())
    return fail(err::misuse("the log names tree ", tree, ", which this recovery was not told the shape of"));
  // The pointer leads into the map's own entry, so it is meant for the replay of one record and
  // not for keeping.
  return &it->second;
}

Result<void> TreeRows::delete_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                                  std::uint64_t lsn) {
  QV_TRY(const TreeShape* s, shape(tree));
  // The shape and the key are settled before the page is touched: an unknown tree or an
  // undecodable key fails with the leaf unchanged.
  QV_TRY(std::vector<Datum> probe, decode_key(key, s->key_columns));
  const KeyOrder order = key_order(*s);
  const std::size_t k = order.collations.size();
  return db.pool().modify_page(page, lsn, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY(auto leaf, open_leaf(bytes, order));
    QV_TRY(Location at, leaf.second.locate_slot(probe, k, k));
    // What a delete does depends on where the row lives: a sorted row keeps its slot and gets a
    // tombstone, a delta row is taken out. A key the leaf does not hold is no error, and the
    // replay goes on.
    switch (at.kind) {
      case Location::Kind::Sorted: {
        QV_TRY(bool done, leaf.first.set_tombstone(at.index));
        (void)done;
        return {};
      }
      case Location::Kind::Delta: return leaf.first.remove_delta(at.index);
      case Location::Kind::Absent: return {};
    }
    return {};
  });
}

// Replays as a replace: an older row under the same key is tombstoned or removed first, then the
// new row goes into the delta region whichever region held the old one.
Result<void> TreeRows::insert_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan row,
                                  std::uint64_t lsn) {
  QV_TRY(const TreeShape* s, shape(tree));
  QV_TRY(std::vector<Datum> probe, decode_key(row, s->key_columns));
  QV_TRY(bool extents, row_has_extent(row, s->layout.size()));
  const KeyOrder order = key_order(*s);
  const std::size_t k = order.collations.size();
  return db.pool().modify_page(page, lsn, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY(auto leaf, open_leaf(bytes, order));
    QV_TRY(Location at, leaf.second.locate_slot(probe, k, k));
    // For a delta row or an absent key the slot found is already the position to insert at; only a
    // sorted hit needs another lookup.
    std::size_t position = at.index;
    if (at.kind == Location::Kind::Sorted) {
      QV_TRY(bool done, leaf.first.set_tombstone(at.index));
      (void)done;
      // The delta position of a key that lives in the sorted region.
      QV_TRY(LeafRef view, leaf.first.view());
      // A sorted index says nothing about the delta order. If key 7 sits in sorted slot 3 while
      // the delta region holds 5 and 9, ascending, the new row belongs at delta position 1, not 3.
      QV_TRY(Location slot, view.with_key_order(order.collations, order.descending).locate_new_key_slot(probe, k, k));
      position = slot.index;
    } else if (at.kind == Location::Kind::Delta) {
      QV_TRY_VOID(leaf.first.remove_delta(at.index));
    }
    QV_TRY(bool inserted, leaf.first.insert_delta_encoded(row, position));
    if (!inserted) return fail(err::corrupt("replaying InsertRow at ", lsn, " found no room in leaf ", page));
    // The leaf carries a mark that some row of it keeps a value out of line; it is set only once
    // the row is in.
    if (extents) QV_TRY_VOID(leaf.first.mark_extents());
    return {};
  });
}

Result<void> TreeRows::update_in_place(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                                       std::uint32_t column, ByteSpan value, std::uint64_t lsn) {
  QV_TRY(const TreeShape* s, shape(tree));
  QV_TRY(std::vector<Datum> probe, decode_key(key, s->key_columns));
  QV_TRY(tree::DecodedDatum decoded, Datum::decode_tagged(value));
  const KeyOrder order = key_order(*s);
  const std::size_t k = order.collations.size();
  return db.pool().modify_page(page, lsn, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY(auto leaf, open_leaf(bytes, order));
    QV_TRY(Location at, leaf.second.locate_slot(probe, k, k));
    // update_slot is given a sorted index. A delta hit has an index too, but one that counts other
    // rows, so using it here would change the wrong row.
    if (at.kind != Location::Kind::Sorted)
      return fail(err::corrupt("replaying UpdateInPlace at ", lsn, " found no sorted row in leaf ", page));
    QV_TRY(bool done, leaf.first.update_slot(column, at.index, decoded.datum));
    if (!done) return fail(err::corrupt("replaying UpdateInPlace at ", lsn, " found no room in leaf ", page));
    return {};
  });
}

// The record carries no rows: the new image is built from what the page holds now, so the result
// is right only if every earlier record for this page was applied.
Result<void> TreeRows::compact_leaf(pool::Database& db, std::uint64_t tree, std::uint64_t page, std::uint64_t lsn,
                                    std::uint64_t written_against) {
  QV_TRY(const TreeShape* s, shape(tree));
  const KeyOrder order = key_order(*s);
  QV_TRY(pool::PageGuard fetched, db.pool().fetch(page));
  // Held in an optional so that the page can be let go before its replacement is installed.
  std::optional<pool::PageGuard> guard(std::move(fetched));
  QV_TRY(LeafRef parsed, LeafRef::parse(guard->bytes()));
  const LeafRef leaf = parsed.with_key_order(order.collations, order.descending);
  QV_TRY(LeafBuilder builder, builder_for(db, tree, *s));
  const auto page_size = static_cast<std::uint32_t>(db.page_size());
  QV_TRY(std::optional<ByteVec> image, tree::write::replay_compaction(builder, leaf, page_size));
  if (!image) {
    QV_TRY(std::uint32_t live, leaf.live_rows());
    QV_TRY(std::uint32_t dead, tombstoned_rows(leaf));
    QV_TRY(std::uint64_t stamp, pool::page::lsn_of(leaf.page()));
    std::string why;
    // Says whether the page is the one the record was made for. Written against stamp 900 with 850
    // on the page, a record in between was missed; equal stamps rule that out, and 0 means the
    // record does not tell.
    if (written_against == 0)
      why = "the record does not say which page it was written against";
    else if (written_against == stamp)
      why = err::text("it was written against a page stamped ", written_against, ", which is this one");
    else
      why = err::text("it was written against a page stamped ", written_against, ", and this one is stamped ", stamp,
                      " - so a record for this page between those two was not applied");
    return fail(err::corrupt("replaying a compaction of leaf ", page, " at lsn ", lsn, " could not fit its ", live,
                             " live rows: the page holds ", leaf.rows(), " sorted rows of which ", dead,
                             " are tombstoned, ", leaf.delta_count(), " delta rows, and ", s->layout.size(),
                             " columns of which ", s->key_columns, " are the key; ", why));
  }
  // The right sibling and the highest cts are copied from the old page into the new image, so both
  // have to be read while the guard still holds it.
  QV_TRY_VOID(pool::page::set_right(*image, leaf.right_sibling()));
  QV_TRY_VOID(pool::page::write_u64(*image, tree::leaf_header::kMaxCts, leaf.max_cts()));
  guard.reset();
  return stamp_and_install(db, page, std::move(*image), lsn);
}

// The three pages are redone independently, each under its own flag, and all get the split's lsn.
// The left page is repacked from its own rows, the right one is built from rows in the record
// alone, so it does not matter whether the left page has already lost them.
Result<void> TreeRows::split_leaf(pool::Database& db, const SplitLeafRedo& split) {
  QV_TRY(const TreeShape* s, shape(split.tree));
  const KeyOrder order = key_order(*s);
  QV_TRY(LeafBuilder builder, builder_for(db, split.tree, *s));
  if (split.redo_left != 0) {
    QV_TRY(pool::PageGuard fetched, db.pool().fetch(split.left));
    std::optional<pool::PageGuard> guard(std::move(fetched));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard->bytes()));
    const LeafRef leaf = parsed.with_key_order(order.collations, order.descending);
    // Clamped rather than cast straight down: 4294967297 would wrap to 1 and keep a single row,
    // where the clamp gives 4294967295.
    const auto kept = static_cast<std::uint32_t>(std::min<std::uint64_t>(split.kept_left, UINT32_MAX));
    QV_TRY(std::optional<ByteVec> image,
           tree::split_log::left_image(builder, leaf, kept, split.right, split.max_cts));
    if (!image) {
      QV_TRY(std::uint32_t live, leaf.live_rows());
      QV_TRY(std::uint64_t stamp, pool::page::lsn_of(leaf.page()));
      return fail(err::corrupt("replaying a split of leaf ", split.left, " at lsn ", split.lsn, " found ", live,
                               " live rows where the split kept ", split.kept_left,
                               " on the left; it was written against a page stamped ", split.written_against,
                               " and this one is stamped ", stamp));
    }
    // Released only here, because the image and the failure text above both read the leaf through
    // this guard.
    guard.reset();
    QV_TRY_VOID(stamp_and_install(db, split.left, std::move(*image), split.lsn));
  }
  if (split.redo_right != 0) {
    QV_TRY(std::vector<std::vector<Datum>> rows, tree::split_log::decode_rows(split.right_rows));
    const tree::RowList source(rows);
    tree::Refuse refuse;
    QV_TRY(ByteVec encoded, builder.encode_rows(source, 0, rows.size(), &refuse));
    // The right sibling comes from the record, as there is no old right page to take it from; both
    // halves get the same highest cts.
    QV_TRY(ByteVec image, tree::split_log::finish_leaf(std::move(encoded), split.right_sibling, split.max_cts));
    QV_TRY_VOID(stamp_and_install(db, split.right, std::move(image), split.lsn));
  }
  if (split.redo_parent != 0) {
    // The parent is changed from its present content: it has to route to the left leaf already and
    // have room for the separator that leads to the right one.
    QV_TRY(std::optional<ByteVec> image,
           tree::split_log::parent_image(db.pool(), db.page_size(), split.tree, split.parent, split.left,
                                         split.separator, split.right));
    if (!image)
      return fail(err::corrupt("replaying a split of leaf ", split.left, " at lsn ", split.lsn,
                               ". could not add its separator to interior page ", split.parent,
                               ": the page does not route to the leaf or has no room"));
    QV_TRY_VOID(stamp_and_install(db, split.parent, std::move(*image), split.lsn));
  }
  return {};
}

// Failing, instead of skipping the record, stops a replay that would otherwise leave the page
// without this change and still report success.
Result<void> RefuseRows::delete_row(pool::Database&, std::uint64_t, std::uint64_t page, ByteSpan, std::uint64_t) {
  return fail(err::misuse("a DeleteRow record for page ", page, " needs a tree to apply into"));
}
Result<void> RefuseRows::insert_row(pool::Database&, std::uint64_t, std::uint64_t page, ByteSpan, std::uint64_t) {
  return fail(err::misuse("an InsertRow record for page ", page, " needs a tree to apply into"));
}
Result<void> RefuseRows::split_leaf(pool::Database&, const SplitLeafRedo& split) {
  // Names the left page only, though the record may concern the right one and the parent as well.
  return fail(err::misuse("a SplitLeaf record for page ", split.left, " needs a tree to repack it"));
}
Result<void> RefuseRows::compact_leaf(pool::Database&, std::uint64_t, std::uint64_t page, std::uint64_t,
                                      std::uint64_t) {
  return fail(err::misuse("a CompactLeaf record for page ", page, " needs a tree to repack it"));
}
Result<void> RefuseRows::update_in_place(pool::Database&, std::uint64_t, std::uint64_t page, ByteSpan, std::uint32_t,
                                         ByteSpan, std::uint64_t) {
  return fail(err::misuse("an UpdateInPlace record for page ", page, " needs a tree to apply into"));
}

}  // namespace qv::txn
