// Virtual tables of attached databases as their module sees them: each table
// is told its own database, hears the batch's events wherever it lives, and
// writes its shadow rows into its own database's file; shadow tables are
// known per database; the temp database's live in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/tests/two_files.h"
#include "engine/vtab/modules.h"
#include "ext/shadow/shadow_store.h"

namespace qv::engine {
namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

class EmptyCursor final : public ::qv::vtab::VirtualCursor {
 public:
  Result<void> filter(::qv::vtab::ModuleHost&, const ::qv::vtab::FilterRequest&) override { return {}; }
  Result<void> next() override { return {}; }
  bool eof() const override { return true; }
  Result<Value> column(::qv::vtab::ModuleHost&, std::size_t) override { return Value::null(); }
  Result<std::int64_t> rowid() override { return 0; }
};

// Column x; each insert goes into the shadow table <name>_rows (a text
// 'bad' fails); every event goes to the log as "<database>.<table> <event>".
class EventTable final : public ::qv::vtab::VirtualTable {
 public:
  EventTable(const ::qv::vtab::ModuleArguments& arguments, Log log)
      : name_(arguments.database + "." + arguments.table), log_(std::move(log)) {
    declaration_.columns.push_back(sql::DeclaredColumn::visible("x"));
    if (!arguments.shadow_tables.empty()) rows_ = arguments.shadow_tables.front().root;
  }
  const ::qv::vtab::TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(::qv::vtab::IndexQuery&) override { return {}; }
  Result<std::unique_ptr<::qv::vtab::VirtualCursor>> open() override {
    return std::unique_ptr<::qv::vtab::VirtualCursor>(std::make_unique<EmptyCursor>());
  }
  Result<std::optional<std::int64_t>> update(::qv::vtab::ModuleHost& host, const ::qv::vtab::RowChange& change) override {
    const auto* insert = std::get_if<::qv::vtab::RowInsert>(&change);
    if (!insert) return std::optional<std::int64_t>();
    QV_TRY_VOID(note("insert"));
    const Value& v = insert->values[0];
    if (v.is_text() && std::string_view(reinterpret_cast<const char*>(v.span().data()), v.span().size()) == "bad")
      return fail(DbError::detailed(code::kConstraint, "bad row"));
    QV_TRY(std::int64_t largest, host.shadow_store()->max_rowid(rows_));
    QV_TRY_VOID(host.shadow_store()->write_row(rows_, largest + 1, {Value::null(), v}));
    return std::optional<std::int64_t>(largest + 1);
  }
  Result<void> begin(::qv::vtab::ModuleHost&) override { return note("begin"); }
  Result<void> sync(::qv::vtab::ModuleHost&) override { return note("sync"); }
  Result<void> commit(::qv::vtab::ModuleHost&) override { return note("commit"); }
  Result<void> rollback(::qv::vtab::ModuleHost&) override { return note("rollback"); }
  Result<void> savepoint(::qv::vtab::ModuleHost&, std::int32_t) override { return note("savepoint"); }
  Result<void> rollback_to(::qv::vtab::ModuleHost&, std::int32_t) override { return note("rollback_to"); }

 private:
  Result<void> note(const char* what) {
    log_->push_back(name_ + " " + what);
    return {};
  }
  std::string name_;
  Log log_;
  ::qv::vtab::TableDeclaration declaration_;
  std::uint32_t rows_ = 0;
};

class EventModule final : public ::qv::vtab::Module {
 public:
  explicit EventModule(Log log) : log_(std::move(log)) {}
  std::string_view name() const override { return "events"; }
  Result<std::vector<::qv::vtab::ShadowTableSpec>> shadow_tables(const ::qv::vtab::ModuleArguments&) const override {
    return std::vector<::qv::vtab::ShadowTableSpec>{
        {"rows", "CREATE TABLE \"%_rows\"(id INTEGER PRIMARY KEY, x)", std::nullopt}};
  }
  Result<std::unique_ptr<::qv::vtab::VirtualTable>> connect(const ::qv::vtab::ModuleArguments& arguments,
                                                            bool) const override {
    return std::unique_ptr<::qv::vtab::VirtualTable>(std::make_unique<EventTable>(arguments, log_));
  }

