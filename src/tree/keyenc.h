#pragma once
// KeyEncoding: the byte form of a whole tree's keys, fixed per tree and held
// as one byte: Integer (every key exactly 8 bytes) or Tagged (the key
// columns' tagged forms joined, a descending column's bytes inverted).

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "tree/datum.h"
#include "value/collation.h"

namespace qv::tree {

class KeyEncoding {
 public:
  enum Form : std::uint8_t { Integer = 0, Tagged = 1 };

  constexpr KeyEncoding(Form form) : form_(form) {}  // NOLINT: implicit so KeyEncoding::Tagged reads naturally
  static std::optional<KeyEncoding> from_byte(std::uint8_t byte);
  constexpr std::uint8_t byte() const { return form_; }
  constexpr Form form() const { return form_; }

  // Appends the key; a column past the end of either list is BINARY, respectively ascending.
  void encode_into(std::span<const Datum> datums, std::span<const Collation> collations,
                   std::span<const std::uint8_t> sort_orders, ByteVec& out) const;
  ByteVec encode_ordered(std::span<const Datum> datums, std::span<const Collation> collations,
                         std::span<const std::uint8_t> sort_orders) const;
  ByteVec encode_under(std::span<const Datum> datums, std::span<const Collation> collations) const;
  ByteVec encode(std::span<const Datum> datums) const;

  friend constexpr bool operator==(KeyEncoding a, KeyEncoding b) { return a.form_ == b.form_; }

 private:
  Form form_;
};

}  // namespace qv::tree
