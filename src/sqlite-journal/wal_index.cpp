/*
 * Keeps the shared index that lets connections find the newest logged image of a page without
 * scanning the log. Region 0 starts with two header copies and the checkpoint block, and every
 * region holds an array of page numbers followed by a hash table of entry numbers into it.
 * Appending a frame fills both, and lookups walk the hash chains from the newest table back,
 * bounded by the caller's frame range. Frames must be appended in ascending order, because the
 * first entry of a table wipes what the table held before. Regions are mapped on demand and cached
 * until unmap.
 */
#include "sqlite-journal/wal_index.h"

#include <algorithm>
#include <string>

#include "base/page.h"
#include "sqlite-btree/errors.h"

namespace qv::sqlite {
namespace {

using std::to_string;

// Region 0 holds the header copies at 0 and 48, backfill at 96, five 4-byte marks at 100..120 and
// the attempted count at 128. Page numbers start at 136, and 4062 of them end exactly at 16384,
// where the hash slots begin. Moving one offset means rechecking the others and table_capacity.
constexpr std::uint64_t kBackfillAt = 96;
constexpr std::uint64_t kMarksAt = 100;
constexpr std::uint64_t kAttemptedAt = 128;
constexpr std::uint64_t kHashAt = 16384;
// Twice the 4096 entries a table can hold, so a properly filled table keeps empty slots, and those
// are what end a probe chain.
constexpr std::uint32_t kSlots = 8192;

std::uint64_t entries_at(std::uint32_t table) { return table == 0 ? 136 : 0; }
// The product is taken in 64 bits so that large page numbers do not wrap. Page 100 gives 38300 %
// 8192 = 5532.
std::uint32_t home_slot(std::uint32_t page) { return static_cast<std::uint32_t>((std::uint64_t{page} * 383) % kSlots); }

Result<std::uint32_t> get_u32(const ShmRegion& r, std::uint64_t offset) {
  std::uint8_t b[4];
  QV_TRY_VOID(r.read(offset, MutByteSpan(b, 4)));
  return static_cast<std::uint32_t>(bytes::load_le(b, 4));
}
Result<void> put_u32(ShmRegion& r, std::uint64_t offset, std::uint32_t v) {
  std::uint8_t b[4];
  bytes::store_le(b, 4, v);
  QV_TRY_VOID(r.write(offset, ByteSpan(b, 4)));
  return {};
}
Result<std::uint16_t> get_u16(const ShmRegion& r, std::uint64_t offset) {
  std::uint8_t b[2];
  QV_TRY_VOID(r.read(offset, MutByteSpan(b, 2)));
  return static_cast<std::uint16_t>(bytes::load_le(b, 2));
}
Result<void> put_u16(ShmRegion& r, std::uint64_t offset, std::uint16_t v) {
  std::uint8_t b[2];
  bytes::store_le(b, 2, v);
  QV_TRY_VOID(r.write(offset, ByteSpan(b, 2)));
  return {};
}

Result<WalChecksum> header_checksum(ByteSpan forty) {
  auto sum = WalChecksum::extended(0, 0, forty, true);
  if (!sum) return fail(sum.error());
  return *sum;
}

}  // namespace

// Gives none for a short, uninitialised, wrong-version or badly summed header, without saying
// which. Bytes 4..8 are not kept in the struct, though the checksum still covers them.
std::optional<IndexHeader> IndexHeader::decode(ByteSpan b) {
  if (b.size() < 48) return std::nullopt;
  IndexHeader h;
  h.version = static_cast<std::uint32_t>(bytes::load_le(&b[0], 4));
  h.change = static_cast<std::uint32_t>(bytes::load_le(&b[8], 4));
  h.initialised = b[12] != 0;
  h.big_endian_checksum = b[13] != 0;
  h.page_size_encoded = static_cast<std::uint16_t>(bytes::load_le(&b[14], 2));
  h.max_frame = static_cast<std::uint32_t>(bytes::load_le(&b[16], 4));
  h.page_count = static_cast<std::uint32_t>(bytes::load_le(&b[20], 4));
  h.frame_checksum.s0 = static_cast<std::uint32_t>(bytes::load_le(&b[24], 4));
  h.frame_checksum.s1 = static_cast<std::uint32_t>(bytes::load_le(&b[28], 4));
  std::copy(b.begin() + 32, b.begin() + 40, h.salt.begin());
  h.checksum.s0 = static_cast<std::uint32_t>(bytes::load_le(&b[40], 4));
  h.checksum.s1 = static_cast<std::uint32_t>(bytes::load_le(&b[44], 4));
  if (!h.initialised || h.version != kWalVersion) return std::nullopt;
  const auto computed = header_checksum(b.first(40));
  if (!computed || *computed != h.checksum) return std::nullopt;
  return h;
}

std::array<std::uint8_t, 48> IndexHeader::encode(const IndexHeader& h) {
  std::array<std::uint8_t, 48> b{};
  bytes::store_le(&b[0], 4, h.version);
  bytes::store_le(&b[8], 4, h.change);
  b[12] = h.initialised ? 1 : 0;
  b[13] = h.big_endian_checksum ? 1 : 0;
  bytes::store_le(&b[14], 2, h.page_size_encoded);
  bytes::store_le(&b[16], 4, h.max_frame);
  bytes::store_le(&b[20], 4, h.page_count);
  bytes::store_le(&b[24], 4, h.frame_checksum.s0);
  bytes::store_le(&b[28], 4, h.frame_checksum.s1);
  std::copy(h.salt.begin(), h.salt.end(), b.begin() + 32);
  const WalChecksum sum = *header_checksum(ByteSpan(b).first(40));
  bytes::store_le(&b[40], 4, sum.s0);
  bytes::store_le(&b[44], 4, sum.s1);
  return b;
}

// Undoes encode_page_size, which stores 65536 as 1 because it does not fit in 16 bits.
Result<std::uint32_t> IndexHeader::page_size() const {
  QV_TRY(const base::PageSize size, base::PageSize::from_encoded(page_size_encoded));
  return size.get();
}

std::uint32_t WalIndex::table_of(std::uint32_t frame) {
  // Adding 33 allows for table 0 being 34 entries short: frame 4062 gives 4095 / 4096 = 0 and
  // frame 4063 gives 1. Frames above 0xFFFFFFDE are clamped into the last table, where their entry
  // number exceeds 4096, so append and page_of refuse them.
  const std::uint64_t shifted = std::min<std::uint64_t>(std::uint64_t{frame} + 33, 0xFFFFFFFFu);
  return static_cast<std::uint32_t>(shifted / 4096);
}

// The last frame before the table, so entry numbers start at one. Table 1 has base 4062, which
// makes frame 4063 its entry 1 and frame 8158 its entry 4096.
std::uint32_t WalIndex::table_base(std::uint32_t table) {
  if (table == 0) return 0;
  const std::uint64_t base = std::uint64_t{table} * 4096;
  return base < 34 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(base - 34, 0xFFFFFFFFu));
}

