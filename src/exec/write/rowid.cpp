/*
 * Chooses rowids for inserts and maintains the per-table counter rows of the sequence tree.
 * allocate_rowid starts from a cached or looked-up largest rowid and adds one, or draws random
 * candidates once that largest is the 64-bit maximum. A counter is found by scanning the sequence
 * rows for the table's name, and the key that read reports lets a later write replace the row
 * without a second scan. A sequence root of 0 stands for no sequence tree: read then answers its
 * start value, and write and forget do nothing.
 */
#include "exec/write/rowid.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace qv::exec::dml {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr int kAttempts = 100;

// Each search takes its own seed from this counter, atomically, so searches on different threads
// do not walk the same candidates.
std::atomic<std::uint64_t> g_search_seed{1};

// Advances the caller's state, so successive calls from one seed give the generator's four words
// different values.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Xoshiro {
  std::uint64_t s[4];
  explicit Xoshiro(std::uint64_t seed) {
    for (std::uint64_t& w : s) w = splitmix(seed);
  }
  std::uint64_t next() {
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
};

DbError full() { return DbError::primary(PrimaryCode::Full); }

// Besides the rows it fills in tree and parts, which write goes on to use; a null tree gives an
// empty list rather than an error.
Result<std::vector<Row>> sequence_rows(WriteTarget& target, std::uint32_t root, tree::PagedTree*& tree,
                                       WriteParts& parts) {
  QV_TRY(parts, target.parts_for(root));
  tree = parts.trees->get_mut(root);
  if (!tree) return std::vector<Row>();
  return tree->rows(parts.database->pool());
}

// A sequence row holds its key in slot 0, the table's name in slot 1 and the counter in slot 2.
// Names are compared byte for byte, so case matters.
bool names(const Row& row, std::string_view table) {
  if (row.size() < 2 || !row[1].view().is_text()) return false;
  const ByteSpan b = row[1].view().bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == table;
}

}  // namespace

namespace insert {

Result<bool> TableKeys::holds(std::int64_t rowid) {
  const OwnedDatum key[] = {OwnedDatum::integer(rowid)};
  return target::key_present(*target_, table_->root, key);
}

Result<std::int64_t> TableKeys::highest() { return target::largest_rowid(*target_, table_->root); }

// The cache spares the lookup of the largest rowid on later calls. With 7 as the largest, this
// returns 8 and caches 8; a failure leaves the cache as it was.
Result<std::int64_t> allocate_rowid(std::optional<std::int64_t>& cache, RowidKeys& keys, bool autoincrement) {
  std::int64_t largest = 0;
  if (cache) {
    largest = *cache;
  } else {
    QV_TRY(largest, keys.highest());
  }
  std::int64_t candidate = 0;
  if (autoincrement) {
    QV_TRY(candidate, sequence::allocate(largest));
  } else if (largest != kMax) {
    candidate = largest + 1;
  } else {
    Xoshiro random(g_search_seed.fetch_add(1));
    bool found = false;
    for (int i = 0; i < kAttempts && !found; ++i) {
      // The mask keeps 62 bits and the added 1 excludes zero, so candidates run from 1 to 2^62 and
      // are always positive.
      candidate = static_cast<std::int64_t>((random.next() & 0x3fffffffffffffffULL) + 1);
      QV_TRY(bool held, keys.holds(candidate));
      found = !held;
    }
    if (!found) {
      DbError error = full();
      error.context_mut().detail = "no unused rowid was found in " + std::to_string(kAttempts) + " attempts";
      return fail(std::move(error));
    }
  }
  // After a random pick the cache stays at the maximum, so the next call searches again instead of
  // counting up from the random rowid.
  cache = largest == kMax && !autoincrement ? kMax : candidate;
  return candidate;
}

}  // namespace insert

