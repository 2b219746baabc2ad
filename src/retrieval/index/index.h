#pragma once
// The retrieval index: the chunk and document store, one vector per chunk,
// the HNSW graph over the vectors, the BM25 index over the chunk texts, an
// optional quantised copy of the vectors, the configuration and the
// tokenizer. Building, changing, recording, and the queries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "retrieval/bm25/bm25_index.h"
#include "retrieval/filter/filter.h"
#include "retrieval/hnsw/graph.h"
#include "retrieval/index/config.h"
#include "retrieval/quantize/quantized_set.h"
#include "retrieval/rank/fuse.h"
#include "retrieval/store/store.h"
#include "retrieval/tokenize/tokenizer.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::retrieval::index {

enum class AppendMode : std::uint8_t { Buffered = 0, Indexed = 1 };

struct AppendOutcome {
  AppendMode mode = AppendMode::Buffered;
  std::size_t chunks = 0;
  std::size_t documents = 0;
  std::uint64_t new_terms = 0;
  friend bool operator==(const AppendOutcome&, const AppendOutcome&) = default;
};

struct BuildStats {
  std::size_t chunks = 0;
  std::size_t documents = 0;
  std::uint64_t graph_links = 0;
  std::size_t graph_layers = 0;
  std::uint64_t lexical_terms = 0;
  std::uint64_t lexical_postings = 0;
  std::uint64_t vector_bytes = 0;
  std::uint64_t quantized_bytes = 0;
  bool vectors_resident = true;
  friend bool operator==(const BuildStats&, const BuildStats&) = default;
};

enum class Branches : std::uint8_t { Both = 0, LexicalOnly = 1, VectorOnly = 2 };

struct SearchExplanation {
  std::vector<rank::FusedHit> hits;
  std::size_t vector_hits = 0;
  std::size_t lexical_hits = 0;
  rank::FusionSignals signals;
  float vector_weight = 0;
  float lexical_ceiling = 0;
};

struct GroupQuery {
  std::optional<std::size_t> ef;
  std::size_t limit = 10;
  std::size_t offset = 0;
  std::size_t hits_per_group = 1;
  float sibling_weight = 0;
  Branches branches = Branches::Both;
};

struct DocumentGroup {
  std::vector<rank::FusedHit> hits;
  std::uint32_t document = 0;
  float score = 0;
  float relevance = 0;
};

struct GroupedResult {
  std::vector<DocumentGroup> groups;
  std::string_view strategy;  // "lexical", "exhaustive" or "graph"
  std::size_t vector_hits = 0;
  std::size_t lexical_hits = 0;
  rank::FusionSignals signals;
  float vector_weight = 0;
  float lexical_ceiling = 0;
};

using Vectors = std::vector<std::vector<float>>;

class Index {
 public:
  explicit Index(IndexConfig config);
  static Result<Index> from_parts(IndexConfig config, store::Store store, vectors::VectorSet vectors,
                                  std::optional<hnsw::Hnsw> graph, std::optional<bm25::Bm25Index> lexical);

  // Building and changing. Vectors of another width than dims are refused
  // before anything changes.
  Result<void> add(std::vector<store::NewChunk> chunks, const Vectors& vectors);
  Result<AppendOutcome> append(std::vector<store::NewChunk> chunks, const Vectors& vectors);
  // As append, for chunks that copy the source index's chunks `copied` (content,
  // headings, vectors): their lexical postings are taken from the source.
  Result<AppendOutcome> append_copies(std::vector<store::NewChunk> chunks, const Vectors& vectors, const Index& source,
                                      std::span<const std::uint32_t> copied);
  // As append (append_copies when a source is given), leaving the graph as it
  // is: the chunks join the store, the vectors and the lexical index but no
  // graph node, and the caller's vector searches reach them another way. An
  // index without a lexical index takes them buffered, as append does.
  Result<AppendOutcome> append_unlinked(std::vector<store::NewChunk> chunks, const Vectors& vectors,
                                        const Index* source = nullptr, std::span<const std::uint32_t> copied = {});
  BuildStats commit();
  Result<AppendOutcome> replace_document(std::string_view source, std::string_view external_id,
                                         std::vector<store::NewChunk> chunks, const Vectors& vectors);
  bool tombstone(std::string_view source, std::string_view external_id);
  std::size_t tombstone_many(std::span<const std::pair<std::string, std::string>> keys);
  void set_document_attributes(std::uint32_t document, const store::Attributes& attributes);
  // (first new chunk, chunk count after); the graph and lexical index are not touched.
  Result<std::pair<std::uint32_t, std::size_t>> append_store_and_vectors(std::vector<store::NewChunk> chunks,
                                                                        const Vectors& vectors);
  // As append_store_and_vectors, with each chunk's vector read from `from`,
  // the set's vector `copied[i]` for chunk i.
  Result<std::pair<std::uint32_t, std::size_t>> append_store_and_vector_copies(std::vector<store::NewChunk> chunks,
                                                                              const vectors::VectorSet& from,
                                                                              std::span<const std::uint32_t> copied);

