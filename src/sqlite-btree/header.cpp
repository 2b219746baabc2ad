/*
 * Translates the first 100 bytes of a database between their stored big-endian form and a plain
 * record, and derives page counts and pointer-map positions from that record. Decoding stops at
 * the first field that breaks the format; whether the page numbers fit the file is a separate
 * call, because it needs the file length. The vacuum mode has no field of its own: it is folded
 * from two words on reading and spread over them again on writing.
 */
#include "sqlite-btree/header.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sqlite-btree/errors.h"

namespace qv::sqlite {
namespace {

// Fifteen characters and the terminating zero fill the 16 bytes, and the zero is part of the
// signature that is compared and written.
constexpr char kMagic[16] = "SQLite format 3";

}  // namespace

Result<DatabaseHeader> DatabaseHeader::decode(ByteSpan bytes) {
  QV_TRY(const ByteSpan head, bytes::window(bytes, 0, kHeaderSize));
  if (std::memcmp(head.data(), kMagic, 16) != 0) return fail(corrupt("the file does not start with the SQLite magic"));
  DatabaseHeader h;
  QV_TRY(const std::uint16_t encoded_size, bytes::read_u16(head, 16));
  // The field has 16 bits, too few for 65536, so a stored 1 stands for that size; encode makes the
  // same substitution.
  QV_TRY(const base::PageSize size, base::PageSize::from_encoded(encoded_size));
  h.page_size = size.get();
  h.write_version = head[18];
  h.read_version = head[19];
  const auto known = [](std::uint8_t v) { return v == 1 || v == 2; };
  if (!known(h.write_version) || !known(h.read_version)) {
    return fail(corrupt("unrecognised format versions: read " + std::to_string(h.read_version) + ", write " +
                        std::to_string(h.write_version)));
  }
  h.reserved_bytes = head[20];
  // The usable size itself is dropped here; the call is made for its failure, which refuses a
  // reserved count that does not suit the page size.
  QV_TRY_VOID(size.usable(h.reserved_bytes));
  if (head[21] != 64 || head[22] != 32 || head[23] != 32) {
    return fail(corrupt("payload fractions " + std::to_string(head[21]) + "/" + std::to_string(head[22]) + "/" +
                        std::to_string(head[23]) + " are not the fixed 64/32/32"));
  }
  const auto word = [&](std::size_t offset) { return static_cast<std::uint32_t>(bytes::load_be(&head[offset], 4)); };
  h.schema_format = word(44);
  if (h.schema_format > 4) {
    return fail(corrupt("schema format " + std::to_string(h.schema_format) + " is not one of 1 through 4"));
  }
  // Only the two low bits decide: a stored 6 gives 6 & 3 = 2 and reads as UTF-16LE, while 0 and 1
  // both mean UTF-8.
  switch (word(56) & 3) {
    case 2: h.text_encoding = TextEncoding::Utf16Le; break;
    case 3: h.text_encoding = TextEncoding::Utf16Be; break;
    default: h.text_encoding = TextEncoding::Utf8; break;
  }
  // Non-zero bytes in this area are noted, not refused. Encode writes zeros there, so they do not
  // survive a round trip.
  h.reserved_area_zero = std::all_of(head.begin() + 72, head.begin() + 92, [](std::uint8_t b) { return b == 0; });
  h.largest_root = word(52);
  const std::uint32_t incremental = word(64);
  // A largest root of 0 means the file has no pointer map, and incremental vacuum cannot work
  // without one. With a root recorded, any non-zero word selects Incremental, though encode writes
  // it back as 1.
  if (h.largest_root == 0) {
    if (incremental != 0) return fail(corrupt("incremental vacuum is set but no pointer map root is recorded"));
    h.vacuum_mode = VacuumMode::None;
  } else {
    h.vacuum_mode = incremental != 0 ? VacuumMode::Incremental : VacuumMode::Full;
  }
  h.change_counter = word(24);
  h.page_count = word(28);
  h.freelist_head = word(32);
  h.freelist_count = word(36);
  h.schema_cookie = word(40);
  h.default_cache_size = word(48);
  h.user_version = word(60);
  h.application_id = word(68);
  h.version_valid_for = word(92);
  h.sqlite_version = word(96);
  return h;
}

Result<void> DatabaseHeader::encode(const DatabaseHeader& h, MutByteSpan bytes) {
  QV_TRY(const MutByteSpan out, bytes::window_mut(bytes, 0, kHeaderSize));
  std::memcpy(out.data(), kMagic, 16);
  const auto put = [&](std::size_t offset, std::uint32_t v) { bytes::store_be(&out[offset], 4, v); };
  bytes::store_be(&out[16], 2, h.page_size == 65536 ? 1 : h.page_size);
  out[18] = h.write_version;
  out[19] = h.read_version;
  out[20] = h.reserved_bytes;
  out[21] = 64;
  out[22] = 32;
  out[23] = 32;
  put(24, h.change_counter);
  put(28, h.page_count);
  put(32, h.freelist_head);
  put(36, h.freelist_count);
  put(40, h.schema_cookie);
  put(44, h.schema_format);
  put(48, h.default_cache_size);
  put(52, h.largest_root);
  // The stored values are 1, 2 and 3, so this matches decode only while the enumerators count 0,
  // 1, 2 in the order Utf8, Utf16Le, Utf16Be.
  put(56, static_cast<std::uint32_t>(h.text_encoding) + 1);
  put(60, h.user_version);
  put(64, h.vacuum_mode == VacuumMode::Incremental ? 1 : 0);
  put(68, h.application_id);
  std::fill(out.begin() + 72, out.begin() + 92, std::uint8_t{0});
  put(92, h.version_valid_for);
  put(96, h.sqlite_version);
  return {};
}

Result<std::uint32_t> DatabaseHeader::usable_size() const {
  QV_TRY(const base::PageSize size, base::PageSize::make(page_size));
  return size.usable(reserved_bytes);
}

std::uint32_t DatabaseHeader::effective_page_count(std::uint64_t file_length) const {
  // The stored count holds only for the change it was written with. If the change counter is 8 but
  // the count is valid for 7, a writer that does not maintain the field has been at work, and the
  // file length decides.
  if (page_count != 0 && version_valid_for == change_counter) return page_count;
  return page::page_count(page_size, file_length);
}

Result<void> DatabaseHeader::validate_against_file(std::uint64_t file_length) const {
  const std::uint32_t n = effective_page_count(file_length);
  const std::string in = " in a " + std::to_string(n) + "-page database";
  if (n == 0) return fail(corrupt("a database with a header must have at least one page"));
  if (freelist_head > n) return fail(corrupt("the freelist head is page " + std::to_string(freelist_head) + in));
  if (freelist_count > n) {
    return fail(corrupt("the freelist claims " + std::to_string(freelist_count) + " pages" + in));
  }
  if (largest_root > n) return fail(corrupt("the largest root is page " + std::to_string(largest_root) + in));
  if (freelist_head == 0 && freelist_count != 0) {
    return fail(corrupt("the freelist has no head but claims a non-zero length"));
  }
  return {};
}

Result<std::optional<std::uint32_t>> DatabaseHeader::pointer_map_page(std::uint32_t page) const {
  // Page 1 has no map entry, and letting it or 0 through would wrap the unsigned page - 2 below.
  if (vacuum_mode == VacuumMode::None || page <= 1) return std::optional<std::uint32_t>{};
  QV_TRY(const std::uint32_t usable, usable_size());
  // A map entry takes 5 bytes, and the map page itself precedes the pages it describes. With 4096
  // usable bytes that is 819 entries and a run of 820: page 2 maps 3 to 821, and page 822 is the
  // next map. Page 1000 gives 998 / 820 = 1, hence 1 * 820 + 2 = 822.
  const std::uint32_t run = usable / 5 + 1;
  const std::uint32_t map = (page - 2) / run * run + 2;
  if (map == page) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{map};
}

Result<bool> DatabaseHeader::is_pointer_map_page(std::uint32_t page) const {
  if (vacuum_mode == VacuumMode::None || page <= 1) return false;
  QV_TRY(const std::uint32_t usable, usable_size());
  return (page - 2) % (usable / 5 + 1) == 0;
}

}  // namespace qv::sqlite
