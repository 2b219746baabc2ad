/*
 * Reads the byte form of a segment delta and replays it on an index. Parsing walks the parts after
 * the header and gives each body to a cursor that refuses reads past its end; the fields carry no
 * tags, so the readers must keep exactly the order the writer uses. Applying comes second and
 * works in a fixed order: batches of puts and tombstones, then the bounds check, then the graph
 * changes, then the lexical ones. The index is moved in and handed back only on success, so a
 * caller never receives one that is half changed.
 */
#include "retrieval/persist/segment_delta.h"

#include <algorithm>
#include <cstring>

#include "retrieval/error.h"
#include "retrieval/le_floats.h"
#include "retrieval/persist/header.h"
#include "vfs/path.h"

namespace qv::retrieval::persist {

namespace {

// The most elements reserved on the word of a count alone. A count of 100000000 passes the bound,
// yet reserves room for only 1024 elements; the vector grows further only as items are really
// read.
constexpr std::size_t kReserveCap = 1024;

DbError ended() { return error("a segment delta ended before it should have"); }

// Reads fields inside one part's body.
class Body {
 public:
  // Borrows the bytes, which must outlive the cursor; strings and lists are copied out of them.
  explicit Body(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Hands out the next n bytes and moves on, or fails and leaves the position where it was.
  // Comparing n with what remains, not at_ + n with the size, keeps a huge n from wrapping: with
  // 10 bytes and at_ at 6, n = 5 is more than the 4 left and is refused. at_ never passes the
  // size, so the subtraction cannot go below zero.
  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > bytes_.size() - at_) return fail(ended());
    auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  // A little-endian unsigned number of `width` bytes; the result holds at most 8.
  Result<std::uint64_t> fixed(std::size_t width) {
    QV_TRY(auto b, take(width));
    return bytes::load_le(b.data(), width);
  }
  Result<std::uint8_t> u8() {
    QV_TRY(auto v, fixed(1));
    return static_cast<std::uint8_t>(v);
  }
  Result<std::uint32_t> u32() {
    QV_TRY(auto v, fixed(4));
    return static_cast<std::uint32_t>(v);
  }
  Result<std::uint64_t> u64() { return fixed(8); }
  // A count, refused above the bound with "...implausible {what} of {n}".
  Result<std::uint64_t> count(std::string_view what) {
    QV_TRY(std::uint64_t n, u64());
    if (n > kMaxDeltaCount) {
      return fail(error("a segment delta claims an implausible " + std::string(what) + " of " + std::to_string(n)));
    }
    return n;
  }
  // A u32 byte length, then the text. The length has no bound of its own: take refuses it when the
  // body is shorter, before the string is made.
  Result<std::string> string() {
    QV_TRY(std::uint32_t len, u32());
    QV_TRY(auto b, take(len));
    std::string s(b.begin(), b.end());
    if (!utf8::is_valid(s)) return fail(error("a segment delta holds text that is not UTF-8"));
    return s;
  }
  Result<std::vector<std::string>> string_list() {
    QV_TRY(std::uint64_t n, count("list length"));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReserveCap)));
    for (std::uint64_t i = 0; i < n; ++i) {
      QV_TRY(std::string s, string());
      out.push_back(std::move(s));
    }
    return out;
  }
  // A presence byte of 0 means no value, and nothing follows it. Any other value means a string
  // follows, so an empty string and an absent one stay distinct.
  Result<std::optional<std::string>> optional_string() {
    QV_TRY(std::uint8_t present, u8());
    if (present == 0) return std::optional<std::string>();
    QV_TRY(std::string s, string());
    return std::optional<std::string>(std::move(s));
  }
  // A u64 count and that many u32, the bytes checked before anything is made.
  Result<std::vector<std::uint32_t>> u32_list(std::string_view what) {
    QV_TRY(std::uint64_t n, count(what));
    // The bound in count keeps 4 * n at 400000000 or less, so the product cannot wrap and pass the
    // length check with too few bytes.
    QV_TRY(auto b, take(4 * n));
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(bytes::load_le(b.data() + 4 * i, 4));
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Mirrors write_put field by field. A field added, dropped or moved in one must change in the
// other, or every later field is read from the wrong bytes.
Result<DeltaPut> read_put(Body& b) {
  DeltaPut p;
  store::NewChunk& c = p.chunk;
  QV_TRY(c.source, b.string());
  QV_TRY(c.external_id, b.string());
  QV_TRY(c.chunk_index, b.u32());
  QV_TRY(c.headings, b.string_list());
  QV_TRY(c.content, b.string());
  QV_TRY(c.title, b.string());
  QV_TRY(c.url, b.string());
  QV_TRY(c.space_key, b.optional_string());
  QV_TRY(c.author, b.optional_string());
  QV_TRY(c.author_id, b.optional_string());
  QV_TRY(std::uint8_t has_time, b.u8());
  // The time is present only after a nonzero byte. It travels as the unsigned image of a signed
  // number, so -1 is stored as eight 0xFF bytes and the cast brings it back.
  if (has_time != 0) {
    QV_TRY(std::uint64_t t, b.u64());
    c.updated_at = static_cast<std::int64_t>(t);
  }
  QV_TRY(c.chunk_external_id, b.optional_string());
  QV_TRY(c.labels, b.string_list());
  QV_TRY(std::uint64_t attributes, b.count("attribute count"));
  c.attributes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(attributes, kReserveCap)));
  for (std::uint64_t i = 0; i < attributes; ++i) {
    QV_TRY(std::string name, b.string());
    QV_TRY(auto values, b.string_list());
    c.attributes.emplace_back(std::move(name), std::move(values));
  }
  QV_TRY(c.flags, b.string_list());
  QV_TRY(std::uint8_t deleted, b.u8());
  c.deleted = deleted != 0;
  QV_TRY(std::uint64_t width, b.count("vector width"));
  // The bytes are taken before the vector is sized, so a false width fails here without a large
  // allocation. Whether the width suits the index is checked only when the delta is applied.
  QV_TRY(auto raw, b.take(4 * width));
  p.vector.resize(static_cast<std::size_t>(width));
  le::floats_from_bytes(raw.data(), p.vector.data(), p.vector.size());
  return p;
}

