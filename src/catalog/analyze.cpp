/*
 * Walks B-trees to produce statistics texts, and reads such texts back. measure counts the table's
 * rows once and hands that count to index_stat for each index, which compares neighbouring entries
 * to learn how many distinct prefixes there are. The work is a full scan of the table and of each
 * index that has a root, and the first read or decoding error ends it. parse_stat is independent
 * of the file and works on text alone.
 */
#include "catalog/analyze.h"

#include <limits>

#include "sql/parse_error.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/key_order.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/trees.h"
#include "value/encoding.h"
#include "value/record.h"

namespace qv::analyze {
namespace {

using Count = std::uint64_t;
constexpr Count kLargest = static_cast<Count>(std::numeric_limits<std::int64_t>::max());

// Counts stop at the largest signed 64-bit value instead of wrapping, so the printed figure still
// fits the signed type parse_stat reads.
Count add_one(Count n) { return n >= kLargest ? kLargest : n + 1; }

Collation collation_named(const std::string& name) {
  // An empty, malformed or unknown collation name falls back to Binary, so it does not stop the
  // measurement.
  if (name.empty() || !sql::is_valid_utf8(name)) {
    return Collation::Binary;
  }
  return Collation::from_name(name).value_or(Collation::Binary);
}

Result<Count> count_entries(sqlite::Pager& pager, std::uint32_t root) {
  if (root == 0) return Count{0};
  QV_TRY(const sqlite::mutate::TreeKind kind, sqlite::mutate::tree_kind(pager, root));
  sqlite::BTreeCursor cursor(root, kind == sqlite::mutate::TreeKind::Index);
  Count n = 0;
  QV_TRY(bool more, cursor.first(pager));
  while (more) {
    n = add_one(n);
    QV_TRY(more, cursor.next(pager));
  }
  cursor.reset();
  return n;
}

// The statistics text of one index: N, then per column the rows sharing each prefix.
Result<std::string> index_stat(sqlite::Pager& pager, const sql::IndexInfo& index, Count table_rows) {
  // Without a tree to walk, the text holds the row count alone, with no prefix figures.
  if (index.root == 0) return std::to_string(table_rows);
  std::vector<Collation> collations;
  for (const sql::IndexColumnInfo& c : index.columns) collations.push_back(collation_named(c.collation));
  const std::size_t k = collations.size();
  // Slot j counts the distinct values of the first j + 1 columns taken together.
  std::vector<Count> distinct(k, 0);
  Count entries = 0;
  const TextEncoding encoding = pager.text_encoding();
  sqlite::BTreeCursor cursor = sqlite::BTreeCursor::index(index.root, KeyInfo{});
  ByteVec payload;
  ByteVec previous_payload;
  QV_TRY(bool more, cursor.first(pager));
  while (more) {
    QV_TRY_VOID(cursor.payload_into(pager, Limits::defaults(), payload));
    QV_TRY(const RecordRef record, RecordRef::parse_with_limits(payload, encoding, Limits::defaults()));
    if (entries == 0) {
      std::fill(distinct.begin(), distinct.end(), Count{1});
    } else {
      QV_TRY(const RecordRef before, RecordRef::parse_with_limits(previous_payload, encoding, Limits::defaults()));
      for (std::size_t j = 0; j < k; ++j) {
        QV_TRY(const Value a, before.value(j));
        QV_TRY(const Value b, record.value(j));
        // Two nulls count as equal here, and a null differs from any other value; the collation is
        // consulted only when both are present.
        const bool differ = a.is_null() != b.is_null() ||
                            (!a.is_null() && sqlite::key_order::compare_values(a, b, collations[j], encoding) != 0);
        if (differ) {
          // A change in column j also changes every longer prefix. Going from (1, 5) to (2, 5)
          // raises both counts, from (1, 5) to (1, 6) only the second. Entries arrive in key
          // order, so comparing neighbours is enough.
          for (std::size_t m = j; m < k; ++m) distinct[m] = add_one(distinct[m]);
          break;
        }
      }
    }
    entries = add_one(entries);
    // The swap keeps this entry's bytes for the next comparison and reuses the other buffer for
    // reading.
    std::swap(previous_payload, payload);
    QV_TRY(more, cursor.next(pager));
  }
  cursor.reset();
  // A partial index has fewer entries than its table has rows, so the larger count is used.
  const Count n = std::max(table_rows, entries);
  std::string text = std::to_string(n);
  for (const Count d : distinct) {
    Count figure = n;
    // Division rounds up: 10 rows over 4 distinct prefixes give (10 + 3) / 4 = 3. The test before
    // it keeps the sum from passing the cap.
    if (d != 0) figure = (n > kLargest - (d - 1) ? kLargest : n + d - 1) / d;
    text += " " + std::to_string(std::max<Count>(1, figure));
  }
  return text;
}

}  // namespace

Result<std::vector<StatisticRow>> measure(sqlite::Pager& pager, const sql::TableInfo& table) {
  QV_TRY(const Count rows, count_entries(pager, table.root));
  std::vector<StatisticRow> out;
  if (table.indexes.empty()) {
    out.push_back({table.name, std::to_string(rows), std::nullopt});
    return out;
  }
  for (const sql::IndexInfo& index : table.indexes) {
    QV_TRY(std::string stat, index_stat(pager, index, rows));
    out.push_back({table.name, std::move(stat), index.name});
  }
  return out;
}

namespace {

// A whole decimal integer with an optional sign; 0 for anything else or an overflow.
std::int64_t whole_number(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return 0;
  std::uint64_t magnitude = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the accumulated value cannot wrap.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude > largest ? 0 : static_cast<std::int64_t>(magnitude);
  if (magnitude > largest + 1) return 0;
  // The smallest signed value has no positive counterpart to negate, so it is returned directly.
  return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

ParsedStat parse_stat(std::string_view text) {
  ParsedStat out;
  bool first = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view piece = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (piece.empty()) continue;
    const std::int64_t n = whole_number(piece);
    // The first piece is the row count, with negatives raised to 0; later ones are prefix
    // averages, raised to at least 1. "100 10 0" gives 100 rows and prefixes 10 and 1.
    if (first) out.rows = n > 0 ? n : 0;
    else out.prefix.push_back(n >= 2 ? n : 1);
    first = false;
  }
  return out;
}

}  // namespace qv::analyze
