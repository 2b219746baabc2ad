#include "search/packed_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "retrieval/error.h"
#include "retrieval/hnsw/flat_lists.h"
#include "retrieval/hnsw/graph.h"
#include "retrieval/le_floats.h"
#include "retrieval/persist/buffer_writer.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/saved_config.h"
#include "vfs/memory.h"

namespace qv::search {

namespace {

using retrieval::persist::SectionKind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kNone = 0xFFFFFFFF;

void append_section(Bytes& out, const Bytes& body) {
  retrieval::persist::BufferWriter w(out);
  w.u64(body.size());
  w.write(body);
}

// The retrieval index writes its store, vectors and lexical index as files
// whose bodies are the packed sections; they are written to a file in memory
// and taken without the file header.
template <class Write>
Result<Bytes> file_body(Write write) {
  auto vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("/section");
  QV_TRY_VOID(write(*vfs, path));
  auto file = vfs->open(path, OpenOptions{FileKind::Transient, false, true, false, false});
  if (!file) return fail(retrieval::from_vfs(file.error()));
  auto size = (*file)->file_size();
  if (!size) return fail(retrieval::from_vfs(size.error()));
  Bytes all(static_cast<std::size_t>(*size));
  if (auto r = (*file)->read_exact_at(0, all); !r) return fail(retrieval::from_vfs(r.error()));
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), retrieval::persist::kHeaderSize)));
  return all;
}

// A section's body as a file of its own, so that its reader cannot run into the next section.
Result<retrieval::persist::FileReader> body_reader(std::span<const std::uint8_t> body) {
  auto vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("/section");
  auto file = vfs->open(path, OpenOptions{FileKind::Transient, true, false, false, false});
  if (!file) return fail(retrieval::from_vfs(file.error()));
  if (auto r = (*file)->write_all_at(0, body); !r) return fail(retrieval::from_vfs(r.error()));
  return retrieval::persist::FileReader::open(std::shared_ptr<VfsFile>(std::move(*file)));
}

// The values a vector set read from a vectors section of `count` vectors of
// `width` values has room for past its own: the room asked for, within eight
// times the set's own size (a larger set appended later grows the buffer as
// it goes).
std::uint64_t room_of(std::uint32_t width, std::uint32_t count, std::size_t room_for) {
  return std::uint64_t{width} * std::min<std::uint64_t>(room_for, 8 * std::uint64_t{count} + 1024);
}

// The vectors section (width, count, then the values) read straight from
// the generation's bytes: the largest section, so it is copied only once,
// into a buffer with room for `room_for` vectors more.
Result<retrieval::vectors::VectorSet> read_vectors(std::span<const std::uint8_t> body, retrieval::distance::Metric metric,
                                                   std::size_t room_for) {
  const auto width = static_cast<std::uint32_t>(bytes::load_le(body.data(), 4));
  const auto count = static_cast<std::uint32_t>(bytes::load_le(body.data() + 4, 4));
  const std::uint64_t values = std::uint64_t{width} * count;
  if (values > (body.size() - 8) / 4) {
    return fail(retrieval::end_of_data("failed to fill whole buffer"));
  }
  std::vector<float> out;
  try {
    out.reserve(static_cast<std::size_t>(values + room_of(width, count, room_for)));
    out.resize(static_cast<std::size_t>(values));
  } catch (const std::bad_alloc&) {
    return fail(retrieval::invalid_data("a record buffer could not be grown"));
  }
  retrieval::le::floats_from_bytes(body.data() + 8, out.data(), out.size());
  return retrieval::vectors::VectorSet::from_raw(std::move(out), width, metric);
}

