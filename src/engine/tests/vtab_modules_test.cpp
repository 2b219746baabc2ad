// The module life cycle as a module sees it: the events of a batch and of
// each statement that writes through modules (its savepoint released on
// success, rolled back to on failure), CREATE VIRTUAL TABLE's refusals, the
// direct-only rule, shadow-table names, and generate_series without CREATE.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/tests/engine_pair.h"
#include "engine/vtab/modules.h"
#include "engine/vtab/stages.h"
#include "ext/vtab/fsdir.h"
#include "vfs/os.h"

namespace qv::engine {
namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// One column x; rows kept in memory; a write of 'bad' fails with a
// constraint error. Every event goes to the log.
std::string text_of(const Value& v) {
  if (v.is_integer()) return std::to_string(v.as_integer());
  // std::to_string() writes six decimals, so 1.0 comes out as "1.000000" and is cut to "1.0". That
  // keeps a real apart from the integer 1 in the log.
  if (v.is_real()) return std::to_string(v.as_real()).substr(0, 3);
  return std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size());
}

// Hands out every row whatever arguments filter() gets, and leaves it to the engine to drop those
// that do not match. With rows a, b and c, a filter for 'a' still yields all three, and the
// engine's own check of x keeps one.
class RecordingCursor final : public ::qv::vtab::VirtualCursor {
 public:
  // The rows are the cursor's own copy, taken when the table opens it, so a row inserted later
  // does not show up in a scan already running. The log is shared with the table and the module.
  RecordingCursor(std::vector<std::string> rows, Log log) : rows_(std::move(rows)), log_(std::move(log)) {}
  Result<void> filter(::qv::vtab::ModuleHost&, const ::qv::vtab::FilterRequest& request) override {
    // Goes back to the first row on every call, so a cursor filtered again for the next value of
    // an IN list starts afresh.
    at_ = 0;
    // A scan without arguments is not logged. That is why a plain SELECT leaves the log empty.
    if (request.arguments.empty()) return {};
    std::string line = "filter";
    for (const Value& v : request.arguments) line += " " + text_of(v);
    log_->push_back(line);
    return {};
  }
  Result<void> next() override {
    ++at_;
    return {};
  }
  bool eof() const override { return at_ >= rows_.size(); }
  Result<Value> column(::qv::vtab::ModuleHost&, std::size_t) override { return Value::owned_text(rows_[at_]); }
  // Rowids count from 1 in insertion order and so agree with the number update() returns for the
  // same row.
  Result<std::int64_t> rowid() override { return static_cast<std::int64_t>(at_ + 1); }

 private:
  std::vector<std::string> rows_;
  Log log_;
  std::size_t at_ = 0;
};

