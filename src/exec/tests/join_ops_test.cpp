// The join operators and row stores on their own: hash and nested-loop joins
// of every kind against a naive reference over random rows (NULL and
// duplicate keys, 1, 1.0 and '1', a 2049-row build, selection vectors),
// bounded batches when one outer row meets a large inner side, and the row
// store, values scan and materialiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/budget.h"
#include "exec/expr/nodes.h"
#include "exec/join/hash.h"
#include "exec/join/integer_keys.h"
#include "exec/join/joined_batch.h"
#include "exec/join/key_table.h"
#include "exec/join/loops.h"
#include "exec/join/probed.h"
#include "exec/join/store.h"
#include "exec/testing/shown_rows.h"
#include "exec/sort/collect.h"
#include "exec/sort/row.h"
#include "tree/key.h"

namespace qv::exec {
namespace {

using join::Kind;

// Keeps every row and the largest batch it was given.
class Recorder final : public ops::collect::Sink {
 public:
  Result<bool> push(const Batch& batch) override {
    largest = std::max(largest, batch.logical_rows());
    ++pushes;
    QV_TRY(bool full, ops::collect::collect_rows(batch, limit, rows));
    return full;
  }
  Result<void> finish() override {
    ++finishes;
    return {};
  }
  Result<void> reset() override {
    rows.clear();
    return {};
  }
  RowSet rows;
  std::optional<std::uint64_t> limit;
  std::uint64_t largest = 0;
  std::size_t pushes = 0;
  std::size_t finishes = 0;
};

using testing::show;
using testing::shown;

// Equal keys as the hash join sees them: the same key bytes; NULL matches nothing.
bool same_key(const OwnedDatum& a, const OwnedDatum& b) {
  if (a.kind() == DatumKind::Null || b.kind() == DatumKind::Null) return false;
  ByteVec x, y;
  tree::key::encode_into(a.view(), x);
  tree::key::encode_into(b.view(), y);
  return x == y;
}

// The joined rows of (outer key, tag) and (inner key, tag) rows, by the definition of each kind.
RowSet reference(Kind kind, const RowSet& outer, const RowSet& inner) {
  RowSet out;
  std::vector<bool> inner_matched(inner.size());
  for (const OwnedRow& o : outer) {
    bool matched = false;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (!same_key(o[0], inner[i][0])) continue;
      matched = true;
      inner_matched[i] = true;
      if (kind == Kind::Semi || kind == Kind::Anti) continue;
      OwnedRow row = o;
      row.insert(row.end(), inner[i].begin(), inner[i].end());
      out.push_back(std::move(row));
    }
    if ((kind == Kind::Semi && matched) || (kind == Kind::Anti && !matched)) out.push_back(o);
    if (!matched && join::keeps_outer(kind)) {
      OwnedRow row = o;
      row.resize(o.size() + 2);
      out.push_back(std::move(row));
    }
  }
  if (join::keeps_inner(kind))
    for (std::size_t i = 0; i < inner.size(); ++i)
      if (!inner_matched[i]) {
        OwnedRow row(2);
        row.insert(row.end(), inner[i].begin(), inner[i].end());
        out.push_back(std::move(row));
      }
  return out;
}

OwnedDatum random_key(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return OwnedDatum::null();
    case 1: return OwnedDatum::real(static_cast<double>(rng() % 5));
    case 2: return OwnedDatum::text(std::to_string(rng() % 5));
    default: return OwnedDatum::integer(static_cast<std::int64_t>(rng() % 5));
  }
}

RowSet random_rows(std::mt19937_64& rng, std::size_t n, std::int64_t tag) {
  RowSet rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({random_key(rng), OwnedDatum::integer(tag + static_cast<std::int64_t>(i))});
  return rows;
}

// Pushes the outer rows as batches of 7, every other one through a selection of its odd rows.
Result<void> push_outer(const RowSet& outer, ops::collect::Sink& join, RowSet& pushed) {
  for (std::size_t start = 0; start < outer.size(); start += 7) {
    const std::size_t n = std::min<std::size_t>(7, outer.size() - start);
    std::vector<Datum> keys, tags;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(outer[start + i][0].view());
      tags.push_back(outer[start + i][1].view());
    }
    std::vector<std::uint32_t> odd;
    for (std::uint32_t i = 1; i < n; i += 2) odd.push_back(i);
    Batch batch{{Vector::values(keys), Vector::values(tags)}, n, std::nullopt};
    if ((start / 7) % 2) batch.selection = std::span<const std::uint32_t>(odd);
    for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) pushed.push_back(outer[start + batch.physical(r)]);
    QV_TRY(bool stop, join.push(batch));
    (void)stop;
  }
  return join.finish();
}