std::uint32_t WalIndex::entry_of(std::uint32_t frame, std::uint32_t table) {
  const std::uint32_t base = table_base(table);
  return frame > base ? frame - base : 0;
}

Result<std::shared_ptr<ShmRegion>> WalIndex::region(std::uint32_t t, bool create) {
  if (t < regions_.size() && regions_[t]) return regions_[t];
  QV_TRY(std::shared_ptr<ShmRegion> mapped, shm_->map(t, kRegionBytes, create));
  // An absent region is a null pointer, not an error, and is not cached, so a later call asks
  // again and can find it once it exists.
  if (!mapped) return std::shared_ptr<ShmRegion>{};
  if (regions_.size() <= t) regions_.resize(std::size_t{t} + 1);
  regions_[t] = mapped;
  return mapped;
}

Result<std::uint32_t> WalIndex::read_u32(std::uint64_t offset, std::uint32_t absent) {
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(0, false));
  if (!r) return absent;
  return get_u32(*r, offset);
}

Result<void> WalIndex::write_u32(std::uint64_t offset, std::uint32_t value) {
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(0, true));
  if (!r) return fail(misuse("the WAL index cannot be created"));
  return put_u32(*r, offset, value);
}

Result<std::optional<IndexHeader>> WalIndex::header() {
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(0, false));
  if (!r) return std::optional<IndexHeader>{};
  std::uint8_t one[48];
  std::uint8_t two[48];
  QV_TRY_VOID(r->read(0, MutByteSpan(one, 48)));
  // Copy 1 is read before copy 2, the reverse of write_header. A read that overlaps one header
  // write then sees two differing copies and returns none, rather than a mixture of old and new
  // fields.
  barrier();
  QV_TRY_VOID(r->read(48, MutByteSpan(two, 48)));
  if (!std::equal(one, one + 48, two)) return std::optional<IndexHeader>{};
  return IndexHeader::decode(ByteSpan(one, 48));
}

