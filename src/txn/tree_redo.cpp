/*
 * Applies logged records to the pages that are behind them. page_lsn reads a page's stamp,
 * needs_of compares it with the record's lsn, and redo takes one such answer per page and sends
 * the record to an image install or to the row replay. The answers follow the order of the
 * record's pages, and redo's indexes depend on that order. recover_with_rows builds the target
 * over the database and hands it to the recovery scan, with the start taken from the meta.
 */
#include "txn/tree_redo.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "pool/page.h"

namespace qv::txn {

Result<std::optional<std::uint64_t>> TreeRedo::page_lsn(std::uint64_t page) {
  if (page == 0) return std::optional<std::uint64_t>();
  const bool counted = page < db_->page_count();
  // The file may hold pages past the count, so its size decides: with 4096-byte pages and a
  // 40960-byte file, page 9 is looked at and page 10 answers none. The count is raised before the
  // fetch so that the page lies within it, and it stays raised even if the page then proves
  // damaged.
  if (!counted) {
    auto size = db_->pool().file().file_size();
    if (!size) return fail(size.error().into_db_error());
    const std::uint64_t page_size = std::max<std::uint64_t>(db_->page_size(), 1);
    if (page >= *size / page_size) return std::optional<std::uint64_t>();
    db_->pool().set_page_count(page + 1);
  }
  auto guard = db_->pool().fetch(page);
  // `counted` was taken before the count grew, so it still tells a page that may be damaged
  // without failing the call from one that may not.
  if (!guard && !counted && guard.error().code() == PrimaryCode::Corrupt) return std::optional<std::uint64_t>();
  if (!guard) return fail(std::move(guard).error());
  auto lsn = pool::page::lsn_of(guard->bytes());
  if (!lsn) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*lsn);
}

std::vector<bool> TreeRedo::needs_of(const wal::Record& record) {
  const wal::RecordPages pages = record.pages();
  std::vector<bool> needs;
  for (std::size_t i = 0; i < pages.count; ++i) {
    auto lsn = page_lsn(pages.pages[i]);
    // A page whose stamp cannot be read, or that has none, counts as needing the record. For a
    // record at lsn 50, a stamp of 40 asks for it and a stamp of 50 does not.
    needs.push_back(!lsn || !*lsn || **lsn < record.lsn);
  }
  return needs;
}

bool TreeRedo::applies(const wal::Record& record) {
  return std::visit(
      [](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        return std::is_same_v<B, wal::InsertRow> || std::is_same_v<B, wal::DeleteRow> ||
               std::is_same_v<B, wal::DeleteRows> || std::is_same_v<B, wal::UpdateInPlace> ||
               std::is_same_v<B, wal::CompactLeaf> || std::is_same_v<B, wal::SplitLeaf> ||
               std::is_same_v<B, wal::SplitImages> || std::is_same_v<B, wal::PageImage>;
      },
      record.body);
}

Result<void> TreeRedo::install_stamped(std::uint64_t page, ByteSpan image, std::uint64_t lsn) {
  ByteVec copy(image.begin(), image.end());
  QV_TRY_VOID(pool::page::set_lsn(copy, lsn));
  if (page >= db_->page_count()) db_->pool().set_page_count(page + 1);
  return db_->install(page, copy);
}

Result<void> TreeRedo::redo(const wal::Record& r, const std::vector<bool>& needs) {
  // A note touches no page: it is met once, in its place.
  if (const auto* note = std::get_if<wal::Note>(&r.body)) return rows_->note(*db_, note->data, r.lsn);
  // An index past the end of the answers counts as not needed.
  auto need = [&](std::size_t i) { return i < needs.size() && needs[i]; };
  bool any = false;
  for (bool n : needs) any = any || n;
  if (!any) return {};
  return std::visit(
      [&](const auto& b) -> Result<void> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, wal::InsertRow>) {
          return rows_->insert_row(*db_, b.tree, b.page, b.row, r.lsn);
        } else if constexpr (std::is_same_v<B, wal::DeleteRow>) {
          return rows_->delete_row(*db_, b.tree, b.page, b.key, r.lsn);
        } else if constexpr (std::is_same_v<B, wal::DeleteRows>) {
          QV_TRY(std::vector<ByteSpan> keys, wal::record::key_list(b.keys));
          for (ByteSpan key : keys) QV_TRY_VOID(rows_->delete_row(*db_, b.tree, b.page, key, r.lsn));
          return {};
        } else if constexpr (std::is_same_v<B, wal::UpdateInPlace>) {
          return rows_->update_in_place(*db_, b.tree, b.page, b.key, b.column, b.value, r.lsn);
        } else if constexpr (std::is_same_v<B, wal::CompactLeaf>) {
          // A record that carries the compacted page is installed whole; without an image the row
          // replay compacts the leaf itself.
          if (!b.image.empty()) return install_stamped(b.page, b.image, r.lsn);
          return rows_->compact_leaf(*db_, b.tree, b.page, r.lsn, b.written_against);
        } else if constexpr (std::is_same_v<B, wal::SplitLeaf>) {
          // One call covers all the pages of the split, so the answers go along as flags instead
          // of being tested here.
          const SplitLeafRedo split{b.separator,  b.right_rows,      b.tree,      b.left,
                                    b.right,      b.parent,          b.right_sibling, b.max_cts,
                                    b.written_against, b.kept_left, r.lsn,       std::uint8_t(need(0) ? 1 : 0),
                                    std::uint8_t(need(1) ? 1 : 0), std::uint8_t(need(2) ? 1 : 0)};
          return rows_->split_leaf(*db_, split);
        } else if constexpr (std::is_same_v<B, wal::SplitImages>) {
          if (need(0)) QV_TRY_VOID(install_stamped(b.left, b.left_image, r.lsn));
          if (need(1)) QV_TRY_VOID(install_stamped(b.right, b.right_image, r.lsn));
          // An empty parent image leaves the parent alone, even when its answer asks for the
          // record.
          if (need(2) && !b.parent_image.empty()) QV_TRY_VOID(install_stamped(b.parent, b.parent_image, r.lsn));
          return {};
        } else if constexpr (std::is_same_v<B, wal::PageImage>) {
          return install_stamped(b.page, b.image, r.lsn);
        } else {
          return {};
        }
      },
      r.body);
}

wal::RecoveryStart recovery_start(const pool::Meta& meta) {
  wal::RecoveryStart start;
  start.identity = meta.identity;
  start.start_lsn = meta.redo_lsn;
  start.start_sequence = meta.redo_segment;
  start.highest_commit = meta.redo_offset;
  start.high_water_lsn = meta.high_water_lsn;
  return start;
}

Result<wal::RecoveryOutcome> recover_with_rows(Vfs& vfs, const DbPath& path, pool::Database& db, RowRedo& rows) {
  TreeRedo target(db, rows);
  return wal::recover::recover(vfs, path, recovery_start(db.meta()), target);
}

}  // namespace qv::txn
