// The write roads besides the row at a time: rowid choice at the 64-bit
// limit, the bulk build and its rowid set, the cached INSERT and the reused
// prepared UPDATE.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <limits>

#include "exec/write/bulk.h"
#include "exec/write/cached_insert.h"
#include "exec/write/index_entries.h"
#include "exec/write/keys.h"
#include "exec/write/prepared_update.h"
#include "exec/write/rowid.h"
#include "exec/testing/dml_harness.h"

namespace qv::exec {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Answers with preset values: one flag speaks for whichever rowid is asked about, so a test can
// make the whole rowid space look taken.
struct FixedKeys final : dml::RowidKeys {
  std::int64_t largest = 0;
  bool all_held = false;
  Result<bool> holds(std::int64_t) override { return all_held; }
  Result<std::int64_t> highest() override { return largest; }
};

TEST(DmlRowid, NextAfterLargestThenRandomAtTheLimit) {
  FixedKeys keys;
  // While this is empty the allocator has to ask keys.highest(); afterwards it can count on from
  // the cached value.
  std::optional<std::int64_t> cache;
  EXPECT_EQ(*dml::insert::allocate_rowid(cache, keys, false), 1);
  // FixedKeys still reports 0 as the largest, so without the cache this call would give 1 again.
  EXPECT_EQ(*dml::insert::allocate_rowid(cache, keys, false), 2);  // from the cache
  keys.largest = kMax;
  // Without the reset the allocator would go on from the cached 2 and would not see the new
  // largest rowid.
  cache.reset();
  // The chosen rowid is random, so the test checks its range over three draws and not an exact
  // value.
  for (int i = 0; i < 3; ++i) {
    auto id = dml::insert::allocate_rowid(cache, keys, false);
    ASSERT_TRUE(id);
    EXPECT_GE(*id, 1);
    EXPECT_LE(*id, std::int64_t{1} << 62);
    EXPECT_EQ(cache, kMax);  // the next one searches again
  }
  // Each candidate now counts as taken, so the random search has to give up with an error and not
  // loop on.
  keys.all_held = true;
  auto full = dml::insert::allocate_rowid(cache, keys, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), PrimaryCode::Full);
  EXPECT_EQ(full.error().detail(), "no unused rowid was found in 100 attempts");
  cache.reset();
  // With the AUTOINCREMENT flag set, the limit is an error too. The empty detail tells this
  // refusal from the exhausted search above.
  auto autoincrement = dml::insert::allocate_rowid(cache, keys, true);
  ASSERT_FALSE(autoincrement);
  EXPECT_EQ(autoincrement.error().code(), PrimaryCode::Full);
  EXPECT_EQ(autoincrement.error().detail(), "");
}

// Converts whatever a sequence table holds to an integer. Text counts by its numeric prefix after
// leading space and sign, a real is cut toward zero and capped at the 64-bit limit, and NULL or
// text without a number gives 0.
TEST(DmlRowid, StoredSequenceValues) {
  const std::string text = " +42abc";
  EXPECT_EQ(dml::sequence::seq_value(Datum::text(text)), 42);
  EXPECT_EQ(dml::sequence::seq_value(Datum::real(1e300)), kMax);
  EXPECT_EQ(dml::sequence::seq_value(Datum::real(-2.7)), -2);
  EXPECT_EQ(dml::sequence::seq_value(Datum::null()), 0);
  EXPECT_EQ(dml::sequence::seq_value(Datum::text(std::string_view("x"))), 0);
}

TEST(DmlBulk, KeysHashOnlyFromTheFirstOutOfOrderRowid) {
  dml::insert::bulk::BulkKeys keys;
  // An empty set reports 0 as its largest, so counting on from it starts at rowid 1.
  EXPECT_EQ(*keys.highest(), 0);
  EXPECT_FALSE(*keys.holds(1));
  keys.insert(5);
  EXPECT_FALSE(keys.hashed());
  // 3 after 5 is the first step back, and from here on the set is hashed.
  keys.insert(3);
  EXPECT_TRUE(keys.hashed());
  keys.insert(4);
  EXPECT_TRUE(keys.contains(5));
  EXPECT_TRUE(keys.contains(3));
  EXPECT_FALSE(keys.contains(6));
  // The largest stays 5 although 4 was inserted last.
  EXPECT_EQ(*keys.highest(), 5);
}

