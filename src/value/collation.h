#pragma once
// Collations: the orders text is compared under. Five are built in; user
// comparators live in one process-wide, append-only table and are named by
// their index in it. A connection maps collation names to collations through
// its CollationRegistry.

#include <compare>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "value/encoding.h"

namespace qv {

// A user comparator: called with two UTF-8 byte strings. It must be safe to
// call from any thread.
using CollationComparator = std::function<std::weak_ordering(ByteSpan, ByteSpan)>;

// A tag, and for Custom the id of a user comparator. Small, passed by copy.
class Collation {
 public:
  enum Tag : std::uint8_t { Binary = 0, NoCase = 1, RTrim = 2, Decimal = 3, Uint = 4, Custom = 5 };

  constexpr Collation() = default;
  constexpr Collation(Tag tag) : tag_(tag) {}  // NOLINT: implicit so Collation::NoCase reads naturally
  static constexpr Collation custom(std::uint32_t id) {
    Collation c(Custom);
    c.id_ = id;
    return c;
  }

  constexpr Tag tag() const { return tag_; }
  // The user comparator's id; 0 for the built-ins.
  constexpr std::uint32_t id() const { return id_; }

  // "binary", "nocase", "rtrim", "decimal", "uint" in any ASCII case; none otherwise.
  static std::optional<Collation> from_name(std::string_view name);
  // "BINARY", "NOCASE", "RTRIM", "decimal", "uint", a user collation's name, or "CUSTOM".
  std::string display_name() const;
  // The variant name of the tag ("Binary", "NoCase", "RTrim", "Decimal",
  // "Uint", "Custom"), not the SQL name display_name gives.
  constexpr std::string_view variant_name() const {
    constexpr std::string_view kNames[] = {"Binary", "NoCase", "RTrim", "Decimal", "Uint", "Custom"};
    return tag_ < std::size(kNames) ? kNames[tag_] : std::string_view{};
  }

  // The order of two UTF-8 byte strings under this collation.
  std::weak_ordering compare_bytes(ByteSpan a, ByteSpan b) const;

  friend constexpr bool operator==(Collation a, Collation b) { return a.tag_ == b.tag_ && a.id_ == b.id_; }

 private:
  Tag tag_ = Binary;
  std::uint32_t id_ = 0;
};

namespace collation {

// Both texts converted to UTF-8 (UTF-8 is used in place), then compared.
std::weak_ordering compare_text(ByteSpan a, TextEncoding a_encoding, ByteSpan b, TextEncoding b_encoding,
                                Collation collation);

// Appends (name, comparator) to the process-wide table and returns Custom with
// the new entry's id. Registering a name again appends a new entry. An entry
// that cannot be allocated fails with SQLITE_NOMEM; Binary is returned, and the
// comparator dropped, when the table's lock cannot be taken.
Result<Collation> register_custom(std::string_view name, CollationComparator comparator);
// The name registered for an id, or none.
std::optional<std::string> custom_name(std::uint32_t id);

// Appends the NOCASE key of a text for order-preserving key encoding: the
// bytes up to the first 0 byte with A-Z folded to a-z, then, when a 0 byte was
// found, one 0 byte and the text's full length as a big-endian u64. Returns
// whether a 0 byte was found.
bool nocase_key_bytes(ByteSpan text, ByteVec& out);

}  // namespace collation

// A connection's collation names: upper-cased name to (name as defined,
// collation, the registry version at which it was defined).
class CollationRegistry {
 public:
  struct Entry {
    std::string name;
    Collation collation;
    std::uint64_t version = 0;
  };

  // BINARY, NOCASE, RTRIM, decimal and uint at versions 1 to 5.
  CollationRegistry();

  // Raises the version (saturating) and inserts or replaces the entry; returns the new version.
  std::uint64_t define(std::string_view name, Collation collation);
  // The entry for the name in any ASCII case, or none.
  const Entry* get(std::string_view name) const;
  // The name is defined and was defined at this version.
  bool is_current(std::string_view name, std::uint64_t version) const;
  // The names as defined, in the order of their upper-cased keys.
  std::vector<std::string> names() const;
  std::uint64_t version() const { return version_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t version_ = 0;
};

}  // namespace qv
