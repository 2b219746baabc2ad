#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ext/testing/counting_shadow_store.h"
#include "search/merge_cache.h"
#include "search/packed_index.h"
#include "search/segments.h"
#include "search/tests/search_fixture.h"

namespace qv::search {
namespace {

using testing::Condition;
using testing::SearchFixture;
using testing::text;
using vtab::ConstraintOp;

std::string detail(const DbError& e) { return std::string(e.detail()); }

TEST(SearchTable, DeclaresItsColumnsAndShadowTables) {
  SearchFixture f({"title", "body", "lang facet"});
  ASSERT_TRUE(f.table);
  const auto& columns = f.table->declaration().columns;
  ASSERT_EQ(columns.size(), 9u);
  const char* names[] = {"title", "body", "lang", "docs", "k", "vector", "recall", "question", "rank"};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i].name, names[i]);
    EXPECT_EQ(columns[i].hidden, i >= 3);
  }
  EXPECT_EQ(columns[0].declared_type, "");
  EXPECT_EQ(columns[2].declared_type, "TEXT");
  EXPECT_EQ(columns[4].declared_type, "INTEGER");
  EXPECT_EQ(columns[5].declared_type, "BLOB");
  auto specs = store::shadow_tables(2);
  EXPECT_EQ(specs[1].create_template, "CREATE TABLE \"%_content\"(id INTEGER PRIMARY KEY, c0, c1, v)");
  EXPECT_EQ(store::shadow_tables(0)[1].create_template, "CREATE TABLE \"%_content\"(id INTEGER PRIMARY KEY, v)");
  // The created table stored its configuration and zeroed counters at its first begin.
  auto h = f.host.write_host();
  auto rows = f.table->store().read_config(h).value();
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(f.state("rows").value(), 0);
}

TEST(SearchTable, PlansFromConstraints) {
  SearchFixture f({"title", "body", "lang facet"});
  struct Case {
    std::vector<Condition> conditions;
    std::vector<vtab::IndexOrderTerm> order;
    std::int32_t number;
    std::string letters;
  } cases[] = {
      {{{3, ConstraintOp::Match, text("a")}}, {}, 2, "q"},
      {{{3, ConstraintOp::Eq, text("a")}}, {{8, false}}, 6, "q"},
      {{{3, ConstraintOp::Match, text("a")}}, {{8, true}}, 2, "q"},
      {{{5, ConstraintOp::Eq, Value::null()}, {4, ConstraintOp::Eq, Value::integer(5)}}, {}, 2, "vk"},
      {{{4, ConstraintOp::Eq, Value::integer(5)}, {5, ConstraintOp::Eq, Value::null()}}, {}, 2, "kv"},
      {{{2, ConstraintOp::Eq, text("en")}, {3, ConstraintOp::Match, text("a")}}, {}, 2, "qC"},
      {{{2, ConstraintOp::Eq, text("en")}}, {}, 0, ""},
      {{{-1, ConstraintOp::Eq, Value::integer(7)}, {4, ConstraintOp::Eq, Value::integer(3)}}, {}, 1, "ki"},
      {{{-1, ConstraintOp::Gt, Value::integer(7)}}, {}, 0, ""},
      // Only the first constraint of a letter is taken.
      {{{3, ConstraintOp::Match, text("a")}, {3, ConstraintOp::Match, text("b")}}, {}, 2, "q"},
      {{{3, ConstraintOp::Match, text("a")}, {4, ConstraintOp::Eq, Value::integer(1)},
        {4, ConstraintOp::Eq, Value::integer(2)}}, {}, 2, "qk"},
  };
  for (const auto& c : cases) {
    std::vector<vtab::IndexConstraint> constraints;
    for (const auto& k : c.conditions) constraints.push_back({k.column, k.op, true});
    vtab::IndexQuery q(constraints, c.order);
    ASSERT_TRUE(f.table->best_index(q));
    EXPECT_EQ(q.index_number, c.number) << c.letters;
    EXPECT_EQ(q.index_string, c.letters);
    EXPECT_EQ(q.order_by_consumed, c.number == 6);
  }
  // The second MATCH is left to the engine, which refuses it.
  vtab::IndexQuery two({{3, ConstraintOp::Match, true}, {3, ConstraintOp::Match, true}}, {});
  ASSERT_TRUE(f.table->best_index(two));
  EXPECT_EQ(two.usage[0].argument, 1u);
  EXPECT_TRUE(two.usage[0].omit);
  EXPECT_EQ(two.usage[1].argument, 0u);
}