  // Takes into the lexical index chunks first..end-1, already in the store
  // (from append_store_and_vectors), as append would have: as copies of the
  // source index's chunks `copied` when a source is given, else tokenised.
  // Chunks go in in ascending order, after every chunk the lexical index holds.
  Result<void> index_stored_lexically(std::uint32_t first, std::uint32_t end, const Index* source = nullptr,
                                      std::span<const std::uint32_t> copied = {});

  // Recording and replay.
  void start_recording();
  std::vector<std::uint8_t> graph_node_top_tail(std::size_t from) const;
  std::vector<hnsw::TouchedList> drain_graph_recording();
  std::optional<bm25::LexicalRecording> drain_lexical_recording();
  void apply_graph_recording(std::optional<std::uint32_t> entry, std::size_t layers,
                             std::span<const std::uint8_t> levels, const std::vector<hnsw::TouchedList>& touched);
  void apply_lexical_recording(const bm25::LexicalRecording& delta);

  // Settings that change on a live index (0 counts as 1).
  void set_ef_search(std::size_t n);
  void set_entry_points(std::size_t n);
  void set_lexical_rescore_depth(std::size_t n);
  void set_fusion(rank::Fusion fusion, bool adaptive_fusion, rank::AdaptiveWeights adaptive);

  filter::CompiledFilter compile(const filter::Filter& filter) const;
  Result<void> make_text_resident();

  // Queries.
  // With a bound, chunks farther than it may be missed (the graph's walk
  // stops short of them; a quantised search takes no bound).
  Result<std::vector<vectors::VectorHit>> vector_search(std::span<const float> query,
                                                        const filter::CompiledFilter& filter, std::size_t k,
                                                        std::optional<std::size_t> ef,
                                                        std::optional<float> bound = std::nullopt) const;
  Result<std::vector<vectors::VectorHit>> exhaustive_search(std::span<const float> query,
                                                            const filter::CompiledFilter& filter,
                                                            std::size_t k) const;
  std::vector<bm25::LexicalHit> lexical_search(std::string_view text, const filter::CompiledFilter& filter,
                                               std::size_t k) const;
  float lexical_score_ceiling(std::string_view text) const;
  Result<SearchExplanation> search_branches(std::string_view text, std::span<const float> vector,
                                            const filter::CompiledFilter& filter, std::size_t k,
                                            std::optional<std::size_t> ef, Branches branches) const;
  // As search_branches, with the vector branch's hits (best first) found by
  // the caller.
  Result<SearchExplanation> search_branches_with(std::string_view text, std::vector<vectors::VectorHit> vector_hits,
                                                 const filter::CompiledFilter& filter, std::size_t k,
                                                 Branches branches) const;
  Result<std::vector<rank::FusedHit>> hybrid_search(std::string_view text, std::span<const float> vector,
                                                    const filter::CompiledFilter& filter, std::size_t k,
                                                    std::optional<std::size_t> ef) const;
  Result<SearchExplanation> hybrid_search_explained(std::string_view text, std::span<const float> vector,
                                                    const filter::CompiledFilter& filter, std::size_t k,
                                                    std::optional<std::size_t> ef) const;
  Result<GroupedResult> hybrid_search_grouped(std::string_view text, std::span<const float> vector,
                                              const filter::CompiledFilter& filter, const GroupQuery& query) const;
  // The query's five signals (with the lexical hits the search found).
  rank::FusionSignals signals(std::string_view text, std::span<const vectors::VectorHit> vector_hits,
                              std::span<const bm25::LexicalHit> lexical_hits) const;

  const IndexConfig& config() const { return config_; }
  const store::Store& store() const { return store_; }
  store::Store& store_mut() { return store_; }
  const vectors::VectorSet& vectors() const { return vectors_; }
  vectors::VectorSet& vectors_mut() { return vectors_; }
  const std::optional<hnsw::Hnsw>& graph() const { return graph_; }
  const std::optional<bm25::Bm25Index>& lexical() const { return lexical_; }
  const std::optional<quantize::QuantizedSet>& quantized() const { return quantized_; }
  const tokenize::Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  Index(IndexConfig config, store::Store store, vectors::VectorSet vectors);
  Result<void> check_widths(const std::vector<store::NewChunk>& chunks, const Vectors& vectors) const;
  Result<void> push_vectors(const Vectors& vectors);
  template <class IndexLexical>
  Result<AppendOutcome> append_indexed(std::vector<store::NewChunk> chunks, const Vectors& vectors,
                                       IndexLexical index_lexical, bool link = true);
  SearchExplanation fuse_branches(std::string_view text, const std::vector<vectors::VectorHit>& vector_hits,
                                  std::vector<bm25::LexicalHit> lexical_hits, std::size_t k) const;

  std::optional<hnsw::Hnsw> graph_;
  vectors::VectorSet vectors_;
  std::optional<bm25::Bm25Index> lexical_;
  store::Store store_;
  std::optional<quantize::QuantizedSet> quantized_;
  IndexConfig config_;
  tokenize::Tokenizer tokenizer_;
};

}  // namespace qv::retrieval::index
