/*
 * Packs keys into one byte buffer and reads them back as values that point into it. Each add
 * writes a key's values, then records the buffer's new length in ends_, so a key starts where the
 * one before it ends. ends_ and places_ stay the same length, one element per key.
 */
#include "exec/write/held_keys.h"

#include "tree/errors.h"

namespace qv::exec::dml {

namespace {

// Appends the values to the buffer in the tagged encoding, growing it once.
template <class Value, class View>
void append_tagged(ByteVec& bytes, std::span<const Value> values, View view) {
  std::size_t size = 0;
  for (const Value& v : values) size += view(v).tagged_size();
  std::size_t at = bytes.size();
  // The values must not borrow from this same buffer, since growing it may move the bytes they
  // point to.
  bytes.resize(at + size);
  for (const Value& v : values) at += view(v).write_tagged(bytes.data() + at);
}

}  // namespace

void HeldKeys::add(std::span<const tree::OwnedDatum> key, std::size_t place) {
  append_tagged(bytes_, key, [](const tree::OwnedDatum& d) { return d.view(); });
  ends_.push_back(bytes_.size());
  places_.push_back(place);
}

void HeldKeys::add(std::span<const tree::Datum> key, std::size_t place) {
  append_tagged(bytes_, key, [](const tree::Datum& d) -> const tree::Datum& { return d; });
  ends_.push_back(bytes_.size());
  places_.push_back(place);
}

void HeldKeys::add_picked(std::span<const tree::Datum> row, std::span<const std::uint64_t> slots, std::size_t place) {
  append_tagged(bytes_, slots, [&](std::uint64_t slot) { return slot < row.size() ? row[slot] : tree::Datum::null(); });
  ends_.push_back(bytes_.size());
  places_.push_back(place);
}

void HeldKeys::pop_back() {
  ends_.pop_back();
  places_.pop_back();
  // With its own end popped, ends_.back() is the previous key's end, the length to cut back to.
  bytes_.resize(ends_.empty() ? 0 : ends_.back());
}

void HeldKeys::clear() {
  bytes_ = {};
  ends_ = {};
  places_ = {};
}

std::uint64_t HeldKeys::held_bytes() const {
  return bytes_.size() + ends_.size() * (sizeof(std::size_t) + sizeof(std::size_t));
}

// With ends_ {5, 12}, key 1 is bytes 5 to 11; i must be below size().
Result<void> HeldKeys::borrow(std::size_t i, std::vector<tree::Datum>& out) const {
  out.clear();
  std::size_t from = i == 0 ? 0 : ends_[i - 1];
  while (from < ends_[i]) {
    QV_TRY(tree::DecodedDatum d, tree::Datum::decode_tagged(ByteSpan(bytes_.data() + from, ends_[i] - from)));
    // A decode that takes nothing would leave `from` in place and the loop would never end.
    if (d.taken == 0) return fail(tree::err::corrupt("a held key could not be read back"));
    out.push_back(d.datum);
    from += d.taken;
  }
  return {};
}

}  // namespace qv::exec::dml
