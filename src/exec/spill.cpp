/*
 * Encodes rows as a value count followed by tagged values, and reads a run back one row at a time
 * through a window that moves along the file. A row cut off by the window's edge can look like a
 * damaged one, so the reader takes a failed decode as a reason to read more, and reports the error
 * only once the rest of the run is in the window.
 */
#include "exec/spill.h"

#include <algorithm>
#include <limits>

#include "exec/errors.h"

namespace qv::exec::spill {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

void encode_row(std::span<const OwnedDatum> row, ByteVec& out) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  bytes::store_le(out.data() + at, 4, row.size());
  for (const OwnedDatum& d : row) d.view().encode_tagged(out);
}

ByteVec encode_run(std::span<const OwnedRow> rows) {
  ByteVec out;
  for (const OwnedRow& row : rows) encode_row(row, out);
  return out;
}

// NeedMore is answered only for fewer than four bytes; a row found to be short after its count
// comes back as an error.
Result<Decoded> decode_row(ByteSpan bytes) {
  if (bytes.size() < 4) return NeedMore{};
  const std::uint64_t n = bytes::load_le(bytes.data(), 4);
  std::uint64_t start = 4;
  OwnedRow row;
  // Bounding the count by the bytes at hand keeps a damaged one from reserving room for up to four
  // billion values.
  row.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size())));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (start > bytes.size()) return fail(errors::internal("a spilled row ends inside a value"));
    const auto decoded = tree::Datum::decode_tagged(bytes.subspan(start));
    if (!decoded)
      return fail(errors::internal("a spilled row did not decode: " + std::string(decoded.error().message())));
    row.push_back(OwnedDatum::from_datum(decoded->datum));
    start = saturating_add(start, decoded->taken);
  }
  return DecodedRow{std::move(row), start};
}

Result<Decoded> RunReader::decode_here() const {
  if (position_ > window_.size()) return NeedMore{};
  return decode_row(ByteSpan(window_).subspan(position_));
}

Result<std::optional<OwnedRow>> RunReader::next(SpillFile& file) {
  {
    // An error is not returned yet, since the row may merely run past the window.
    Result<Decoded> first = decode_here();
    if (first && std::holds_alternative<DecodedRow>(*first)) {
      DecodedRow& row = std::get<DecodedRow>(*first);
      position_ += row.taken;
      return std::optional<OwnedRow>(std::move(row.row));
    }
  }
  for (;;) {
    const std::uint64_t consumed = saturating_add(window_start_, position_);
    const std::uint64_t remaining = run_.length > consumed ? run_.length - consumed : 0;
    if (remaining == 0) return std::optional<OwnedRow>();
    const std::uint64_t want = std::min(read_size_, remaining);
    const std::uint64_t unread = window_.size() > position_ ? window_.size() - position_ : 0;
    if (unread >= want) {
      if (want == remaining) {
        // Every remaining byte is in the window and no row decodes from them.
        QV_TRY(Decoded again, decode_here());
        if (std::holds_alternative<DecodedRow>(again)) {
          DecodedRow& row = std::get<DecodedRow>(again);
          position_ += row.taken;
          return std::optional<OwnedRow>(std::move(row.row));
        }
        return std::optional<OwnedRow>();
      }
      // One row does not fit in a window of the capped size: grow past the cap.
      read_size_ = unread > kMax / 2 ? kMax : unread * 2;
      continue;
    }
    // The read starts at the first undecoded byte, so unread bytes are fetched again and the new
    // window replaces the old one whole.
    ByteVec buffer(static_cast<std::size_t>(want), 0);
    QV_TRY_VOID(file.read_at(saturating_add(run_.offset, consumed), MutByteSpan(buffer)));
    window_ = std::move(buffer);
    window_start_ = consumed;
    position_ = 0;
    // Successive reads ask for 64, 128, 256 and 512 KiB, then 1 MiB. A 3 MiB row makes the branch
    // above raise the size to 2 and then 4 MiB, which this line leaves alone; once the row
    // decodes, the size drops back to 1 MiB.
    read_size_ = std::min(read_size_ > kMax / 2 ? kMax : read_size_ * 2, std::max(kMaxRead, read_size_));
    Result<Decoded> decoded = decode_here();
    if (decoded && std::holds_alternative<DecodedRow>(*decoded)) {
      DecodedRow& row = std::get<DecodedRow>(*decoded);
      position_ = row.taken;
      if (read_size_ > kMaxRead) read_size_ = kMaxRead;
      return std::optional<OwnedRow>(std::move(row.row));
    }
  }
}

}  // namespace qv::exec::spill