TEST(JoinOperators, HashAndNestedLoopJoinsMatchTheReference) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 12; ++round) {
    const RowSet outer = random_rows(rng, rng() % 30, 100);
    const RowSet inner = random_rows(rng, round == 0 ? 0 : round == 1 ? 2049 : rng() % 30, 1000);
    for (Kind kind : {Kind::Inner, Kind::Left, Kind::Right, Kind::Full, Kind::Semi, Kind::Anti}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", kind " + std::to_string(static_cast<int>(kind)));
      // The nested loop tests the key equality as its predicate.
      for (bool hashed : {false, true}) {
        if (hashed && static_cast<int>(kind) > 3) continue;
        auto recorder = std::make_unique<Recorder>();
        Recorder* seen = recorder.get();
        RowSet pushed;
        ops::collect::SinkPtr held;  // the join owns the recorder
        if (hashed) {
          std::vector<expr::tree::EvalPtr> build, probe;
          build.push_back(expr::nodes::column(0));
          probe.push_back(expr::nodes::column(0));
          auto join = std::make_unique<join::hash::HashJoin>(kind, std::move(build), std::move(probe), std::move(recorder));
          join->set_widths(2, 2);
          ASSERT_TRUE(join->build_materialised(inner));
          ASSERT_TRUE(push_outer(outer, *join, pushed));
          held = std::move(join);
        } else {
          using expr::tree::ExprTree;
          const ExprTree equal = ExprTree::Compare{expr::tree::Child(ExprTree::column(0)),
                                                   expr::tree::Child(ExprTree::column(2)), expr::tree::CompareOp::Equal};
          auto predicate = expr::tree::compile(equal, std::vector<std::uint8_t>(4, 3));
          ASSERT_TRUE(predicate);
          auto join = std::make_unique<join::loops::NestedLoopJoin>(kind, inner, std::move(*predicate), std::move(recorder));
          join->set_widths(2, 2);
          ASSERT_TRUE(push_outer(outer, *join, pushed));
          held = std::move(join);
        }
        EXPECT_EQ(shown(seen->rows), shown(reference(kind, pushed, inner))) << (hashed ? "hash" : "loop");
        EXPECT_EQ(seen->finishes, 1u);
      }
    }
  }
}

// One outer row against 5000 inner rows: the joined rows go on as they
// gather, never more than 2048 to a push.
TEST(JoinOperators, OneOuterRowMeetingManyInnerRowsSendsBoundedBatches) {
  RowSet inner;
  for (int i = 0; i < 5000; ++i) inner.push_back({OwnedDatum::integer(1), OwnedDatum::integer(i)});
  const std::vector<Datum> key{Datum::integer(1)};
  const Batch outer{{Vector::values(key)}, 1, std::nullopt};
  for (bool hashed : {false, true}) {
    auto recorder = std::make_unique<Recorder>();
    Recorder* seen = recorder.get();
    ops::collect::SinkPtr join;
    if (hashed) {
      std::vector<expr::tree::EvalPtr> build, probe;
      build.push_back(expr::nodes::column(0));
      probe.push_back(expr::nodes::column(0));
      auto hash = std::make_unique<join::hash::HashJoin>(Kind::Inner, std::move(build), std::move(probe), std::move(recorder));
      ASSERT_TRUE(hash->build_materialised(inner));
      join = std::move(hash);
    } else {
      join = std::make_unique<join::loops::NestedLoopJoin>(Kind::Inner, inner, nullptr, std::move(recorder));
    }
    ASSERT_TRUE(join->push(outer));
    EXPECT_EQ(seen->rows.size(), 5000u);
    EXPECT_LE(seen->largest, kBatchRows);
    // A next operator that wants no more rows ends the join at once.
    auto limited = std::make_unique<Recorder>();
    limited->limit = 10;
    Recorder* few = limited.get();
    join::loops::NestedLoopJoin loop(Kind::Inner, inner, nullptr, std::move(limited));
    auto stopped = loop.push(outer);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(few->pushes, 1u);
  }
}