class RecordingTable final : public ::qv::vtab::VirtualTable {
 public:
  explicit RecordingTable(Log log) : log_(std::move(log)) { declaration_.columns.push_back(sql::DeclaredColumn::visible("x")); }
  const ::qv::vtab::TableDeclaration& declaration() const override { return declaration_; }
  // Takes every usable equality on x (the engine checks them again) and
  // claims any order asked for.
  Result<void> best_index(::qv::vtab::IndexQuery& query) override {
    // The false matters: filter() does not narrow the rows, so an equality reported as fully
    // applied would let every row through.
    for (std::size_t i = 0; i < query.constraints.size(); ++i)
      if (query.constraints[i].usable && query.constraints[i].column == 0 &&
          query.constraints[i].op == ::qv::vtab::ConstraintOp::Eq)
        query.use_constraint(i, false);
    // Logged once for each call that asks for an order, which lets a test count how often the
    // planner asked. Nothing is sorted here; the rows stay in insertion order.
    if (!query.order_by.empty()) {
      query.order_by_consumed = true;
      log_->push_back("ordered");
    }
    return {};
  }
  Result<std::unique_ptr<::qv::vtab::VirtualCursor>> open() override {
    return std::unique_ptr<::qv::vtab::VirtualCursor>(std::make_unique<RecordingCursor>(rows_, log_));
  }
  // Only inserts are carried out. Other changes return an empty rowid, log nothing and leave the
  // rows alone.
  Result<std::optional<std::int64_t>> update(::qv::vtab::ModuleHost&, const ::qv::vtab::RowChange& change) override {
    const auto* insert = std::get_if<::qv::vtab::RowInsert>(&change);
    if (!insert) return std::optional<std::int64_t>();
    const Value& v = insert->values[0];
    const std::string text(reinterpret_cast<const char*>(v.span().data()), v.span().size());
    // Logged before the value is checked, so a refused row appears as "insert bad" as well.
    log_->push_back("insert " + text);
    if (text == "bad") return fail(DbError::detailed(code::kConstraint, "bad row"));
    rows_.push_back(text);
    // The new rowid is the row count after the append: the first row gets 1, the second 2.
    return std::optional<std::int64_t>(static_cast<std::int64_t>(rows_.size()));
  }
  // The transaction methods only write their name to the log and always succeed. They do not touch
  // rows_, so a rollback leaves inserted rows in this table; tests should judge rollbacks by the
  // events, not by reading rows back. The savepoint number is not logged either.
  Result<void> begin(::qv::vtab::ModuleHost&) override { return note("begin"); }
  Result<void> sync(::qv::vtab::ModuleHost&) override { return note("sync"); }
  Result<void> commit(::qv::vtab::ModuleHost&) override { return note("commit"); }
  Result<void> rollback(::qv::vtab::ModuleHost&) override { return note("rollback"); }
  Result<void> savepoint(::qv::vtab::ModuleHost&, std::int32_t) override { return note("savepoint"); }
  Result<void> release(::qv::vtab::ModuleHost&, std::int32_t) override { return note("release"); }
  Result<void> rollback_to(::qv::vtab::ModuleHost&, std::int32_t) override { return note("rollback_to"); }

 private:
  Result<void> note(std::string what) {
    log_->push_back(std::move(what));
    return {};
  }
  Log log_;
  ::qv::vtab::TableDeclaration declaration_;
  std::vector<std::string> rows_;
};

class RecordingModule final : public ::qv::vtab::Module {
 public:
  explicit RecordingModule(Log log) : log_(std::move(log)) {}
  std::string_view name() const override { return "recorder"; }
  // Each connection to a table starts with no rows, but all of them write to the module's one log,
  // so events of several tables would be mixed in the order they happen.
  Result<std::unique_ptr<::qv::vtab::VirtualTable>> connect(const ::qv::vtab::ModuleArguments&, bool) const override {
    return std::unique_ptr<::qv::vtab::VirtualTable>(std::make_unique<RecordingTable>(log_));
  }

 private:
  Log log_;
};

// Each test gets its own in-memory database and an empty log. The connection is declared after the
// database and is therefore destroyed before it.
struct VtabModules : ::testing::Test {
  connect::Database db = *connect::Database::open(":memory:");
  connect::Connection c = db.connect();
  Log log = std::make_shared<std::vector<std::string>>();

  void SetUp() override { db.state().modules().registry.register_module(std::make_shared<RecordingModule>(log)); }
  // A failed ASSERT here ends only this helper. The calling test goes on to its next line, with
  // the failure recorded.
  void run(const std::string& sql) {
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  }
  // Empties the vector in place instead of replacing it, because the module, its tables and
  // cursors hold pointers to that same vector. Each call thus returns just the events since the
  // last one.
  std::vector<std::string> take() { return std::exchange(*log, {}); }
};

using Events = std::vector<std::string>;

