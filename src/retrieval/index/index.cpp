/*
 * Keeps the parts of a retrieval index in step, with one number naming a chunk in the store, its
 * vector, its graph node and its lexical entry. New chunks go into the store and the vectors
 * first, because the graph, the lexical index and the quantised copy are derived from those two.
 * add drops the derived parts and leaves them for commit to rebuild, while the append family
 * extends them in place where they exist. The recording methods hand out changes to the graph and
 * the lexical index and replay them on another index.
 */
#include "retrieval/index/index.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "retrieval/error.h"

namespace qv::retrieval::index {

namespace {

// A caller's programming error: the process stops with the message.
void contract(bool holds, const char* message) {
  if (holds) return;
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

// Starts with neither graph nor lexical index, so a first append is buffered until commit or a
// replay creates them.
Index::Index(IndexConfig config)
    : vectors_(config.dims, config.metric), config_(config), tokenizer_(tokenize::Tokenizer::defaults()) {}

Index::Index(IndexConfig config, store::Store store, vectors::VectorSet vectors)
    : vectors_(std::move(vectors)),
      store_(std::move(store)),
      config_(config),
      tokenizer_(tokenize::Tokenizer::defaults()) {}

// Refuses parts that disagree on count, width or metric before any of them is moved. A missing
// lexical index is rebuilt from the store, but a missing graph stays missing, and linked appends
// are then buffered until commit.
Result<Index> Index::from_parts(IndexConfig config, store::Store store, vectors::VectorSet vectors,
                                std::optional<hnsw::Hnsw> graph, std::optional<bm25::Bm25Index> lexical) {
  if (vectors.count() != store.chunk_count()) {
    return fail(error("index is inconsistent: " + std::to_string(vectors.count()) + " vectors for " +
                      std::to_string(store.chunk_count()) + " chunks"));
  }
  // A vectors file of another width than the configuration's would have every
  // query compared over mismatched lengths.
  if (vectors.width() != config.dims) {
    return fail(error("index is inconsistent: the vectors are " + std::to_string(vectors.width()) +
                      " wide, the config declares " + std::to_string(config.dims)));
  }
  if (vectors.metric() != config.metric) {
    return fail(error("index is inconsistent: the vectors are stored for " +
                      std::string(distance::display_name(vectors.metric())) + ", the config declares " +
                      std::string(distance::display_name(config.metric))));
  }
  Index index(config, std::move(store), std::move(vectors));
  if (lexical) {
    index.lexical_ = std::move(lexical);
  } else {
    index.lexical_ = bm25::Bm25Index::build(index.store_, index.tokenizer_);
  }
  // Encoded afresh from the index's own vectors, since the parameter has been moved from by now.
  if (config.quantized) index.quantized_ = quantize::QuantizedSet::from_vectors(index.vectors_);
  index.graph_ = std::move(graph);
  return index;
}

// A count mismatch is the caller's mistake and aborts, whereas a wrong width is reported as an
// error. Callers run this before moving the chunks away, as it needs their count.
Result<void> Index::check_widths(const std::vector<store::NewChunk>& chunks, const Vectors& vectors) const {
  contract(chunks.size() == vectors.size(), "each chunk needs exactly one vector");
  for (const auto& v : vectors) {
    if (v.size() != vectors_.width()) return fail(error("vector width does not match the set"));
  }
  return {};
}

Result<void> Index::push_vectors(const Vectors& vectors) {
  vectors_.reserve_more(vectors.size());
  for (const auto& v : vectors) QV_TRY_VOID(vectors_.push(v));
  return {};
}

Result<void> Index::add(std::vector<store::NewChunk> chunks, const Vectors& vectors) {
  QV_TRY_VOID(check_widths(chunks, vectors));
  QV_TRY_VOID(store_.add_chunks(std::move(chunks)));
  QV_TRY_VOID(push_vectors(vectors));
  // These cover only the chunks from before this call. Dropping them keeps a search from using an
  // index that lacks the new ones, and commit builds all of them again.
  graph_.reset();
  lexical_.reset();
  quantized_.reset();
  return {};
}

// Shared body of the append family. index_lexical takes the new range first..end into the lexical
// index and returns how many terms it added; link says whether the new chunks also become graph
// nodes.
template <class IndexLexical>
Result<AppendOutcome> Index::append_indexed(std::vector<store::NewChunk> chunks, const Vectors& vectors,
                                            IndexLexical index_lexical, bool link) {
  QV_TRY_VOID(check_widths(chunks, vectors));
  const std::size_t documents_before = store_.document_count();
  // The graph matters only when linking. An index with a lexical index but no graph therefore
  // buffers a plain append, yet indexes an unlinked one at once.
  if (lexical_ && (graph_ || !link)) {
    // Must be read before the store grows, as it is the number of the first new chunk: with 1000
    // chunks stored and 3 added, first is 1000 and end is 1003.
    const auto first = static_cast<std::uint32_t>(store_.chunk_count());
    QV_TRY_VOID(store_.add_chunks(std::move(chunks)));
    QV_TRY_VOID(push_vectors(vectors));
    const auto end = static_cast<std::uint32_t>(store_.chunk_count());
    // Runs after the store and the vectors have grown, because linking reads the new vectors and
    // the lexical step reads the new chunks.
    if (link) graph_->insert_batch(vectors_, first, end);
    const std::uint64_t new_terms = index_lexical(first, end);
    if (quantized_) quantized_->encode_from(vectors_, first);
    return AppendOutcome{AppendMode::Indexed, std::size_t{end} - first, store_.document_count() - documents_before,
                         new_terms};
  }
  QV_TRY_VOID(add(std::move(chunks), vectors));
  // The chunks have been moved away, so the vectors supply the count, which check_widths proved
  // equal. New terms are 0 because nothing is tokenised before commit.
  return AppendOutcome{AppendMode::Buffered, vectors.size(), store_.document_count() - documents_before, 0};
}

Result<AppendOutcome> Index::append(std::vector<store::NewChunk> chunks, const Vectors& vectors) {
  return append_indexed(std::move(chunks), vectors, [&](std::uint32_t first, std::uint32_t end) {
    return lexical_->index_chunks(store_, tokenizer_, first, end);
  });
}

// Postings are copied only if each number in copied has an entry in the source's lexical index and
// there is one per chunk. A single number out of range sends the whole batch through the
// tokenizer; the two ways are not mixed.
Result<AppendOutcome> Index::append_copies(std::vector<store::NewChunk> chunks, const Vectors& vectors,
                                           const Index& source, std::span<const std::uint32_t> copied) {
  const bool from_source = source.lexical_ && copied.size() == chunks.size() &&
                           std::all_of(copied.begin(), copied.end(), [&](std::uint32_t c) {
                             return c < source.lexical_->chunk_terms.size();
                           });
  if (!from_source) return append(std::move(chunks), vectors);
  return append_indexed(std::move(chunks), vectors, [&](std::uint32_t first, std::uint32_t) {
    return lexical_->index_copied_chunks(store_, *source.lexical_, copied, first);
  });
}

Result<AppendOutcome> Index::append_unlinked(std::vector<store::NewChunk> chunks, const Vectors& vectors,
                                             const Index* source, std::span<const std::uint32_t> copied) {
  // Null is allowed for source. The default empty list of copies fails the size test for any
  // non-empty batch, which is then tokenised.
  const bool from_source = source && source->lexical_ && copied.size() == chunks.size() &&
                           std::all_of(copied.begin(), copied.end(), [&](std::uint32_t c) {
                             return c < source->lexical_->chunk_terms.size();
                           });
  return append_indexed(
      std::move(chunks), vectors,
      [&](std::uint32_t first, std::uint32_t end) {
        return from_source ? lexical_->index_copied_chunks(store_, *source->lexical_, copied, first)
                           : lexical_->index_chunks(store_, tokenizer_, first, end);
      },
      false);
}

// Builds the graph, the lexical index and, if configured, the quantised copy from everything
// stored. They are made as locals and moved in at the end, so the old ones stay in place while the
// new ones are built.
BuildStats Index::commit() {
  hnsw::Hnsw graph(config_.hnsw);
  graph.build(vectors_);
  bm25::Bm25Index lexical = bm25::Bm25Index::build(store_, tokenizer_);
  std::optional<quantize::QuantizedSet> quantized;
  if (config_.quantized) quantized = quantize::QuantizedSet::from_vectors(vectors_);
  BuildStats stats;
  stats.chunks = store_.chunk_count();
  stats.documents = store_.document_count();
  stats.graph_links = graph.edge_count();
  stats.graph_layers = graph.layer_count();
  stats.lexical_terms = lexical.postings.term_count();
  stats.lexical_postings = lexical.n_postings();
  // Four bytes for each float held in memory: 1000 vectors of width 768, all in memory, make
  // 3,072,000 bytes.
  stats.vector_bytes = 4 * static_cast<std::uint64_t>(vectors_.memory_values().size());
  stats.quantized_bytes = quantized ? quantized->bytes() : 0;
  stats.vectors_resident = vectors_.is_resident();
  // The statistics above read these locals, so the moves have to come last. An empty quantised
  // local also clears any earlier copy.
  graph_ = std::move(graph);
  lexical_ = std::move(lexical);
  quantized_ = std::move(quantized);
  return stats;
}

Result<AppendOutcome> Index::replace_document(std::string_view source, std::string_view external_id,
                                              std::vector<store::NewChunk> chunks, const Vectors& vectors) {
  // A key that names no document makes this a plain append.
  if (auto doc = store_.find_document(source, external_id)) store_.tombstone_document(*doc);
  return append(std::move(chunks), vectors);
}

bool Index::tombstone(std::string_view source, std::string_view external_id) {
  auto doc = store_.find_document(source, external_id);
  if (!doc) return false;
  store_.tombstone_document(*doc);
  return true;
}

// Keys that match no document are passed over and not counted, so the result can be smaller than
// the number of keys.
std::size_t Index::tombstone_many(std::span<const std::pair<std::string, std::string>> keys) {
  std::size_t n = 0;
  for (const auto& [source, external_id] : keys) n += tombstone(source, external_id) ? 1 : 0;
  return n;
}

void Index::set_document_attributes(std::uint32_t document, const store::Attributes& attributes) {
  store_.set_attributes(document, attributes);
}

// Unlike add, this keeps the derived parts even though they now lag behind the store. The returned
// pair is the range that index_stored_lexically expects as first and end.
Result<std::pair<std::uint32_t, std::size_t>> Index::append_store_and_vectors(std::vector<store::NewChunk> chunks,
                                                                             const Vectors& vectors) {
  for (const auto& v : vectors) {
    if (v.size() != vectors_.width()) return fail(error("vector width does not match the set"));
  }
  const auto first = static_cast<std::uint32_t>(store_.chunk_count());
  QV_TRY_VOID(store_.add_chunks(std::move(chunks)));
  QV_TRY_VOID(push_vectors(vectors));
  return std::make_pair(first, store_.chunk_count());
}

Result<void> Index::index_stored_lexically(std::uint32_t first, std::uint32_t end, const Index* source,
                                           std::span<const std::uint32_t> copied) {
  if (!lexical_) return fail(error("the index has no lexical index to take chunks into"));
  // With 100 chunks in the lexical index and 110 in the store, 100..110 is taken, while 95..110 is
  // refused because it would index five chunks twice. An empty range is accepted.
  if (first > end || end > store_.chunk_count() || first < lexical_->chunk_terms.size()) {
    return fail(error("chunks " + std::to_string(first) + ".." + std::to_string(end) +
                      " are not the next ones the lexical index can take"));
  }
  // The check above has ruled out first > end, so this subtraction cannot wrap.
  const bool from_source = source && source->lexical_ && copied.size() == std::size_t{end} - first &&
                           std::all_of(copied.begin(), copied.end(), [&](std::uint32_t c) {
                             return c < source->lexical_->chunk_terms.size();
                           });
  if (from_source) {
    lexical_->index_copied_chunks(store_, *source->lexical_, copied, first);
  } else {
    lexical_->index_chunks(store_, tokenizer_, first, end);
  }
  return {};
}

Result<std::pair<std::uint32_t, std::size_t>> Index::append_store_and_vector_copies(
    std::vector<store::NewChunk> chunks, const vectors::VectorSet& from, std::span<const std::uint32_t> copied) {
  contract(chunks.size() == copied.size(), "each chunk needs exactly one vector");
  // One comparison covers the batch, since all the vectors of a set share its width.
  if (from.width() != vectors_.width()) return fail(error("vector width does not match the set"));
  const auto first = static_cast<std::uint32_t>(store_.chunk_count());
  QV_TRY_VOID(store_.add_chunks(std::move(chunks)));
  vectors_.reserve_more(copied.size());
  // One buffer serves the whole loop, so a view is used up by push before the next one is taken.
  std::vector<float> scratch;
  for (std::uint32_t c : copied) QV_TRY_VOID(vectors_.push(from.view(c, scratch)));
  return std::make_pair(first, store_.chunk_count());
}

// Reaches only the parts that exist now. Those that commit builds later are new objects, on which
// this call has had no effect.
void Index::start_recording() {
  if (graph_) graph_->start_recording();
  if (lexical_) lexical_->start_recording();
}

// Gives the top layers of the nodes numbered from onwards, in the form apply_graph_recording takes
// as levels. With 1003 nodes and from 1000 it returns three entries; from 1003 upwards it returns
// none.
std::vector<std::uint8_t> Index::graph_node_top_tail(std::size_t from) const {
  if (!graph_ || from >= graph_->levels().size()) return {};
  return std::vector<std::uint8_t>(graph_->levels().begin() + static_cast<std::ptrdiff_t>(from),
                                   graph_->levels().end());
}

std::vector<hnsw::TouchedList> Index::drain_graph_recording() {
  if (!graph_) return {};
  return graph_->drain_recording();
}

// An empty optional means there is no lexical index, which a caller can tell apart from a
// recording that holds no changes.
std::optional<bm25::LexicalRecording> Index::drain_lexical_recording() {
  if (!lexical_) return std::nullopt;
  return lexical_->drain_recording();
}

// The order matters: layers and nodes must exist before neighbour lists are written to them, and
// the entry is set last so that it can name a node just added. Levels are appended, so a recording
// is to be applied once, to a graph that ends where its tail begins.
void Index::apply_graph_recording(std::optional<std::uint32_t> entry, std::size_t layers,
                                  std::span<const std::uint8_t> levels, const std::vector<hnsw::TouchedList>& touched) {
  if (!graph_) graph_.emplace(config_.hnsw);
  graph_->ensure_layers(layers);
  for (std::uint8_t level : levels) graph_->push_node_top(level);
  for (const auto& t : touched) graph_->apply_touched(t.layer, t.node, t.neighbours);
  graph_->set_entry(entry);
}

void Index::apply_lexical_recording(const bm25::LexicalRecording& delta) {
  // Starting from an empty index lets a replay build the lexical part from nothing.
  if (!lexical_) lexical_.emplace();
  lexical_->apply_lexical_delta(delta);
}

// Written in two places: commit builds the next graph from config_, while searches read the live
// graph's own parameters. Setting only one would either lose the value at the next commit or leave
// it without effect until then.
void Index::set_ef_search(std::size_t n) {
  config_.hnsw.ef_search = n == 0 ? 1 : n;
  if (graph_) graph_->set_ef_search(n);
}

// Kept in both config_ and the live graph for the same reason as ef_search.
void Index::set_entry_points(std::size_t n) {
  config_.hnsw.entry_points = n == 0 ? 1 : n;
  if (graph_) graph_->set_entry_points(n);
}

void Index::set_lexical_rescore_depth(std::size_t n) { config_.lexical_rescore_depth = n == 0 ? 1 : n; }

// Replaces all three settings together, so a caller changing one must pass the current values of
// the others. No part of the index is rebuilt.
void Index::set_fusion(rank::Fusion fusion, bool adaptive_fusion, rank::AdaptiveWeights adaptive) {
  config_.fusion = fusion;
  config_.adaptive_fusion = adaptive_fusion;
  config_.adaptive = adaptive;
}

// Compiled against this index's own store, whose chunk numbers the graph walk uses when it tests a
// node.
filter::CompiledFilter Index::compile(const filter::Filter& filter) const {
  return filter::CompiledFilter::compile(filter, store_);
}

Result<void> Index::make_text_resident() { return store_.make_text_resident(); }

}  // namespace qv::retrieval::index
