// fts5 tables on the test host against an in-memory model: random writes
// with every kind of rowid, failing multi-row statements undone by their
// statement savepoint, SQL savepoints, ROLLBACK, COMMIT and reconnecting.
// After each commit the integrity check passes, every shadow byte of the
// index (dictionary rows, totals) equals what the model's rows give, and
// MATCH finds exactly the model's rows. The byte example of one insert and
// the transaction cases of the pending layer are checked on their own.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ext/fts5/doclist.h"
#include "ext/fts5/index.h"
#include "ext/fts5/segments.h"
#include "ext/fts5/table.h"
#include "ext/shadow/shadow_tables.h"
#include "ext/testing/fts5_driver.h"
#include "ext/testing/fts5_memory_index.h"
#include "ext/testing/test_host.h"

namespace qv::ext::testing {
namespace {

using vtab::fts5::index::Totals;

// Setting QV_SEED to the seed printed by the model test replays the same steps. Text that doesn't
// start with a number parses as 0, which is then the seed, not the default.
unsigned test_seed() {
  const char* given = std::getenv("QV_SEED");
  return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 4242u;
}

// Lower-case ASCII words, so each one is indexed under its own spelling and can be looked up
// directly as a dictionary term.
const std::vector<std::string> kWords{"red", "green", "blue", "cyan", "teal", "gold", "rose", "jade", "onyx", "opal"};

using Rows = std::map<std::int64_t, std::pair<std::string, std::string>>;

// The table must already exist in the host, because its arguments are dereferenced unchecked. An
// unknown suffix gives root 0.
std::uint32_t root_of(TestHost& host, std::string_view table, std::string_view suffix) {
  for (const auto& s : host.arguments(table)->shadow_tables) {
    if (s.name == suffix) return s.root;
  }
  return 0;
}

// Values go in column order: a, b, then the two hidden fts5 columns, the one named after the table
// and rank. A plain row write leaves both null.
std::vector<Value> row_values(const std::string& a, const std::string& b) {
  return {*Value::owned_text(a), *Value::owned_text(b), Value::null(), Value::null()};
}

ByteVec bytes_of(const Value& v) {
  const ByteSpan s = v.bytes().span();
  return ByteVec(s.begin(), s.end());
}

// What the shadow tables and MATCH must show for the model's rows.
void check_against(TestHost& host, vtab::VirtualTable& table, const Rows& rows, const std::string& where) {
  const vtab::fts5::tokenize::Tokenizer tokenizer;
  Fts5MemoryIndex expected;
  // The expected index is built afresh from the surviving rows, so nothing of deleted, replaced or
  // rolled back rows may show in the stored bytes.
  for (const auto& [rowid, texts] : rows) expected.add(rowid, {texts.first, texts.second}, tokenizer);
  // Each term's doclists of every segment (pages of terms), oldest first, read as one.
  std::map<std::string, std::vector<ByteVec>> segments;
  // ASSERT macros return void and can't be used in this lambda, which returns a Result. It uses
  // EXPECT and then tests each value again before dereferencing it.
  ASSERT_TRUE(host.store().scan_keyed(root_of(host, "t", "idx"), [&](const shadow::Row& row) -> Result<bool> {
    EXPECT_TRUE(vtab::fts5::index::segment_packed(row[0].as_integer()));
    EXPECT_TRUE(row[2].is_integer()) << where << ": a page held in its dictionary row";
    const auto shadow = shadow::ShadowTables::of(*host.arguments("t"), {"idx", "data"});
    EXPECT_TRUE(shadow);
    if (!shadow) return false;
    const auto bytes = vtab::fts5::index::dictionary_page(host.store(), *shadow, row);
    EXPECT_TRUE(bytes && *bytes) << where;
    const auto page = bytes && *bytes ? vtab::fts5::index::decode_page(**bytes) : std::nullopt;
    EXPECT_TRUE(page) << where;
    if (page) {
      for (const auto& entry : *page) segments[entry.term].push_back(entry.doclist);
    }
    return true;
  }));
  std::map<std::string, ByteVec> stored;
  // A term may lie in several segments, and how it is spread depends on the commits and merges so
  // far. Only the combined doclist can be compared with the model.
  for (const auto& [term, lists] : segments) stored[term] = vtab::fts5::index::combine_segments(lists, false);
  std::size_t terms = 0;
  for (const std::string& word : kWords) {
    auto want = expected.doclists({word, false});
    ASSERT_TRUE(want);
    if (want->empty()) {
      // The test is on the key, so a word in no model row must be absent from every page, even
      // with an empty doclist.
      EXPECT_FALSE(stored.contains(word)) << where << " stale term " << word;
      continue;
    }
    ++terms;
    ASSERT_TRUE(stored.contains(word)) << where << " missing " << word;
    EXPECT_EQ(stored[word], want->front()) << where << " doclist of " << word;
  }
  // The loop above looks up known words only; comparing the counts catches any other term. If the
  // rows use 7 of the words, the dictionary must hold exactly 7 terms.
  EXPECT_EQ(stored.size(), terms) << where;
  auto totals_row = host.store().read_row(root_of(host, "t", "data"), 1);
  ASSERT_TRUE(totals_row && *totals_row);
  Totals want = expected.totals();
  // Pads the expected counts with zeros up to the table's two columns, in case the model's totals
  // list fewer.
  want.column_tokens.resize(2, 0);
  EXPECT_EQ(vtab::fts5::index::decode_totals((**totals_row)[1].bytes().span()), want) << where;
  for (const std::string& word : kWords) {
    std::vector<std::int64_t> model;
    for (const auto& [rowid, texts] : rows) {
      const auto a = tokenizer.tokens(texts.first);
      const auto b = tokenizer.tokens(texts.second);
      // A row with the word in both columns is listed once. The map runs in rowid order, so the
      // comparison below also demands ascending results without duplicates.
      if (std::find(a.begin(), a.end(), word) != a.end() || std::find(b.begin(), b.end(), word) != b.end())
        model.push_back(rowid);
    }
    // For "red" the query is "red OR re*", which sends an exact term and a prefix through one
    // expression. std::includes below needs both lists in ascending order.
    auto found = run_match(host, table, *Value::owned_text(word + " OR " + word.substr(0, 2) + "*"), false);
    ASSERT_TRUE(found) << found.error().to_string();
    std::vector<std::int64_t> got;
    for (const MatchRow& r : *found) got.push_back(r.rowid);
    // The prefix also finds other words beginning alike; the word's own rows must be among them.
    std::vector<std::int64_t> exact;
    auto plain = run_match(host, table, *Value::owned_text(word), false);
    ASSERT_TRUE(plain);
    for (const MatchRow& r : *plain) exact.push_back(r.rowid);
    EXPECT_EQ(exact, model) << where << " MATCH " << word;
    EXPECT_TRUE(std::includes(got.begin(), got.end(), model.begin(), model.end())) << where;
  }
}

// Gives 0 to 6 words, repeats allowed. Empty texts matter: such a row adds no terms but still
// counts as a row in the totals.
std::string random_text(std::mt19937& rng) {
  const int n = static_cast<int>(rng() % 7);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
  return out;
}

struct Model {
  Rows rows;
  std::optional<std::int64_t> largest;  // the table's largest-rowid cache
  // With a cached largest of 50 the next rowid is 51, even if row 50 has been deleted. Without a
  // cache it is one past the highest row, but at least 1: an empty table or one holding only row
  // -3 gives 1.
  std::int64_t next_rowid() const {
    if (largest) return *largest + 1;
    return (rows.empty() ? 0 : std::max<std::int64_t>(0, rows.rbegin()->first)) + 1;
  }
};

// Each step applies one random operation to the table and to `now`; `committed` is the state a
// ROLLBACK returns to. The stored bytes are compared only after a commit, while the outcome of
// each write is checked at once.
TEST(Fts5TableModel, RandomWritesSavepointsRollbacksCommits) {
  const unsigned seed = test_seed();
  std::printf("fts5 table model seed %u\n", seed);
  std::mt19937 rng(seed);
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a", "b"});
  ASSERT_TRUE(made);
  vtab::VirtualTable* table = *made;
  Model committed;
  Model now;
  std::vector<std::pair<std::int32_t, Model>> marks;  // SQL savepoints
  // Levels only grow and are never reused, so `marks` stays ordered from the outermost savepoint
  // to the innermost.
  std::int32_t next_level = 1;
  for (int step = 0; step < 1500; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const int op = static_cast<int>(rng() % 100);
    // Rowids run from -15 to 44, a range small enough for frequent collisions, deletes and
    // updates. The cast comes before the subtraction because the generator's result is unsigned
    // and would wrap.
    const std::int64_t rowid = static_cast<std::int64_t>(rng() % 60) - 15;
    if (op < 25) {
      const std::int64_t expected = now.next_rowid();
      const std::string a = random_text(rng), b = random_text(rng);
      auto r = host.write(*table, vtab::RowInsert{Value::null(), row_values(a, b)});
      ASSERT_TRUE(r) << where << r.error().to_string();
      ASSERT_EQ(**r, expected) << where;
      now.rows[expected] = {a, b};
      now.largest = expected;
    } else if (op < 40) {
      // About one insert in eight takes a rowid at the very bottom of the 64-bit range. The added
      // offset is 0 to 59, so the sum can't underflow, and 0 gives the minimum itself.
      const std::int64_t given = rng() % 8 == 0 ? std::numeric_limits<std::int64_t>::min() + (rowid + 15) : rowid;
      const std::string a = random_text(rng), b = random_text(rng);
      auto r = host.write(*table, vtab::RowInsert{Value::integer(given), row_values(a, b)});
      if (now.rows.contains(given)) {
        ASSERT_FALSE(r) << where;
        EXPECT_EQ(r.error().code(), PrimaryCode::Constraint);
      } else {
        ASSERT_TRUE(r) << where << r.error().to_string();
        now.rows[given] = {a, b};
        // An explicit rowid can raise the cache but never creates it: with 20 cached, inserting 44
        // makes the next automatic rowid 45.
        if (now.largest) now.largest = std::max(*now.largest, given);
      }
    } else if (op < 55) {
      // The rowid may not exist; the delete must succeed then too and change nothing. The cached
      // largest stays, so a deleted top rowid isn't handed out again while the cache lives.
      ASSERT_TRUE(host.write(*table, vtab::RowDelete{Value::integer(rowid)})) << where;
      now.rows.erase(rowid);
    } else if (op < 65) {
      if (!now.rows.contains(rowid)) continue;
      const std::string a = random_text(rng), b = random_text(rng);
      ASSERT_TRUE(host.write(*table, vtab::RowUpdate{Value::integer(rowid), Value::integer(rowid), row_values(a, b)}));
      now.rows[rowid] = {a, b};
    } else if (op < 72) {
      // A multi-row INSERT whose last row fails: its statement savepoint undoes the others.
      StoreHost h = host.write_host();
      // The store and the table each keep their own savepoint, so every call is made on both, the
      // store first. Level 1000 lies well above the SQL levels of a usual run, which opens about
      // 90.
      host.store().savepoint(1000);
      ASSERT_TRUE(table->savepoint(h, 1000));
      Model before = now;
      for (int k = 0; k < 3; ++k) {
        const std::int64_t r = now.next_rowid();
        ASSERT_TRUE(host.write(*table, vtab::RowInsert{Value::null(), row_values(random_text(rng), random_text(rng))}));
        // Placeholder texts are enough here: only the rowids are used, for the next automatic
        // rowid and the duplicate, before the whole model is restored.
        now.rows[r] = {"", ""};
        now.largest = r;
      }
      if (!now.rows.empty()) {
        auto dup = host.write(*table, vtab::RowInsert{Value::integer(now.rows.begin()->first), row_values("red", "")});
        ASSERT_FALSE(dup);
      }
      host.store().rollback_to(1000);
      ASSERT_TRUE(table->rollback_to(h, 1000));
      // Rolling back to a savepoint leaves it open, so it must still be released on both sides.
      host.store().release(1000);
      ASSERT_TRUE(table->release(h, 1000));
      now = before;
      // The undo also drops the cache: with rows up to 44 and 50 cached before the statement, the
      // next automatic rowid is 45.
      now.largest.reset();
    } else if (op < 78) {
      const std::int32_t level = next_level++;
      ASSERT_TRUE(host.savepoint(level));
      // The cache is dropped before the snapshot is taken, so the saved model carries none.
      now.largest.reset();
      marks.emplace_back(level, now);
    } else if (op < 82 && !marks.empty()) {
      const std::size_t pick = rng() % marks.size();
      ASSERT_TRUE(host.rollback_to(marks[pick].first));
      now = marks[pick].second;
      now.largest.reset();
      // The savepoint rolled back to stays open and the later ones go: with three marks and pick
      // 1, marks 0 and 1 remain.
      marks.resize(pick + 1);
    } else if (op < 85 && !marks.empty()) {
      const std::size_t pick = rng() % marks.size();
      ASSERT_TRUE(host.release(marks[pick].first));
      // Release also closes the picked savepoint, together with the later ones, and keeps their
      // changes, so `now` and its cache stay as they are.
      marks.resize(pick);
    } else if (op < 89) {
      // Without open savepoints, draws from 78 to 84 fall through to here too, so a ROLLBACK then
      // takes 11 draws in 100 instead of 4.
      ASSERT_TRUE(host.rollback());
      now = committed;
      now.largest.reset();
      marks.clear();
    } else {
      ASSERT_TRUE(host.commit()) << where;
      now.largest.reset();
      committed = now;
      marks.clear();
      if (rng() % 3 == 0) {
        // Reconnecting replaces the table object, so later steps must use the new pointer, and the
        // checks below then run on an object that took no part in the writes.
        auto again = host.reconnect("t");
        ASSERT_TRUE(again);
        table = *again;
      }
      // fts5 takes commands as inserts into the column named after the table, here the third
      // value, after a and b.
      auto check = host.write(*table, vtab::RowInsert{Value::null(), {Value::null(), Value::null(),
                                                                      *Value::owned_text("integrity-check"), Value::null()}});
      ASSERT_TRUE(check) << where << " " << check.error().to_string();
      check_against(host, *table, committed.rows, where);
      // A failed ASSERT inside the helper returns only from the helper, so the loop has to stop
      // itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Fts5TableModel, OneInsertWritesTheseBytes) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a"});
  ASSERT_TRUE(made);
  auto config = host.store().read_keyed(root_of(host, "t", "config"), {*Value::owned_text("version")}, 2);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((**config)[1].as_integer(), 4);
  auto r = host.write(**made, vtab::RowInsert{Value::null(), {*Value::owned_text("x y x"), Value::null(), Value::null()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 1);
  auto docsize = host.store().read_row(root_of(host, "t", "docsize"), 1);
  // "x y x" has three tokens, the repeated one counted twice. The row is read before the commit,
  // so the insert itself must write it.
  EXPECT_EQ(bytes_of((**docsize)[1]), (ByteVec{3}));
  ASSERT_TRUE(host.commit());
  // One segment (id 16: age 0, pages, level 0) of one page, keyed by its
  // last term and naming the `%_data` row of its bytes (the segment id
  // above 24 bits of page number): two entries, each the length of the
  // prefix shared with the one before, the rest of its term and its doclist.
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> stored;
  ASSERT_TRUE(host.store().scan_keyed(root_of(host, "t", "idx"), [&](const shadow::Row& row) -> Result<bool> {
    stored[{row[0].as_integer(), std::string(row[1].bytes().view())}] = row[2].as_integer();
    return true;
  }));
  // Segment 16, page 0: 16 shifted left by 24 bits is 268435456.
  constexpr std::int64_t kPage = std::int64_t{16} << 24;
  EXPECT_EQ(stored, (std::map<std::pair<std::int64_t, std::string>, std::int64_t>{{{16, "y"}, kPage}}));
  auto page = host.store().read_row(root_of(host, "t", "data"), kPage);
  ASSERT_TRUE(page && *page);
  // Both terms have a shared prefix of 0 and one byte of their own. The doclist of x takes 6 bytes
  // and that of y 5, as x occurs twice in the row.
  EXPECT_EQ(bytes_of((**page)[1]), (ByteVec{2, 0, 1, 'x', 6, 1, 1, 0, 2, 0, 2, 0, 1, 'y', 5, 1, 1, 0, 1, 1}));
  auto totals = host.store().read_row(root_of(host, "t", "data"), 1);
  EXPECT_EQ(bytes_of((**totals)[1]), (ByteVec{1, 1, 3}));
  auto content = host.store().read_row(root_of(host, "t", "content"), 1);
  // The content table keeps the text as it was given, in the column after the rowid.
  EXPECT_EQ((**content)[1].bytes().view(), "x y x");
}

}  // namespace
}  // namespace qv::ext::testing