TEST_F(VtabModules, EventsOfBatchesAndStatements) {
  run("CREATE VIRTUAL TABLE r USING recorder");
  EXPECT_EQ(take(), (Events{"begin", "sync", "commit"}));
  // Outside a batch: the statement's savepoint, then the commit.
  run("INSERT INTO r VALUES('a')");
  EXPECT_EQ(take(), (Events{"begin", "savepoint", "insert a", "release", "sync", "commit"}));
  // A failing statement inside a batch is rolled back to its savepoint; the
  // batch goes on and commits the rest.
  run("BEGIN; INSERT INTO r VALUES('b')");
  EXPECT_EQ(take(), (Events{"begin", "savepoint", "insert b", "release", "sync", "commit"}));
  auto failed = c.query("INSERT INTO r VALUES('c'), ('bad')");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), PrimaryCode::Constraint);
  // The module's own sentence reaches the caller unchanged, along with the constraint code.
  EXPECT_EQ(failed.error().message(), "bad row");
  // The first row was already accepted when the second failed, so both inserts are logged before
  // the statement is undone. Rolling back to a savepoint leaves it in place, hence the release
  // that follows.
  EXPECT_EQ(take(), (Events{"savepoint", "insert c", "insert bad", "rollback_to", "release"}));
  run("COMMIT");
  EXPECT_EQ(take(), (Events{"sync", "commit"}));
  // A batch rolled back tells the modules; a read sends nothing.
  run("BEGIN; INSERT INTO r VALUES('d'); ROLLBACK");
  EXPECT_EQ(take(), (Events{"begin", "savepoint", "insert d", "release", "sync", "commit", "rollback"}));
  run("SELECT * FROM r");
  EXPECT_EQ(take(), Events{});
}

TEST_F(VtabModules, InListsBecomeOneFilterCallPerDistinctValue) {
  run("CREATE VIRTUAL TABLE r USING recorder; INSERT INTO r VALUES('a'), ('b'), ('c')");
  // Drops the events of the setup, so that the first case sees its own only.
  take();
  struct Case {
    const char* sql;
    Events filters;
    std::size_t rows;
  };
  // A repeated value is filtered once and a NULL not at all, since an equality with NULL is never
  // true; a list of NULL alone makes no call. Two lists on x are taken as all pairs, 2 x 2 = 4
  // calls, of which only "b b" can match a row: the engine checks both equalities again, so the
  // other three calls yield nothing. Values are tried in the order they are written, as 'c' before
  // 'b' shows.
  const Case cases[] = {
      {"SELECT x FROM r WHERE x IN ('a', 'c', 'a', NULL)", {"filter a", "filter c"}, 2},
      {"SELECT x FROM r WHERE x IN (1, 1.0, 1)", {"filter 1", "filter 1.0"}, 0},
      {"SELECT x FROM r WHERE x IN ('a', 'b') AND x IN ('b', 'c')",
       {"filter a b", "filter a c", "filter b b", "filter b c"}, 1},
      {"SELECT x FROM r WHERE x IN (NULL)", {}, 0},
      // The planner asks whether the module gives the order (it does, but an
      // IN list taken one value at a time would not keep it); the scan's
      // answer that delivers the order is asked again without it.
      {"SELECT x FROM r WHERE x IN ('c', 'b') ORDER BY x", {"ordered", "ordered", "filter c", "filter b"}, 2},
      {"SELECT x FROM r WHERE x = 'b'", {"filter b"}, 1},
  };
  for (const Case& k : cases) {
    auto rows = c.query(k.sql);
    ASSERT_TRUE(rows) << k.sql << ": " << rows.error().to_string();
    EXPECT_EQ(rows->rows.size(), k.rows) << k.sql;
    // Taking the log also clears it for the next case, so this must run once per case.
    EXPECT_EQ(take(), k.filters) << k.sql;
  }
}

TEST_F(VtabModules, StageTimingsOnlyWhenRecorded) {
  run("CREATE VIRTUAL TABLE d USING fts5(body); INSERT INTO d VALUES('not recorded')");
  // The insert above ran with recording off and must not have been counted.
  EXPECT_EQ(vtab::module_stage_nanos().rows_handed, 0u);
  vtab::record_module_stages(true);
  // Switching recording on starts from zero; nothing has run since.
  EXPECT_EQ(vtab::module_stage_nanos().insert_rows, vtab::Nanos{0});
  run("INSERT INTO d VALUES('one'), ('two')");
  const vtab::ModuleStageNanos stages = vtab::module_stage_nanos();
  EXPECT_EQ(stages.rows_handed, 2u);
  EXPECT_GT(stages.store_writes, 0u);
  // Times differ from run to run, so only their relation is checked: a stage takes at least as
  // long as the part measured inside it. Equality is allowed for a clock too coarse to tell them
  // apart.
  EXPECT_GE(stages.insert_rows, stages.insert_preparation);
  EXPECT_GE(stages.module_writes, stages.module_updates);
  // The switch takes no database and so is not tied to this fixture; it is turned off here to keep
  // recording out of later tests. Reading the counters afterwards gives zero again.
  vtab::record_module_stages(false);
  EXPECT_EQ(vtab::module_stage_nanos().store_writes, 0u);
}