// A joined batch keeps the rows of the batch being joined by position and
// gathers their columns when it goes on; rows that name none of them (their
// values put in place), rows of another batch, kept rows, held text and
// rows past one batch's size come out as they were put.
TEST(JoinOperators, JoinedBatchGathersTheJoinedBatchsRowsByPosition) {
  const std::vector<Datum> ids{Datum::integer(10), Datum::integer(11), Datum::integer(12), Datum::integer(13)};
  const std::vector<Datum> names{Datum::text("a"), Datum::null(), Datum::real(1.5), Datum::text("d")};
  const std::vector<std::uint32_t> picked{3, 1, 0, 2};
  const Batch outer{{Vector::values(ids), Vector::values(names)}, 4, std::span<const std::uint32_t>(picked)};
  const std::vector<Datum> others{Datum::integer(99)};
  const Batch other{{Vector::values(others), Vector::constant(Datum::text("c"))}, 1, std::nullopt};
  const OwnedRow kept{OwnedDatum::integer(7), OwnedDatum::text("kept")};
  std::string passing = "passing";  // a value whose source changes before the rows go on

  join::JoinedBatch out;
  out.start(5);
  ASSERT_TRUE(out.put(0, outer, 0, 2));
  out.put(2, kept, 3);
  out.end_row();
  out.put_nulls(0, 2);
  out.put(2, kept, 2);
  out.put_one(4, Datum::integer(5));
  out.end_row();
  ASSERT_TRUE(out.put(0, outer, 2, 3));
  out.put_one(3, out.held(Datum::text(passing)));
  out.put_one(4, Datum::null());
  out.end_row();
  ASSERT_TRUE(out.put(0, other, 0, 5));
  out.end_row();
  passing = "changed";
  Recorder seen;
  ASSERT_FALSE(*out.push_into(seen));
  EXPECT_TRUE(out.empty());
  const RowSet want{
      {OwnedDatum::integer(13), OwnedDatum::text("d"), OwnedDatum::integer(7), OwnedDatum::text("kept"), OwnedDatum::null()},
      {OwnedDatum::null(), OwnedDatum::null(), OwnedDatum::integer(7), OwnedDatum::text("kept"), OwnedDatum::integer(5)},
      {OwnedDatum::integer(10), OwnedDatum::text("a"), OwnedDatum::null(), OwnedDatum::text("passing"), OwnedDatum::null()},
      {OwnedDatum::integer(99), OwnedDatum::text("c"), OwnedDatum::null(), OwnedDatum::null(), OwnedDatum::null()},
  };
  EXPECT_EQ(seen.rows, want);

  // Every row from the batch, more of them than one batch holds, one column a constant.
  const Batch constant{{Vector::values(ids), Vector::constant(Datum::text("same"))}, 4, std::nullopt};
  out.start(3);
  RowSet many;
  for (std::uint64_t r = 0; r < kBatchRows + 100; ++r) {
    ASSERT_TRUE(out.put(0, constant, r % 4, 2));
    out.put_one(2, Datum::integer(static_cast<std::int64_t>(r)));
    out.end_row();
    many.push_back({OwnedDatum::from_datum(ids[r % 4]), OwnedDatum::text("same"), OwnedDatum::integer(static_cast<std::int64_t>(r))});
  }
  Recorder all;
  ASSERT_FALSE(*out.push_into(all));
  EXPECT_EQ(all.rows, many);

  // A column declared NULL throughout takes no value and comes out NULL, until the next start.
  out.start(3);
  out.null_column(1);
  out.put(0, kept, 1);
  out.put_one(2, Datum::integer(3));
  out.end_row();
  Recorder nulls;
  ASSERT_FALSE(*out.push_into(nulls));
  EXPECT_EQ(nulls.rows, (RowSet{{OwnedDatum::integer(7), OwnedDatum::null(), OwnedDatum::integer(3)}}));
  out.start(2);
  out.put(0, kept, 2);
  out.end_row();
  Recorder again;
  ASSERT_FALSE(*out.push_into(again));
  EXPECT_EQ(again.rows, (RowSet{{OwnedDatum::integer(7), OwnedDatum::text("kept")}}));
}

