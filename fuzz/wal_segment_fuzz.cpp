// Segment header decoding and segment-name parsing over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wal/segment.h"

// Takes the input first as a segment header, which must survive encoding and decoding, and then as
// a segment name for the database "db", whose sequence number must survive being turned back into
// a name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::ByteSpan bytes(data, size);
  if (auto header = qv::wal::SegmentHeader::decode(bytes)) {
    qv::ByteVec out(64);
    if (!header->encode(out)) std::abort();
    auto again = qv::wal::SegmentHeader::decode(out);
    if (!again || !(*again == *header)) std::abort();
    // The shortcut that takes the raw bytes must agree with the full decode.
    if (qv::wal::segment::first_lsn_of(bytes) != header->first_lsn) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto seq = qv::wal::segment::sequence_of_segment_name("db", text)) {
    auto name = qv::wal::segment::segment_name("db", *seq);
    if (qv::wal::segment::sequence_of_segment_name("db", name) != seq) std::abort();
  }
  return 0;
}