Bytes graph_body(const retrieval::hnsw::Hnsw& g) {
  Bytes body;
  retrieval::persist::BufferWriter w(body);
  const auto& levels = g.levels();
  const std::size_t layers = g.layer_count();
  w.u32(static_cast<std::uint32_t>(g.node_count()));
  w.u32(static_cast<std::uint32_t>(levels.size()));
  w.u32(g.entry().value_or(kNone));
  w.write(levels);
  for (std::size_t node = 0; node < g.node_count(); ++node) {
    const auto id = static_cast<std::uint32_t>(node);
    // The node's layers: up to its level, and any higher one where it has neighbours.
    std::size_t count = std::min<std::size_t>(std::size_t{levels[node]} + 1, layers);
    for (std::size_t l = count; l < layers; ++l) {
      if (!g.list(l, id).empty()) count = l + 1;
    }
    w.u32(static_cast<std::uint32_t>(count));
    for (std::size_t l = 0; l < count; ++l) {
      // A node past the layer's lists has none there: an empty list.
      const auto list = g.list(l, id);
      w.u32(static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t n : list) w.u32(n);
    }
  }
  return body;
}

// The graph section read straight from the generation's bytes, each list
// copied once into its node's place (no staging copy of the section).
Result<retrieval::hnsw::Hnsw> read_graph(std::span<const std::uint8_t> body, const retrieval::hnsw::HnswParams& params) {
  std::size_t at = 0;
  const auto ended = [] { return retrieval::end_of_data("failed to fill whole buffer"); };
  const auto u32 = [&](std::uint32_t& out) {
    if (body.size() - at < 4) return false;
    out = static_cast<std::uint32_t>(bytes::load_le(body.data() + at, 4));
    at += 4;
    return true;
  };
  std::uint32_t nodes = 0, level_bytes = 0, entry = 0;
  if (!u32(nodes) || !u32(level_bytes) || !u32(entry)) return fail(ended());
  if (body.size() - at < level_bytes) return fail(ended());
  std::vector<std::uint8_t> levels(body.begin() + static_cast<std::ptrdiff_t>(at),
                                   body.begin() + static_cast<std::ptrdiff_t>(at + level_bytes));
  at += level_bytes;
  if (level_bytes != nodes) {
    return fail(retrieval::invalid_data("the graph's level table holds " + std::to_string(level_bytes) + " entries for " +
                                   std::to_string(nodes) + " nodes"));
  }
  // Layer 0's lists go straight into one flat array; layers[0] only marks
  // that the layer is there.
  std::vector<retrieval::hnsw::Layer> layers;
  retrieval::hnsw::FlatLists base(2 * params.m);
  // Every node has a list on layer 0 (a node's lists take at least 8 bytes).
  if (nodes > 0 && (body.size() - at) / 8 >= nodes) {
    layers.emplace_back();
    base.resize(nodes);
  }
  std::vector<std::uint32_t> ids;
  for (std::uint32_t node = 0; node < nodes; ++node) {
    std::uint32_t count = 0;
    if (!u32(count)) return fail(ended());
    for (std::uint32_t l = 0; l < count; ++l) {
      std::uint32_t n = 0;
      if (!u32(n) || (body.size() - at) / 4 < n) return fail(ended());
      if (layers.size() <= l) layers.emplace_back();
      ids.resize(n);
      for (std::uint32_t i = 0; i < n; ++i, at += 4) ids[i] = static_cast<std::uint32_t>(bytes::load_le(body.data() + at, 4));
      if (l == 0) {
        base.assign(node, ids);
        continue;
      }
      if (layers[l].size() <= node) layers[l].resize(std::size_t{node} + 1);
      layers[l][node] = ids;
    }
  }
  for (std::size_t l = 1; l < layers.size(); ++l) layers[l].resize(nodes);
  if (!layers.empty()) base.resize(nodes);
  std::optional<std::uint32_t> e;
  if (entry != kNone) e = entry;
  return retrieval::hnsw::Hnsw::from_stored(params, std::move(base), std::move(layers), std::move(levels), e);
}