TEST(JoinOperators, HashJoinEdges) {
  // No build rows: a left join gives every probe row with the declared build width of NULLs.
  auto recorder = std::make_unique<Recorder>();
  Recorder* seen = recorder.get();
  std::vector<expr::tree::EvalPtr> build, probe;
  build.push_back(expr::nodes::column(0));
  probe.push_back(expr::nodes::column(0));
  join::hash::HashJoin left(Kind::Left, std::move(build), std::move(probe), std::move(recorder));
  left.set_widths(1, 3);
  const std::vector<Datum> keys{Datum::integer(1), Datum::null()};
  const Batch outer{{Vector::values(keys)}, 2, std::nullopt};
  ASSERT_TRUE(left.build_materialised({}));
  ASSERT_TRUE(left.push(outer));
  ASSERT_EQ(seen->rows.size(), 2u);
  EXPECT_EQ(seen->rows[0].size(), 4u);
  // After reset the build side is gone: nothing matches.
  ASSERT_TRUE(left.build_materialised(RowSet{{OwnedDatum::integer(1)}}));
  ASSERT_TRUE(left.reset());
  ASSERT_TRUE(left.push(outer));
  EXPECT_EQ(seen->rows.size(), 2u);
  EXPECT_TRUE(std::ranges::all_of(seen->rows, [](const OwnedRow& r) { return r[1].kind() == DatumKind::Null; }));
}

// A one-value key's integer program gives the lookup key of what the key's
// own evaluator gives on every row it claims, over each vector form a batch may hold (integer slots
// of every width, with and without a base and NULL classes, borrowed values
// of any type, a constant) and under a selection; rows it leaves are the
// ones whose key is no integer or that overflow, divide by zero or negate
// the smallest integer.
TEST(JoinOperators, IntegerKeyProgramsAgreeWithTheEvaluator) {
  using expr::tree::Child;
  using expr::tree::ExprTree;
  auto col = [](std::uint64_t c) { return ExprTree::column(c); };
  auto lit = [](std::int64_t v) { return ExprTree::literal(OwnedDatum::integer(v)); };
  auto general = [](ExprTree a, ExprTree b, sql::BinaryOp op) {
    return ExprTree(ExprTree::GeneralArith{Child(std::move(a)), Child(std::move(b)), 0, op});
  };
  auto arith = [](ExprTree a, ExprTree b, expr::tree::ArithOp op) {
    return ExprTree(ExprTree::Arith{Child(std::move(a)), Child(std::move(b)), op});
  };
  std::vector<ExprTree> keys;
  keys.push_back(general(col(0), lit(7), sql::BinaryOp::Modulo));
  keys.push_back(general(col(0), col(1), sql::BinaryOp::Modulo));
  keys.push_back(general(col(0), col(1), sql::BinaryOp::Divide));
  keys.push_back(arith(col(0), lit(3037000500), expr::tree::ArithOp::Multiply));
  keys.push_back(arith(col(0), col(1), expr::tree::ArithOp::Add));
  keys.push_back(general(col(1), lit(INT64_MAX), sql::BinaryOp::Subtract));
  keys.push_back(ExprTree::Unary{Child(col(0)), sql::UnaryOp::Negate});
  keys.push_back(ExprTree::Cast{Child(col(1)), Affinity::Integer});
  keys.push_back(ExprTree::ApplyAffinity{Child(arith(col(0), col(2), expr::tree::ArithOp::Subtract)), Affinity::Numeric, true});
  // Forms the program does not take.
  EXPECT_FALSE(join::hash::IntegerKeys::of(ExprTree::Cast{Child(col(0)), Affinity::Text}));
  EXPECT_FALSE(join::hash::IntegerKeys::of(ExprTree::literal(OwnedDatum::integer(3))));
  EXPECT_FALSE(join::hash::IntegerKeys::of(general(col(0), col(1), sql::BinaryOp::Concat)));

  std::mt19937_64 rng(5);
  const std::int64_t specials[] = {0, 1, -1, 2, INT64_MIN, INT64_MAX, INT64_MIN + 1, 3037000500};
  auto pick = [&]() { return rng() % 3 == 0 ? specials[rng() % 8] : static_cast<std::int64_t>(rng() % 200) - 100; };
  std::size_t known = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t n = 1 + rng() % 300;
    // Column 0: integer slots of one width, from a base or signed, some rows NULL by class.
    const std::size_t width = std::size_t{1} << (round % 4);
    const std::int64_t base = round % 3 == 0 ? static_cast<std::int64_t>(rng() % 1000) - 500 : 0;
    ByteVec slots(n * width);
    ByteVec classes((n + 3) / 4, 0);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t raw = base != 0 ? rng() % (width == 1 ? 256 : 60000) : static_cast<std::uint64_t>(pick());
      bytes::store_le(slots.data() + r * width, width, raw);
      if (rng() % 7 != 0) classes[r / 4] = static_cast<std::uint8_t>(classes[r / 4] | (1u << (2 * (r % 4))));
    }
    std::optional<ByteSpan> class_bytes;
    if (round % 2) class_bytes = ByteSpan(classes);
    // Column 1: borrowed values of every type; column 2 one constant.
    std::vector<Datum> values;
    const char* texts[] = {"12", "abc", "7.5"};
    for (std::size_t r = 0; r < n; ++r) {
      switch (rng() % 6) {
        case 0: values.push_back(Datum::null()); break;
        case 1: values.push_back(Datum::real(static_cast<double>(pick()) / 2)); break;
        case 2: values.push_back(Datum::text(std::string_view(texts[rng() % 3]))); break;
        default: values.push_back(Datum::integer(pick()));
      }
    }
    const Datum constant = round % 5 == 0 ? Datum::real(1.5) : Datum::integer(pick());
    Batch batch{{Vector(Vector::Ints{ByteSpan(slots), width, base, class_bytes}), Vector::values(values),
                 Vector::constant(constant)},
                n,
                std::nullopt};
    std::vector<std::uint32_t> selected;
    for (std::uint32_t r = 0; r < n; r += 1 + static_cast<std::uint32_t>(rng() % 3)) selected.push_back(r);
    if (round % 3 == 1) batch.selection = std::span<const std::uint32_t>(selected);
    for (const ExprTree& key : keys) {
      std::optional<join::hash::IntegerKeys> program = join::hash::IntegerKeys::of(key);
      ASSERT_TRUE(program);
      auto eval = expr::tree::compile(key, std::vector<std::uint8_t>(3, 3));
      ASSERT_TRUE(eval);
      program->run(batch);
      for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
        auto v = (*eval)->value(batch, r);
        ASSERT_TRUE(v);
        const Datum d = v->get();
        if (!program->known(r)) continue;
        ++known;
        // The same lookup key: the integer, or a real holding it (REAL affinity).
        EXPECT_EQ(join::hash::integer_key(d), std::optional<std::int64_t>(program->value(r))) << "row " << r;
      }
    }
  }
  EXPECT_GT(known, 1000u);
}