TEST(SearchTable, WritesSearchesAndColumns) {
  SearchFixture f({"title", "body", "lang facet", "dims = 2"});
  ASSERT_TRUE(f.insert(std::nullopt, {"Alpha", "the quick fox", "en"}, std::vector<float>{1, 0}));
  ASSERT_TRUE(f.insert(std::nullopt, {"Beta", "a lazy dog", "de"}, std::vector<float>{0, 1}));
  ASSERT_TRUE(f.insert(5, {"Gamma", "quick dogs run", "en"}));
  ASSERT_TRUE(f.host.commit());
  EXPECT_EQ(f.state("rows").value(), 3);

  auto lexical = f.match("quick").value();
  std::vector<std::int64_t> ids = lexical.rowids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 5}));
  ASSERT_FALSE(lexical.rows.empty());
  EXPECT_TRUE(lexical.rows[0][8].is_real());  // rank

  auto en = f.match("dog", 10, {{2, ConstraintOp::Eq, text("en")}}).value();
  EXPECT_EQ(en.rowids, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(en.plan.index_string, "qkC");

  auto vector = f.nearest({1, 0.1f}, 1).value();
  EXPECT_EQ(vector.rowids, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(value_text(vector.rows[0][0]), "Alpha");
  EXPECT_EQ(vector.rows[0][4].as_integer(), 1);

  auto all = f.scan({}).value();
  EXPECT_EQ(all.rowids, (std::vector<std::int64_t>{1, 2, 5}));
  EXPECT_TRUE(all.rows[0][8].is_null());
  auto one = f.scan({{-1, ConstraintOp::Eq, Value::integer(2)}, {4, ConstraintOp::Eq, Value::integer(3)}}).value();
  EXPECT_EQ(one.rowids, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(one.rows[0][4].as_integer(), 3);

  // k clamping: 0 and -3 give 1, a real leaves 10.
  for (auto [k, want] : {std::pair{Value::integer(0), 1}, std::pair{Value::integer(-3), 1}, std::pair{Value::real(5.0), 10},
                         std::pair{Value::integer(5000000), 1000000}}) {
    auto r = f.scan({{3, ConstraintOp::Match, text("quick")}, {4, ConstraintOp::Eq, k}}).value();
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(r.rows[0][4].as_integer(), want);
  }

  EXPECT_EQ(f.insert(5, {"again"}).error().code(), PrimaryCode::Constraint);
  EXPECT_EQ(detail(f.insert(5, {"again"}).error()), "UNIQUE constraint failed: the rowid is already in the index");
  // Moving row 2 onto row 5 replaces 5 and removes 2.
  ASSERT_TRUE(f.update(2, 5, {"Delta", "moved", "fr"}));
  ASSERT_TRUE(f.host.commit());
  EXPECT_EQ(f.state("rows").value(), 2);
  EXPECT_EQ(f.match("moved").value().rowids, (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(f.match("lazy").value().rowids.empty());
}

TEST(SearchTable, CommandsAndRefusals) {
  SearchFixture f({"body"});
  ASSERT_TRUE(f.insert(std::nullopt, {"one"}));
  EXPECT_EQ(detail(f.command(" rebuild").error()), "quorvandel_search: no such command:  rebuild");
  std::vector<Value> v = f.values({}, std::nullopt);
  v[1] = Value::integer(42);
  EXPECT_EQ(detail(f.host.write(*f.table, vtab::RowInsert{Value::null(), v}).error()),
            "quorvandel_search: no such command: 42");
  EXPECT_TRUE(f.command("Rebuild"));
  EXPECT_TRUE(f.command("integrity-check"));
  ASSERT_TRUE(f.host.commit());
  EXPECT_EQ(f.match("one").value().rowids, (std::vector<std::int64_t>{1}));
  // A vector on a table without a width.
  auto refused = f.insert(std::nullopt, {"two"}, std::vector<float>{1});
  EXPECT_EQ(refused.error().code(), PrimaryCode::Constraint);
  auto nearest = f.nearest({1});
  EXPECT_EQ(detail(nearest.error()), "quorvandel_search: this table was declared without a vector width");
  auto question = f.scan({{5, ConstraintOp::Eq, text("why")}});
  EXPECT_EQ(question.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(question.error().context_ptr()->requirement, "a search to rerank");
  // A row count behind the table's back.
  auto h = f.host.write_host();
  ASSERT_TRUE(f.table->store().set_state(h, "rows", 7));
  EXPECT_EQ(f.table->integrity(h).value(), "the row count says 7 and the table holds 1");
  EXPECT_EQ(detail(f.command("integrity-check").error()), "the row count says 7 and the table holds 1");
  f.host.rollback().value();
}

TEST(SearchTable, ASearchAfterACommitReusesTheAssembledIndex) {
  SearchFixture f({"body", "compact = 2"});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.insert(std::nullopt, {"word" + std::to_string(i) + " common"}));
  ASSERT_TRUE(f.host.commit());
  ASSERT_EQ(f.match("common").value().rowids.size(), 4u);
  const std::uint64_t assembled = f.table->cache().assemblies();
  // An insert committed on its own (as an autocommit write is) is applied in place.
  ASSERT_TRUE(f.insert(std::nullopt, {"fresh common"}));
  ASSERT_TRUE(f.host.commit());
  EXPECT_EQ(f.match("fresh").value().rowids, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(f.table->cache().assemblies(), assembled);
  // A savepoint (sync and commit on every table) keeps it too; rolling back forgets it.
  ASSERT_TRUE(f.host.savepoint(1));
  ASSERT_TRUE(f.remove(5));
  EXPECT_TRUE(f.match("fresh").value().rowids.empty());
  EXPECT_EQ(f.table->cache().assemblies(), assembled);
  ASSERT_TRUE(f.host.rollback_to(1));
  EXPECT_EQ(f.match("fresh").value().rowids, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(f.table->cache().assemblies(), assembled + 1);
  ASSERT_TRUE(f.host.commit());
}

// (Merges of three inputs, one input a run: the step before the last one is
// stored as a delta, a finished merge as one packed index.)
TEST(SearchTable, AChainOfGenerationsThatComesBackFailsToLoad) {
  SearchFixture f({"body", "compact = 1", "segment_merge = 3", "merge_budget = 1"});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.insert(std::nullopt, {"row" + std::to_string(i)}));
    ASSERT_TRUE(f.host.commit());
  }
  {
    auto ok = f.host.write_host();
    EXPECT_EQ(f.table->integrity(ok).value(), std::nullopt);
  }
  // Point every delta of "%_gen" at itself as its base.
  auto h = f.host.write_host();
  const auto& s = f.table->store();
  bool edited = false;
  const auto generations = s.generations(h).value();
  for (std::uint64_t g : generations) {
    auto bytes = s.read_generation(h, g).value();
    if (!bytes || bytes->size() < 13 + 17 || (*bytes)[12] != 7) continue;
    bytes::store_le(bytes->data() + 13 + 9, 8, g);
    ASSERT_TRUE(s.write_generation(h, g, *bytes));
    auto segments = merge::chain_ids(h, s, g);
    ASSERT_FALSE(segments);
    EXPECT_EQ(detail(segments.error()), "quorvandel_search: unreadable segment " + std::to_string(g) +
                                            ": its chain of deltas comes back to generation " + std::to_string(g));
    edited = true;
  }
  EXPECT_TRUE(edited);
}

}  // namespace
}  // namespace qv::search

namespace qv::search {
namespace {

// Another connection's table object over the same shadow tables writes and
// commits (its syncs building segments) between the searches of the first,
// whose assembled index is kept across commits: every search sees the rows.
TEST(SearchTable, AnotherConnectionsCommitsAreSeenByTheCachedTable) {
  SearchFixture f({"body", "compact = 2"});
  ASSERT_TRUE(f.insert(std::nullopt, {"first shared"}));
  ASSERT_TRUE(f.host.commit());
  ASSERT_EQ(f.match("shared").value().rowids.size(), 1u);
  auto other = f.module.connect(*f.host.arguments("docs"), false);
  ASSERT_TRUE(other);
  for (int round = 0; round < 3; ++round) {
    auto h = f.host.write_host();
    ASSERT_TRUE((*other)->begin(h));
    for (int i = 0; i < 3; ++i) {
      std::vector<Value> v = f.values({"shared zebra " + std::to_string(round)}, std::nullopt);
      ASSERT_TRUE((*other)->update(h, vtab::RowInsert{Value::null(), v}));
    }
    if (round == 1) {
      ASSERT_TRUE((*other)->update(h, vtab::RowDelete{Value::integer(1)}));
    }
    ASSERT_TRUE((*other)->sync(h));
    ASSERT_TRUE((*other)->commit(h));
    f.host.store().commit();
    const std::size_t expected = 1 + 3 * (round + 1) - (round >= 1 ? 1 : 0);
    EXPECT_EQ(f.match("shared", 100).value().rowids.size(), expected) << round;
    EXPECT_EQ(f.match("zebra", 100).value().rowids.size(), 3u * (round + 1)) << round;
  }
  auto h = f.host.write_host();
  EXPECT_EQ(f.table->integrity(h).value(), std::nullopt);
}

// The engine syncs a table at the end of every statement: a sync whose log
// cannot yet hold the threshold's entries reads none of them, so a load of
// one row a statement reads the log only when a segment is due (reading it
// whole each time made the load's reads grow with the threshold per row).
TEST(SearchTable, ASyncAfterEachStatementReadsTheLogOnlyWhenASegmentIsDue) {
  constexpr std::int64_t kThreshold = 256, kRows = 700;
  SearchFixture f({"body", "dims = 4", "compact = 256"});
  ext::testing::CountingShadowStore counting(f.host.store());
  ext::testing::StoreHost h(&counting);
  f.host.store().begin();
  ASSERT_TRUE(f.table->begin(h));
  for (std::int64_t id = 1; id <= kRows; ++id) {
    const float x = static_cast<float>(id);
    ASSERT_TRUE(f.table->update(h, vtab::RowInsert{Value::integer(id), f.values({"row"}, std::vector<float>{x, 1, 2, 3})}));
    ASSERT_TRUE(f.table->sync(h));
  }
  ASSERT_TRUE(f.table->commit(h));
  f.host.store().commit();
  // Two segments of 256 rows were built, each sync that built one reading
  // its 256 entries (and the merge work a few more rows of its own).
  EXPECT_EQ(f.state("covered").value(), 2 * kThreshold);
  std::printf("%llu log rows read by %lld syncs\n", static_cast<unsigned long long>(counting.rows_scanned_from),
              static_cast<long long>(kRows));
  EXPECT_LE(counting.rows_scanned_from, static_cast<std::uint64_t>(4 * kThreshold));
  auto read = f.host.read_host();
  EXPECT_EQ(f.table->cache().live_rows(read, f.table->store(), f.table->options()).value(),
            static_cast<std::uint64_t>(kRows));
}

TEST(SearchTable, AStoredFacetPastTheTwentySixthColumnIsRefused) {
  std::vector<std::string> args{"f facet"};
  for (int i = 0; i < 27; ++i) args.push_back("c" + std::to_string(i));
  const Options declared = options::parse(args).value();
  ConfigRows rows = declared.config_rows();
  for (auto& [k, v] : rows) {
    if (k == "facets") v = "c26";
  }
  auto refused = options::from_config(rows, declared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(detail(refused.error()),
            "quorvandel_search: the stored configuration puts the facet c26 at column 28, and a facet may be declared "
            "on the first 26");
}

}  // namespace
}  // namespace qv::search

namespace qv::search {
namespace {

// Reopened over many stored segments (merged ones among them) and a log of
// rows no segment holds, a table searches the segments' stored graphs: no
// vector is linked into a graph again, and the answers are the rows' own.
// The share of each query's 10 nearest live rows (by cosine distance, in
// double precision) that the table's search of 10 finds, over `queries`
// queries drawn from `draw`.
template <class Draw>
double recall_at_10(SearchFixture& f, const std::map<std::int64_t, std::vector<float>>& live, int queries, Draw draw,
                    const std::vector<testing::Condition>& more = {}) {
  const auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    return 1 - ab / std::sqrt(aa * bb);
  };
  std::size_t found = 0, wanted = 0;
  for (int q = 0; q < queries; ++q) {
    const std::vector<float> query = draw();
    std::vector<std::pair<double, std::int64_t>> exact;
    for (const auto& [id, v] : live) exact.emplace_back(cosine(query, v), id);
    std::sort(exact.begin(), exact.end());
    const std::vector<std::int64_t> got = f.nearest(query, 10, more).value().rowids;
    for (std::size_t i = 0; i < 10 && i < exact.size(); ++i) {
      found += std::count(got.begin(), got.end(), exact[i].second);
      ++wanted;
    }
  }
  return wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 1.0;
}

TEST(SearchTable, AReopenedTableSearchesTheStoredGraphsWithoutRebuildingThem) {
  constexpr std::size_t kDims = 8;
  SearchFixture f({"body", "dims = 8", "compact = 400"});
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  std::map<std::int64_t, std::vector<float>> live;
  const auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = g(rng);
    return v;
  };
  const auto word = [](std::int64_t id) { return "w" + std::to_string(id) + " shared"; };
  for (std::int64_t id = 1; id <= 3000; ++id) {
    live[id] = random_vector();
    ASSERT_TRUE(f.insert(id, {word(id)}, live[id]));
    if (id % 250 == 0) { ASSERT_TRUE(f.host.commit()); }
  }
  // Rows of old segments moved and removed, and a log of fresh rows.
  for (std::int64_t id = 5; id <= 3000; id += 97) {
    live[id] = random_vector();
    ASSERT_TRUE(f.update(id, id, {word(id)}, live[id]));
  }
  for (std::int64_t id = 7; id <= 3000; id += 89) {
    live.erase(id);
    ASSERT_TRUE(f.remove(id));
  }
  for (std::int64_t id = 3001; id <= 3100; ++id) {
    live[id] = random_vector();
    ASSERT_TRUE(f.insert(id, {word(id)}, live[id]));
  }
  ASSERT_TRUE(f.host.commit());
  auto again = f.host.reconnect("docs");
  ASSERT_TRUE(again);
  f.table = static_cast<SearchTable*>(*again);

  EXPECT_GE(recall_at_10(f, live, 20, random_vector), 0.95);
  // A row's own vector finds it first, wherever it is kept; a removed row is never found.
  for (std::int64_t id : {1, 400, 1200, 2600, 2999, 3050, 5 + 97 * 3, 5 + 97 * 30}) {
    EXPECT_EQ(f.nearest(live.at(id), 1).value().rowids, (std::vector<std::int64_t>{id})) << id;
    EXPECT_EQ(f.match("w" + std::to_string(id)).value().rowids, (std::vector<std::int64_t>{id})) << id;
  }
  for (std::int64_t id : {7, 7 + 89 * 10, 7 + 89 * 33}) {
    EXPECT_TRUE(f.match("w" + std::to_string(id)).value().rowids.empty()) << id;
  }
  EXPECT_EQ(f.table->cache().assemblies(), 1u);
  EXPECT_EQ(f.table->cache().linked_vectors(), 0u);
  const merge::Cached* assembled = f.table->cache().assembled();
  ASSERT_NE(assembled, nullptr);
  EXPECT_GE(assembled->layers.size(), 2u);  // segments kept beside the oldest
  EXPECT_GT(assembled->index.store().chunk_count(), assembled->loose_from);  // and rows of the log
  auto h = f.host.read_host();
  EXPECT_EQ(f.table->cache().live_rows(h, f.table->store(), f.table->options()).value(), live.size());
}

// Recall against brute force at the table's default width and at the recall
// settings 0.5, 0.9 and 0.99, over a table of 64-float vectors drawn around
// 16 centres at a fixed seed (`rows` rows committed `per_commit` at a time);
// `graphs` is how many graphs the assembled index walks.
struct RecallAtWidths {
  std::array<double, 4> recall{};
  std::size_t graphs = 0;
};

RecallAtWidths recall_at_widths(std::vector<std::string> arguments, std::int64_t rows, std::int64_t per_commit) {
  constexpr std::size_t kDims = 64;
  arguments.insert(arguments.end(), {"body", "dims = 64", "mode = approximate", "m = 16", "ef_construction = 64",
                                     "threads = 1"});
  SearchFixture f(arguments);
  std::mt19937 rng(29);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(16, std::vector<float>(kDims));
  for (auto& c : centres) {
    for (float& x : c) x = g(rng);
  }
  const auto clustered = [&] {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += 0.7f * g(rng);
    return v;
  };
  std::map<std::int64_t, std::vector<float>> live;
  for (std::int64_t id = 1; id <= rows; ++id) {
    live[id] = clustered();
    EXPECT_TRUE(f.insert(id, {"row"}, live[id]));
    if (id % per_commit == 0) {
      EXPECT_TRUE(f.host.commit());
    }
  }
  EXPECT_TRUE(f.host.commit());
  RecallAtWidths out;
  const std::array<std::optional<double>, 4> settings{std::nullopt, 0.5, 0.9, 0.99};
  for (std::size_t i = 0; i < settings.size(); ++i) {
    std::vector<testing::Condition> more;
    if (settings[i]) more.push_back(testing::Condition{f.hidden(3), vtab::ConstraintOp::Eq, Value::real(*settings[i])});
    out.recall[i] = recall_at_10(f, live, 100, clustered, more);
    std::printf("recall setting %.2f: recall@10 %.3f\n", settings[i].value_or(0.0), out.recall[i]);
  }
  const merge::Cached* assembled = f.table->cache().assembled();
  EXPECT_NE(assembled, nullptr);
  if (assembled) out.graphs = assembled->layers.size() + 1;
  return out;
}

// Over many graphs (a table committed 1,200 rows at a time that never
// merges keeps six segments, each searched through its own graph), recall
// against brute force rises with the width the recall setting gives the
// walks and reaches 0.99 at the widest: every graph is walked as deep as
// one graph of all the rows would be at that width. Floors at a fixed seed.
TEST(SearchTable, RecallOverManyGraphsRisesWithTheWidth) {
  const RecallAtWidths r = recall_at_widths({"compact = 1200", "segment_merge = 1000"}, 7200, 1200);
  EXPECT_EQ(r.graphs, 6u);
  // 0.963, 0.967 and 0.956 when a walk under the bound stopped before it
  // reached a node within it.
  EXPECT_GE(r.recall[0], 0.99);
  EXPECT_GE(r.recall[1], 0.99);
  EXPECT_GE(r.recall[2], 0.99);
  EXPECT_GE(r.recall[3], 0.995);  // 0.986 when later walks stopped at the 10th nearest found
  EXPECT_GE(r.recall[3], r.recall[2]);
}

// Rows written together near each other: one large segment of rows around
// 16 centres, then four small ones, each of rows around two centres of its
// own, and queries drawn around the small segments' centres, so that a small
// graph holds all ten nearest. Its walk is as deep as the largest graph's,
// and recall at every width stays that of one graph. Floors at a fixed seed.
TEST(SearchTable, RecallWhereASmallGraphHoldsTheNearestRows) {
  constexpr std::size_t kDims = 64;
  SearchFixture f({"compact = 1200", "segment_merge = 1000", "body", "dims = 64", "mode = approximate", "m = 16",
                   "ef_construction = 64", "threads = 1"});
  std::mt19937 rng(31);
  std::normal_distribution<float> g;
  const auto centre = [&] {
    std::vector<float> c(kDims);
    for (float& x : c) x = g(rng);
    return c;
  };
  const auto around = [&](const std::vector<float>& c) {
    std::vector<float> v = c;
    for (float& x : v) x += 0.7f * g(rng);
    return v;
  };
  std::vector<std::vector<float>> shared(16), own(8);
  for (auto& c : shared) c = centre();
  for (auto& c : own) c = centre();
  std::map<std::int64_t, std::vector<float>> live;
  std::int64_t id = 0;
  for (int i = 0; i < 6000; ++i) {
    live[++id] = around(shared[rng() % shared.size()]);
    ASSERT_TRUE(f.insert(id, {"row"}, live[id]));
  }
  ASSERT_TRUE(f.host.commit());
  for (std::size_t segment = 0; segment < 4; ++segment) {
    for (int i = 0; i < 1200; ++i) {
      live[++id] = around(own[2 * segment + rng() % 2]);
      ASSERT_TRUE(f.insert(id, {"row"}, live[id]));
    }
    ASSERT_TRUE(f.host.commit());
  }
  const auto query = [&] { return around(own[rng() % own.size()]); };
  const std::array<std::optional<double>, 3> settings{std::nullopt, 0.5, 0.9};
  for (const std::optional<double>& setting : settings) {
    std::vector<testing::Condition> more;
    if (setting) more.push_back(testing::Condition{f.hidden(3), vtab::ConstraintOp::Eq, Value::real(*setting)});
    const double recall = recall_at_10(f, live, 100, query, more);
    std::printf("recall setting %.2f: recall@10 %.3f\n", setting.value_or(0.0), recall);
    EXPECT_GE(recall, 0.99) << setting.value_or(0.0);
  }
  const merge::Cached* assembled = f.table->cache().assembled();
  ASSERT_NE(assembled, nullptr);
  EXPECT_EQ(assembled->layers.size() + 1, 5u);
}

// Under the default merge policy (ten segments of 1,200 rows leave two
// merged segments of four and two beside them), recall at every width stays
// at that of one graph.
TEST(SearchTable, RecallOfTheMergedGraphAtEveryWidth) {
  const RecallAtWidths r = recall_at_widths({"compact = 1200"}, 12000, 1200);
  EXPECT_EQ(r.graphs, 4u);
  EXPECT_GE(r.recall[0], 0.98);
  EXPECT_GE(r.recall[1], 0.98);
  EXPECT_GE(r.recall[2], 0.99);
  EXPECT_GE(r.recall[3], 0.995);
}

// Each cell of a scan's rows as text that keeps every bit (reals by their bits).
std::vector<std::string> cells_of(const std::vector<std::vector<Value>>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    for (const Value& v : row) {
      if (v.is_null()) {
        out.push_back("null");
      } else if (v.is_integer()) {
        out.push_back("i" + std::to_string(v.as_integer()));
      } else if (v.is_real()) {
        out.push_back("r" + std::to_string(std::bit_cast<std::uint64_t>(v.as_real())));
      } else {
        const ByteSpan b = v.span();
        out.push_back((v.is_text() ? "t" : "b") + std::string(reinterpret_cast<const char*>(b.data()), b.size()));
      }
    }
    out.push_back("|");
  }
  return out;
}

// A table whose merges finished is opened again: each merged segment is one
// packed index (no chain of steps to replay), a vector search answers before
// any text is indexed (rows found, removed rows never found, recall against
// brute force), and text searches after it answer what a table whose first
// search was a text search answers, row for row and score for score.
TEST(SearchTable, AReopenedTableAnswersVectorsBeforeItIndexesTheLayersText) {
  constexpr std::size_t kDims = 8;
  SearchFixture f({"body", "dims = 8", "compact = 150"});
  std::mt19937 rng(23);
  std::normal_distribution<float> g;
  std::map<std::int64_t, std::vector<float>> live, removed;
  const auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = g(rng);
    return v;
  };
  const auto word = [](std::int64_t id) { return "w" + std::to_string(id) + " shared k" + std::to_string(id % 7); };
  for (std::int64_t id = 1; id <= 2700; ++id) {
    live[id] = random_vector();
    ASSERT_TRUE(f.insert(id, {word(id)}, live[id]));
    if (id % 150 == 0) { ASSERT_TRUE(f.host.commit()); }
    if (id % 600 == 0) {  // rows of older segments moved and removed between merges
      for (std::int64_t m = id - 590; m < id; m += 61) {
        live[m] = random_vector();
        ASSERT_TRUE(f.update(m, m, {word(m)}, live[m]));
      }
      for (std::int64_t r = id - 587; r < id; r += 53) {
        removed[r] = live.at(r);
        live.erase(r);
        ASSERT_TRUE(f.remove(r));
      }
      ASSERT_TRUE(f.host.commit());
    }
  }
  for (std::int64_t id = 2701; id <= 2760; ++id) {  // and a log no segment holds
    live[id] = random_vector();
    ASSERT_TRUE(f.insert(id, {word(id)}, live[id]));
  }
  ASSERT_TRUE(f.host.commit());
  {
    auto h = f.host.write_host();
    const auto& store = f.table->store();
    const std::vector<Segment> segments = merge::live_segments(h, store).value();
    ASSERT_GE(segments.size(), 2u);
    std::size_t merged = 0;
    for (const Segment& s : segments) {
      if (s.level == 0) continue;
      ++merged;
      const auto bytes = store.read_generation(h, s.generation).value();
      ASSERT_TRUE(bytes);
      EXPECT_FALSE(is_segment_delta(*bytes)) << s.generation;
      EXPECT_EQ(merge::chain_ids(h, store, s.generation).value(), (std::vector<std::uint64_t>{s.generation}));
    }
    EXPECT_GE(merged, 1u);
  }
  const auto reopen = [&] {
    auto again = f.host.reconnect("docs");
    ASSERT_TRUE(again);
    f.table = static_cast<SearchTable*>(*again);
  };

  reopen();
  EXPECT_GE(recall_at_10(f, live, 30, random_vector), 0.95);
  for (std::int64_t id : {1, 149, 151, 620, 1300, 2650, 2699, 2730}) {
    EXPECT_EQ(f.nearest(live.at(id), 1).value().rowids, (std::vector<std::int64_t>{id})) << id;
  }
  ASSERT_FALSE(removed.empty());
  for (const auto& [id, v] : removed) {
    const std::vector<std::int64_t> got = f.nearest(v, 20).value().rowids;
    EXPECT_EQ(std::count(got.begin(), got.end(), id), 0) << id;
  }
  const merge::Cached* assembled = f.table->cache().assembled();
  ASSERT_NE(assembled, nullptr);
  EXPECT_GE(assembled->layers.size(), 1u);
  EXPECT_FALSE(assembled->unindexed.empty());  // the vector searches indexed no text

  const std::vector<std::string> texts = {"shared", "k3", "w620", "w1300 k5", "w2730", "w13 shared"};
  std::vector<std::vector<std::string>> after_vectors;
  for (const std::string& t : texts) after_vectors.push_back(cells_of(f.match(t, 25).value().rows));
  EXPECT_TRUE(f.table->cache().assembled()->unindexed.empty());
  for (const auto& [id, v] : removed) EXPECT_TRUE(f.match("w" + std::to_string(id)).value().rowids.empty()) << id;
  EXPECT_EQ(f.match("w2730").value().rowids, (std::vector<std::int64_t>{2730}));

  reopen();
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(cells_of(f.match(texts[i], 25).value().rows), after_vectors[i]) << texts[i];
  EXPECT_EQ(f.table->cache().assemblies(), 1u);
  EXPECT_EQ(f.table->cache().linked_vectors(), 0u);
}

// A column whose text holds a comma, beside a facet: after reconnecting (the
// stored columns no longer split back into the declaration) the facet still
// narrows a search and is not indexed as text.
TEST(SearchTable, AColumnWithACommaBesideAFacetAcrossReconnect) {
  SearchFixture f({"\"a,b\"", "kind facet"});
  ASSERT_TRUE(f.insert(std::nullopt, {"red fox", "animal"}));
  ASSERT_TRUE(f.insert(std::nullopt, {"red car", "thing"}));
  ASSERT_TRUE(f.host.commit());
  auto again = f.host.reconnect("docs");
  ASSERT_TRUE(again);
  f.table = static_cast<SearchTable*>(*again);
  ASSERT_TRUE(f.insert(std::nullopt, {"red kite", "animal"}));  // begin reads the stored rows
  ASSERT_TRUE(f.host.commit());
  EXPECT_EQ(f.table->options().facets, (std::vector<std::size_t>{1}));
  auto animals = f.match("red", 10, {{1, vtab::ConstraintOp::Eq, text("animal")}}).value();
  EXPECT_EQ(animals.plan.index_string, "qkB");
  std::vector<std::int64_t> ids = animals.rowids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(f.match("animal").value().rowids.empty());
}

}  // namespace
}  // namespace qv::search