TEST(DmlBulk, KeysAskingTheWrittenRowsKeepOnlyTheLargest) {
  dml::insert::bulk::BulkKeys keys;
  for (std::int64_t rowid : {2, 3}) keys.insert(rowid);
  std::vector<std::int64_t> asked;
  // From here the set drops its own list and asks this callback about rowids that may be written.
  // The callback records each question, so the test can also see which lookups were answered
  // without it.
  keys.ask_written([&](std::int64_t rowid) -> Result<bool> {
    asked.push_back(rowid);
    return rowid == 3;
  });
  EXPECT_TRUE(keys.rowids().empty());
  keys.insert(7);
  EXPECT_TRUE(keys.rowids().empty());
  // 8 lies above the largest rowid, 7, so the answer is no without a question; it is missing from
  // asked below.
  EXPECT_FALSE(*keys.holds(8));
  EXPECT_TRUE(*keys.holds(3));
  EXPECT_FALSE(*keys.holds(5));
  // An insert below the largest must not lower it, so highest() still gives 7.
  keys.insert(5);
  EXPECT_EQ(*keys.highest(), 7);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{3, 5}));
}

TEST(DmlBulk, ShapesThatQualify) {
  testing::DmlHarness h({"CREATE TABLE t(a, b, c)", "CREATE TABLE ai(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"});
  // at_once is the expected answer of runs_rows_at_once and shape that of bulk_shape_with. The two
  // are independent, as the first and last cases show.
  struct Case {
    const char* sql;
    bool at_once;
    bool shape;
  };
  // Only parameters in column order, one row of them, run at once: swapping ?1 and ?2, a constant
  // or a second row ends that but keeps the bulk shape. RETURNING and OR IGNORE rule out both.
  const Case cases[] = {
      {"INSERT INTO t VALUES(?1, ?2, ?3)", true, true},  {"INSERT INTO t VALUES(?2, ?1, ?3)", false, true},
      {"INSERT INTO t VALUES(?1, ?2, 5)", false, true},  {"INSERT INTO t VALUES(?1, ?2, ?3), (?4, ?5, ?6)", false, true},
      {"INSERT INTO t VALUES(1, 2, 3) RETURNING a", false, false}, {"INSERT OR IGNORE INTO t VALUES(1, 2, 3)", false, false},
      {"INSERT INTO ai(v) VALUES(?1)", true, false},  // rows at once, but never a bulk build
  };
  // The statements are only bound, not run, so the cases do not affect one another.
  for (const Case& c : cases) {
    auto bound = h.bind(c.sql);
    ASSERT_TRUE(bound) << c.sql;
    EXPECT_EQ(dml::insert::bulk::runs_rows_at_once(*bound->insert()), c.at_once) << c.sql;
    EXPECT_EQ(dml::insert::bulk::bulk_shape_with(*bound->insert(), true), c.shape) << c.sql;
  }
}

// many_rows(2) gives "INSERT INTO t VALUES(1, 0, 'r0'), (2, 1, 'r1')". Ids count up from the
// second argument, while a cycles through 0 to 6 and b starts at 'r0' on each call.
std::string many_rows(int n, int from = 1) {
  std::string sql = "INSERT INTO t VALUES";
  for (int i = 0; i < n; ++i)
    sql += std::string(i ? ", " : "") + "(" + std::to_string(from + i) + ", " + std::to_string(i % 7) + ", 'r" +
           std::to_string(i) + "')";
  return sql;
}

TEST(DmlBulk, EmptyTableTakesTheBulkRoadAndADuplicateRowidWritesNothing) {
  testing::DmlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)", "CREATE INDEX ta ON t(a) WHERE a > 3",
                         "CREATE INDEX tb ON t(b)"});
  // The second row 7 comes after 1500 good rows, so anything written before the refusal would show
  // up in the tree below.
  std::string duplicate = many_rows(1500) + ", (7, 0, 'again')";
  auto refused = h.exec(duplicate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().extended_code, code::kConstraintPrimarykey);
  EXPECT_EQ(std::string(refused.error().message()), "UNIQUE constraint failed: t.id");
  const sql::TableInfo* t = h.schema().find_table("main", "t");
  EXPECT_TRUE(h.tree_rows(t->root)->empty());
  auto done = h.exec(many_rows(2000));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->changes, 2000);
  // The refused statement counts as a bulk run too. It left the table empty, so the next one could
  // take the same road.
  EXPECT_EQ(h.bulk_runs(), 2u);
  EXPECT_EQ(h.tree_rows(t->root)->size(), 2000u);
  std::size_t partial = 0;
  // Counts the rows that ta's WHERE a > 3 admits, those with i % 7 of 4, 5 or 6: 285 full cycles
  // give 855, and the five rows left over add one, so 856.
  for (int i = 0; i < 2000; ++i) partial += i % 7 > 3;
  EXPECT_EQ(h.tree_rows(t->indexes[0].root)->size(), partial);
  EXPECT_EQ(h.tree_rows(t->indexes[1].root)->size(), 2000u);
  // A table that holds a row goes row by row.
  auto more = h.exec(many_rows(1100, 5000));
  ASSERT_TRUE(more);
  // The count stays at 2, so this insert did not go through the bulk build. Its ids, 5000 to 6099,
  // do not touch the stored 1 to 2000, and the table ends with 3100 rows.
  EXPECT_EQ(h.bulk_runs(), 2u);
  EXPECT_EQ(h.tree_rows(t->root)->size(), 3100u);
}