// The key table keeps each key's rows in the order they came, integers
// apart from encoded keys, through every growth of both tables.
TEST(JoinOperators, KeyTableChainsRowsInOrder) {
  join::hash::KeyTable table;
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(std::int64_t{1}), join::hash::KeyTable::kNone);
  std::map<std::int64_t, std::vector<std::uint32_t>> integers;
  std::map<ByteVec, std::vector<std::uint32_t>> encoded;
  std::mt19937_64 rng(3);
  for (std::uint32_t row = 0; row < 20000; ++row) {
    if (row % 3 == 0) continue;  // rows without a key
    if (rng() % 2) {
      const std::int64_t key = rng() % 4 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 3000) - 1000;
      table.add(key, row);
      integers[key].push_back(row);
    } else {
      ByteVec key;
      tree::key::encode_into(Datum::text(std::to_string(rng() % 2000)), key);
      table.add(ByteSpan(key), row);
      encoded[key].push_back(row);
    }
  }
  auto chain = [&](std::uint32_t first) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t m = first; m != join::hash::KeyTable::kNone; m = table.next(m)) rows.push_back(m);
    return rows;
  };
  for (const auto& [key, rows] : integers) EXPECT_EQ(chain(table.find(key)), rows) << key;
  for (const auto& [key, rows] : encoded) EXPECT_EQ(chain(table.find(ByteSpan(key))), rows);
  EXPECT_EQ(table.find(std::int64_t{5000}), join::hash::KeyTable::kNone);
  ByteVec absent;
  tree::key::encode_into(Datum::text(std::string_view("absent")), absent);
  EXPECT_EQ(table.find(ByteSpan(absent)), join::hash::KeyTable::kNone);
  // Integer keys as their lookup form: integral reals join them, others do not.
  EXPECT_EQ(join::hash::integer_key(Datum::real(-0.0)), std::optional<std::int64_t>(0));
  EXPECT_EQ(join::hash::integer_key(Datum::real(9007199254740992.0)), std::optional<std::int64_t>(9007199254740992));
  EXPECT_EQ(join::hash::integer_key(Datum::real(-9223372036854775808.0)), std::optional<std::int64_t>(INT64_MIN));
  EXPECT_FALSE(join::hash::integer_key(Datum::real(9223372036854775808.0)));
  EXPECT_FALSE(join::hash::integer_key(Datum::real(2.5)));
  EXPECT_FALSE(join::hash::integer_key(Datum::text(std::string_view("1"))));
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(integers.begin()->first), join::hash::KeyTable::kNone);
}

