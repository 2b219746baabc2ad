// Random writes, savepoints and rollbacks against a model of the rows, with
// small segments and merges: after every commit the table's integrity check
// is clean, exact vector hits are the nearest rows of the model, lexical and
// facet hits are those of an index rebuilt from the rows, and a connection
// made afresh answers like the one holding the cache. QV_SEED picks the seed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "search/segments.h"
#include "search/tests/search_fixture.h"

namespace qv::search {
namespace {

using testing::Condition;
using testing::SearchFixture;
using testing::text;
using vtab::ConstraintOp;

// The text fields stand in the order of the table's declared columns, which is also the order the
// writes below pass them in.
struct ModelRow {
  std::string title, body, lang;
  std::vector<float> vector;
};
using Model = std::map<std::int64_t, ModelRow>;

const char* kWords[] = {"apple", "river", "stone", "cloud", "ember", "frost", "maple", "quartz"};
const char* kLangs[] = {"en", "de", "fr"};

// A fixed default makes runs repeatable. Text that isn't a number parses as 0 and is used as that
// seed.
std::uint64_t seed() {
  const char* s = std::getenv("QV_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20261219;
}

// Computes 1 - dot / (|a| |b|) in double and narrows at the end: 0 for the same direction, 1 for a
// right angle, 2 for opposite ones. Neither vector may be all zeros, as 0 / 0 gives NaN.
float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
  }
  return static_cast<float>(1.0 - dot / (std::sqrt(na) * std::sqrt(nb)));
}

// The rows whose text an index rebuilt from every content row finds.
std::set<std::int64_t> rebuilt_hits(SearchFixture& f, const std::string& word, const std::optional<std::string>& lang) {
  auto h = f.host.read_host();
  // Goes from the stored content rows straight to a new index and so passes by the table's
  // segments, which makes it an independent answer to compare with.
  auto built = merge::build_from_rows(h, f.table->store(), f.table->options());
  EXPECT_TRUE(built);
  retrieval::filter::Filter filter;
  if (lang) filter.attributes.push_back(retrieval::filter::AttributeFilter::any_of("lang", {*lang}));
  const auto& index = built->index;
  auto found = index.search_branches(word, {}, index.compile(filter), 1000, std::nullopt, retrieval::index::Branches::LexicalOnly);
  EXPECT_TRUE(found);
  std::set<std::int64_t> out;
  for (const auto& hit : found->hits) {
    out.insert(*merge::row_id_of(index.store().documents[index.store().chunks[hit.chunk].document].external_id));
  }
  return out;
}

// Applies each random step to the table and to the model alike, and compares the two after
// commits. The budget and fan-in decide how merges are spread out, and must not change any answer.
void run_model(std::uint64_t budget, std::uint64_t fanin, std::uint64_t seed_value) {
  SCOPED_TRACE("seed " + std::to_string(seed_value) + ", merge_budget " + std::to_string(budget));
  SearchFixture f({"title", "body", "lang facet", "dims = 3", "compact = 3", "segment_merge = " + std::to_string(fanin),
                   "merge_budget = " + std::to_string(budget)});
  ASSERT_TRUE(f.table);
  std::mt19937_64 rng(seed_value);
  // Returns 0 to n - 1, so n must not be 0. Steps and checks draw from one generator, so an added
  // draw anywhere changes the rest of the run for a given seed.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto words = [&] {
    std::string s;
    for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) s += std::string(i ? " " : "") + kWords[pick(8)];
    return s;
  };
  const auto row = [&] {
    std::uniform_real_distribution<float> u(-1, 1);
    // Braces evaluate their items from left to right, which fixes the order of the draws.
    return ModelRow{words(), words(), kLangs[pick(3)], {u(rng), u(rng), u(rng) + 0.01f}};
  };
  // The model follows the open transaction, committed holds the state a full rollback returns to,
  // and savepoint the state a partial one returns to.
  Model model, committed;
  std::optional<Model> savepoint;
  int checks = 0;

  const auto check = [&] {
    ++checks;
    auto h = f.host.write_host();
    auto problem = f.table->integrity(h);
    // The outer result tells whether the check could run, the inner optional holds a problem if
    // one was found.
    ASSERT_TRUE(problem);
    ASSERT_EQ(*problem, std::nullopt);
    ASSERT_EQ(f.state("rows").value(), static_cast<std::int64_t>(model.size()));
    // Exact vector hits: the k nearest rows of the model (ties within rounding).
    std::uniform_real_distribution<float> u(-1, 1);
    const std::vector<float> q{u(rng), u(rng), u(rng)};
    auto hits = f.nearest(q, 5).value();
    std::vector<float> distances;
    for (const auto& [id, r] : model) distances.push_back(cosine_distance(q, r.vector));
    std::sort(distances.begin(), distances.end());
    ASSERT_EQ(hits.rowids.size(), std::min<std::size_t>(5, model.size()));
    std::set<std::int64_t> seen;
    // A hit passes if it is no farther than the last of the equally many smallest model distances.
    // With three rows in the model, the bound is distances[2]. Together with the test for repeats,
    // this proves the nearest set without fixing which of several tied rows is chosen. An empty
    // result skips the loop, so the index never goes below 0.
    for (std::int64_t id : hits.rowids) {
      ASSERT_TRUE(model.contains(id)) << id;
      ASSERT_TRUE(seen.insert(id).second);
      EXPECT_LE(cosine_distance(q, model[id].vector), distances[hits.rowids.size() - 1] + 1e-4f);
    }
    // Lexical and facet hits against a rebuilt index.
    const std::string word = kWords[pick(8)];
    const std::optional<std::string> lang = pick(2) ? std::optional<std::string>(kLangs[pick(3)]) : std::nullopt;
    std::vector<Condition> more;
    // Column 2 is lang, the third declared column.
    if (lang) more.push_back({2, ConstraintOp::Eq, text(*lang)});
    // The run makes 240 steps, so the table can't hold 1000 rows and the limit never cuts the set.
    auto lexical = f.match(word, 1000, more).value();
    const std::set<std::int64_t> got(lexical.rowids.begin(), lexical.rowids.end());
    EXPECT_EQ(got, rebuilt_hits(f, word, lang)) << word;
    for (std::int64_t id : got) {
      ASSERT_TRUE(model.contains(id));
      if (lang) {
        EXPECT_EQ(model[id].lang, *lang);
      }
    }
    // A connection made afresh answers like the cached one.
    if (checks % 4 == 0) {
      // The pointer has to be switched before the next search, which then runs on the new
      // connection and must give the same rows.
      auto again = f.host.reconnect(f.name);
      ASSERT_TRUE(again);
      f.table = static_cast<SearchTable*>(*again);
      auto fresh = f.match(word, 1000, more).value();
      EXPECT_EQ(std::set<std::int64_t>(fresh.rowids.begin(), fresh.rowids.end()), got);
    }
  };

  // Out of 100 draws, 35 insert, 20 update, 15 delete, 5 set a savepoint, 5 roll back to it, 3
  // release it, 4 roll back fully and 13 commit. An update drawn while the model is empty falls
  // through to the delete.
  for (int step = 0; step < 240; ++step) {
    const std::size_t op = pick(100);
    if (op < 35) {
      const ModelRow r = row();
      std::optional<std::int64_t> id;
      // Half the inserts name an id from 1 to 40, a range small enough to hit existing rows often.
      // Such an insert must fail and leave the model as it was.
      if (pick(2)) id = static_cast<std::int64_t>(1 + pick(40));
      auto written = f.insert(id, {r.title, r.body, r.lang}, r.vector);
      if (id && model.contains(*id)) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), PrimaryCode::Constraint);
      } else {
        ASSERT_TRUE(written) << written.error().detail();
        model[**written] = r;
      }
    } else if (op < 55 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(model.size())));
      const std::int64_t old_id = it->first;
      // One update in three draws a new id, which may belong to another row; the write must then
      // succeed and replace that row.
      const std::int64_t new_id = pick(3) == 0 ? static_cast<std::int64_t>(1 + pick(40)) : old_id;
      const ModelRow r = row();
      ASSERT_TRUE(f.update(old_id, new_id, {r.title, r.body, r.lang}, r.vector));
      // The erase comes first because the ids may be equal. The other way round, the new row would
      // be lost.
      model.erase(old_id);
      model[new_id] = r;
    } else if (op < 70) {
      // Ids 41 to 45 lie outside the explicit range, so deletes of rows that don't exist come up
      // too, and they must succeed.
      const std::int64_t id = static_cast<std::int64_t>(1 + pick(45));
      ASSERT_TRUE(f.remove(id));
      model.erase(id);
    } else if (op < 75) {
      if (!savepoint) {
        ASSERT_TRUE(f.host.savepoint(1));
        savepoint = model;
      }
    } else if (op < 80) {
      if (savepoint) {
        ASSERT_TRUE(f.host.rollback_to(1));
        // The saved copy is kept, because rolling back to a savepoint leaves it open and a later
        // step may return to it again.
        model = *savepoint;
      }
    } else if (op < 83) {
      if (savepoint) {
        ASSERT_TRUE(f.host.release(1));
        // Releasing keeps the writes made since, so the model stays and only the copy goes.
        savepoint.reset();
      }
    } else if (op < 87) {
      ASSERT_TRUE(f.host.rollback());
      model = committed;
      // A full rollback ends the savepoint as well.
      savepoint.reset();
    } else {
      ASSERT_TRUE(f.host.commit());
      committed = model;
      savepoint.reset();
      check();
      // A fatal assertion inside check() leaves only the lambda, so the run has to be stopped
      // here.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Commits whatever the last steps left open, so those writes are checked too.
  ASSERT_TRUE(f.host.commit());
  committed = model;
  check();
  // The run went through segment builds and merges.
  auto h = f.host.read_host();
  EXPECT_GT(f.state("generation").value(), 3);
  EXPECT_GT(f.state("segment_id").value(), f.state("generation").value());
  // About 31 of the 240 steps are commits on average, so 10 leaves room for unlucky seeds while
  // still catching a run that hardly checked anything.
  EXPECT_GT(checks, 10);
  std::cout << "generations " << f.state("segment_id").value() << ", segments "
            << f.table->store().read_segments(h).value().value_or(std::vector<Segment>{}).size() << ", pending merges "
            << f.table->store().read_merge_states(h).value().size() << ", checks " << checks << "\n";
}

// A merge of three inputs with a budget of one chunk spreads over several syncs.
TEST(SearchModel, RandomWritesWithATinyMergeBudget) { run_model(1, 3, seed()); }
// The shifted seed gives this run a different sequence of writes from the one above, also when
// QV_SEED is set.
TEST(SearchModel, RandomWritesWithALargeMergeBudget) { run_model(100000, 2, seed() + 1); }

}  // namespace
}  // namespace qv::search
