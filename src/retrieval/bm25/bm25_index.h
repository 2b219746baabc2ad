#pragma once
// The lexical half of a retrieval index: per chunk its terms with their
// positions, its length and its heading length, over all chunks the total
// length and the chunk count; what BM25 ranking with proximity, phrase and
// heading refinements needs. Its additions can be recorded and replayed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/bm25/postings.h"
#include "retrieval/filter/filter.h"
#include "retrieval/store/store.h"
#include "retrieval/tokenize/tokenizer.h"

namespace qv::retrieval::bm25 {

struct RecordedPosting {
  std::string term;
  std::uint32_t chunk = 0;
  std::uint32_t first_position = 0;  // into the recording's own positions
  std::uint32_t frequency = 0;
  friend bool operator==(const RecordedPosting&, const RecordedPosting&) = default;
};

struct LexicalRecording {
  std::vector<std::uint32_t> chunk_terms;
  std::vector<std::uint32_t> heading_terms;
  std::vector<std::uint32_t> positions;
  std::vector<RecordedPosting> postings;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const LexicalRecording&, const LexicalRecording&) = default;
};

// What an index records: the material, and whether a chunk was indexed
// since recording started or was last drained.
struct PendingRecording {
  LexicalRecording material;
  bool indexed = false;
};

struct LexicalSearchOptions {
  std::uint64_t rescore_depth = 6;
  float coverage = 3.0f;
  float proximity = 1.0f;
  float phrase = 0.75f;
  float heading_boost = 0.0f;
  bool prefix = false;
  bool tier = false;
};

struct LexicalHit {
  std::uint32_t chunk = 0;
  float score = 0;
  float coverage = 0;
  std::uint32_t matched = 0;
  friend bool operator==(const LexicalHit&, const LexicalHit&) = default;
};

// One chunk's terms as indexing takes them in.
struct AnalysedChunk {
  std::uint32_t length = 0;
  std::uint32_t heading = 0;
  // Distinct terms in ascending byte order, each with its ascending positions.
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> terms;
};

class Bm25Index {
 public:
  // Every chunk of the store indexed into a new index.
  static Bm25Index build(const store::Store& store, const tokenize::Tokenizer& tokenizer);
  // Indexes chunks start..end-1; how many terms were new.
  std::uint64_t index_chunks(const store::Store& store, const tokenize::Tokenizer& tokenizer, std::uint32_t start,
                             std::uint32_t end);
  // Indexes chunks start.. of the store as copies of the source index's
  // chunks `copied` (the same content and headings under the same tokenizer):
  // their postings are read from the source instead of tokenised again, and
  // come out as index_chunks would make them. How many terms were new.
  std::uint64_t index_copied_chunks(const store::Store& store, const Bm25Index& source,
                                    std::span<const std::uint32_t> copied, std::uint32_t start);

  std::uint64_t n_postings() const { return postings.posting_count(); }
  bool contains_term(std::string_view term) const { return postings.get(term).has_value(); }

  void start_recording();
  bool is_recording() const { return recording_.has_value(); }
  std::optional<LexicalRecording> drain_recording();
  // Replays a recording; nothing of it is recorded here.
  void apply_lexical_delta(const LexicalRecording& delta);

  std::vector<LexicalHit> search(std::string_view text, const store::Store& store,
                                 const filter::CompiledFilter& filter, const tokenize::Tokenizer& tokenizer,
                                 std::uint64_t k, const LexicalSearchOptions& options) const;
  float score_ceiling(std::string_view text, const tokenize::Tokenizer& tokenizer, bool prefix) const;

  Postings postings;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> chunk_terms;
  std::vector<std::uint32_t> heading_terms;
  std::uint64_t total_terms = 0;
  std::uint64_t chunk_count = 0;

 private:
  void begin_indexing(std::uint32_t start, std::uint32_t end);
  void take_chunk(std::uint32_t chunk, AnalysedChunk& analysed, std::uint64_t& new_terms);

  std::optional<PendingRecording> recording_;
};

}  // namespace qv::retrieval::bm25