Result<std::span<const std::uint8_t>> read_section(std::span<const std::uint8_t> bytes, std::size_t& at) {
  if (bytes.size() - at < 8) {
    return fail(retrieval::wrap("reading a section length", retrieval::end_of_data("failed to fill whole buffer")));
  }
  const std::uint64_t length = bytes::load_le(bytes.data() + at, 8);
  at += 8;
  if (length > kMaxSectionLength) {
    return fail(retrieval::invalid_data("index section claims " + std::to_string(length) +
                                   " bytes, which is not a length this build reads"));
  }
  if (bytes.size() - at < length) {
    return fail(retrieval::wrap("reading a section", retrieval::end_of_data("failed to fill whole buffer")));
  }
  auto body = bytes.subspan(at, static_cast<std::size_t>(length));
  at += static_cast<std::size_t>(length);
  return body;
}

}  // namespace

void write_index_header(Bytes& buffer, SectionKind kind) { retrieval::persist::write_header(buffer, kind); }

Result<void> write_packed_index(const retrieval::index::Index& index, Bytes& buffer) {
  write_index_header(buffer, SectionKind::PackedIndex);
  const std::string json = retrieval::persist::SavedConfig::from(index.config()).to_json();
  append_section(buffer, Bytes(json.begin(), json.end()));
  QV_TRY(Bytes store, file_body([&](Vfs& vfs, const DbPath& p) { return retrieval::persist::write_store(vfs, p, index.store()); }));
  append_section(buffer, store);
  QV_TRY(Bytes vectors,
         file_body([&](Vfs& vfs, const DbPath& p) { return retrieval::persist::write_vectors(vfs, p, index.vectors()); }));
  append_section(buffer, vectors);
  if (!index.graph() || !index.lexical()) return fail(retrieval::error("commit the index before saving it"));
  append_section(buffer, graph_body(*index.graph()));
  QV_TRY(Bytes lexical, file_body([&](Vfs& vfs, const DbPath& p) { return retrieval::persist::write_lexical(vfs, p, index); }));
  append_section(buffer, lexical);
  return {};
}

namespace {

// The index from its sections, read in this order (the first failure is the
// one reported): the configuration, the store, the vectors (made by
// `vectors_of` under the configuration), the graph, the lexical index.
template <class VectorsOf>
Result<retrieval::index::Index> index_from_sections(std::span<const std::uint8_t> config_body,
                                                    std::span<const std::uint8_t> store_body, VectorsOf vectors_of,
                                                    std::span<const std::uint8_t> graph_bytes,
                                                    std::span<const std::uint8_t> lexical_body) {
  const std::string_view json(reinterpret_cast<const char*>(config_body.data()), config_body.size());
  auto saved = retrieval::persist::SavedConfig::deserialize(json);
  if (!saved) return fail(retrieval::wrap("reading the config", saved.error()));
  QV_TRY(retrieval::index::IndexConfig config, saved->to_config());

  QV_TRY(auto store_in, body_reader(store_body));
  QV_TRY(retrieval::store::Store store, retrieval::persist::read_store_body(store_in));

  QV_TRY(retrieval::vectors::VectorSet vectors, vectors_of(config));

  QV_TRY(retrieval::hnsw::Hnsw graph, read_graph(graph_bytes, config.hnsw));

  QV_TRY(auto lexical_in, body_reader(lexical_body));
  QV_TRY(retrieval::bm25::Bm25Index lexical, retrieval::persist::read_lexical_body(lexical_in));

  QV_TRY(retrieval::index::Index index, retrieval::index::Index::from_parts(config, std::move(store), std::move(vectors),
                                                                  std::move(graph), std::move(lexical)));
  QV_TRY_VOID(index.make_text_resident());
  return index;
}

}  // namespace

