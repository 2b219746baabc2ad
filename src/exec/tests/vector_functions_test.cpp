// length() and octet_length() over whole batches: the lane kernel's values
// against the row-by-row call's over a table of edge values (every kind, as
// borrowed values and as a scan lays texts and blobs out, with and without a
// selection, under a collation), aggregates taking a batch of values
// against one value at a time, and statements aggregating lengths and
// columns of every kind against SQLite.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/aggregate/accumulator.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/testing/oracle_pair.h"
#include "sql/functions/scalar_function.h"

namespace qv::exec {
namespace {

using expr::tree::ExprTree;
using E = ExprTree;

ByteSpan bytes_of(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Every kind a length sees, with the edges of each.
std::vector<OwnedDatum> edge_values() {
  using namespace std::string_view_literals;
  return {
      OwnedDatum::null(),
      OwnedDatum::text(""sv),
      OwnedDatum::text("abc"sv),
      OwnedDatum::text("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"sv),  // two, three and four bytes a character
      OwnedDatum::text("ab\0cd"sv),                                       // counted up to the NUL
      OwnedDatum::text("\0"sv),
      OwnedDatum::text("name12345-7 and a text longer than one word of eight bytes"sv),
      OwnedDatum::blob(ByteSpan()),
      OwnedDatum::blob(bytes_of("\0\1\2"sv)),
      OwnedDatum::blob(bytes_of("\xC3\xA9\0x"sv)),
      OwnedDatum::integer(0),
      OwnedDatum::integer(-7),
      OwnedDatum::integer(INT64_MIN),
      OwnedDatum::integer(INT64_MAX),
      OwnedDatum::real(-0.0),
      OwnedDatum::real(1.5),
      OwnedDatum::real(1e308),
      OwnedDatum::real(-2.5e-300),
      // Texts that are not plain ASCII past the first eight bytes, and bytes
      // that are not well-formed UTF-8.
      OwnedDatum::text("abcdefgh\0ijk"sv),
      OwnedDatum::text("abcdefg\xC3\xA9z"sv),
      OwnedDatum::text("abcdefghijklmno\x7F"sv),
      OwnedDatum::text("\x80\x80x"sv),
      OwnedDatum::text("\xC3"sv),
      OwnedDatum::text("\xC3\0z"sv),
      OwnedDatum::text("\xF0\x9F\x98"sv),
      OwnedDatum::text("abcdefgh"sv),
      OwnedDatum::text("abcdefg\0"sv),
  };
}

// The column as a scan gives texts and blobs: 8-byte slots of offset and
// length over a heap (a slot of each kind's values; the others NULL).
struct SlotColumn {
  std::vector<std::uint8_t> slots, heap;
  Vector vector;
  SlotColumn(const std::vector<OwnedDatum>& values, bool text) : vector(Vector::values({})) {
    for (const OwnedDatum& d : values) {
      const ByteSpan bytes = d.view().has_bytes() ? d.view().bytes() : ByteSpan();
      for (const std::uint64_t part : {std::uint64_t{heap.size()}, std::uint64_t{bytes.size()}})
        for (std::size_t b = 0; b < 4; ++b) slots.push_back(static_cast<std::uint8_t>(part >> (8 * b)));
      heap.insert(heap.end(), bytes.begin(), bytes.end());
    }
    vector = Vector(Vector::Bytes{slots, heap, 8, text});
  }
};

// The call's values for every logical row: through the batch plan (which
// must be there), and through the row-by-row call of the same tree.
void expect_row_values(const ExprTree& tree, const Batch& batch, const std::string& what) {
  const std::vector<std::uint8_t> kinds{3};
  auto batched = expr::tree::compile(tree, kinds);
  auto single = expr::tree::compile_rows(tree, kinds);
  ASSERT_TRUE(batched && single);
  std::vector<Datum> got;
  std::deque<expr::tree::Computed> held;
  auto whole = (*batched)->values_batch(batch, got, held);
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_TRUE(*whole) << what << ": the call has no batch plan";
  ASSERT_EQ(got.size(), batch.logical_rows());
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    auto want = (*single)->value(batch, r);
    ASSERT_TRUE(want) << want.error().to_string();
    const Datum w = want->get();
    EXPECT_EQ(got[r].kind(), w.kind()) << what << ", row " << r;
    if (w.is_integer() && got[r].is_integer()) {
      EXPECT_EQ(got[r].as_integer(), w.as_integer()) << what << ", row " << r;
    }
    // One row given as datums gives the same value.
    const Datum row[] = {batch.columns[0].at(batch.physical(r)).value_or(Datum::null())};
    OwnedDatum one;
    auto over = (*batched)->value_over(row, one);
    ASSERT_TRUE(over && *over) << what;
    EXPECT_EQ(one.view().kind(), w.kind()) << what << ", row " << r << " alone";
    if (w.is_integer() && one.view().is_integer()) {
      EXPECT_EQ(one.view().as_integer(), w.as_integer()) << what;
    }
  }
}

TEST(VectorFunctions, LengthsOfEveryKindAreTheRowCallsValues) {
  const std::vector<OwnedDatum> values = edge_values();
  std::vector<Datum> views;
  std::vector<OwnedDatum> texts, blobs;
  for (const OwnedDatum& d : values) {
    views.push_back(d.view());
    texts.push_back(d.view().is_text() ? d : OwnedDatum::null());
    blobs.push_back(d.view().is_blob() ? d : OwnedDatum::null());
  }
  SlotColumn text_slots(texts, true), blob_slots(blobs, false);
  std::vector<std::uint32_t> some;
  for (std::uint32_t r = 0; r < values.size(); r += 2) some.push_back(r);
  struct Column {
    const char* name;
    Vector vector;
  };
  const Column columns[] = {{"values", Vector::values(views)},
                            {"text slots", text_slots.vector},
                            {"blob slots", blob_slots.vector}};
  for (const sql::ScalarFunction f : {sql::ScalarFunction::Length, sql::ScalarFunction::OctetLength}) {
    for (const Collation collation : {Collation::Binary, Collation::NoCase}) {
      for (const Column& column : columns) {
        for (const bool selected : {false, true}) {
          Batch batch;
          batch.columns.push_back(column.vector);
          batch.rows = values.size();
          if (selected) batch.selection = std::span<const std::uint32_t>(some);
          E::Function call;
          call.arguments.push_back(ExprTree::column(0));
          call.collation = collation;
          call.function = f;
          expect_row_values(call, batch,
                            std::string(f == sql::ScalarFunction::Length ? "length" : "octet_length") + " over " +
                                column.name + (selected ? " with a selection" : ""));
        }
      }
    }
  }
}

// What SQLite gives: characters before the first NUL, a blob's bytes, a
// number's text.
TEST(VectorFunctions, LengthsCountCharactersBeforeTheFirstNul) {
  const std::vector<OwnedDatum> values = edge_values();
  std::vector<Datum> views;
  for (const OwnedDatum& d : values) views.push_back(d.view());
  Batch batch;
  batch.columns.push_back(Vector::values(views));
  batch.rows = values.size();
  E::Function call;
  call.arguments.push_back(ExprTree::column(0));
  call.function = sql::ScalarFunction::Length;
  const std::vector<std::uint8_t> kinds{3};
  auto eval = expr::tree::compile(call, kinds);
  ASSERT_TRUE(eval);
  std::vector<Datum> got;
  std::deque<expr::tree::Computed> held;
  ASSERT_TRUE((*eval)->values_batch(batch, got, held).value_or(false));
  // -1 NULL, -2 a real's text, which the comparison with SQLite checks.
  const std::int64_t want[] = {-1, 0, 3, 9, 2, 0, 58, 0, 3, 4, 1, 2, 20, 19, -2, -2, -2, -2, 8, 9, 16, 3, 1, 1, 1, 8, 7};
  ASSERT_EQ(std::size(want), values.size());
  for (std::size_t i = 0; i < std::size(want); ++i) {
    if (want[i] == -2) continue;
    if (want[i] == -1) {
      EXPECT_TRUE(got[i].is_null()) << i;
      continue;
    }
    ASSERT_TRUE(got[i].is_integer()) << i;
    EXPECT_EQ(got[i].as_integer(), want[i]) << i;
  }
}

// A batch of values fed at once leaves the accumulator as one value at a
// time does: exact sums, the overflow into an approximate sum, reals and
// texts among integers, NULLs, DISTINCT.
TEST(VectorFunctions, AccumulatorTakesABatchAsOneValueAtATime) {
  using aggregate::KindCode;
  const std::vector<std::vector<OwnedDatum>> batches = {
      {OwnedDatum::integer(1), OwnedDatum::integer(2), OwnedDatum::null(), OwnedDatum::integer(2)},
      {OwnedDatum::integer(INT64_MAX), OwnedDatum::integer(1), OwnedDatum::integer(-5)},
      {OwnedDatum::integer(INT64_MIN), OwnedDatum::integer(-1), OwnedDatum::integer(3)},
      {OwnedDatum::integer(4), OwnedDatum::real(0.5), OwnedDatum::integer(4), OwnedDatum::text("12")},
      {OwnedDatum::text("7"), OwnedDatum::text("x"), OwnedDatum::blob(bytes_of("9")), OwnedDatum::integer(1)},
      {},
  };
  for (const KindCode kind : {KindCode::Sum, KindCode::Total, KindCode::Avg, KindCode::Count, KindCode::Min,
                              KindCode::Max, KindCode::GroupConcat}) {
    for (const bool distinct : {false, true}) {
      for (std::size_t b = 0; b < batches.size(); ++b) {
        auto make = [&] {
          const aggregate::AggregateKind k = aggregate::AggregateKind::of(kind);
          return distinct ? aggregate::Accumulator::distinct(k, Collation::Binary, Collation::Binary)
                          : aggregate::Accumulator(k, Collation::Binary);
        };
        aggregate::Accumulator at_once = make(), one_by_one = make();
        // A first batch before this one, so that the state it starts from varies.
        std::vector<Datum> views;
        for (const std::size_t from : {(b + 1) % batches.size(), b}) {
          views.clear();
          for (const OwnedDatum& d : batches[from]) views.push_back(d.view());
          at_once.push_all(views);
          for (const Datum& d : views) one_by_one.push(d);
        }
        auto a = at_once.finish();
        auto o = one_by_one.finish();
        const std::string what = "kind " + std::to_string(static_cast<int>(kind)) + (distinct ? " distinct" : "") +
                                 ", batch " + std::to_string(b);
        // An integer sum past the range fails, the same way both times.
        ASSERT_EQ(a.has_value(), o.has_value()) << what;
        if (!a) {
          EXPECT_EQ(a.error().to_string(), o.error().to_string()) << what;
          continue;
        }
        EXPECT_EQ(oracle::show(testing::cell_of(*a)), oracle::show(testing::cell_of(*o))) << what;
      }
    }
  }
}

// Aggregates of lengths over a table of every kind, against SQLite.
TEST(VectorFunctions, AggregatesOfLengthsMatchSqlite) {
  testing::OraclePair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, c TEXT, n TEXT COLLATE NOCASE, x)",
                          "CREATE VIEW v AS SELECT id, g, length(c) AS lc, c || n AS cn FROM t WHERE id % 5 <> 0"});
  using oracle::Cell;
  const std::vector<OwnedDatum> edges = edge_values();
  for (std::int64_t id = 1; id <= 3000; ++id) {
    const OwnedDatum& e = edges[static_cast<std::size_t>(id) % edges.size()];
    const Cell any = testing::cell_of(e);
    const Cell text = e.view().is_text() ? any : id % 7 == 0 ? Cell::null() : Cell::of_text("name" + std::to_string(id * 31 % 1003));
    db.insert("t", {Cell::of_integer(id), Cell::of_integer(id % 13), text,
                    id % 3 == 0 ? Cell::of_text("Ab\xC3\xA9") : text, any});
  }
  const char* queries[] = {
      "SELECT count(*), sum(length(c)), sum(length(x)), sum(octet_length(x)) FROM t",
      "SELECT avg(length(x)), min(length(x)), max(length(x)), count(length(x)), total(length(c)) FROM t",
      "SELECT sum(length(c)), max(octet_length(c)), min(length(n)) FROM t WHERE id % 4 = 1",
      "SELECT sum(g), sum(x), total(x), avg(x), min(c), max(n), count(x) FROM t WHERE id % 4 = 1",
      "SELECT sum(length(n COLLATE NOCASE)), sum(length(c || x)), sum(length(c) + 1) FROM t",
      "SELECT count(DISTINCT length(x)), sum(DISTINCT length(c)) FROM t",
      "SELECT g, count(*), sum(length(c)), avg(length(x)), max(length(n)) FROM t GROUP BY g ORDER BY g",
      "SELECT length(x), count(*) FROM t GROUP BY length(x) ORDER BY 1",
      // A key that fails (abs of the least integer) fails the statement as it does row by row.
      "SELECT abs(x), sum(length(c)) FROM t GROUP BY abs(x)",
      "SELECT abs(x), sum(length(c)) FROM t WHERE typeof(x) <> 'integer' OR x > -10 GROUP BY abs(x) ORDER BY 1",
      "SELECT sum(lc), min(lc), max(length(cn)), count(lc) FROM v",
      "SELECT g, sum(lc) FROM v GROUP BY g ORDER BY g",
      "SELECT id, length(x), octet_length(x) FROM t WHERE length(x) > 3 ORDER BY id LIMIT 40",
      "SELECT sum(length(c)) FROM (SELECT c FROM t ORDER BY c, id)",
  };
  for (const char* q : queries) db.check(q, true);
}

}  // namespace
}  // namespace qv::exec
