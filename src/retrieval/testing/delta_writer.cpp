#include "retrieval/testing/delta_writer.h"

#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"

namespace qv::retrieval::testing {

namespace {

class Bytes {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) { fixed(v, 4); }
  void u64(std::uint64_t v) { fixed(v, 8); }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  void strings(const std::vector<std::string>& list) {
    u64(list.size());
    for (const auto& s : list) string(s);
  }
  void optional_string(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) string(*s);
  }
  void u32s(const std::vector<std::uint32_t>& list) {
    u64(list.size());
    for (std::uint32_t v : list) u32(v);
  }
  std::vector<std::uint8_t> out;

 private:
  void fixed(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

std::vector<std::uint8_t> batch_body(const persist::DeltaBatch& batch) {
  Bytes b;
  b.u64(batch.puts.size());
  for (const auto& put : batch.puts) {
    const store::NewChunk& c = put.chunk;
    b.string(c.source);
    b.string(c.external_id);
    b.u32(c.chunk_index);
    b.strings(c.headings);
    b.string(c.content);
    b.string(c.title);
    b.string(c.url);
    b.optional_string(c.space_key);
    b.optional_string(c.author);
    b.optional_string(c.author_id);
    b.u8(c.updated_at ? 1 : 0);
    if (c.updated_at) b.u64(static_cast<std::uint64_t>(*c.updated_at));
    b.optional_string(c.chunk_external_id);
    b.strings(c.labels);
    b.u64(c.attributes.size());
    for (const auto& [name, values] : c.attributes) {
      b.string(name);
      b.strings(values);
    }
    b.strings(c.flags);
    b.u8(c.deleted ? 1 : 0);
    persist::write_vector_f32(b.out, put.vector);
  }
  b.u64(batch.tombstones.size());
  for (const auto& [source, external_id] : batch.tombstones) {
    b.string(source);
    b.string(external_id);
  }
  return std::move(b.out);
}

}  // namespace

void append_part(std::vector<std::uint8_t>& out, std::uint8_t kind, const std::vector<std::uint8_t>& body) {
  out.push_back(kind);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(std::uint64_t{body.size()} >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> write_segment_delta(std::uint64_t base, const std::vector<persist::DeltaBatch>& batches,
                                              const persist::GraphRecording& graph,
                                              const std::optional<bm25::LexicalRecording>& lexical,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> totals) {
  std::vector<std::uint8_t> out;
  persist::write_header(out, persist::SectionKind::SegmentDelta);
  Bytes b1;
  b1.u64(base);
  append_part(out, 1, b1.out);
  for (const auto& batch : batches) append_part(out, 2, batch_body(batch));
  Bytes g;
  g.u32(graph.entry.value_or(0xFFFFFFFF));
  g.u64(graph.layers);
  g.u64(graph.levels.size());
  g.out.insert(g.out.end(), graph.levels.begin(), graph.levels.end());
  g.u64(graph.touched.size());
  for (const auto& t : graph.touched) {
    g.u8(t.layer);
    g.u32(t.node);
    g.u32s(t.neighbours);
  }
  append_part(out, 3, g.out);
  if (lexical) {
    Bytes l;
    l.u32(lexical->start);
    l.u32(lexical->end);
    l.u32s(lexical->chunk_terms);
    l.u32s(lexical->heading_terms);
    l.u32s(lexical->positions);
    l.u64(lexical->postings.size());
    for (const auto& p : lexical->postings) {
      l.string(p.term);
      l.u32(p.chunk);
      l.u32(p.first_position);
      l.u32(p.frequency);
    }
    append_part(out, 4, l.out);
  }
  if (totals) {
    Bytes t;
    t.u64(totals->first);
    t.u64(totals->second);
    append_part(out, 5, t.out);
  }
  return out;
}

persist::GraphRecording graph_recording(index::Index& index, std::size_t first_new_node) {
  persist::GraphRecording g;
  if (index.graph()) {
    g.entry = index.graph()->entry();
    g.layers = index.graph()->layer_count();
  }
  g.levels = index.graph_node_top_tail(first_new_node);
  g.touched = index.drain_graph_recording();
  return g;
}

}  // namespace qv::retrieval::testing