Result<retrieval::index::Index> read_packed_index(std::span<const std::uint8_t> bytes, std::size_t room_for) {
  QV_TRY_VOID(retrieval::persist::read_header(bytes, SectionKind::PackedIndex));
  std::size_t at = retrieval::persist::kHeaderSize;
  QV_TRY(auto config_body, read_section(bytes, at));
  QV_TRY(auto store_body, read_section(bytes, at));
  QV_TRY(auto vectors_body, read_section(bytes, at));
  QV_TRY(auto graph_bytes, read_section(bytes, at));
  QV_TRY(auto lexical_body, read_section(bytes, at));
  const auto vectors_of = [&](const retrieval::index::IndexConfig& config) -> Result<retrieval::vectors::VectorSet> {
    if (vectors_body.size() < 8) {
      return fail(retrieval::wrap("reading the vectors", retrieval::end_of_data("failed to fill whole buffer")));
    }
    if (bytes::load_le(vectors_body.data(), 4) == 0) {
      return fail(retrieval::invalid_data("a vectors section of width 0 cannot hold a vector set"));
    }
    return read_vectors(vectors_body, config.metric, room_for);
  };
  return index_from_sections(config_body, store_body, vectors_of, graph_bytes, lexical_body);
}

Result<void> GenerationBytes::take(ByteSpan run) {
  while (!run.empty()) {
    switch (phase_) {
      case Phase::Head:
      case Phase::Whole:
        head_.insert(head_.end(), run.begin(), run.end());
        run = {};
        if (phase_ == Phase::Head) QV_TRY_VOID(frame());
        break;
      case Phase::Values:
        QV_TRY_VOID(take_values(run));
        break;
      case Phase::Padding: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, run.size()));
        padding_ -= n;
        run = run.subspan(n);
        if (padding_ == 0) phase_ = Phase::Tail;
        break;
      }
      case Phase::Tail:
        tail_.insert(tail_.end(), run.begin(), run.end());
        run = {};
        break;
    }
  }
  return {};
}

// The most a buffer is reserved for ahead of the bytes that fill it.
constexpr std::uint64_t kMostReservedAhead = std::uint64_t{1} << 28;

// The buffers are reserved for every byte said to be coming: room the bytes
// do not fill is never touched, and a buffer that grows as it goes touches
// about twice what it keeps.
void GenerationBytes::expect_at_most(std::uint64_t bytes) {
  expected_ = bytes;
  if (phase_ == Phase::Head && head_.empty() && bytes <= kMostReservedAhead) {
    head_.reserve(static_cast<std::size_t>(bytes));
  }
}

void GenerationBytes::restart() {
  phase_ = Phase::Head;
  head_.clear();
  values_ = {};
  width_ = 0;
  values_wanted_ = 0;
  carried_ = 0;
  padding_ = 0;
  tail_.clear();
}

Result<void> GenerationBytes::frame() {
  if (head_.size() <= 12) return {};
  if (head_[12] != static_cast<std::uint8_t>(SectionKind::PackedIndex)) {
    phase_ = Phase::Whole;
    return {};
  }
  // Bytes read_packed_index would refuse stay whole, so that it refuses them.
  const auto whole = [&]() -> Result<void> {
    phase_ = Phase::Whole;
    return {};
  };
  std::size_t at = retrieval::persist::kHeaderSize;
  for (int section = 0; section < 2; ++section) {  // the configuration, then the store
    if (head_.size() - at < 8) return {};
    const std::uint64_t length = bytes::load_le(head_.data() + at, 8);
    if (length > kMaxSectionLength) return whole();
    if (head_.size() - at - 8 < length) return {};
    at += 8 + static_cast<std::size_t>(length);
  }
  // The vectors section's length, width and count.
  if (head_.size() - at < 16) return {};
  const std::uint64_t length = bytes::load_le(head_.data() + at, 8);
  if (length > kMaxSectionLength || length < 8) return whole();
  const auto width = static_cast<std::uint32_t>(bytes::load_le(head_.data() + at + 8, 4));
  const auto count = static_cast<std::uint32_t>(bytes::load_le(head_.data() + at + 12, 4));
  const std::uint64_t values = std::uint64_t{width} * count;
  if (width == 0 || values > (length - 8) / 4) return whole();
  // Lengths and counts are what the bytes say, not what has come: past a
  // bound, the buffer grows as the values arrive.
  const std::uint64_t reserved = values + room_of(width, count, room_for_);
  if (reserved <= kMostReservedAhead / 4) {
    try {
      values_.reserve(static_cast<std::size_t>(reserved));
    } catch (const std::bad_alloc&) {
      return whole();
    }
  }
  width_ = width;
  values_wanted_ = values;
  padding_ = length - 8 - 4 * values;
  phase_ = Phase::Values;
  const ByteVec rest(head_.begin() + static_cast<std::ptrdiff_t>(at + 16), head_.end());
  head_.resize(at + 16);
  const std::uint64_t before_tail = at + 16 + (length - 8);
  if (expected_ > before_tail && expected_ - before_tail <= kMostReservedAhead) {
    tail_.reserve(static_cast<std::size_t>(expected_ - before_tail));
  }
  if (values_wanted_ == 0) phase_ = padding_ ? Phase::Padding : Phase::Tail;
  return take(rest);
}