TEST_F(VtabModules, CreateRefusalsAndShadowNames) {
  auto not_creatable = c.query("CREATE VIRTUAL TABLE j USING json_each");
  ASSERT_FALSE(not_creatable);
  EXPECT_EQ(not_creatable.error().message(), "json_each may not be used with CREATE VIRTUAL TABLE");
  auto unknown = c.query("CREATE VIRTUAL TABLE u USING nosuch(a)");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such module: nosuch");
  // A module that refuses its arguments after its shadow tables were made leaves none behind.
  auto refused = c.query("CREATE VIRTUAL TABLE bad USING fts5(a, tokenize = 'nosuch')");
  ASSERT_FALSE(refused);
  auto left = c.query("SELECT count(*) FROM sqlite_schema");
  ASSERT_TRUE(left);
  // Covers all three refusals above: none of them may leave an entry in the schema.
  EXPECT_EQ(left->rows[0][0].view().as_integer(), 0);
  // The second statement names an unknown module yet succeeds, because the table already exists
  // and IF NOT EXISTS ends the matter before the module is needed.
  run("CREATE VIRTUAL TABLE IF NOT EXISTS r USING recorder; CREATE VIRTUAL TABLE IF NOT EXISTS r USING nosuch");
  // The apostrophe in the name tests quoting wherever the table name becomes part of other SQL,
  // such as the names of its shadow tables.
  run("CREATE VIRTUAL TABLE \"o'x\" USING fts5(body); INSERT INTO \"o'x\" VALUES('quoted name')");
  // The name is matched without regard to case, and the suffix has to be one that fts5 uses: _data
  // and _idx count, _other does not, nor does the table's own name.
  EXPECT_TRUE(vtab::is_shadow_table(db.state(), 0, "O'X_DATA"));
  EXPECT_TRUE(vtab::is_shadow_table(db.state(), 0, "o'x_idx"));
  EXPECT_FALSE(vtab::is_shadow_table(db.state(), 0, "o'x_other"));
  EXPECT_FALSE(vtab::is_shadow_table(db.state(), 0, "o'x"));
  auto found = c.query("SELECT body FROM \"o'x\" WHERE \"o'x\" MATCH 'quoted'");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->rows.size(), 1u);
}

