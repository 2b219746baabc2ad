/*
 * Converts between a SchemaEntry and the ten-column row that stores it in the catalog tree. The
 * layout, the writer and the reader address columns by the same positions, so a column that is
 * added or moved has to change in all three together. Writing has no error path; reading checks
 * the type and range of columns 1 to 9 and stops at the first that does not fit, so a caller gets
 * a whole entry or an error.
 */
#include "catalog/schema_entry.h"

#include <array>
#include <string_view>

#include "base/error.h"

namespace qv::paged {
namespace {

// Each word sits at the numeric value of its SchemaKind: catalog_row indexes by the kind and
// entry_from_row casts the position back. Reordering either side would change the meaning of rows
// already stored.
constexpr std::array<std::string_view, 4> kKindWords = {"table", "index", "view", "trigger"};

DbError corrupt(std::string_view detail) { return DbError::detailed(code::kCorrupt, std::string(detail)); }

// The view points into the datum's bytes and copies nothing, so the datum's bytes must outlive it.
std::string_view text_of(const tree::Datum& d) {
  const ByteSpan bytes = d.bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A short row reads as if it ended in nulls: one of six columns gives 0 for first_leaf,
// leaf_count, row_count and tree_id.
tree::Datum column_or_null(std::span<const tree::Datum> row, std::size_t c) {
  return c < row.size() ? row[c] : tree::Datum::null();
}

// Null (or missing) gives 0; a non-negative integer its value; anything else fails.
Result<std::uint64_t> count_of(const tree::Datum& d, std::string_view refusal) {
  if (d.is_null()) return 0;
  if (d.is_integer() && d.as_integer() >= 0) return static_cast<std::uint64_t>(d.as_integer());
  return fail(corrupt(refusal));
}

Result<std::string> text_or_empty(const tree::Datum& d) {
  if (d.is_null()) return std::string();
  if (d.is_text()) return std::string(text_of(d));
  return fail(corrupt("a catalog row's text column is not text"));
}

}  // namespace

std::vector<tree::ColumnSpec> schema_layout() {
  using tree::ColumnSpec;
  using tree::PhysicalType;
  std::vector<ColumnSpec> layout;
  layout.push_back(ColumnSpec{std::nullopt, 0, PhysicalType::Int64, 0x02});
  for (int c = 1; c <= 3; ++c) layout.push_back(ColumnSpec{std::nullopt, 0, PhysicalType::Text, 0x01});
  layout.push_back(ColumnSpec{std::nullopt, 0, PhysicalType::Int64, 0x01});
  layout.push_back(ColumnSpec{std::nullopt, 0, PhysicalType::Text, 0x01});
  for (int c = 6; c <= 9; ++c) layout.push_back(ColumnSpec{std::nullopt, 0, PhysicalType::Int64, 0x01});
  return layout;
}

tree::OwnedRow catalog_row(std::int64_t id, const SchemaEntry& entry) {
  using tree::OwnedDatum;
  // Values must stay below 2^63. A larger one is stored as a negative integer, which count_of
  // refuses when the row is read.
  auto integer = [](std::uint64_t v) { return OwnedDatum::integer(static_cast<std::int64_t>(v)); };
  tree::OwnedRow row;
  row.reserve(10);
  row.push_back(OwnedDatum::integer(id));
  // The mask keeps the index within the four words.
  row.push_back(OwnedDatum::text(kKindWords[static_cast<std::size_t>(entry.kind) & 3]));
  row.push_back(OwnedDatum::text(entry.name));
  row.push_back(OwnedDatum::text(entry.table_name));
  row.push_back(integer(entry.root));
  // Empty text is stored as null, and text_or_empty turns null back into empty text, so the entry
  // survives the round trip.
  row.push_back(entry.sql.empty() ? OwnedDatum::null() : OwnedDatum::text(entry.sql));
  row.push_back(integer(entry.first_leaf));
  row.push_back(integer(entry.leaf_count));
  row.push_back(integer(entry.row_count));
  row.push_back(integer(entry.tree_id));
  return row;
}

Result<SchemaEntry> entry_from_row(std::span<const tree::Datum> row) {
  SchemaEntry entry;
  const tree::Datum type = column_or_null(row, 1);
  const std::string_view word = type.is_text() ? text_of(type) : std::string_view();
  bool known = false;
  for (std::size_t k = 0; k < kKindWords.size(); ++k) {
    // The match is exact, case included: "Table" is refused as corrupt.
    if (type.is_text() && word == kKindWords[k]) {
      entry.kind = static_cast<SchemaKind>(k);
      known = true;
    }
  }
  if (!known) return fail(corrupt("a catalog row's type is not one of table, index, view or trigger"));
  // With four columns or fewer the root keeps its default of 0, the same result as a null
  // rootpage.
  if (row.size() >= 5) {
    QV_TRY(entry.root, count_of(row[4], "a catalog row's rootpage is not a page number"));
  }
  QV_TRY(entry.name, text_or_empty(column_or_null(row, 2)));
  QV_TRY(entry.table_name, text_or_empty(column_or_null(row, 3)));
  QV_TRY(entry.sql, text_or_empty(column_or_null(row, 5)));
  constexpr std::string_view kNotACount = "a catalog row's statistics column is not a count";
  QV_TRY(entry.first_leaf, count_of(column_or_null(row, 6), kNotACount));
  QV_TRY(entry.leaf_count, count_of(column_or_null(row, 7), kNotACount));
  QV_TRY(entry.row_count, count_of(column_or_null(row, 8), kNotACount));
  QV_TRY(entry.tree_id, count_of(column_or_null(row, 9), kNotACount));
  return entry;
}

}  // namespace qv::paged