Result<void> WalIndex::write_header(IndexHeader& h) {
  h.initialised = true;
  h.version = kWalVersion;
  const auto b = IndexHeader::encode(h);
  // Puts the computed checksum back into the caller's header, so that it compares equal to what
  // header() decodes until the index is rewritten.
  h.checksum.s0 = static_cast<std::uint32_t>(bytes::load_le(&b[40], 4));
  h.checksum.s1 = static_cast<std::uint32_t>(bytes::load_le(&b[44], 4));
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(0, true));
  if (!r) return fail(misuse("the WAL index cannot be created"));
  QV_TRY_VOID(r->write(48, b));
  barrier();
  QV_TRY_VOID(r->write(0, b));
  return {};
}

Result<void> WalIndex::invalidate_header() {
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(0, true));
  if (!r) return fail(misuse("the WAL index cannot be created"));
  // Covers both 48-byte copies. They still match each other, but decode refuses them because the
  // initialised byte is 0. The checkpoint block from 96 on is left alone.
  const std::array<std::uint8_t, 96> zeros{};
  QV_TRY_VOID(r->write(0, zeros));
  return {};
}

Result<std::uint32_t> WalIndex::backfill() { return read_u32(kBackfillAt, 0); }
Result<void> WalIndex::set_backfill(std::uint32_t frame) { return write_u32(kBackfillAt, frame); }
Result<void> WalIndex::set_backfill_attempted(std::uint32_t frame) { return write_u32(kAttemptedAt, frame); }

Result<std::uint32_t> WalIndex::read_mark(std::uint16_t i) {
  if (i >= kReadMarks) return fail(misuse("reader mark " + to_string(i) + " does not exist"));
  // With no region 0 yet, a mark reads as free, just as backfill reads as 0.
  return read_u32(kMarksAt + 4ull * i, kMarkFree);
}

Result<void> WalIndex::set_read_mark(std::uint16_t i, std::uint32_t value) {
  if (i >= kReadMarks) return fail(misuse("reader mark " + to_string(i) + " does not exist"));
  return write_u32(kMarksAt + 4ull * i, value);
}

// Mark 0 becomes 0 while the others become free. The writes are separate and stop at the first
// failure, which can leave the block half reset.
Result<void> WalIndex::reset_checkpoint_block() {
  QV_TRY_VOID(set_backfill(0));
  QV_TRY_VOID(set_backfill_attempted(0));
  QV_TRY_VOID(set_read_mark(0, 0));
  for (std::uint16_t i = 1; i < kReadMarks; ++i) QV_TRY_VOID(set_read_mark(i, kMarkFree));
  return {};
}

Result<void> WalIndex::append(std::uint32_t frame, std::uint32_t page) {
  const std::uint32_t t = table_of(frame);
  const std::uint32_t k = entry_of(frame, t);
  if (k == 0) return fail(corrupt("a WAL index entry before the start of its table"));
  if (k > table_capacity(t)) {
    return fail(corrupt("WAL index entry " + to_string(k) + " is outside table " + to_string(t)));
  }
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(t, true));
  if (!r) return fail(misuse("the WAL index cannot be extended"));
  // The first entry clears the table's page numbers and hash slots, which may be left from an
  // earlier use of the log. In table 0 the wipe starts at 136 to spare the headers and the
  // checkpoint block.
  if (k == 1) {
    const std::uint64_t from = entries_at(t);
    const ByteVec zeros(kRegionBytes - from, 0);
    QV_TRY_VOID(r->write(from, zeros));
  }
  // The page number goes in before the slot that refers to it, so a failure between the two leaves
  // an entry that no hash chain reaches.
  QV_TRY_VOID(put_u32(*r, entries_at(t) + 4ull * (k - 1), page));
  std::uint32_t slot = home_slot(page);
  for (std::uint32_t probes = 0; probes < kSlots; ++probes, slot = (slot + 1) % kSlots) {
    QV_TRY(const std::uint16_t held, get_u16(*r, kHashAt + 2ull * slot));
    // Slots hold the entry number within the table, not the frame; it is at most 4096 and fits 16
    // bits, and 0 is left to mean empty. A page logged again takes another slot further along its
    // chain.
    if (held == 0) return put_u16(*r, kHashAt + 2ull * slot, static_cast<std::uint16_t>(k));
  }
  return fail(corrupt("a full WAL index hash table"));
}