Result<void> GenerationBytes::take_values(ByteSpan& run) {
  if (carried_ != 0) {
    const std::size_t n = std::min<std::size_t>(4 - carried_, run.size());
    std::memcpy(carry_ + carried_, run.data(), n);
    carried_ += n;
    run = run.subspan(n);
    if (carried_ < 4) return {};
    float v = 0;
    retrieval::le::floats_from_bytes(carry_, &v, 1);
    values_.push_back(v);
    carried_ = 0;
  }
  const std::size_t whole = static_cast<std::size_t>(std::min<std::uint64_t>(values_wanted_ - values_.size(), run.size() / 4));
  const std::size_t held = values_.size();
  values_.resize(held + whole);
  retrieval::le::floats_from_bytes(run.data(), values_.data() + held, whole);
  run = run.subspan(4 * whole);
  if (values_.size() < values_wanted_) {
    if (!run.empty()) {  // less than one value left in this run
      std::memcpy(carry_, run.data(), run.size());
      carried_ = run.size();
      run = {};
    }
    return {};
  }
  phase_ = padding_ ? Phase::Padding : Phase::Tail;
  return {};
}

bool GenerationBytes::is_segment_delta() const {
  return (phase_ == Phase::Head || phase_ == Phase::Whole) && search::is_segment_delta(head_);
}

ByteVec GenerationBytes::rejoined() const {
  ByteVec all = head_;
  const std::size_t at = all.size();
  all.resize(at + 4 * values_.size());
  retrieval::le::floats_to_bytes(values_.data(), all.data() + at, values_.size());
  all.insert(all.end(), carry_, carry_ + carried_);
  all.insert(all.end(), tail_.begin(), tail_.end());
  return all;
}

Result<retrieval::index::Index> GenerationBytes::read_index() {
  if (phase_ == Phase::Head || phase_ == Phase::Whole) return read_packed_index(head_, room_for_);
  // The bytes ended inside the vectors section: read whole, they give its error.
  if (phase_ != Phase::Tail) return read_packed_index(rejoined(), room_for_);
  QV_TRY_VOID(retrieval::persist::read_header(head_, SectionKind::PackedIndex));
  std::size_t at = retrieval::persist::kHeaderSize;
  QV_TRY(auto config_body, read_section(head_, at));
  QV_TRY(auto store_body, read_section(head_, at));
  std::size_t tail_at = 0;
  QV_TRY(auto graph_bytes, read_section(tail_, tail_at));
  QV_TRY(auto lexical_body, read_section(tail_, tail_at));
  const auto vectors_of = [&](const retrieval::index::IndexConfig& config) -> Result<retrieval::vectors::VectorSet> {
    return retrieval::vectors::VectorSet::from_raw(std::move(values_), width_, config.metric);
  };
  return index_from_sections(config_body, store_body, vectors_of, graph_bytes, lexical_body);
}

bool is_segment_delta(std::span<const std::uint8_t> bytes) {
  return bytes.size() > 12 && bytes[12] == static_cast<std::uint8_t>(SectionKind::SegmentDelta);
}

}  // namespace qv::search
