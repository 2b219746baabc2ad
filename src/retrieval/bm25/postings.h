#pragma once
// The term dictionary of the lexical index: a flat part (terms sorted by
// bytes in one text arena, all postings in one array, both addressed by
// 32-bit offsets) and two overlays that take additions cheaply (extra
// postings of flat terms, and fresh terms), folded into a new flat part once
// they hold an eighth as many postings as the flat array.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::retrieval::bm25 {

struct Posting {
  std::uint32_t chunk = 0;
  std::uint32_t first_position = 0;  // into the index's positions
  std::uint32_t frequency = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// The postings of one term: its flat span then its extra list (or a fresh
// term's list), together in ascending chunk order. Valid until the next change.
struct PostingList {
  std::span<const Posting> first;
  std::span<const Posting> second;

  std::size_t size() const { return first.size() + second.size(); }
  template <class Fn>
  void for_each(const Fn& fn) const {
    for (const Posting& p : first) fn(p);
    for (const Posting& p : second) fn(p);
  }
  // The posting of a chunk, found by binary search.
  const Posting* find(std::uint32_t chunk) const;
};

class Postings {
 public:
  std::optional<std::string_view> flat_term(std::uint32_t index) const;
  std::size_t flat_term_count() const { return term_offsets_.empty() ? 0 : term_offsets_.size() - 1; }
  // Appends a term (after every flat term, in byte order) with its postings.
  void push_flat(std::string_view term, std::span<const Posting> postings);
  // Found, and the index: the term's, or where it would be inserted.
  std::pair<bool, std::uint32_t> find_flat(std::string_view term) const;
  std::optional<PostingList> get(std::string_view term) const;
  // Adds one posting; true when the term was new to the dictionary.
  bool push(std::string_view term, const Posting& posting);
  // Adds postings of one term, after its others in chunk order; true when the
  // term was new to the dictionary.
  bool push_many(std::string_view term, std::span<const Posting> postings);
  // At most 64 terms that begin with the prefix: flat matches in table order, then fresh ones.
  std::vector<std::string> expand_prefix(std::string_view prefix) const;
  void compact();
  // Every term in ascending byte order with its postings.
  void for_each_term(const std::function<void(std::string_view, const PostingList&)>& fn) const;

  std::uint64_t posting_count() const;
  std::uint64_t term_count() const { return flat_term_count() + fresh_.size(); }
  std::uint64_t pending_count() const;
  std::size_t flat_posting_count() const { return flat_postings_.size(); }
  std::size_t fresh_term_count() const { return fresh_.size(); }

 private:
  PostingList flat_list(std::uint32_t index) const;

  std::string text_;
  // Whether every flat term is valid UTF-8 (so a lookup compares bytes as they are).
  bool flat_terms_valid_ = true;
  std::vector<std::uint32_t> term_offsets_;
  std::vector<std::uint32_t> posting_offsets_;
  std::vector<Posting> flat_postings_;
  std::unordered_map<std::uint32_t, std::vector<Posting>> extra_;
  std::map<std::string, std::vector<Posting>, std::less<>> fresh_;
};

}  // namespace qv::retrieval::bm25
