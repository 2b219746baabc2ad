/*
 * Keeps texts in a list where the position is the id, with a hash index from text back to id.
 * intern appends to both only when the lookup misses, so an id once given out keeps its text.
 * find_containing does not use the index and scans every value.
 */
#include "retrieval/store/dictionary.h"

#include "retrieval/unicode.h"

namespace qv::retrieval::store {

Dictionary Dictionary::from_values(std::vector<std::string> values) {
  Dictionary d;
  d.values_ = std::move(values);
  d.index_.reserve(d.values_.size());
  // Assignment lets the later position win: for a, b, a the index maps a to 2, while id 0 still
  // names it.
  for (std::size_t i = 0; i < d.values_.size(); ++i) d.index_[d.values_[i]] = static_cast<std::uint32_t>(i);
  return d;
}

std::uint32_t Dictionary::intern(std::string_view text) {
  if (auto it = index_.find(text); it != index_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(values_.size());
  values_.emplace_back(text);
  index_.emplace(std::string(text), id);
  return id;
}

std::optional<std::uint32_t> Dictionary::get(std::string_view text) const {
  if (auto it = index_.find(text); it != index_.end()) return it->second;
  return std::nullopt;
}

namespace {

char ascii_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `hay` contains the lower-case ASCII `needle`, folding hay's case.
bool ascii_contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t at = 0; at + needle.size() <= hay.size(); ++at) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_fold(hay[at + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint32_t> Dictionary::find_containing(std::string_view needle) const {
  std::vector<std::uint32_t> out;
  if (needle.empty()) return out;
  const std::string lowered = unicode::to_lower(needle);
  const bool needle_ascii = unicode::is_ascii(lowered);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const std::string& v = values_[i];
    // The byte scan needs ASCII on both sides and spares a lowered copy of the value; otherwise
    // the value is lowered whole, as the needle was.
    const bool hit = needle_ascii && unicode::is_ascii(v) ? ascii_contains(v, lowered)
                                                           : unicode::to_lower(v).find(lowered) != std::string::npos;
    if (hit) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

}  // namespace qv::retrieval::store
