/*
 * Reads and writes the header of a rollback journal, computes record checksums, and plays a
 * journal's page images back into a database file. apply_playback takes the whole journal in
 * memory along with its first header, which decode_journal has to have accepted, since the sizes
 * in it drive all the offset arithmetic. Later segments supply just their own record count and
 * seed; page size, sector size and starting page count stay those of the first header.
 */
#include "sqlite-journal/journal_format.h"

#include <algorithm>
#include <bit>
#include <string>

#include "sqlite-btree/errors.h"

namespace qv::sqlite {
namespace {

using std::to_string;

bool size_ok(std::uint32_t v) { return v >= 512 && v <= 65536 && std::has_single_bit(v); }

// An offset already on a boundary stays put: with 512-byte sectors, 1000 becomes 1024 and 1024
// remains 1024.
std::uint64_t round_up(std::uint64_t offset, std::uint64_t sector) { return (offset + sector - 1) / sector * sector; }

}  // namespace

std::optional<JournalHeader> decode_journal(ByteSpan bytes) {
  if (bytes.size() < kJournalHeaderBytes) return std::nullopt;
  if (!std::equal(kJournalMagic.begin(), kJournalMagic.end(), bytes.begin())) return std::nullopt;
  JournalHeader h;
  h.nrec = static_cast<std::uint32_t>(bytes::load_be(&bytes[8], 4));
  h.seed = static_cast<std::uint32_t>(bytes::load_be(&bytes[12], 4));
  h.start_page_count = static_cast<std::uint32_t>(bytes::load_be(&bytes[16], 4));
  h.sector_size = static_cast<std::uint32_t>(bytes::load_be(&bytes[20], 4));
  h.page_size = static_cast<std::uint32_t>(bytes::load_be(&bytes[24], 4));
  if (!size_ok(h.sector_size) || !size_ok(h.page_size)) return std::nullopt;
  return h;
}

// Without the magic the first eight bytes stay zero, and decode_journal rejects such a header. The
// result is the bare 28 bytes, not padded to a sector.
ByteVec encode_journal_header(const JournalHeader& h, bool with_magic) {
  ByteVec out(kJournalHeaderBytes, 0);
  if (with_magic) std::copy(kJournalMagic.begin(), kJournalMagic.end(), out.begin());
  bytes::store_be(&out[8], 4, h.nrec);
  bytes::store_be(&out[12], 4, h.seed);
  bytes::store_be(&out[16], 4, h.start_page_count);
  bytes::store_be(&out[20], 4, h.sector_size);
  bytes::store_be(&out[24], 4, h.page_size);
  return out;
}

std::uint32_t journal_record_checksum(std::uint32_t seed, ByteSpan image) {
  std::uint32_t sum = seed;
  // Samples every 200th byte, counting back from 200 before the end, and adds it to the seed
  // modulo 2^32. A 1024-byte page uses bytes 824, 624, 424, 224 and 24. Byte 0 is never added, so
  // an image of 200 bytes or fewer yields the bare seed.
  for (std::size_t i = image.size() >= 200 ? image.size() - 200 : 0; i > 0; i = i >= 200 ? i - 200 : 0) {
    sum += image[i];
  }
  return sum;
}

Result<std::uint64_t> apply_playback(ByteSpan journal, const JournalHeader& first, VfsFile& database) {
  // The extra eight bytes are the page number before the image and the checksum after it.
  const std::uint64_t record_size = std::uint64_t{first.page_size} + 8;
  std::uint64_t written = 0;
  std::uint64_t segment = 0;
  JournalHeader h = first;
  for (;;) {
    const std::uint64_t start = segment + first.sector_size;
    const bool to_the_end = h.nrec == kRecordsToTheEnd;
    // With no count, the whole records that fit are used. For 1024-byte pages and 512-byte
    // sectors, a 2600-byte journal has 2088 bytes after the header, which makes two records of
    // 1032 and ignores the last 24 bytes.
    const std::uint64_t nrec = to_the_end ? (journal.size() > start ? (journal.size() - start) / record_size : 0)
                                          : h.nrec;
    std::uint64_t offset = start;
    for (std::uint64_t i = 0; i < nrec; ++i, offset += record_size) {
      if (offset + record_size > journal.size()) {
        return fail(corrupt("the journal claims " + to_string(nrec) + " records and holds " + to_string(i)));
      }
      const auto page = static_cast<std::uint32_t>(bytes::load_be(&journal[offset], 4));
      const ByteSpan image = journal.subspan(offset + 4, first.page_size);
      const auto stored = static_cast<std::uint32_t>(bytes::load_be(&journal[offset + 4 + first.page_size], 4));
      if (journal_record_checksum(h.seed, image) != stored) {
        // Without a count the writer never synced this segment: the first
        // record that does not match is where its writes ended.
        if (to_the_end) return written;
        return fail(corrupt("journal record " + to_string(i) + " of " + to_string(nrec) +
                            " does not match its checksum"));
      }
      // Checked before writing, because page 0 has no place in the file and a page past the
      // starting count did not exist when the transaction began. Images written before an error
      // stay written.
      if (page == 0 || page > first.start_page_count) {
        return fail(corrupt("journal record " + to_string(i) + " names page " + to_string(page) + ", outside a " +
                            to_string(first.start_page_count) + "-page database"));
      }
      // Widened before the multiplication so that offsets beyond 4 GiB do not wrap.
      QV_TRY_VOID(database.write_all_at((std::uint64_t{page} - 1) * first.page_size, image));
      ++written;
    }
    if (to_the_end) return written;
    // A later segment starts at the next sector boundary with a header of its own.
    segment = round_up(offset, first.sector_size);
    if (segment + kJournalHeaderBytes > journal.size()) return written;
    const ByteSpan next = journal.subspan(segment, kJournalHeaderBytes);
    if (!std::equal(kJournalMagic.begin(), kJournalMagic.end(), next.begin())) return written;
    h.nrec = static_cast<std::uint32_t>(bytes::load_be(&next[8], 4));
    h.seed = static_cast<std::uint32_t>(bytes::load_be(&next[12], 4));
  }
}

Result<ByteVec> read_whole_file(Vfs& vfs, const DbPath& path, FileKind kind) {
  OpenOptions open;
  open.kind = kind;
  open.read_only = true;
  QV_TRY(std::unique_ptr<VfsFile> file, vfs.open(path, open));
  QV_TRY(const std::uint64_t size, file->file_size());
  ByteVec out;
  QV_TRY_VOID(file->read_exact_into(0, out, size));
  return out;
}

}  // namespace qv::sqlite
