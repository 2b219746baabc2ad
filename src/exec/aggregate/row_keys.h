#pragma once
// Rows found by their key columns, as DISTINCT, grouping and the set
// operations match them. Under collations whose texts have key bytes (every
// built-in one) a key is the concatenated order-preserving key bytes of its
// values, hashed with SipHash under keys of the table's own; a custom
// collation has no such bytes, so then keys are kept in an ordered map that
// compares value by value under each column's collation.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/key_hash.h"
#include "exec/batch.h"
#include "value/collation.h"

namespace qv::exec::rowkey {

// Whether every collation of the list has key bytes (columns past it are BINARY).
bool bytes_apply(std::span<const Collation> collations);
// Appends the key bytes of the values, each under its column's collation.
void encode(std::span<const Datum> values, std::span<const Collation> collations, ByteVec& out);
// Column by column under each column's collation; the shorter row first on a common prefix.
std::weak_ordering compare_values(std::span<const OwnedDatum> a, std::span<const OwnedDatum> b,
                                  std::span<const Collation> collations);

// Byte-string keys numbered 0, 1, … in the order first inserted: an
// open-addressing table of (high 32 hash bits, number + 1) slots, at least
// twice as many slots as keys plus two, over one arena of key bytes; hashed
// with SipHash under the table's own keys.
class ByteKeyTable {
 public:
  ByteKeyTable() : sip_(hash::table_keys()) {}
  // The key's number; none when absent (insert may follow, with the same key).
  std::optional<std::uint32_t> find(ByteSpan key) { return find_hashed(key, hash_of(key)); }
  // The same with the key's hash_of already taken.
  std::optional<std::uint32_t> find_hashed(ByteSpan key, std::uint64_t hash);
  std::uint64_t hash_of(ByteSpan key) const { return hash::keyed_hash(sip_, key); }
  // Asks the processor for the slot a key of this hash is looked for first,
  // ahead of its find.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
  }
  // Adds the key find just missed; its number.
  std::uint32_t insert(ByteSpan key);
  ByteSpan key(std::uint32_t number) const {
    return ByteSpan(arena_.data() + spans_[number].first, spans_[number].second);
  }
  std::size_t size() const { return spans_.size(); }
  std::size_t arena_bytes() const { return arena_.size(); }
  void clear();
  // Every number, in ascending key order (unsigned bytes, a proper prefix first).
  std::vector<std::uint32_t> key_order() const;

 private:
  void grow();

  hash::SipKeys sip_;
  std::vector<std::uint64_t> slots_;
  ByteVec arena_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
  std::vector<std::uint64_t> hashes_;
  std::uint64_t last_hash_ = 0;
  std::size_t last_slot_ = 0;
};

template <class V>
class KeyedRows {
 public:
  explicit KeyedRows(std::vector<Collation> collations)
      : collations_(std::move(collations)), hashed_(bytes_apply(collations_)), ordered_(Less{&collations_}) {}
  KeyedRows(const KeyedRows& other)
      : collations_(other.collations_), hashed_(other.hashed_), scratch_(other.scratch_), probe_row_(other.probe_row_),
        table_(other.table_), values_(other.values_), ordered_(Less{&collations_}) {
    ordered_.insert(other.ordered_.begin(), other.ordered_.end());
  }
  KeyedRows& operator=(const KeyedRows& other) {
    if (this != &other) {
      KeyedRows copy(other);
      swap(copy);
    }
    return *this;
  }
  KeyedRows(KeyedRows&& other) noexcept { swap(other); }
  KeyedRows& operator=(KeyedRows&& other) noexcept {
    swap(other);
    return *this;
  }

  bool hashed() const { return hashed_; }
  const std::vector<Collation>& collations() const { return collations_; }

  // Makes the values the key that find and insert look for.
  void probe(std::span<const Datum> values) {
    if (hashed_) {
      scratch_.clear();
      encode(values, collations_, scratch_);
    } else {
      probe_row_.clear();
      for (const Datum& d : values) probe_row_.push_back(OwnedDatum::from_datum(d));
    }
  }
  // The probe as the caller's own key bytes (hashed tables only).
  void probe_bytes(ByteSpan bytes) { scratch_.assign(bytes.begin(), bytes.end()); }
  // What keeping the probe costs: its key bytes, or its values' sizes.
  std::uint64_t probe_size() const {
    if (hashed_) return scratch_.size();
    std::uint64_t n = 0;
    for (const OwnedDatum& d : probe_row_) {
      const Datum v = d.view();
      n += v.has_bytes() ? v.bytes().size() : 8;
    }
    return n;
  }
  V* find() {
    if (hashed_) {
      const std::optional<std::uint32_t> at = table_.find(scratch_);
      return at ? &values_[*at] : nullptr;
    }
    const auto it = ordered_.find(probe_row_);
    return it == ordered_.end() ? nullptr : &it->second;
  }
  // Adds the probe, which find did not see, with its value.
  V& insert(V value) {
    if (hashed_) {
      table_.insert(scratch_);
      values_.push_back(std::move(value));
      return values_.back();
    }
    return ordered_.emplace(probe_row_, std::move(value)).first->second;
  }
  std::size_t size() const { return hashed_ ? table_.size() : ordered_.size(); }
  void clear() {
    table_.clear();
    values_.clear();
    ordered_.clear();
  }
  // Every value in ascending key order.
  template <class F>
  void in_key_order(F&& visit) {
    if (!hashed_) {
      for (auto& [key, value] : ordered_) visit(value);
      return;
    }
    for (std::uint32_t at : table_.key_order()) visit(values_[at]);
  }

 private:
  struct Less {
    const std::vector<Collation>* collations;
    bool operator()(const OwnedRow& a, const OwnedRow& b) const { return compare_values(a, b, *collations) < 0; }
  };
  void swap(KeyedRows& other) noexcept {
    std::swap(collations_, other.collations_);
    std::swap(hashed_, other.hashed_);
    std::swap(scratch_, other.scratch_);
    std::swap(probe_row_, other.probe_row_);
    std::swap(table_, other.table_);
    std::swap(values_, other.values_);
    // The comparators point at their own collation lists: move entries, not the maps.
    std::map<OwnedRow, V, Less> mine(Less{&collations_}), theirs(Less{&other.collations_});
    for (auto& e : other.ordered_) mine.emplace(e.first, std::move(e.second));
    for (auto& e : ordered_) theirs.emplace(e.first, std::move(e.second));
    ordered_ = std::move(mine);
    other.ordered_ = std::move(theirs);
  }

  std::vector<Collation> collations_;
  bool hashed_ = true;
  ByteVec scratch_;
  OwnedRow probe_row_;
  ByteKeyTable table_;
  std::vector<V> values_;  // by key number
  std::map<OwnedRow, V, Less> ordered_{Less{&collations_}};
};

}  // namespace qv::exec::rowkey
