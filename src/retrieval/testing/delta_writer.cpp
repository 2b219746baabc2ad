/*
 * Gives tests the library's delta writer in byte-vector form: one function returns a complete
 * delta in a fresh buffer, the other adds a single part to a buffer the caller holds.
 */
#include "retrieval/testing/delta_writer.h"

namespace qv::retrieval::testing {

std::vector<std::uint8_t> write_segment_delta(std::uint64_t base, const std::vector<persist::DeltaBatch>& batches,
                                              const persist::GraphRecording& graph,
                                              const std::optional<bm25::LexicalRecording>& lexical,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> totals) {
  std::vector<std::uint8_t> out;
  persist::write_segment_delta(out, base, batches, graph, lexical, totals);
  return out;
}

void append_part(std::vector<std::uint8_t>& out, std::uint8_t kind, const std::vector<std::uint8_t>& body) {
  // The cast is unchecked, so values outside the enumerators go through as well.
  persist::append_delta_part(out, static_cast<persist::DeltaPart>(kind), body);
}

}  // namespace qv::retrieval::testing
