/*
 * Orders text under the built-in collations and under user comparators, and resolves collation
 * names. compare_text brings both sides to UTF-8 and calls compare_bytes, which switches on the
 * tag to a local comparison function or fetches a user comparator by its id. Those comparators sit
 * in a process-wide table guarded by a shared mutex, and register_custom must run before an id can
 * be looked up. A CollationRegistry is separate: it maps upper-cased names to collations with a
 * version, and takes no lock.
 */
#include "value/collation.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>

namespace qv {
namespace {

std::weak_ordering order_of(int c) {
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering order_of_lengths(std::size_t a, std::size_t b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::uint8_t fold(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

std::weak_ordering compare_binary(ByteSpan a, ByteSpan b) {
  const std::size_t common = std::min(a.size(), b.size());
  // An empty span may carry a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return order_of(c);
  }
  return order_of_lengths(a.size(), b.size());
}

// A 0 byte at the same place in both texts ends the comparison of contents, and the full lengths
// then decide. "A\0x" and "a\0y" are therefore equivalent, while "a\0" is less than "a\0y".
// nocase_key_bytes encodes this same rule, so the two must change together.
std::weak_ordering compare_nocase(ByteSpan a, ByteSpan b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == 0 && b[i] == 0) break;
    const std::uint8_t x = fold(a[i]);
    const std::uint8_t y = fold(b[i]);
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return order_of_lengths(a.size(), b.size());
}

ByteSpan without_trailing_spaces(ByteSpan s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.first(n);
}

// Trailing spaces do not count; what is left compares as BINARY. (Comparing
// the common part first and only then looking at the spaces would not be a
// total order: "a" = "a " and "a " > "a\x01", yet "a" < "a\x01".)
std::weak_ordering compare_rtrim(ByteSpan a, ByteSpan b) {
  return compare_binary(without_trailing_spaces(a), without_trailing_spaces(b));
}

// A decimal number read from the start of a string; digits are views into it.
struct DecimalText {
  bool negative = false;
  ByteSpan integer;   // without leading zeros
  ByteSpan fraction;  // without trailing zeros
  bool is_zero() const { return integer.empty() && fraction.empty(); }
};

// Reads optional blanks, one sign, digits and a fraction, and ignores whatever follows, so "1e5"
// reads as 1. Stripping zeros gives equal numbers equal digits: " -007.50" yields negative, "7"
// and "5". Text with no leading number yields two empty parts, which count as zero. The spans
// point into the input, which must outlive the result.
DecimalText read_decimal(ByteSpan s) {
  DecimalText out;
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.negative = s[i++] == '-';
  std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  std::size_t end = i;
  while (start < end && s[start] == '0') ++start;
  out.integer = s.subspan(start, end - start);
  // A point counts only when another byte follows it; "5." simply leaves the fraction empty.
  if (i + 1 < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    end = i;
    while (end > start && s[end - 1] == '0') --end;
    out.fraction = s.subspan(start, end - start);
  }
  return out;
}

std::weak_ordering compare_magnitudes(const DecimalText& a, const DecimalText& b) {
  if (a.integer.size() != b.integer.size()) return order_of_lengths(a.integer.size(), b.integer.size());
  if (!a.integer.empty()) {
    const int c = std::memcmp(a.integer.data(), b.integer.data(), a.integer.size());
    if (c != 0) return order_of(c);
  }
  return compare_binary(a.fraction, b.fraction);
}

std::weak_ordering compare_decimal(ByteSpan a_text, ByteSpan b_text) {
  const DecimalText a = read_decimal(a_text);
  const DecimalText b = read_decimal(b_text);
  // Zero gets sign 0 whatever its written sign, so "-0.0", "0" and "" are all equivalent.
  const int a_sign = a.is_zero() ? 0 : (a.negative ? -1 : 1);
  const int b_sign = b.is_zero() ? 0 : (b.negative ? -1 : 1);
  if (a_sign != b_sign) return a_sign < b_sign ? std::weak_ordering::less : std::weak_ordering::greater;
  if (a_sign == 0) return std::weak_ordering::equivalent;
  const std::weak_ordering magnitude = compare_magnitudes(a, b);
  // For two negatives the larger magnitude is the smaller number; 0 <=> swaps less and greater.
  return a_sign < 0 ? 0 <=> magnitude : magnitude;
}

// Runs of digits compare by numeric value, everything else bytewise.
std::weak_ordering compare_uint(ByteSpan a, ByteSpan b) {
  std::size_t i = 0;
  std::size_t j = 0;
  if (!a.empty() && !b.empty()) {
    while (i < a.size() && j < b.size()) {
      const std::uint8_t x = a[i];
      const std::uint8_t y = b[j];
      if (!is_digit(x)) {
        if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
        ++i, ++j;
      } else if (!is_digit(y)) {
        return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
      } else {
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // k counts the digits both runs share after their leading zeros. If one run goes on, it
        // has more digits and is the larger number: for "x12" and "x9", k is 1 and the first is
        // greater. Only runs of equal length reach the memcmp, where byte order is numeric order.
        std::size_t k = 0;
        while (i + k < a.size() && j + k < b.size() && is_digit(a[i + k]) && is_digit(b[j + k])) ++k;
        if (i + k < a.size() && is_digit(a[i + k])) return std::weak_ordering::greater;
        if (j + k < b.size() && is_digit(b[j + k])) return std::weak_ordering::less;
        if (k != 0) {
          const int c = std::memcmp(a.data() + i, b.data() + j, k);
          if (c != 0) return order_of(c);
        }
        i += k, j += k;
      }
    }
  }
  // What remains unread decides, not the total length: "a01" and "a1" both have nothing left and
  // are equivalent, while "a1" is less than "a1b".
  return order_of_lengths(a.size() - i, b.size() - j);
}

// The process-wide table of user comparators. Entries are only appended; a
// lookup holds the read lock just long enough to take a reference to the
// comparator, so a comparator may itself compare or register.
struct CustomEntry {
  std::string name;
  std::shared_ptr<const CollationComparator> comparator;
};

struct CustomTable {
  std::shared_mutex mutex;
  std::vector<CustomEntry> entries;
};

CustomTable& custom_table() {
  static CustomTable table;
  return table;
}

// Returning a shared_ptr keeps the comparator alive after the lock is released, even if an append
// moves the entries meanwhile.
std::shared_ptr<const CollationComparator> custom_comparator(std::uint32_t id) {
  CustomTable& table = custom_table();
  std::shared_lock lock(table.mutex);
  if (id >= table.entries.size()) return nullptr;
  return table.entries[id].comparator;
}

// Only the first argument is folded, so the second must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<std::uint8_t>(a[i])) != static_cast<std::uint8_t>(lower[i])) return false;
  }
  return true;
}

std::string upper_cased(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

std::optional<Collation> Collation::from_name(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    Tag tag;
  } kBuiltIns[] = {{"binary", Binary}, {"nocase", NoCase}, {"rtrim", RTrim}, {"decimal", Decimal}, {"uint", Uint}};
  for (const auto& b : kBuiltIns) {
    if (equals_ignoring_case(name, b.name)) return Collation(b.tag);
  }
  return std::nullopt;
}

std::string Collation::display_name() const {
  switch (tag_) {
    case Binary: return "BINARY";
    case NoCase: return "NOCASE";
    case RTrim: return "RTRIM";
    case Decimal: return "decimal";
    case Uint: return "uint";
    case Custom: break;
  }
  return collation::custom_name(id_).value_or("CUSTOM");
}

std::weak_ordering Collation::compare_bytes(ByteSpan a, ByteSpan b) const {
  switch (tag_) {
    case Binary: return compare_binary(a, b);
    case NoCase: return compare_nocase(a, b);
    case RTrim: return compare_rtrim(a, b);
    case Decimal: return compare_decimal(a, b);
    case Uint: return compare_uint(a, b);
    case Custom: break;
  }
  const auto comparator = custom_comparator(id_);
  // An id not in the table, or an empty std::function, falls back to BINARY order; calling an
  // empty one would throw.
  if (!comparator || !*comparator) return compare_binary(a, b);
  return (*comparator)(a, b);
}

namespace collation {

std::weak_ordering compare_text(ByteSpan a, TextEncoding a_encoding, ByteSpan b, TextEncoding b_encoding,
                                Collation collation) {
  if (a_encoding == TextEncoding::Utf8 && b_encoding == TextEncoding::Utf8) return collation.compare_bytes(a, b);
  // These two own any converted bytes, so they must live until compare_bytes has returned.
  const encoding::CowBytes a_utf8 = encoding::to_utf8(a, a_encoding);
  const encoding::CowBytes b_utf8 = encoding::to_utf8(b, b_encoding);
  return collation.compare_bytes(a_utf8.span(), b_utf8.span());
}

Result<Collation> register_custom(std::string_view name, CollationComparator comparator) {
  CustomTable& table = custom_table();
  try {
    // The allocations for the comparator and the name happen before the write lock is taken, which
    // keeps the locked section down to the append.
    auto shared = std::make_shared<const CollationComparator>(std::move(comparator));
    CustomEntry entry{std::string(name), std::move(shared)};
    std::unique_lock lock(table.mutex);
    // An append that cannot grow the table leaves it as it was.
    table.entries.push_back(std::move(entry));
    // The size is read while the lock is still held; otherwise another registration could slip in
    // and this id would name its entry.
    return Collation::custom(static_cast<std::uint32_t>(table.entries.size() - 1));
  } catch (const std::bad_alloc&) {
    return fail(DbError::detailed(code::kNoMem, "cannot allocate a collation's entry"));
  } catch (const std::system_error&) {
    // The table's lock cannot be taken: the comparator is dropped.
    return Collation(Collation::Binary);
  }
}

// Returns a copy, because a reference into the vector could dangle once the lock is gone and an
// append reallocates.
std::optional<std::string> custom_name(std::uint32_t id) {
  CustomTable& table = custom_table();
  std::shared_lock lock(table.mutex);
  if (id >= table.entries.size()) return std::nullopt;
  return table.entries[id].name;
}

// For "Ab\0C" this appends 'a', 'b', 0 and then the length 4 in eight big-endian bytes. Big-endian
// makes a bytewise comparison of keys order the lengths numerically, matching compare_nocase.
// Bytes already in the output are kept.
bool nocase_key_bytes(ByteSpan text, ByteVec& out) {
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 0; ++i) out.push_back(fold(text[i]));
  if (i == text.size()) return false;
  out.push_back(0);
  const std::size_t at = out.size();
  out.resize(at + 8);
  bytes::store_be(out.data() + at, 8, text.size());
  return true;
}

}  // namespace collation

CollationRegistry::CollationRegistry() {
  define("BINARY", Collation::Binary);
  define("NOCASE", Collation::NoCase);
  define("RTRIM", Collation::RTrim);
  define("decimal", Collation::Decimal);
  define("uint", Collation::Uint);
}

std::uint64_t CollationRegistry::define(std::string_view name, Collation collation) {
  if (version_ != UINT64_MAX) ++version_;
  // The key is upper-cased but the entry keeps the spelling given, which names() reports.
  // Redefining a name replaces its entry, so is_current turns false for the version held before.
  entries_.insert_or_assign(upper_cased(name), Entry{std::string(name), collation, version_});
  return version_;
}

// The pointer refers to a map node: defining other names leaves it valid, while redefining this
// name changes the entry it points to.
const CollationRegistry::Entry* CollationRegistry::get(std::string_view name) const {
  const auto it = entries_.find(upper_cased(name));
  return it == entries_.end() ? nullptr : &it->second;
}

bool CollationRegistry::is_current(std::string_view name, std::uint64_t version) const {
  const Entry* entry = get(name);
  return entry != nullptr && entry->version == version;
}

std::vector<std::string> CollationRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry.name);
  return out;
}

}  // namespace qv
