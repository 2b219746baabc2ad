#pragma once
// A tokenizer read from a model's tokenizer.json: added tokens, normalizers,
// pre-tokenizers, a WordPiece, byte-level BPE or Unigram model, the template
// that adds special tokens, truncation and the decoder. Named apart from the
// retrieval index's lexical tokenizer: this one makes model token ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vfs/path.h"

namespace qv::models::model_tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
  // Tokens were cut off by the truncation.
  bool overflowed = false;
  std::size_t size() const { return ids.size(); }
};

enum class TruncationStrategy : std::uint8_t { LongestFirst = 0, OnlyFirst = 1, OnlySecond = 2 };
enum class TruncationDirection : std::uint8_t { Left = 0, Right = 1 };

struct Truncation {
  std::uint64_t max_length = 512;
  std::uint64_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  TruncationDirection direction = TruncationDirection::Right;
};

struct Components;

class Tokenizer {
 public:
  // The message of a failed load names what could not be read ("unknown
  // pre_tokenizer type Digits", ...); the caller adds the file.
  static Result<Tokenizer> from_file(const DbPath& path);
  static Result<Tokenizer> from_json(std::string_view text);

  void set_no_padding() { padding_ = false; }
  bool padding() const { return padding_; }
  Result<void> set_truncation(std::optional<Truncation> truncation);
  const std::optional<Truncation>& truncation() const { return truncation_; }

  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  Result<Encoding> encode_pair(std::string_view first, std::string_view second, bool add_special_tokens) const;
  // In text order; the texts are spread over the work-stealing pool.
  Result<std::vector<Encoding>> encode_batch(std::span<const std::string> texts, bool add_special_tokens) const;
  Result<std::vector<Encoding>> encode_pair_batch(std::span<const std::pair<std::string, std::string>> pairs,
                                                  bool add_special_tokens) const;
  Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

 private:
  Result<Encoding> encode_sequence(std::string_view text, std::uint32_t type_id) const;
  Result<Encoding> finish(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const;

  std::shared_ptr<const Components> parts_;
  std::optional<Truncation> truncation_;
  bool padding_ = false;
};

}  // namespace qv::models::model_tokenizer
