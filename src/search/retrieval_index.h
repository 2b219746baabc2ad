#pragma once
// The five operations that segment building, merging and searching ask of a
// retrieval index, and their implementation over the retrieval index, whose
// errors become engine errors.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"

namespace qv::search {

struct RetrievalQuery {
  std::string text;
  std::vector<float> vector;
  bool recall_given = false;
  float recall = 0;
  std::uint64_t k = 10;
  bool filter_flag = false;  // the filter's include-deleted option
};

struct RetrievalHit {
  std::string key;
  float score = 0;
  float confidence = 0;
  std::uint8_t origin = 0;  // 0 vector, 1 lexical, 2 both
  friend bool operator==(const RetrievalHit&, const RetrievalHit&) = default;
};

class RetrievalIndex {
 public:
  virtual ~RetrievalIndex() = default;
  virtual void build() = 0;
  virtual Result<std::size_t> append(std::vector<retrieval::store::NewChunk> chunks, const retrieval::index::Vectors& vectors,
                                     std::size_t vector_count) = 0;
  virtual Result<std::vector<RetrievalHit>> search(const RetrievalQuery& query) const = 0;
  virtual Result<std::size_t> replace(std::string_view source, std::string_view document,
                                      std::vector<retrieval::store::NewChunk> chunks, const retrieval::index::Vectors& vectors,
                                      std::size_t vector_count) = 0;
  virtual bool tombstone(std::string_view source, std::string_view document) = 0;
};

// The retrieval index behind the interface (borrowed, not owned).
class IndexAdapter final : public RetrievalIndex {
 public:
  explicit IndexAdapter(retrieval::index::Index& index) : index_(index) {}
  void build() override;
  Result<std::size_t> append(std::vector<retrieval::store::NewChunk> chunks, const retrieval::index::Vectors& vectors,
                             std::size_t vector_count) override;
  Result<std::vector<RetrievalHit>> search(const RetrievalQuery& query) const override;
  Result<std::size_t> replace(std::string_view source, std::string_view document,
                              std::vector<retrieval::store::NewChunk> chunks, const retrieval::index::Vectors& vectors,
                              std::size_t vector_count) override;
  bool tombstone(std::string_view source, std::string_view document) override;

 private:
  retrieval::index::Index& index_;
};

namespace adapter {
// Bit 0 when the vector is empty, bit 1 when the text is blank (3 is never searched).
std::uint8_t branches_for(const RetrievalQuery& query);
}  // namespace adapter

}  // namespace qv::search