TEST(DmlCached, ReusedWhileTheLayoutObjectStays) {
  testing::DmlHarness h({"CREATE TABLE t(a, b)"});
  auto bound = h.bind("INSERT INTO t VALUES(?1, ?2 + 1)");
  ASSERT_TRUE(bound);
  // The caller owns the cell and passes the same one on each run; insert_cached leaves its entry
  // there for the next.
  dml::insert::cached::CacheCell cell;
  for (int run = 0; run < 2; ++run) {
    // The runs bind (0, 0) and then (1, 10). With ?2 + 1 the second row must be (1, 11), so values
    // kept from the first run would show.
    h.params().set(1, Value::integer(run));
    h.params().set(2, Value::integer(10 * run));
    auto done = dml::insert::cached::insert_cached(*bound->insert(), h, h.params(), std::nullopt, cell);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  const auto first = cell.entry;
  ASSERT_TRUE(first);
  const sql::TableInfo* t = h.schema().find_table("main", "t");
  auto rows = h.tree_rows(t->root);
  ASSERT_EQ(rows->size(), 2u);
  // Position 0 of a stored row is the rowid, so a is at 1 and b at 2.
  EXPECT_EQ((*rows)[1][1].view().as_integer(), 1);
  EXPECT_EQ((*rows)[1][2].view().as_integer(), 11);
  // Replaces the layout object for t's tree. An entry built on the former one must not be used
  // again, so the next run has to put a different entry in the cell.
  h.renew_layout(t->root);
  ASSERT_TRUE(dml::insert::cached::insert_cached(*bound->insert(), h, h.params(), std::nullopt, cell));
  EXPECT_NE(cell.entry, first);
}

TEST(DmlPreparedUpdate, ReusedAcrossRunsWithNewParameterValues) {
  testing::DmlHarness h({"CREATE TABLE t(a, b)"});
  ASSERT_TRUE(h.exec("INSERT INTO t VALUES(1, 1), (2, 2)"));
  auto bound = h.bind("UPDATE t SET b = ?1");
  ASSERT_TRUE(bound);
  // The caller picks the rows to update by rowid. The table was empty before the insert, so its
  // two rows got 1 and 2.
  const std::vector<OwnedRow> keys = {{OwnedDatum::integer(1)}, {OwnedDatum::integer(2)}};
  dml::update::PreparedSlot slot;
  h.params().set(1, Value::integer(7));
  ASSERT_TRUE(dml::update::update_cached(*bound->update(), h, h.params(), keys, slot));
  const auto first = slot.prepared;
  ASSERT_TRUE(first);
  h.params().set(1, Value::integer(9));
  auto done = dml::update::update_cached(*bound->update(), h, h.params(), keys, slot);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->count, 2u);
  // The same prepared object served both runs, yet the rows below hold 9, so the parameters are
  // read on each run and not fixed at preparation.
  EXPECT_EQ(slot.prepared, first);
  auto rows = h.tree_rows(h.schema().find_table("main", "t")->root);
  EXPECT_EQ((*rows)[0][2].view().as_integer(), 9);
  EXPECT_EQ((*rows)[1][2].view().as_integer(), 9);
}

