// The B-tree writer on arbitrary input. With the first byte even, a cell
// list of arbitrary sizes is partitioned: the plan fails or names every entry
// once, as a page's cell or a divider, with no page over its capacity. With it
// odd, bytes of a small two-level table and index are overwritten and rows
// and entries are then inserted and deleted: every call ends in a value or an
// error (CORRUPT for the damage), never a crash or a loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sqlite-btree/balance.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/trees.h"
#include "value/record.h"
#include "vfs/memory.h"

namespace {

using namespace qv;
using namespace qv::sqlite;

void partition(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const btree::PageKind kind = static_cast<btree::PageKind::Value>(data[1] & 3);
  const std::uint32_t capacity = 100 + (std::uint32_t{data[2]} << 4);
  const bool dividers_move = (data[3] & 1) != 0;
  const bool pack_full = (data[3] & 2) != 0;
  std::vector<CellEntry> entries;
  for (std::size_t i = 4; i < size; ++i) {
    CellEntry e;
    e.body.assign(data[i] * 3u % 700u, 0);
    e.rowid = static_cast<std::int64_t>(i);
    e.child = 7;
    entries.push_back(std::move(e));
  }
  auto plan = pages::plan_partition(entries, kind, capacity, dividers_move, pack_full);
  if (!plan) return;
  if (plan->empty()) std::abort();
  std::vector<int> uses(entries.size(), 0);
  for (std::size_t k = 0; k < plan->size(); ++k) {
    const auto [begin, end] = (*plan)[k];
    if (begin > end || end > entries.size()) std::abort();
    std::uint64_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) {
      ++uses[i];
      sum += *pages::footprint(entries[i], kind);
    }
    if (sum > capacity) std::abort();
    if (k + 1 < plan->size()) {
      if (dividers_move) {
        if (end >= entries.size() || (*plan)[k + 1].first != end + 1) std::abort();
        ++uses[end];
      } else if ((*plan)[k + 1].first != end) {
        std::abort();
      }
    } else if (end != entries.size()) {
      std::abort();
    }
  }
  for (const int u : uses) {
    if (u != 1) std::abort();
  }
}

ByteVec row_record(std::int64_t i, std::size_t length) {
  const std::string text(length, 'r');
  return *record::encode_record(std::vector<Value>{Value::integer(i), Value::borrowed_text(text)}, TextEncoding::Utf8,
                                4);
}

void damaged_trees(const std::uint8_t* data, std::size_t size) {
  auto vfs = MemoryVfs::create();
  const VacuumMode vacuum = data[0] & 2 ? VacuumMode::Incremental : VacuumMode::None;
  auto made = Pager::create(vfs, DbPath::from("f.db"), PagerOptions{}, 512, 0, TextEncoding::Utf8, vacuum);
  if (!made) std::abort();
  Pager& pager = **made;
  if (!pager.begin_write()) std::abort();
  const std::uint32_t table = *mutate::create_table(pager);
  const std::uint32_t index = *mutate::create_index(pager);
  for (std::int64_t i = 1; i <= 40; ++i) {
    if (!mutate::insert_row(pager, table, i, row_record(i, i % 9 == 0 ? 700 : 30))) std::abort();
    if (!mutate::insert_entry(pager, index, KeyInfo::binary(1), row_record(i, 20))) std::abort();
  }
  // Damage: (page, offset, byte) triples up to the first 0xFF page byte.
  std::size_t at = 1;
  const std::uint32_t pages = pager.page_count();
  while (at + 2 < size && data[at] != 0xFF) {
    const std::uint32_t page = 2 + data[at] % (pages - 1);
    const std::uint32_t offset = data[at + 1] * 2u;
    const std::uint8_t value = data[at + 2];
    (void)pager.edit_page(page, [&](MutByteSpan b) -> Result<void> {
      b[offset] = value;
      return {};
    });
    at += 3;
  }
  // Then changes, one byte each.
  for (++at; at < size; ++at) {
    const std::int64_t i = data[at] % 64;
    switch (data[at] >> 6) {
      case 0: (void)mutate::insert_row(pager, table, i, row_record(i, data[at] % 5 == 0 ? 900 : 25)); break;
      case 1: (void)mutate::delete_row(pager, table, i); break;
      case 2: (void)mutate::insert_entry(pager, index, KeyInfo::binary(1), row_record(i, 20)); break;
      default: (void)mutate::delete_entry(pager, index, KeyInfo::binary(1), row_record(i, 20)); break;
    }
  }
  (void)mutate::clear_tree(pager, index);
  (void)pager.rollback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    partition(data, size);
  } else {
    damaged_trees(data, size);
  }
  return 0;
}
