/*
 * Matches two result sets and reports the first mismatch as a gtest failure message. The ordered
 * comparison pairs rows by index and lets row_difference judge each pair through Cell's ==. The
 * unordered one sorts copies with row_less and merges them, so repeated rows count. The two agree
 * because order() gives 0 for two cells of the same listed type exactly when == holds for them; a
 * change to one needs the same change in the other.
 */
#include "base/testing/row_compare.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace qv::oracle {
namespace {

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// A total order on cells, only for sorting: storage class, then value.
int order(const Cell& a, const Cell& b) {
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  switch (a.type) {
    case Type::Integer: return a.integer < b.integer ? -1 : a.integer > b.integer;
    case Type::Real: {
      // Bits are compared as unsigned integers because < on doubles is no strict weak order once a
      // NaN appears, and std::sort needs one. The result is not numeric: -1.0 (0xBFF0...) sorts
      // after 1.0 (0x3FF0...).
      const auto x = std::bit_cast<std::uint64_t>(a.real);
      const auto y = std::bit_cast<std::uint64_t>(b.real);
      return x < y ? -1 : x > y;
    }
    case Type::Text:
    case Type::Blob: return a.bytes.compare(b.bytes) < 0 ? -1 : a.bytes.compare(b.bytes) > 0;
    case Type::Null: return 0;
  }
  return 0;
}

bool row_less(const Row& a, const Row& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = order(a[i], b[i])) return c < 0;
  }
  // With a common prefix the shorter row goes first, so (1) sorts before (1, 2).
  return a.size() < b.size();
}

std::vector<Row> sorted(std::span<const Row> rows) {
  std::vector<Row> out(rows.begin(), rows.end());
  std::sort(out.begin(), out.end(), row_less);
  return out;
}

// What tells two rows of the same position apart.
std::string row_difference(const Row& ours, const Row& sqlite) {
  if (ours.size() != sqlite.size()) {
    return plural(ours.size(), "column") + " in ours, " + plural(sqlite.size(), "column") + " in SQLite";
  }
  for (std::size_t c = 0; c < ours.size(); ++c) {
    if (!(ours[c] == sqlite[c])) {
      return "column " + std::to_string(c) + ": ours " + show(ours[c]) + ", SQLite " + show(sqlite[c]);
    }
  }
  return "";
}

}  // namespace

::testing::AssertionResult same_rows_in_order(std::span<const Row> ours, std::span<const Row> sqlite) {
  // Only the shared length is walked, so a differing row is reported ahead of a differing row
  // count.
  for (std::size_t r = 0; r < ours.size() && r < sqlite.size(); ++r) {
    const std::string difference = row_difference(ours[r], sqlite[r]);
    if (!difference.empty()) {
      return ::testing::AssertionFailure() << "row " << r << " differs, " << difference << "\n  ours:   "
                                           << show(ours[r]) << "\n  SQLite: " << show(sqlite[r]);
    }
  }
  if (ours.size() != sqlite.size()) {
    const bool ours_longer = ours.size() > sqlite.size();
    // The shorter length is also the index of the longer side's first unmatched row: with 3 rows
    // in ours and 5 in SQLite, row 3 is shown as missing.
    const std::size_t first = std::min(ours.size(), sqlite.size());
    return ::testing::AssertionFailure() << plural(ours.size(), "row") << " in ours, " << plural(sqlite.size(), "row")
                                         << " in SQLite; the first " << (ours_longer ? "extra" : "missing")
                                         << " row, " << first << ": " << show(ours_longer ? ours[first] : sqlite[first]);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_rows_in_any_order(std::span<const Row> ours, std::span<const Row> sqlite) {
  // The copies must live to the end of the function, since only_ours and only_sqlite point into
  // them.
  const std::vector<Row> a = sorted(ours);
  const std::vector<Row> b = sorted(sqlite);
  // Walk both sorted lists together; the first row in one that the other
  // lacks (or holds fewer times) is the difference shown, with the first of
  // the other side's if it has one.
  std::size_t i = 0;
  std::size_t j = 0;
  const Row* only_ours = nullptr;
  const Row* only_sqlite = nullptr;
  while ((i < a.size() || j < b.size()) && !(only_ours && only_sqlite)) {
    // The end tests come first so that neither list is indexed past its end. For ours 1, 1, 2
    // against 1, 2, 2 the first pair matches, the second 1 is only in ours, the 2s match, and the
    // last 2 is only in SQLite.
    if (j == b.size() || (i < a.size() && row_less(a[i], b[j]))) {
      if (!only_ours) only_ours = &a[i];
      ++i;
    } else if (i == a.size() || row_less(b[j], a[i])) {
      if (!only_sqlite) only_sqlite = &b[j];
      ++j;
    } else {
      ++i, ++j;
    }
  }
  if (!only_ours && !only_sqlite) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << plural(ours.size(), "row") << " in ours, " << plural(sqlite.size(), "row") << " in SQLite (in any order)";
  auto count = [](const std::vector<Row>& rows, const Row& row) {
    // The binary search needs rows sorted by the same row_less, so it is given a and b, not the
    // caller's spans.
    const auto range = std::equal_range(rows.begin(), rows.end(), row, row_less);
    return static_cast<std::size_t>(range.second - range.first);
  };
  if (only_ours) {
    failure << "\n  ours holds " << show(*only_ours) << " " << plural(count(a, *only_ours), "time") << ", SQLite "
            << plural(count(b, *only_ours), "time");
  }
  if (only_sqlite) {
    failure << "\n  SQLite holds " << show(*only_sqlite) << " " << plural(count(b, *only_sqlite), "time")
            << ", ours " << plural(count(a, *only_sqlite), "time");
  }
  return failure;
}

}  // namespace qv::oracle