TEST(DmlChecks, VectorColumnsTakeArraysOfTheirWidth) {
  testing::DmlHarness h({"CREATE TABLE v(x VECTOR(3))"});
  const std::string reason = "cannot store this value in v.x: ";
  const std::string declared = ", and the column is declared VECTOR(3)";
  struct Case {
    const char* value;
    // The middle part of the expected message; the column name before it and the declared width
    // after it are the same for each refusal.
    const char* fault;  // null when the value is stored
  };
  // '[1, 2]' is a vector of the wrong width, while 42 and 'abc' are no vectors at all, and the
  // messages differ. The longer blob has the 12 bytes of three components, so it passes the width
  // check and is refused for a component's value; the shorter has 4 bytes and fails on width.
  const Case cases[] = {
      {"'[1, 2, 3]'", nullptr},
      {"NULL", nullptr},
      {"'[1, 2]'", "it is not a vector of the declared width"},
      {"42", "it is not a vector"},
      {"'abc'", "it is not a vector"},
      {"x'000080ff0000803f0000803f'", "one of its components is not a finite number"},
      {"x'0000803f'", "it is not a vector of the declared width"},
  };
  for (const Case& c : cases) {
    auto done = h.exec(std::string("INSERT INTO v VALUES(") + c.value + ")");
    if (!c.fault) {
      EXPECT_TRUE(done) << c.value << ": " << done.error().to_string();
      continue;
    }
    ASSERT_FALSE(done) << c.value;
    EXPECT_EQ(done.error().extended_code, code::kConstraintDatatype);
    EXPECT_EQ(std::string(done.error().message()), reason + c.fault + declared) << c.value;
  }
  auto rows = h.tree_rows(h.schema().find_table("main", "v")->root);
  // Only the first two cases store a row, so a refused value has left nothing behind.
  ASSERT_EQ(rows->size(), 2u);
  // The text '[1, 2, 3]' is stored as a blob of three 4-byte components, not as the text that was
  // written.
  EXPECT_TRUE((*rows)[0][1].view().is_blob());
  EXPECT_EQ((*rows)[0][1].view().bytes().size(), 12u);
}

TEST(DmlKeys, OneRowPerTargetAndTreeOrder) {
  auto row = [](std::int64_t key, std::int64_t value) { return OwnedRow{OwnedDatum::integer(key), OwnedDatum::integer(value)}; };
  // The result keeps the order in which the keys first appear, 4, 2, 9, and is not sorted.
  const std::vector<OwnedRow> joined = dml::keys::one_row_per_target({row(4, 1), row(2, 2), row(4, 3), row(9, 4)}, 1);
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0][1].view().as_integer(), 3);  // the later row, where key 4 first appeared
  EXPECT_EQ(joined[1][0].view().as_integer(), 2);
  EXPECT_EQ(joined[2][0].view().as_integer(), 9);

  // sorted_keys orders and compares by the tree whose root it gets. The NOCASE key of w is what
  // makes "a" and "A" one key below.
  testing::DmlHarness h({"CREATE TABLE t(a)", "CREATE TABLE w(k TEXT COLLATE NOCASE PRIMARY KEY) WITHOUT ROWID"});
  // 5, 3, 5, 1 comes back as 1, 3, 5: sorted, with the repeated 5 dropped.
  auto ints = dml::entries::sorted_keys(h, h.schema().find_table("main", "t")->root,
                                        {{OwnedDatum::integer(5)}, {OwnedDatum::integer(3)}, {OwnedDatum::integer(5)},
                                         {OwnedDatum::integer(1)}});
  ASSERT_TRUE(ints);
  ASSERT_EQ(ints->size(), 3u);
  EXPECT_EQ((*ints)[0][0].view().as_integer(), 1);
  EXPECT_EQ((*ints)[2][0].view().as_integer(), 5);
  auto texts = dml::entries::sorted_keys(h, h.schema().find_table("main", "w")->root,
                                         {{OwnedDatum::text("b")}, {OwnedDatum::text("a")}, {OwnedDatum::text("A")}});
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)[0][0], OwnedDatum::text("a"));  // "A" encodes as "a" did and is dropped
}

