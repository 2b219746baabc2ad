/*
 * Turns the changes made to an index into the bytes of a segment delta. Each part's body is built
 * in a buffer of its own, because its length has to be written before it, and is then appended to
 * the output. Fields are written bare, in the order the reading functions expect, so a change to
 * the layout must be made on both sides. graph_recording supplies the graph part's content and
 * empties the index's recording, so it should run once for each delta.
 */
#include "retrieval/persist/segment_delta_writer.h"

#include <initializer_list>

#include "retrieval/persist/buffer_writer.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"

namespace qv::retrieval::persist {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands for a graph with no entry point. read_graph tests for the same value, so the two must
// change together.
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

void write_put(Bytes& out, const DeltaPut& put) {
  BufferWriter w(out);
  const store::NewChunk& c = put.chunk;
  w.string(c.source);
  w.string(c.external_id);
  w.u32(c.chunk_index);
  w.string_list(c.headings);
  w.string(c.content);
  w.string(c.title);
  w.string(c.url);
  w.optional_string(c.space_key);
  w.optional_string(c.author);
  w.optional_string(c.author_id);
  // A presence byte, then the time only when there is one. The cast keeps the bits, so times below
  // zero survive the round trip.
  w.u8(c.updated_at ? 1 : 0);
  if (c.updated_at) w.u64(static_cast<std::uint64_t>(*c.updated_at));
  w.optional_string(c.chunk_external_id);
  w.string_list(c.labels);
  w.u64(c.attributes.size());
  for (const auto& [name, values] : c.attributes) {
    w.string(name);
    w.string_list(values);
  }
  w.string_list(c.flags);
  w.u8(c.deleted ? 1 : 0);
  // Appends straight to `out` behind the writer's back, which relies on `w` having already put its
  // bytes there.
  write_vector_f32(out, put.vector);
}

Bytes batch_body(const DeltaBatch& batch) {
  Bytes body;
  BufferWriter w(body);
  w.u64(batch.puts.size());
  for (const DeltaPut& put : batch.puts) write_put(body, put);
  w.u64(batch.tombstones.size());
  for (const auto& [source, external_id] : batch.tombstones) {
    w.string(source);
    w.string(external_id);
  }
  return body;
}

void write_touched(BufferWriter& w, const hnsw::TouchedList& t) {
  w.u8(t.layer);
  w.u32(t.node);
  w.u32_list(t.neighbours);
}

Bytes graph_body(const GraphRecording& graph) {
  Bytes body;
  BufferWriter w(body);
  w.u32(graph.entry.value_or(kNoEntry));
  w.u64(graph.layers);
  w.u64(graph.levels.size());
  // Raw bytes, one for each node; the count just above tells the reader how many to take.
  w.write(graph.levels);
  w.u64(graph.touched.size());
  for (const hnsw::TouchedList& t : graph.touched) write_touched(w, t);
  return body;
}

void write_posting(BufferWriter& w, const bm25::RecordedPosting& p) {
  w.string(p.term);
  w.u32(p.chunk);
  w.u32(p.first_position);
  w.u32(p.frequency);
}

Bytes lexical_body(const bm25::LexicalRecording& lexical) {
  Bytes body;
  BufferWriter w(body);
  w.u32(lexical.start);
  w.u32(lexical.end);
  w.u32_list(lexical.chunk_terms);
  w.u32_list(lexical.heading_terms);
  w.u32_list(lexical.positions);
  w.u64(lexical.postings.size());
  for (const bm25::RecordedPosting& p : lexical.postings) write_posting(w, p);
  return body;
}

// A part whose body is the given u64 fields.
void append_u64_part(Bytes& out, DeltaPart kind, std::initializer_list<std::uint64_t> fields) {
  // One field makes a part of 17 bytes: 1 for the kind, 8 for the length and 8 for the value. Two
  // fields make 25.
  Bytes body;
  BufferWriter w(body);
  for (std::uint64_t v : fields) w.u64(v);
  append_delta_part(out, kind, body);
}

}  // namespace

void write_segment_delta(Bytes& buffer, std::uint64_t base, const std::vector<DeltaBatch>& batches,
                         const GraphRecording& graph, const std::optional<bm25::LexicalRecording>& lexical,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> totals) {
  write_header(buffer, SectionKind::SegmentDelta);
  append_u64_part(buffer, DeltaPart::Base, {base});
  for (const DeltaBatch& batch : batches) append_delta_part(buffer, DeltaPart::PutBatch, batch_body(batch));
  // Written even when the graph did not change, unlike the lexical and totals parts, which are
  // left out when absent.
  append_delta_part(buffer, DeltaPart::Graph, graph_body(graph));
  if (lexical) append_delta_part(buffer, DeltaPart::Lexical, lexical_body(*lexical));
  if (totals) append_u64_part(buffer, DeltaPart::Totals, {totals->first, totals->second});
}

void append_delta_part(Bytes& out, DeltaPart kind, std::span<const std::uint8_t> body) {
  BufferWriter w(out);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u64(body.size());
  w.write(body);
}

GraphRecording graph_recording(index::Index& index, std::size_t first_new_node) {
  GraphRecording g;
  // Without a graph the entry stays empty and the layer count 0, which the reader's bounds accept.
  if (index.graph()) {
    g.entry = index.graph()->entry();
    // The layer count, which the reader grows the graph to: never the node count.
    g.layers = index.graph()->layer_count();
  }
  // The reader adds these levels after the nodes it already has, so first_new_node must be the
  // base's node count. If the base had 10 nodes and the index now has 13, passing 10 gives three
  // levels.
  g.levels = index.graph_node_top_tail(first_new_node);
  g.touched = index.drain_graph_recording();
  return g;
}

}  // namespace qv::retrieval::persist