// Puts come first and tombstones second, the order in which apply_segment_delta also runs them.
Result<DeltaBatch> read_batch(Body& b) {
  DeltaBatch batch;
  QV_TRY(std::uint64_t puts, b.count("put batch"));
  batch.puts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(puts, kReserveCap)));
  for (std::uint64_t i = 0; i < puts; ++i) {
    QV_TRY(DeltaPut p, read_put(b));
    batch.puts.push_back(std::move(p));
  }
  QV_TRY(std::uint64_t tombstones, b.count("tombstone batch"));
  batch.tombstones.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(tombstones, kReserveCap)));
  for (std::uint64_t i = 0; i < tombstones; ++i) {
    QV_TRY(std::string source, b.string());
    QV_TRY(std::string external_id, b.string());
    batch.tombstones.emplace_back(std::move(source), std::move(external_id));
  }
  return batch;
}

Result<GraphRecording> read_graph(Body& b) {
  GraphRecording g;
  QV_TRY(std::uint32_t entry, b.u32());
  // 0xFFFFFFFF is the writer's kNoEntry and leaves the entry empty.
  if (entry != 0xFFFFFFFF) g.entry = entry;
  // Held only to the general count bound here; check_bounds compares it with the real node levels.
  QV_TRY(g.layers, b.count("layer count"));
  QV_TRY(std::uint64_t nodes, b.count("node count"));
  // One level byte for each new node, so the node count is proved by the bytes present.
  QV_TRY(auto levels, b.take(nodes));
  g.levels.assign(levels.begin(), levels.end());
  QV_TRY(std::uint64_t touched, b.count("touched-node count"));
  g.touched.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(touched, kReserveCap)));
  for (std::uint64_t i = 0; i < touched; ++i) {
    hnsw::TouchedList t;
    QV_TRY(t.layer, b.u8());
    QV_TRY(t.node, b.u32());
    QV_TRY(t.neighbours, b.u32_list("degree"));
    g.touched.push_back(std::move(t));
  }
  return g;
}

// Mirrors lexical_body. The chunk range is taken as it stands, since only check_bounds has the
// store to compare it with.
Result<bm25::LexicalRecording> read_lexical(Body& b) {
  bm25::LexicalRecording r;
  QV_TRY(r.start, b.u32());
  QV_TRY(r.end, b.u32());
  QV_TRY(r.chunk_terms, b.u32_list("chunk count"));
  QV_TRY(r.heading_terms, b.u32_list("heading count"));
  QV_TRY(r.positions, b.u32_list("position count"));
  QV_TRY(std::uint64_t postings, b.count("posting count"));
  r.postings.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(postings, kReserveCap)));
  for (std::uint64_t i = 0; i < postings; ++i) {
    bm25::RecordedPosting p;
    QV_TRY(p.term, b.string());
    QV_TRY(p.chunk, b.u32());
    QV_TRY(p.first_position, b.u32());
    QV_TRY(p.frequency, b.u32());
    r.postings.push_back(std::move(p));
  }
  return r;
}