// "-3" for the removal of row 3, "+3:a" for a write of row 3 with v = 'a'.
std::vector<std::string> change_texts(const std::vector<dml::CapturedChange>& changes) {
  std::vector<std::string> out;
  for (const dml::CapturedChange& c : changes) {
    // The first value of a captured row is its id and the second is v, so this works only for
    // tables of that shape.
    std::string text = (c.removed ? "-" : "+") + std::to_string(c.row[0].view().as_integer());
    const tree::Datum v = c.row[1].view();
    // Reads v as raw bytes, so v must hold text. A removal shows the id alone.
    if (!c.removed) text += ":" + std::string(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
    out.push_back(std::move(text));
  }
  return out;
}

TEST(DmlCapture, CapturedTablesHandOverEveryRowChangeInOrder) {
  testing::DmlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE)", "CREATE TABLE log(x)",
                         "CREATE TRIGGER d AFTER DELETE ON log BEGIN DELETE FROM t WHERE id = old.x; END",
                         "CREATE TRIGGER i AFTER INSERT ON log BEGIN INSERT INTO t VALUES(new.x, 'z'); END"});
  // Capture goes by the root of the table's tree. Only t is entered, so the writes to log itself
  // do not appear in the lists below.
  h.captured.insert(h.schema().find_table("main", "t")->root);
  struct Case {
    const char* sql;
    std::vector<std::string> changes;
  };
  // The cases share one database and must stay in this order. After the first three, t holds 1:ac
  // and 7:bc. REPLACE then trades row 1 for 3:ac, the upsert makes that 3:u, and row 9 comes and
  // goes through log, which leaves 3 and 7 for the last DELETE.
  const Case cases[] = {
      {"INSERT INTO t VALUES(1, 'a'), (2, 'b')", {"+1:a", "+2:b"}},
      // A row written over its stored row comes after that row's removal.
      {"UPDATE t SET v = v || 'c'", {"-1", "+1:ac", "-2", "+2:bc"}},
      // A new row id: the old row goes, the new one comes.
      {"UPDATE t SET id = 7 WHERE id = 2", {"-2", "+7:bc"}},
      // The row REPLACE removes under another row id goes first.
      {"INSERT OR REPLACE INTO t VALUES(3, 'ac')", {"-1", "+3:ac"}},
      {"INSERT INTO t VALUES(3, 'x') ON CONFLICT(id) DO UPDATE SET v = 'u'", {"-3", "+3:u"}},
      // Rows the triggers write are captured where they happen.
      {"INSERT INTO log VALUES(9)", {"+9:z"}},
      {"DELETE FROM log", {"-9"}},
      {"DELETE FROM t", {"-3", "-7"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(h.exec(c.sql)) << c.sql;
    // The list covers just the statement that ran last, not those of earlier cases.
    EXPECT_EQ(change_texts(h.changes), c.changes) << c.sql;
  }
}

// Runs the job on a thread with the given stack, by default the one a
// statement thread gets (the binder measures the room it has left).
void on_statement_stack(const std::function<void()>& job, std::size_t stack_bytes = std::size_t{256} << 20) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // pthread_create takes a plain function and one void pointer. A lambda without captures converts
  // to the function, and the address of the job travels as the pointer.
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // The cast drops const only to fit the void pointer; body puts it back before the call. On
  // failure the assertion returns, so a thread that was not started is not joined.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&job)), 0);
  // The job and the locals it captures by reference belong to the caller, so this function must
  // not return before the thread ends. The join also lets the caller read the results.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A chain of triggers, each writing the next table, nests as deep as the
// trigger limit allows; one more level is refused with the limit's text.
TEST(DmlTriggers, NestToTheDepthLimit) {
  // Builds tables t0 to t(n-1) and a trigger on each but the last, so n tables give n - 1 nested
  // triggers and the chain ends by itself.
  auto chain = [](int tables) {
    std::vector<std::string> creates;
    for (int i = 0; i < tables; ++i) creates.push_back("CREATE TABLE t" + std::to_string(i) + "(a)");
    for (int i = 0; i + 1 < tables; ++i)
      creates.push_back("CREATE TRIGGER g" + std::to_string(i) + " AFTER INSERT ON t" + std::to_string(i) +
                        " BEGIN INSERT INTO t" + std::to_string(i + 1) + " VALUES(NEW.a + 1); END");
    return creates;
  };
  // Filled on the thread and checked after it. The starting values matter: deep stays empty on
  // success, while last_value and refused keep values that fail the checks if their result is
  // missing.
  std::string deep, refused;
  std::int64_t last_value = -1;
  on_statement_stack([&] {
    // 1001 tables make 1000 triggers, exactly the limit. Each adds 1 to the value, so 0 in t0
    // arrives in t1000 as 1000.
    testing::DmlHarness h(chain(1001));
    auto done = h.exec("INSERT INTO t0 VALUES(0)");
    if (!done) deep = done.error().to_string();
    auto last = h.tree_rows(h.schema().find_table("main", "t1000")->root);
    if (last && last->size() == 1) last_value = (*last)[0][1].view().as_integer();
    // One more table makes 1001 nested triggers, the first depth that must be refused.
    testing::DmlHarness over(chain(1002));
    auto too_deep = over.exec("INSERT INTO t0 VALUES(0)");
    if (!too_deep) refused = std::string(too_deep.error().message());
  });
  EXPECT_EQ(deep, "");
  EXPECT_EQ(last_value, 1000);
  EXPECT_EQ(refused, "too many levels of trigger recursion: the limit is 1000");
}

// A trigger re-entering itself without end under recursive_triggers, run on
// a thread of the given stack: the statement's error and the rows it left.
struct Reentry {
  std::string refused;
  // Starts at 1, so a tree that could not be read does not pass for an empty table.
  std::size_t rows = 1;
};
Reentry run_endless_reentry(std::size_t stack_bytes) {
  Reentry out;
  on_statement_stack(
      [&] {
        // The harness is built and used on the new thread, so the statement's whole nesting runs
        // on the stack under test.
        testing::DmlHarness h({"CREATE TABLE t(a)",
                               "CREATE TRIGGER ti AFTER INSERT ON t BEGIN INSERT INTO t VALUES(NEW.a + 1); END"});
        // Without this setting a trigger does not fire itself again, and the insert would end
        // after one level.
        EXPECT_TRUE(h.exec("PRAGMA recursive_triggers = ON"));
        auto done = h.exec("INSERT INTO t VALUES(1)");
        if (!done) out.refused = std::string(done.error().message());
        // Read after the statement has failed, so rows left over from the nested inserts would be
        // counted.
        auto left = h.tree_rows(h.schema().find_table("main", "t")->root);
        if (left) out.rows = left->size();
      },
      stack_bytes);
  return out;
}

// Under recursive_triggers a trigger re-entering itself without end stops at
// the same limit and the statement is undone.
TEST(DmlTriggers, ReentryStopsAtTheDepthLimit) {
  // With 256 MiB the trigger limit is reached before the stack gets short, so the exact text can
  // be expected here.
  const Reentry r = run_endless_reentry(std::size_t{256} << 20);
  EXPECT_EQ(r.refused, "too many levels of trigger recursion: the limit is 1000");
  EXPECT_EQ(r.rows, 0u);
}

// On an ordinary caller thread of 1 or 8 MiB the same re-entry answers the
// depth error before the stack runs out, and the statement is undone.
TEST(DmlTriggers, ReentryOnSmallStacksAnswersTheDepthError) {
  // The trigger's own limit, or the evaluator's where its frames are larger
  // (the sanitizers' are) and it meets the edge of the stack first.
  const std::string kTriggerDepth = "too many levels of trigger recursion";
  const std::string kExpressionDepth = "expression tree depth exceeded";
  for (const std::size_t mib : {std::size_t{1}, std::size_t{8}}) {
    const Reentry r = run_endless_reentry(mib << 20);
    EXPECT_TRUE(r.refused.starts_with(kTriggerDepth) || r.refused.starts_with(kExpressionDepth))
        << mib << " MiB: " << r.refused;
    EXPECT_EQ(r.rows, 0u) << mib << " MiB";
  }
}

// A statement nested deep in subqueries on an ordinary 1 MiB caller thread
// is planned and run, or answers a depth error, without running out of stack.
TEST(DmlTriggers, DeepSubqueriesOnASmallStackAnswerOrFail) {
  // Whether a depth runs or is refused is left open, as both outcomes are accepted below.
  for (const int depth : {50, 400, 990}) {
    std::string sql = "INSERT INTO t SELECT a FROM ";
    // A depth of 2 gives "INSERT INTO t SELECT a FROM (SELECT a FROM (SELECT a FROM (SELECT 1 AS
    // a)))". The innermost query closes itself, so the second loop adds one parenthesis for each
    // turn of this one.
    for (int i = 0; i < depth; ++i) sql += "(SELECT a FROM ";
    sql += "(SELECT 1 AS a)";
    for (int i = 0; i < depth; ++i) sql += ")";
    // Set as the job's last step, so it stays false if the thread did not start or the job did not
    // reach its end.
    bool finished = false;
    std::string outcome;
    on_statement_stack(
        [&] {
          testing::DmlHarness h({"CREATE TABLE t(a)"});
          auto done = h.exec(sql);
          outcome = done ? "done" : std::string(done.error().message());
          finished = true;
        },
        std::size_t{1} << 20);
    EXPECT_TRUE(finished) << depth;
    // Another error, such as a syntax error from badly built text, does not count as a depth
    // refusal and fails here.
    EXPECT_TRUE(outcome == "done" || outcome.find("depth exceeded") != std::string::npos) << depth << ": " << outcome;
  }
}

}  // namespace
}  // namespace qv::exec