 private:
  Log log_;
};

bool has(const Log& log, const std::string& line) { return std::ranges::find(*log, line) != log->end(); }

TEST(VtabAttachedModules, EventsDatabasesAndShadowRowsPerDatabase) {
  const std::string dir = testing::fresh_dir("vtab_attached_modules_");
  Log log = std::make_shared<std::vector<std::string>>();
  auto db = connect::Database::open(dir + "/main.tvb");
  ASSERT_TRUE(db) << db.error().to_string();
  DatabaseState& state = db->state();
  state.modules().registry.register_module(std::make_shared<EventModule>(log));
  connect::Connection c = db->connect();
  auto run = [&](const std::string& sql) {
    auto done = c.execute_batch(sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().to_string();
  };
  run("ATTACH '" + dir + "/aux.tvb' AS aux; CREATE VIRTUAL TABLE aux.v USING events; CREATE VIRTUAL TABLE v USING events");
  EXPECT_TRUE(has(log, "aux.v begin") && has(log, "aux.v commit") && has(log, "main.v commit"));

  // Every table hears the batch; the written one's rows are in its own file.
  log->clear();
  run("BEGIN; INSERT INTO aux.v VALUES('a'); INSERT INTO aux.v VALUES('b'); COMMIT");
  for (const char* line : {"aux.v begin", "main.v begin", "aux.v insert", "aux.v savepoint", "aux.v sync",
                           "aux.v commit", "main.v sync", "main.v commit"})
    EXPECT_TRUE(has(log, line)) << line;
  EXPECT_FALSE(has(log, "main.v insert"));
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM aux.v_rows"), 2);
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM main.v_rows"), 0);
  log->clear();
  run("BEGIN; INSERT INTO aux.v VALUES('c'); ROLLBACK");
  EXPECT_TRUE(has(log, "aux.v rollback") && has(log, "main.v rollback"));
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM aux.v_rows"), 2);

  // A failing statement rolls the attached table's module savepoint back
  // and its shadow rows with it.
  log->clear();
  auto failed = c.execute_batch("INSERT INTO aux.v VALUES('d'), ('bad')");
  EXPECT_FALSE(failed);
  EXPECT_TRUE(has(log, "aux.v rollback_to"));
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM aux.v_rows"), 2);

  // Shadow tables are known in their own database only.
  EXPECT_TRUE(vtab::is_shadow_table(state, 2, "V_ROWS"));
  EXPECT_TRUE(vtab::is_shadow_table(state, 0, "v_rows"));
  run("DROP TABLE main.v");
  EXPECT_FALSE(vtab::is_shadow_table(state, 0, "v_rows"));
  EXPECT_TRUE(vtab::is_shadow_table(state, 2, "v_rows"));

  // DETACH while the batch wrote there is refused, as SQLite refuses it;
  // after the batch the tables go with their database.
  auto locked = c.execute_batch("BEGIN; INSERT INTO aux.v VALUES('e'); DETACH aux");
  ASSERT_FALSE(locked);
  EXPECT_EQ(std::string(locked.error().message()), "database aux is locked");
  run("COMMIT; DETACH aux");
  EXPECT_FALSE(vtab::is_shadow_table(state, 2, "v_rows"));
  log->clear();
  run("ATTACH '" + dir + "/aux.tvb' AS again; INSERT INTO again.v VALUES('f')");
  EXPECT_TRUE(has(log, "again.v insert"));
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM again.v_rows"), 4);

  // The temp database's virtual tables keep their shadow tables there.
  run("CREATE VIRTUAL TABLE temp.w USING events; INSERT INTO w VALUES('g')");
  EXPECT_TRUE(has(log, "temp.w insert"));
  EXPECT_TRUE(vtab::is_shadow_table(state, 1, "w_rows"));
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM temp.w_rows"), 1);
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM main.sqlite_master WHERE name LIKE 'w%'"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