Result<std::optional<std::uint32_t>> WalIndex::find_in_table(std::uint32_t t, std::uint32_t page,
                                                             std::uint32_t min_frame, std::uint32_t max_frame) {
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(t, false));
  if (!r) return std::optional<std::uint32_t>{};
  const std::uint32_t base = table_base(t);
  std::optional<std::uint32_t> found;
  std::uint32_t slot = home_slot(page);
  for (std::uint32_t probes = 0;; ++probes, slot = (slot + 1) % kSlots) {
    if (probes == kSlots) return fail(corrupt("a WAL index hash chain with no end"));
    QV_TRY(const std::uint16_t k, get_u16(*r, kHashAt + 2ull * slot));
    // The search goes on to the first empty slot even after a match, since the same page may have
    // a later frame further along. The highest frame within the range wins.
    if (k == 0) return found;
    const std::uint64_t frame = std::min<std::uint64_t>(std::uint64_t{base} + k, 0xFFFFFFFFu);
    // Skips frames outside the caller's range, such as those appended after its snapshot. The
    // capacity test also keeps a bad slot value from being used to read past the page-number
    // array.
    if (frame < min_frame || frame > max_frame || k > table_capacity(t)) continue;
    QV_TRY(const std::uint32_t held, get_u32(*r, entries_at(t) + 4ull * (k - 1)));
    if (held == page && (!found || frame > *found)) found = static_cast<std::uint32_t>(frame);
  }
}

Result<std::optional<std::uint32_t>> WalIndex::find_frame(std::uint32_t page, std::uint32_t min_frame,
                                                          std::uint32_t max_frame) {
  if (page == 0 || max_frame == 0) return std::optional<std::uint32_t>{};
  for (std::uint32_t t = table_of(max_frame);; --t) {
    QV_TRY(const std::optional<std::uint32_t> found, find_in_table(t, page, min_frame, max_frame));
    if (found) return found;
    // Higher tables hold higher frames, so the first hit is the newest. The base is the last frame
    // of the table before, so once it is below min_frame no older table can match: with min_frame
    // 5000, table 1 has base 4062 and table 0 is not searched. Testing t == 0 first stops the
    // unsigned counter from wrapping.
    if (t == 0 || table_base(t) < min_frame) return std::optional<std::uint32_t>{};
  }
}

Result<std::optional<std::uint32_t>> WalIndex::page_of(std::uint32_t frame) {
  const std::uint32_t t = table_of(frame);
  const std::uint32_t k = entry_of(frame, t);
  if (k == 0) return std::optional<std::uint32_t>{};
  if (k > table_capacity(t)) {
    return fail(corrupt("WAL index entry " + to_string(k) + " is outside table " + to_string(t)));
  }
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(t, false));
  if (!r) return std::optional<std::uint32_t>{};
  QV_TRY(const std::uint32_t page, get_u32(*r, entries_at(t) + 4ull * (k - 1)));
  // Zero marks an entry that was wiped or cut off, so it is reported as no page.
  if (page == 0) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{page};
}

// Forgets the entries after the given frame in that frame's table only. Later tables keep their
// contents until append wipes them at their first entry, and until then lookups must be bounded by
// max_frame. Frame 0 needs no work for the same reason: appending frame 1 clears table 0.
Result<void> WalIndex::truncate_to(std::uint32_t frame) {
  if (frame == 0) return {};
  const std::uint32_t t = table_of(frame);
  const std::uint32_t k = entry_of(frame, t);
  QV_TRY(const std::shared_ptr<ShmRegion> r, region(t, false));
  if (!r) return {};
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    QV_TRY(const std::uint16_t held, get_u16(*r, kHashAt + 2ull * slot));
    // Emptying these slots does not break the chains of the entries kept. Entries go in by
    // ascending number, so a kept one was placed before the removed ones and did not have to probe
    // past them.
    if (held > k) QV_TRY_VOID(put_u16(*r, kHashAt + 2ull * slot, 0));
  }
  const std::uint32_t capacity = table_capacity(t);
  if (k < capacity) {
    // Cutting at frame 5000 keeps 938 entries of table 1 and zeroes the other 3158, so page_of
    // finds nothing there.
    const ByteVec zeros(4ull * (capacity - k), 0);
    QV_TRY_VOID(r->write(entries_at(t) + 4ull * k, zeros));
  }
  return {};
}

Result<void> WalIndex::lock(std::uint16_t offset, std::uint16_t count, bool exclusive, bool acquire) {
  // The request takes acquire before exclusive, the reverse of this method's parameters. Both are
  // bool, so the compiler would not notice a swap.
  QV_TRY_VOID(shm_->lock(ShmLockRequest{offset, count, acquire, exclusive}));
  return {};
}

Result<void> WalIndex::unmap(bool delete_storage) {
  // Drops the cached regions first, so that a later region() maps afresh instead of returning one
  // from before the unmap. This holds even if the unmap fails.
  regions_.clear();
  QV_TRY_VOID(shm_->unmap(delete_storage));
  return {};
}

}  // namespace qv::sqlite