TEST_F(VtabModules, DirectOnlyModulesOnlyFromTopLevelSql) {
  DatabaseState& state = db.state();
  state.modules().registry.register_module(std::make_shared<::qv::vtab::FsDirModule>(OsVfs::create()));
  // The module is registered after the database was opened, so the flag is cleared and the schemas
  // are loaded again before any query names fsdir.
  state.modules().eponymous_listed = false;
  ASSERT_TRUE(state.load_schemas());
  // Shows that the module works when named directly, so the refusals below come from the view and
  // the trigger.
  auto top = c.query("SELECT name FROM fsdir('/dev/null')");
  ASSERT_TRUE(top) << top.error().to_string();
  run("CREATE VIEW v AS SELECT name FROM fsdir('/dev/null')");
  // Creating the view succeeds; the refusal comes when it is queried. The trigger below behaves
  // alike: it can be created, and the insert that fires it fails.
  auto through_view = c.query("SELECT * FROM v");
  ASSERT_FALSE(through_view);
  EXPECT_EQ(through_view.error().message(), "unsafe use of virtual table \"fsdir\"");
  run("CREATE TABLE t(a); CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT name FROM fsdir('/dev/null'); END");
  auto through_trigger = c.query("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(through_trigger);
  EXPECT_EQ(through_trigger.error().message(), "unsafe use of virtual table \"fsdir\"");
}

TEST_F(VtabModules, GenerateSeriesWithoutCreate) {
  // generate_series is not in the oracle: its rows are the design's.
  struct Case {
    const char* sql;
    std::vector<std::int64_t> values;
  };
  // The end is included only if a step lands on it: 10, 6, 2 stops because -2 would pass 1. A
  // start above the end with the default step gives no rows and no error. In the IN case 9 lies
  // outside the series, so only 2 remains.
  const Case cases[] = {
      {"SELECT value FROM generate_series(1, 5)", {1, 2, 3, 4, 5}},
      {"SELECT value FROM generate_series(10, 1, -4)", {10, 6, 2}},
      {"SELECT value FROM generate_series(0, 20, 5) WHERE value > 5", {10, 15, 20}},
      {"SELECT value FROM generate_series(1, 3) WHERE value IN (2, 9)", {2}},
      {"SELECT value FROM generate_series(5, 1)", {}},
  };
  for (const Case& k : cases) {
    auto rows = c.query(k.sql);
    ASSERT_TRUE(rows) << k.sql << ": " << rows.error().to_string();
    std::vector<std::int64_t> got;
    for (const tree::OwnedRow& row : rows->rows) got.push_back(row[0].view().as_integer());
    // Compares the order as well as the values, though no query has an ORDER BY.
    EXPECT_EQ(got, k.values) << k.sql;
  }
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine {
namespace {

// The rows of a one-column query as text, or its error's message.
std::vector<std::string> texts_of(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  // An error becomes an ordinary entry, so a thread can record an expected failure as data and
  // leave the comparison to the main thread.
  if (!rows) return {"error: " + std::string(rows.error().message())};
  std::vector<std::string> out;
  for (const tree::OwnedRow& row : rows->rows) {
    const auto value = row[0].view();
    if (value.is_integer()) {
      out.push_back(std::to_string(value.as_integer()));
    } else {
      // Whatever is not an integer is read as bytes, so queries passed here should return integers
      // or text.
      const ByteSpan bytes = value.bytes();
      out.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  return out;
}

// The built-in modules and the description of their tables are made once and
// shared by every open, on any thread; a module one database registers is
// that database's alone.
TEST(BuiltInModules, SharedByOpensOnSeveralThreads) {
  constexpr int kThreads = 4;
  // Sized before any thread starts, and each thread appends only to its own element, so no lock is
  // needed. Resizing the outer vector while the threads run would break this.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      for (int open = 0; open < 3; ++open) {
        connect::Database db = *connect::Database::open(":memory:");
        // Only the first thread adds fsdir, while the others open databases at the same time; a
        // registration that leaked would turn their expected error into a count.
        if (t == 0) {
          DatabaseState& state = db.state();
          state.modules().registry.register_module(std::make_shared<::qv::vtab::FsDirModule>(OsVfs::create()));
          state.modules().eponymous_listed = false;
          // The extra entry makes the comparison at the end fail, as the expected lists have no
          // such text.
          if (!state.load_schemas()) seen[t].push_back("reload failed");
        }
        connect::Connection c = db.connect();
        for (const char* sql : {"SELECT group_concat(value) FROM generate_series(1, 3)",
                                "SELECT count(*) FROM pragma_table_info('sqlite_schema')",
                                "SELECT count(*) FROM fsdir('/dev/null')"})
          for (std::string& text : texts_of(c, sql)) seen[t].push_back(std::move(text));
      }
    });
  // All threads must be done before their results are read.
  for (std::thread& thread : threads) thread.join();
  // Three opens with three results each: the joined series, the five columns of sqlite_schema
  // (type, name, tbl_name, rootpage, sql), and the one row fsdir gives for /dev/null.
  const std::vector<std::string> with_fsdir{"1,2,3", "5", "1", "1,2,3", "5", "1", "1,2,3", "5", "1"};
  const std::vector<std::string> without{"1,2,3", "5", "error: no such table: fsdir",
                                         "1,2,3", "5", "error: no such table: fsdir",
                                         "1,2,3", "5", "error: no such table: fsdir"};
  EXPECT_EQ(seen[0], with_fsdir);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], without) << t;
}

}  // namespace
}  // namespace qv::engine
