/*
 * Wraps Oniguruma: a pattern is compiled into an immutable shared object that owns the library's
 * handle, and searches walk the text from left to right with it.
 */
#include "models/model_tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "models/error.h"

namespace qv::models::model_tokenizer {

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  static std::once_flag once;
  // The library's set-up is global, so it runs once even when several threads compile their first
  // pattern together.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  OnigRegex compiled = nullptr;
  OnigErrorInfo info;
  auto p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&compiled, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, r, &info);
    return fail(error("bad regular expression " + std::string(pattern) + ": " + reinterpret_cast<char*>(message)));
  }
  // The private constructor rules out make_shared. From here the shared pointer's last owner frees
  // the handle.
  return std::shared_ptr<const Regex>(new Regex(compiled));
}

Regex::~Regex() { onig_free(static_cast<OnigRegex>(compiled_)); }

// Empty matches move the search on but are not returned: `x*` over "axb" gives only [1, 2).
std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = begin + text.size();
  OnigRegion* region = onig_region_new();
  std::size_t at = 0;
  while (at <= text.size()) {
    // The subject still begins at `begin`, so look-behind sees the text before `at`, and offsets
    // count from the start.
    int r = onig_search(static_cast<OnigRegex>(compiled_), begin, end, begin + at, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    std::size_t b = static_cast<std::size_t>(region->beg[0]), e = static_cast<std::size_t>(region->end[0]);
    if (e == b) {
      // An empty match: step past one code point.
      std::size_t next = b + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      at = next;
      continue;
    }
    out.emplace_back(b, e);
    at = e;
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace qv::models::model_tokenizer