namespace sequence {

// Reads text and blobs by their leading integer, so " 12x" gives 12 and "abc" gives 0; NULL and
// NaN give 0 as well. Values out of range are clamped to the nearest 64-bit limit.
std::int64_t seq_value(const Datum& value) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_real()) {
    const double r = value.as_real();
    if (std::isnan(r)) return 0;
    // As a double this constant rounds to 2^63, one past the maximum, so >= is needed: casting a
    // double that large to a 64-bit integer is undefined.
    if (r >= 9223372036854775807.0) return kMax;
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
  }
  if (!value.has_bytes()) return 0;
  const ByteSpan b = value.bytes();
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r')) ++i;
  bool negative = false;
  if (i < b.size() && (b[i] == '+' || b[i] == '-')) negative = b[i++] == '-';
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (; i < b.size() && b[i] >= '0' && b[i] <= '9'; ++i) {
    const std::uint64_t digit = b[i] - '0';
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits
    // 64 bits and a 6 saturates.
    if (magnitude > (UINT64_MAX - digit) / 10) saturated = true;
    else magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // A magnitude of exactly 2^63 is allowed, being the minimum itself. Negating in unsigned
    // arithmetic avoids the signed overflow that negating it as an integer would cause.
    if (saturated || magnitude > std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (saturated || magnitude > static_cast<std::uint64_t>(kMax)) return kMax;
  return static_cast<std::int64_t>(magnitude);
}

Result<std::int64_t> allocate(std::int64_t largest) {
  if (largest == kMax) return fail(full());
  return largest + 1;
}

// The result is the greater of start and the stored counter: a start of 5 against a stored 9 gives
// 9, a start of 12 gives 12. The key stays empty when no row names the table.
Result<Found> read(WriteTarget& target, std::uint32_t root, std::string_view table, std::int64_t start) {
  Found found;
  found.largest = start;
  if (root == 0) return found;
  tree::PagedTree* tree = nullptr;
  WriteParts parts;
  QV_TRY(std::vector<Row> rows, sequence_rows(target, root, tree, parts));
  for (const Row& row : rows) {
    if (!names(row, table)) continue;
    if (row[0].view().is_integer()) found.key = row[0].view().as_integer();
    if (row.size() > 2) found.largest = std::max(found.largest, seq_value(row[2].view()));
  }
  return found;
}

// With a key the existing counter row is replaced; without one a new row goes in after the largest
// key, at 1 when the tree is empty.
Result<void> write(WriteTarget& target, std::uint32_t root, std::string_view table, std::optional<std::int64_t> key,
                   std::int64_t value) {
  if (root == 0) return {};
  tree::PagedTree* tree = nullptr;
  WriteParts parts;
  std::int64_t row_key = 1;
  if (key) {
    row_key = *key;
    QV_TRY(parts, target.parts_for(root));
    tree = parts.trees->get_mut(root);
  } else {
    QV_TRY(std::vector<Row> rows, sequence_rows(target, root, tree, parts));
    std::int64_t largest = 0;
    for (const Row& row : rows)
      if (!row.empty() && row[0].view().is_integer()) largest = std::max(largest, row[0].view().as_integer());
    row_key = largest == kMax ? kMax : largest + 1;
  }
  if (!tree) return {};
  const Row row = {OwnedDatum::integer(row_key), OwnedDatum::text(table), OwnedDatum::integer(value)};
  // These borrow from row, which must stay alive until the put; the first of them alone is the key
  // used for the delete.
  const std::vector<Datum> datums = tree::datum::borrow_row(row);
  if (key) {
    QV_TRY(std::optional<Row> old, tree->delete_key(*parts.database, *parts.log, std::span(datums).first(1)));
    (void)old;
  }
  QV_TRY(bool stored, tree->put(*parts.database, *parts.log, datums));
  (void)stored;
  return {};
}

Result<void> forget(WriteTarget& target, std::uint32_t root, std::string_view table) {
  if (root == 0) return {};
  // The start value does not matter here, since only the key is used; a table without a counter
  // row is no error.
  QV_TRY(Found found, read(target, root, table, 0));
  if (!found.key) return {};
  QV_TRY(WriteParts parts, target.parts_for(root));
  tree::PagedTree* tree = parts.trees->get_mut(root);
  if (!tree) return {};
  const Datum key[] = {Datum::integer(*found.key)};
  QV_TRY(std::optional<Row> old, tree->delete_key(*parts.database, *parts.log, key));
  (void)old;
  return {};
}

}  // namespace sequence
}  // namespace qv::exec::dml