// The sizes a delta may give the graph and the lexical index, checked before
// either changes: no count in a damaged delta may make tables grow past what
// the index holds.
Result<void> check_bounds(const index::Index& idx, const SegmentDelta& d) {
  const hnsw::Hnsw* g = idx.graph() ? &*idx.graph() : nullptr;
  // Nodes already in the graph plus those the delta adds. With 10 nodes and 3 new levels, touched
  // nodes 0 to 12 pass and 13 is refused.
  const std::size_t nodes = (g ? g->node_count() : 0) + d.graph.levels.size();
  std::uint32_t highest = 0;
  if (g) {
    for (std::uint8_t l : g->levels()) highest = std::max<std::uint32_t>(highest, l);
  }
  for (std::uint8_t l : d.graph.levels) highest = std::max<std::uint32_t>(highest, l);
  // Levels count from 0, so a node of level 4 needs 5 layers. A graph of 3 layers that gains such
  // a node may claim 5 but not 6. An index without a graph starts from 1 layer.
  const std::uint64_t allowed = std::max<std::uint64_t>(g ? g->layer_count() : 1, std::uint64_t{highest} + 1);
  if (d.graph.layers > allowed) {
    return fail(error("a segment delta claims " + std::to_string(d.graph.layers) + " graph layers for nodes of level " +
                      std::to_string(highest) + " at most"));
  }
  for (const auto& t : d.graph.touched) {
    // Layers and nodes are both numbered from 0, so a value equal to the limit is already outside.
    if (t.node >= nodes || t.layer >= allowed) {
      return fail(error("a segment delta touches node " + std::to_string(t.node) + " on layer " +
                        std::to_string(t.layer) + " of a graph of " + std::to_string(nodes) + " nodes"));
    }
  }
  if (d.lexical) {
    const auto& r = *d.lexical;
    // This count already includes the chunks the delta's own puts added. The sum below is done in
    // 64 bits so that a start near the 32-bit limit cannot wrap. With 100 chunks and a start of
    // 95, a list of 5 terms fits and one of 6 is refused.
    const std::uint64_t chunks = idx.store().chunk_count();
    const std::uint64_t longest = std::max(r.chunk_terms.size(), r.heading_terms.size());
    if (r.start > r.end || r.end > chunks || std::uint64_t{r.start} + longest > chunks) {
      return fail(error("a segment delta records lexical chunks " + std::to_string(r.start) + " to " +
                        std::to_string(r.end) + " for a store of " + std::to_string(chunks) + " chunks"));
    }
  }
  return {};
}

}  // namespace

// Parts may come in any order. Put batches pile up in the order read, while a repeated part of
// another kind replaces the earlier one. A header with no parts gives an empty delta.
Result<SegmentDelta> parse_segment_delta(std::span<const std::uint8_t> bytes) {
  QV_TRY_VOID(read_header(bytes, SectionKind::SegmentDelta));
  SegmentDelta d;
  std::size_t at = kHeaderSize;
  while (at < bytes.size()) {
    // Each part opens with 9 bytes: one for the kind and eight for the body length.
    if (bytes.size() - at < 9) return fail(ended());
    const std::uint8_t kind = bytes[at];
    const std::uint64_t length = bytes::load_le(bytes.data() + at + 1, 8);
    at += 9;
    if (length > bytes.size() - at) return fail(ended());
    Body body(bytes.subspan(at, static_cast<std::size_t>(length)));
    // The next part is found from the declared length, not from how far the body's reader got.
    at += static_cast<std::size_t>(length);
    // The case numbers are the values of DeltaPart.
    switch (kind) {
      case 1: {
        QV_TRY(std::uint64_t base, body.u64());
        d.base = base;
        break;
      }
      case 2: {
        QV_TRY(DeltaBatch batch, read_batch(body));
        d.batches.push_back(std::move(batch));
        break;
      }
      case 3: {
        QV_TRY(d.graph, read_graph(body));
        break;
      }
      case 4: {
        QV_TRY(bm25::LexicalRecording r, read_lexical(body));
        d.lexical = std::move(r);
        break;
      }
      case 5: {
        QV_TRY(std::uint64_t chunks, body.u64());
        QV_TRY(std::uint64_t documents, body.u64());
        d.totals = std::make_pair(chunks, documents);
        break;
      }
      // Unknown kinds are refused, not skipped, so a new kind needs its case here before a writer
      // may emit it.
      default:
        return fail(error("a segment delta holds an unrecognised part " + std::to_string(kind)));
    }
  }
  return d;
}

Result<index::Index> apply_segment_delta(index::Index idx, const SegmentDelta& d) {
  for (const DeltaBatch& batch : d.batches) {
    for (const DeltaPut& put : batch.puts) {
      store::Store& store = idx.store_mut();
      // The lookup must come before add_chunks, or it could find the document just being added and
      // tombstone that.
      if (auto doc = store.find_document(put.chunk.source, put.chunk.external_id)) store.tombstone_document(*doc);
      // The store and the vector set grow in step, one vector for one chunk, so a wrong width is
      // refused before the chunk goes in.
      if (put.vector.size() != idx.vectors().width()) return fail(error("vector width does not match the set"));
      QV_TRY_VOID(store.add_chunks({put.chunk}));
      QV_TRY_VOID(idx.vectors_mut().push(put.vector));
    }
    for (const auto& [source, external_id] : batch.tombstones) idx.tombstone(source, external_id);
  }
  // Must follow the batches, because the lexical range is measured against the grown store, and
  // precede both recordings, which are applied without a result to test.
  QV_TRY_VOID(check_bounds(idx, d));
  idx.apply_graph_recording(d.graph.entry, static_cast<std::size_t>(d.graph.layers), d.graph.levels, d.graph.touched);
  if (d.lexical) idx.apply_lexical_recording(*d.lexical);
  return idx;
}

}  // namespace qv::retrieval::persist
