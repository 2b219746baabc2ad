#pragma once
// The two byte forms of a generation: a packed index (one committed retrieval
// index whole: configuration, store, vectors, graph and lexical index, each
// in a section of its own) and a segment delta (the changes that turn a base
// generation's index into the next one). Segment deltas are written, read and
// applied by the retrieval index itself.

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "retrieval/index/index.h"
#include "retrieval/persist/header.h"
#include "retrieval/persist/segment_delta.h"
#include "retrieval/persist/segment_delta_writer.h"
#include "search/store.h"

namespace qv::search {

// Section lengths above this are refused.
inline constexpr std::uint64_t kMaxSectionLength = std::uint64_t{1} << 36;

void write_index_header(std::vector<std::uint8_t>& buffer, retrieval::persist::SectionKind kind);
Result<void> write_packed_index(const retrieval::index::Index& index, std::vector<std::uint8_t>& buffer);
// `room_for` vectors more fit in the vector set's buffer before it grows
// (for rows the caller is about to append).
Result<retrieval::index::Index> read_packed_index(std::span<const std::uint8_t> bytes, std::size_t room_for = 0);

// A generation's bytes taken as the store reads them, kept as a packed index
// is read from them: the vectors section's values go straight into the
// buffer the vector set takes over (with room for `room_for` vectors more),
// the other sections into one buffer, so no copy of the whole generation is
// made. Bytes of any other form (a segment delta, or bytes from which no
// packed index could be read) are kept whole, as they came.
class GenerationBytes final : public store::GenerationSink {
 public:
  explicit GenerationBytes(std::size_t room_for = 0) : room_for_(room_for) {}
  Result<void> take(ByteSpan run) override;
  void expect_at_most(std::uint64_t bytes) override;
  void restart() override;

  // Whether they are a segment delta's bytes, which bytes() then holds.
  bool is_segment_delta() const;
  // The bytes kept whole; once the vectors section is set apart, only those
  // before its values.
  std::span<const std::uint8_t> bytes() const { return head_; }
  // The packed index they hold, read as read_packed_index reads the same
  // bytes whole (the same index, or the same error); the buffers are taken.
  Result<retrieval::index::Index> read_index();

 private:
  enum class Phase : std::uint8_t { Head, Values, Padding, Tail, Whole };
  // In the head: sets the vectors section apart once its counts are in.
  Result<void> frame();
  Result<void> take_values(ByteSpan& run);
  // The bytes as they came, for reads that have to see them whole.
  ByteVec rejoined() const;

  std::size_t room_for_;
  std::uint64_t expected_ = 0;  // at most, 0 when not said
  Phase phase_ = Phase::Head;
  ByteVec head_;  // up to the vectors' values (everything, while whole)
  std::vector<float> values_;
  std::uint32_t width_ = 0;
  std::uint64_t values_wanted_ = 0;
  std::uint8_t carry_[4] = {};  // the bytes of a value split between runs
  std::size_t carried_ = 0;
  std::uint64_t padding_ = 0;  // section bytes past the values, ignored
  ByteVec tail_;               // the sections after the vectors
};

// Segment deltas are written by the retrieval index's own writer.
using retrieval::persist::graph_recording;
using retrieval::persist::write_segment_delta;

// Whether generation bytes hold a segment delta (more than 12 bytes, kind 7 at byte 12).
bool is_segment_delta(std::span<const std::uint8_t> bytes);

}  // namespace qv::search
