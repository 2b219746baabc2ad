#pragma once
// Regular expressions of tokenizer.json files (Oniguruma, Ruby syntax, UTF-8).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::models::model_tokenizer {

class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  // The byte ranges [begin, end) of every non-overlapping match, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  explicit Regex(void* compiled) : compiled_(compiled) {}
  void* compiled_;
};

}  // namespace qv::models::model_tokenizer
