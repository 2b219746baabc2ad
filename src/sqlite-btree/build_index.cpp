/*
 * Reads every row of a table through a cursor, turns each into an encoded index key, sorts the
 * keys in memory and writes them to the index tree from left to right. A batch step fills the
 * right-most leaf in one page edit; whatever it can't take goes through the single-entry append,
 * after which batching is tried again. Reading ends before writing begins: all keys are held in
 * memory and the cursor lets go of its pages first. Errors return at once, and nothing here undoes
 * entries already appended.
 */
#include "sqlite-btree/build_index.h"

#include <algorithm>
#include <numeric>

#include "base/ids.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/key_order.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"
#include "sqlite-btree/tree_path.h"

namespace qv::sqlite::mutate {
namespace {

using btree::PageKind;

Result<Value> column_value(const RecordRef& row, std::uint16_t position, std::optional<std::int64_t> rowid,
                           const IndexBuild& build) {
  // The cursor's rowid wins over the field stored in the record at the alias position. Without a
  // rowid the stored field is used.
  if (build.rowid_alias && *build.rowid_alias == position && rowid) return Value::integer(*rowid);
  return row.value(position);
}

// Appends as many of the records as one write of the right-most leaf takes; the number appended.
Result<std::size_t> append_batch(Pager& pager, std::uint32_t root, std::span<const ByteVec> records) {
  QV_TRY(const TreePath path, pages::rightmost_descent(pager, root));
  const PathStep at = path.steps.back();
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  QV_TRY(const btree::PageLayout layout, pages::load_layout(pager, at.page));
  // Zero tells append_entries to send the next record through append_entry instead.
  if (!layout.kind.leaf()) return 0;
  std::uint64_t free = 0;
  {
    // The block ends the pin before edit_page is called on the same page.
    QV_TRY(const PagePin pin, pager.get_page(at.page));
    QV_TRY(free, edit::free_bytes(pin.bytes(), layout));
  }
  QV_TRY(const btree::PayloadWindow window, btree::PayloadWindow::make(usable, PageKind::LeafIndex));
  std::size_t batch = 0;
  std::uint64_t sum = 0;
  while (batch < records.size()) {
    const ByteVec& r = records[batch];
    // The extra 2 bytes are the cell's entry in the pointer array. With 100 bytes free and
    // footprints of 40, two records need 84 and a third would need 126, so the batch is two.
    const std::uint64_t need = edit::cell_footprint(static_cast<std::uint32_t>(r.size())) + 2;
    // A record above max_local would need overflow pages, so it ends the batch; as the first
    // record it makes the batch empty.
    if (r.size() > window.max_local || sum + need > free) break;
    sum += need;
    ++batch;
  }
  if (batch == 0) return 0;
  std::vector<ByteVec> cells;
  cells.reserve(batch);
  for (std::size_t k = 0; k < batch; ++k) {
    QV_TRY(ByteVec cell, pages::build_cell(pager, PageKind::LeafIndex, std::nullopt, records[k]));
    cells.push_back(std::move(cell));
  }
  std::size_t inserted = 0;
  QV_TRY_VOID(pager.edit_page(at.page, [&](MutByteSpan b) -> Result<void> {
    for (const ByteVec& cell : cells) {
      // Each insertion changes the header and pointer array, so the layout is parsed again before
      // the next one. Inserting at cell_count puts the cell last, which keeps the order of the
      // records.
      QV_TRY(const btree::PageLayout now, btree::PageLayout::parse_edited(b, at.page, usable));
      QV_TRY(const bool in, edit::insert_cell(b, now, now.cell_count, cell));
      // A cell that doesn't go in ends the batch early. Only the inserted ones are counted, so the
      // caller resumes at this record.
      if (!in) break;
      ++inserted;
    }
    return {};
  }));
  if (inserted > 0) QV_TRY_VOID(ptrmap::refresh_btree_page(pager, at.page));
  return inserted;
}

}  // namespace

// Each round moves forward by at least one record, so the loop ends. If a batch takes 3 of 5
// records and the next takes none, append_entry places record 3 and batching resumes at record 4.
Result<void> append_entries(Pager& pager, std::uint32_t index_root, std::span<const ByteVec> records) {
  std::size_t i = 0;
  while (i < records.size()) {
    QV_TRY(const std::size_t n, append_batch(pager, index_root, records.subspan(i)));
    if (n == 0) {
      QV_TRY_VOID(append_entry(pager, index_root, records[i]));
      ++i;
    } else {
      i += n;
    }
  }
  return {};
}

Result<void> build_index(Pager& pager, std::uint32_t table_root, std::uint32_t index_root, const IndexBuild& build) {
  QV_TRY_VOID(PageId::from_persisted(table_root));
  QV_TRY_VOID(PageId::from_persisted(index_root));
  const TextEncoding encoding = pager.text_encoding();
  // A schema format of 0 in the header is encoded as format 1.
  const std::uint32_t format = pager.header().schema_format == 0 ? 1 : pager.header().schema_format;
  BTreeCursor cursor = build.source_key ? BTreeCursor::index(table_root, *build.source_key)
                                        : BTreeCursor::table(table_root);
  std::vector<ByteVec> keys;
  ByteVec payload;
  std::vector<Value> key;
  QV_TRY(bool more, cursor.first(pager));
  while (more) {
    std::optional<std::int64_t> rowid;
    if (!build.source_key) {
      QV_TRY(rowid, cursor.rowid());
    }
    // The payload buffer is reused for each row and the row's values may point into it, so the key
    // is encoded before the cursor moves on.
    QV_TRY_VOID(cursor.payload_into(pager, Limits::defaults(), payload));
    QV_TRY(const RecordRef row, RecordRef::parse_with_limits(payload, encoding, Limits::defaults()));
    key.clear();
    for (const std::uint16_t c : build.columns) {
      QV_TRY(Value v, column_value(row, c, rowid, build));
      key.push_back(std::move(v));
    }
    if (build.key_suffix.empty()) {
      // The rowid as last field tells apart rows with equal columns: rows 3 and 7 that both hold
      // 'a' give (a, 3) and (a, 7).
      key.push_back(Value::integer(rowid.value_or(0)));
    } else {
      for (const std::uint16_t c : build.key_suffix) {
        QV_TRY(Value v, column_value(row, c, rowid, build));
        key.push_back(std::move(v));
      }
    }
    QV_TRY(ByteVec record, record::encode_record(key, encoding, format));
    keys.push_back(std::move(record));
    QV_TRY(more, cursor.next(pager));
  }
  cursor.reset();

  // Each key's values are decoded once; they point into the encoded keys.
  std::vector<std::vector<Value>> decoded;
  decoded.reserve(keys.size());
  for (const ByteVec& k : keys) {
    QV_TRY(const RecordRef r, RecordRef::parse(k, encoding));
    QV_TRY(std::vector<Value> values, r.values());
    decoded.push_back(std::move(values));
  }
  // Fields beyond the sort key's columns, such as an appended rowid, compare as binary and
  // ascending. A descending column swaps the result, so 5 sorts before 3. When all shared fields
  // are equal, the shorter key comes first.
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::vector<Value>& x = decoded[a];
    const std::vector<Value>& y = decoded[b];
    const std::size_t shared = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < shared; ++i) {
      const bool keyed = i < build.sort_key.columns.size();
      const Collation collation = keyed ? build.sort_key.columns[i].collation : Collation::Binary;
      std::weak_ordering o = key_order::compare_values(x[i], y[i], collation, encoding);
      if (keyed && build.sort_key.columns[i].descending) o = 0 <=> o;
      if (o != 0) return o < 0;
    }
    return x.size() < y.size();
  };
  // Positions are sorted rather than keys, so decoded[i] keeps matching keys[i] during the sort.
  // The keys are moved out only afterwards, when the decoded values are no longer read.
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), before);
  std::vector<ByteVec> sorted;
  sorted.reserve(keys.size());
  for (const std::size_t i : order) sorted.push_back(std::move(keys[i]));
  return append_entries(pager, index_root, sorted);
}

}  // namespace qv::sqlite::mutate