TEST(RowStore, AbsorbsDrainsAndReplays) {
  join::store::RowStore store;
  const std::vector<Datum> values{Datum::integer(1), Datum::integer(2), Datum::integer(3)};
  const std::vector<std::uint32_t> selected{2, 0};
  ASSERT_TRUE(store.absorb(Batch{{Vector::values(values)}, 3, std::span<const std::uint32_t>(selected)}));
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.rows()[0][0].view().as_integer(), 3);
  ASSERT_TRUE(store.absorb(Batch{{}, 3, std::nullopt}));  // no columns: empty rows
  EXPECT_EQ(store.size(), 5u);
  Recorder drained;
  ASSERT_TRUE(store.drain_into(drained));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(drained.rows.size(), 5u);

  // A values scan runs twice; a materialiser passes nothing on before finish.
  const join::store::ValuesScan scan(RowSet{{OwnedDatum::integer(7)}, {OwnedDatum::integer(8)}});
  Recorder twice;
  ASSERT_TRUE(scan.run(twice));
  ASSERT_TRUE(scan.run(twice));
  EXPECT_EQ(twice.rows.size(), 4u);
  EXPECT_EQ(twice.finishes, 2u);
  auto after = std::make_unique<Recorder>();
  Recorder* late = after.get();
  join::store::Materialize materialize(std::move(after));
  ASSERT_TRUE(materialize.push(Batch{{Vector::values(values)}, 3, std::nullopt}));
  EXPECT_EQ(late->rows.size(), 0u);
  ASSERT_TRUE(materialize.finish());
  EXPECT_EQ(late->rows.size(), 3u);
  EXPECT_EQ(late->finishes, 1u);
  join::store::Materialize empty(std::make_unique<Recorder>());
  ASSERT_TRUE(empty.finish());

  // A byte cap refuses an absorb that would pass it, and the store keeps what it had.
  const budget::Guard guard = budget::arm(BudgetLimits{.max_bytes = 20}, std::make_shared<std::atomic<bool>>(false));
  join::store::RowStore capped;
  ASSERT_TRUE(capped.absorb(Batch{{Vector::values(values)}, 2, std::nullopt}));
  EXPECT_FALSE(capped.absorb(Batch{{Vector::values(values)}, 3, std::nullopt}));
  EXPECT_EQ(capped.size(), 2u);
}


// The probed outer join answers as a LEFT nested-loop join: outer rows with
// no match, one and several, through an inner pipeline run per outer row.
TEST(JoinOperators, ProbedOuterJoinAnswersAsALeftJoin) {
  std::mt19937_64 rng(5);
  const RowSet outer = random_rows(rng, 40, 100);
  const RowSet inner = random_rows(rng, 25, 1000);
  auto key_equal = [] {
    using expr::tree::ExprTree;
    const ExprTree equal = ExprTree::Compare{expr::tree::Child(ExprTree::column(0)),
                                             expr::tree::Child(ExprTree::column(2)), expr::tree::CompareOp::Equal};
    return std::move(*expr::tree::compile(equal, std::vector<std::uint8_t>(4, 3)));
  };
  auto answers = std::make_shared<RowSet>();
  auto probe = std::make_unique<join::loops::NestedLoopJoin>(
      Kind::Inner, inner, key_equal(), std::make_unique<ops::collect::CollectInto>(std::nullopt, answers));
  probe->set_widths(2, 2);
  auto probed_out = std::make_unique<Recorder>();
  Recorder* probed_rows = probed_out.get();
  join::probed::ProbedOuterJoin probed(std::move(probe), answers, std::move(probed_out), 2);
  auto left_out = std::make_unique<Recorder>();
  Recorder* left_rows = left_out.get();
  join::loops::NestedLoopJoin left(Kind::Left, inner, key_equal(), std::move(left_out));
  left.set_widths(2, 2);
  RowSet pushed_probed, pushed_left;
  ASSERT_TRUE(push_outer(outer, probed, pushed_probed));
  ASSERT_TRUE(push_outer(outer, left, pushed_left));
  EXPECT_EQ(shown(probed_rows->rows), shown(left_rows->rows));
  EXPECT_EQ(shown(probed_rows->rows), shown(reference(Kind::Left, pushed_probed, inner)));
}

}  // namespace
}  // namespace qv::exec
