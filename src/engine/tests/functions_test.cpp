// What the application adds to SQL: scalar and aggregate functions,
// collations and the authorizer, each reachable from statements; the
// compile options; the report of the open's log replay.

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "base/compile_options.h"
#include "engine/connect.h"
#include "engine/outcomes.h"
#include "engine/plan_cache.h"
#include "engine/vtab/modules.h"
#include "engine/tests/engine_pair.h"
#include "sql/function_registry.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

using Lines = std::vector<std::string>;
constexpr std::uint32_t kDeterministic = sql::ExternalFunction::kDeterministic;

// EXPECT is used because the fatal ASSERT macros contain a bare return and cannot stand in a
// function that returns a value.
connect::Database memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on
// with its next statement.
void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// Each row as its values joined by "|"; texts as they are.
Lines lines(connect::Connection& c, const std::string& sql) {
  auto out = c.query(sql);
  // A failed query becomes one line starting with "error: ", so a table of expected lines can hold
  // successes and failures alike.
  if (!out) return {"error: " + std::string(out.error().message())};
  Lines result;
  for (const oracle::Row& row : testing::cells_of(out->rows)) {
    std::string line;
    for (const oracle::Cell& cell : row) {
      if (!line.empty()) line += '|';
      // Integers are written in decimal and NULL as the word; a cell of another type contributes
      // its bytes unchanged.
      if (cell.type == oracle::Type::Integer) line += std::to_string(cell.integer);
      else if (cell.type == oracle::Type::Null) line += "NULL";
      else line += cell.bytes;
    }
    result.push_back(std::move(line));
  }
  return result;
}

// Gives the bare message, without the "error: " prefix that lines() adds. A query that succeeds
// yields "no error", which then shows up in the failed comparison.
std::string error_of(connect::Connection& c, const std::string& sql) {
  auto out = c.query(sql);
  return out ? "no error" : std::string(out.error().message());
}

// A text compared with its letters reversed: "ab" sorts as "ba".
std::weak_ordering reversed(ByteSpan a, ByteSpan b) {
  // Walks both spans from their last byte. When one is a suffix of the other, the shorter sorts
  // first: "b" comes before "ab", as "b" is a prefix of "ba".
  return std::lexicographical_compare_three_way(a.rbegin(), a.rend(), b.rbegin(), b.rend()) <=> 0;
}

// A text compared with ASCII letters folded.
std::weak_ordering loose(ByteSpan a, ByteSpan b) {
  // Adding 32 takes 'A' (65) to 'a' (97). Bytes outside A to Z pass unchanged, including those
  // above ASCII.
  auto fold = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) <=> fold(b[i]);
  // Reached when the folded bytes agree over the shorter length, so the shorter text sorts first.
  // Texts of equal length are equivalent though their bytes may differ, as "Ab" and "ab" do.
  return a.size() <=> b.size();
}

TEST(Functions, ScalarFunctionsInSelectWhereAndOrderBy) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  run(c, "CREATE TABLE t(a INTEGER, s TEXT); INSERT INTO t VALUES(1, 'x'), (2, 'y'), (3, 'z')");
  // Registered in mixed case and called below as twice and TWICE, so lookup must ignore case. The
  // count of 1 means args[0] exists; NULL is answered before as_integer is reached.
  ASSERT_TRUE(c.create_scalar_function("Twice", 1, kDeterministic, [](std::span<const Value> args) -> Result<Value> {
    if (args[0].is_null()) return Value::null();
    return Value::integer(args[0].as_integer() * 2);
  }));
  // Any number of arguments: their count.
  ASSERT_TRUE(c.create_scalar_function("arity", -1, 0, [](std::span<const Value> args) -> Result<Value> {
    return Value::integer(static_cast<std::int64_t>(args.size()));
  }));
  // An error returned by the body fails the whole statement, and its text must reach the caller
  // unchanged.
  ASSERT_TRUE(c.create_scalar_function("refuse", 1, 0, [](std::span<const Value>) -> Result<Value> {
    return fail(DbError::with_text(code::kError, "refused by the function"));
  }));
  // The doubled values are 2, 4 and 6; the first fails the > 2 test, and the other two come out in
  // descending order.
  EXPECT_EQ(lines(c, "SELECT twice(a), TWICE(a) + 1 FROM t WHERE twice(a) > 2 ORDER BY twice(a) DESC"),
            (Lines{"6|7", "4|5"}));
  EXPECT_EQ(lines(c, "SELECT arity(), arity(1, 2, 3)"), (Lines{"0|3"}));
  // The name is known but not with two arguments, which is reported differently from an unknown
  // name, as the end of this test shows.
  EXPECT_EQ(error_of(c, "SELECT twice(1, 2)"), "wrong number of arguments to function twice()");
  EXPECT_EQ(error_of(c, "SELECT refuse(a) FROM t"), "refused by the function");
  // From the schema: a CHECK constraint calls it on every write; a
  // direct-only function may not run inside a view.
  run(c, "CREATE TABLE checked(v CHECK (twice(v) < 10))");
  run(c, "INSERT INTO checked VALUES(4)");
  // 5 doubles to 10, which is not below 10, while the 4 above gave 8 and was accepted.
  EXPECT_EQ(error_of(c, "INSERT INTO checked VALUES(5)"), "CHECK constraint failed: twice(v) < 10");
  ASSERT_TRUE(c.create_scalar_function("direct", 0, sql::ExternalFunction::kDirectOnly,
                                       [](std::span<const Value>) -> Result<Value> { return Value::integer(7); }));
  EXPECT_EQ(lines(c, "SELECT direct()"), (Lines{"7"}));
  // Creating the view succeeds even though its body calls the direct-only function; the refusal
  // comes when the view is selected from.
  run(c, "CREATE VIEW v AS SELECT direct() AS d");
  EXPECT_EQ(error_of(c, "SELECT d FROM v"), "direct may only be used from top-level SQL");
  // Registering again under the same name and count replaces the body.
  ASSERT_TRUE(c.create_scalar_function("twice", 1, kDeterministic, [](std::span<const Value> args) -> Result<Value> {
    // Multiplying by 20 instead of 2 tells the bodies apart: twice(1) gives 20 only if the new one
    // runs.
    return Value::integer(args[0].as_integer() * 20);
  }));
  EXPECT_EQ(lines(c, "SELECT twice(1)"), (Lines{"20"}));
  // Removing: once, then there is nothing left to remove.
  auto removed = c.remove_function("TWICE", 1);
  // The outer result says whether the call worked, the inner bool whether a function was there to
  // remove. The name is again matched without regard to case.
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = c.remove_function("twice", 1);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(error_of(c, "SELECT twice(1)"), "no such function: twice");
}

// The functions of the database's own module registry are callable, and an
// application's function of the same name and count goes before them.
TEST(Functions, TheDatabasesRegistryFunctionsAreCallable) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  db.state().modules().registry.register_function(registry::UserFunction{
      expr::tree::make_scalar_body([](std::span<const Value>) -> Result<Value> { return Value::integer(41); }),
      "answer", 0, registry::kDefaultFlags});
  // The registry was changed directly rather than through the connection, so the test empties the
  // plan cache itself.
  db.state().plans().clear();
  EXPECT_EQ(lines(c, "SELECT answer()"), (Lines{"41"}));
  ASSERT_TRUE(c.create_scalar_function("answer", 0, kDeterministic,
                                       [](std::span<const Value>) -> Result<Value> { return Value::integer(42); }));
  EXPECT_EQ(lines(c, "SELECT answer()"), (Lines{"42"}));
  ASSERT_TRUE(c.remove_function("answer", 0));
  // Getting 41 back shows that the application's function had only hidden the registry's one, not
  // overwritten it.
  EXPECT_EQ(lines(c, "SELECT answer()"), (Lines{"41"}));
}

// The functions statements bind against follow every change after statements
// were bound: the registry's, whose list the database keeps between compiles,
// and the application's.
TEST(Functions, ChangesAfterAStatementWasBoundAreSeen) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  registry::Registry& registry = db.state().modules().registry;
  // A copy taken before "seven" is registered; a later step assigns it back over the live
  // registry.
  const registry::Registry without_seven = registry;
  const auto constant = [](std::int64_t n) {
    // The number is captured by value because the body is kept in the registry long after this
    // call has returned.
    return expr::tree::make_scalar_body([n](std::span<const Value>) -> Result<Value> { return Value::integer(n); });
  };
  const struct {
    // The steps run in order on one database, and each starts from the functions the previous one
    // left. Moving or dropping one changes what the later ones should expect.
    std::function<void()> change;
    const char* sql;
    Lines expected;
  } steps[] = {
      {[] {}, "SELECT 1", {"1"}},
      {[&] { registry.register_function(registry::UserFunction{constant(7), "seven", 0, registry::kDefaultFlags}); },
       "SELECT seven()", {"7"}},
      {[&] { registry.register_function(registry::UserFunction{constant(8), "seven", 0, registry::kDefaultFlags}); },
       "SELECT seven()", {"8"}},
      {[&] { ASSERT_TRUE(registry.unregister_function("seven", 0)); }, "SELECT seven()",
       {"error: no such function: seven"}},
      {[&] { registry.register_function(registry::UserFunction{constant(9), "seven", 0, registry::kDefaultFlags}); },
       "SELECT seven()", {"9"}},
      // A registry put back as it was before: its functions, not the list worked out since.
      {[&] { registry = without_seven; }, "SELECT seven()", {"error: no such function: seven"}},
      {[&] {
         // This "seven" takes one argument, unlike the registry's, and 1 + 7 gives the expected 8.
         ASSERT_TRUE(c.create_scalar_function("seven", 1, kDeterministic, [](std::span<const Value> args) -> Result<Value> {
           return Value::integer(args[0].as_integer() + 7);
         }));
       },
       "SELECT seven(1)", {"8"}},
      {[&] { ASSERT_TRUE(c.remove_function("seven", 1)); }, "SELECT seven(1)", {"error: no such function: seven"}},
  };
  for (const auto& step : steps) {
    step.change();
    // Several steps repeat the same SQL text. Without this, a plan bound before the change could
    // answer, and the step would not test binding against the current functions.
    db.state().plans().clear();
    EXPECT_EQ(lines(c, step.sql), step.expected) << step.sql;
  }
}

// The body receives the rows of a group together, each row being the list of argument values for
// one call.
TEST(Functions, AggregateOverGroups) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  run(c, "CREATE TABLE t(g TEXT, v INTEGER); INSERT INTO t VALUES('a', 2), ('a', 3), ('b', 5), ('b', NULL)");
  ASSERT_TRUE(c.create_aggregate_function(
      "product", 1, kDeterministic, [](std::span<const std::vector<Value>> rows) -> Result<Value> {
        // 1 is neutral for multiplication and is also the result for an empty span. NULLs are
        // skipped, so group b, holding 5 and NULL, gives 5.
        std::int64_t product = 1;
        for (const std::vector<Value>& row : rows)
          if (!row[0].is_null()) product *= row[0].as_integer();
        return Value::integer(product);
      }));
  EXPECT_EQ(lines(c, "SELECT g, product(v) FROM t GROUP BY g ORDER BY g"), (Lines{"a|6", "b|5"}));
  // Without GROUP BY the whole table is one group: 2 * 3 * 5 = 30.
  EXPECT_EQ(lines(c, "SELECT product(v) FROM t"), (Lines{"30"}));
  // Group a has 6 and stays; group b has exactly 5 and is dropped by the strict comparison.
  EXPECT_EQ(lines(c, "SELECT g FROM t GROUP BY g HAVING product(v) > 5"), (Lines{"a"}));
}

TEST(Functions, CollationsOrderCompareAndCannotKey) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.create_collation("reversed", reversed));
  ASSERT_TRUE(c.create_collation("Loose", loose));
  run(c, "CREATE TABLE t(s TEXT COLLATE loose, r TEXT); INSERT INTO t VALUES('Ab', 'ba'), ('cd', 'ab'), ('EF', 'zc')");
  // Read backwards the texts are "ab", "ba" and "cz", which gives this order. Plain byte order
  // would put "ab" first.
  EXPECT_EQ(lines(c, "SELECT r FROM t ORDER BY r COLLATE REVERSED"), (Lines{"ba", "ab", "zc"}));
  // The column's own collation decides its comparisons.
  EXPECT_EQ(lines(c, "SELECT s FROM t WHERE s = 'ab'"), (Lines{"Ab"}));
  // The explicit COLLATE overrides the column's own, and by bytes 'EF' and 'ef' differ, so no row
  // matches.
  EXPECT_EQ(lines(c, "SELECT s FROM t WHERE s = 'ef' COLLATE binary"), (Lines{}));
  // Folding places "cd" before "EF"; comparing bytes would put the capital E ahead of the small c.
  EXPECT_EQ(lines(c, "SELECT s FROM t ORDER BY s"), (Lines{"Ab", "cd", "EF"}));
  EXPECT_EQ(error_of(c, "SELECT s FROM t ORDER BY s COLLATE nowhere"), "no such collation sequence: nowhere");
  // A name registered again in another case replaces the first.
  ASSERT_TRUE(c.create_collation("LOOSE", reversed));
  // Still two entries after three registrations, and the replaced one carries the new spelling of
  // its name.
  ASSERT_EQ(db.state().registrations().collations().size(), 2u);
  EXPECT_EQ(db.state().registrations().collations().back().name, "LOOSE");
  // The name loose now runs the reversed comparator. The folding one would have sorted "ab" before
  // "ba".
  EXPECT_EQ(lines(c, "SELECT r FROM t ORDER BY r COLLATE loose"), (Lines{"ba", "ab", "zc"}));
  // Key bytes cannot keep a user comparator's order: such a key is refused
  // before any tree exists.
  for (const char* sql : {"CREATE TABLE k(a TEXT COLLATE loose PRIMARY KEY) WITHOUT ROWID",
                          "CREATE TABLE k(a TEXT UNIQUE COLLATE reversed)",
                          "CREATE TABLE k(a TEXT, b, PRIMARY KEY(b, a COLLATE loose))"}) {
    // The statements cover a WITHOUT ROWID primary key, a UNIQUE column, and a collated column
    // that is only the second part of a composite key.
    auto refused = c.execute(sql);
    ASSERT_FALSE(refused) << sql;
    EXPECT_NE(std::string(refused.error().message()).find("whose order key bytes cannot keep"), std::string::npos)
        << refused.error().to_string();
    // No schema row may remain after the refusal; that also keeps the name k free for the next
    // statement in the loop.
    EXPECT_EQ(lines(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'k'"), (Lines{"0"})) << sql;
  }
}

// Denies reading a column named "secret" and calling "upper", and allows other requests. It counts
// the requests so that a test can tell a fresh bind from a reused plan.
class Refusing final : public sql::Authorizer {
 public:
  explicit Refusing(bool cacheable) : cacheable_(cacheable) {}
  sql::AuthVerdict authorize(const sql::AuthRequest& request) override {
    // Counted before the decision, so denied requests are included.
    ++asked;
    if (const auto* read = std::get_if<sql::AuthRequest::Read>(&request.value); read && read->column == "secret")
      return sql::AuthVerdict::Deny;
    if (const auto* call = std::get_if<sql::AuthRequest::Function>(&request.value); call && call->name == "upper")
      return sql::AuthVerdict::Deny;
    return sql::AuthVerdict::Allow;
  }
  // Fixed at construction; it decides whether statements bound under this authorizer may stay in
  // the plan cache.
  bool cacheable() const override { return cacheable_; }
  int asked = 0;

 private:
  bool cacheable_;
};

TEST(Functions, AuthorizerRefusesAndKeepsStatementsOutOfTheCache) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  run(c, "CREATE TABLE t(a, secret); INSERT INTO t VALUES(1, 'hidden')");
  // Run before an authorizer is set, so the same text has already been bound without one when it
  // is refused below.
  EXPECT_EQ(lines(c, "SELECT secret FROM t"), (Lines{"hidden"}));
  // Held by shared pointer so that the test can still read the counter after handing the
  // authorizer over.
  auto strict = std::make_shared<Refusing>(false);
  ASSERT_TRUE(c.set_authorizer(strict));
  // Setting an authorizer must empty the cache: a plan kept from the earlier SELECT could
  // otherwise return the secret column without asking.
  EXPECT_EQ(db.cached_statements(), 0u);
  auto refused = c.query("SELECT secret FROM t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Auth);
  EXPECT_EQ(std::string(refused.error().message()), "not authorized");
  EXPECT_EQ(error_of(c, "SELECT upper(a) FROM t"), "not authorized");
  EXPECT_EQ(lines(c, "SELECT a FROM t"), (Lines{"1"}));
  // Not cacheable: each run binds afresh and asks again.
  const int asked = strict->asked;
  EXPECT_EQ(lines(c, "SELECT a FROM t"), (Lines{"1"}));
  // The same text ran twice, so a higher count proves that the second run asked again.
  EXPECT_GT(strict->asked, asked);
  EXPECT_EQ(db.cached_statements(), 0u);
  // A cacheable one lets statements be kept; none allows everything again.
  ASSERT_TRUE(c.set_authorizer(std::make_shared<Refusing>(true)));
  EXPECT_EQ(lines(c, "SELECT a FROM t"), (Lines{"1"}));
  // Exactly one: the cache was empty after the authorizer changed, and a single query has run
  // since.
  EXPECT_EQ(db.cached_statements(), 1u);
  ASSERT_TRUE(c.set_authorizer(nullptr));
  // Removing the authorizer empties the cache too, so the plan kept under the previous one is
  // gone.
  EXPECT_EQ(db.cached_statements(), 0u);
  EXPECT_EQ(lines(c, "SELECT secret FROM t"), (Lines{"hidden"}));
}

TEST(Functions, RegistrationEmptiesThePlanCacheAndCallbacksCannotReenter) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  run(c, "CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  EXPECT_EQ(lines(c, "SELECT a FROM t"), (Lines{"1"}));
  const std::size_t cached = db.cached_statements();
  // The checks below compare against this count, so at least one statement must be cached for them
  // to mean anything.
  ASSERT_GE(cached, 1u);
  auto removed = c.remove_function("never", 0);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(db.cached_statements(), cached);  // nothing removed, nothing emptied
  ASSERT_TRUE(c.create_collation("rev", reversed));
  EXPECT_EQ(db.cached_statements(), 0u);
  // A body that calls back into its own database is refused as misuse, and
  // the statement fails with that refusal.
  connect::Connection inner = db.connect();
  // The body holds a reference to the second connection, which must therefore stay alive while
  // statements can call it.
  ASSERT_TRUE(c.create_scalar_function("reenter", 0, 0, [&inner](std::span<const Value>) -> Result<Value> {
    // On refusal the macro returns the inner error from the body, which is how the misuse code
    // reaches the outer query. If the inner query were let through, the body would return 1 and
    // the test would fail.
    QV_TRY(Outcome out, inner.query("SELECT 1"));
    (void)out;
    return Value::integer(1);
  }));
  auto failed = c.query("SELECT reenter()");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), PrimaryCode::Misuse);
  // So is registering from inside a statement.
  ASSERT_TRUE(c.create_scalar_function("register", 0, 0, [&inner](std::span<const Value>) -> Result<Value> {
    QV_TRY_VOID(inner.create_collation("late", reversed));
    return Value::integer(1);
  }));
  failed = c.query("SELECT register()");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), PrimaryCode::Misuse);
  // After both refusals the connection must still answer ordinary queries.
  EXPECT_EQ(lines(c, "SELECT a FROM t"), (Lines{"1"}));
}

TEST(Functions, CompileOptions) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  Lines expected;
  for (std::string_view option : qv::compile_options()) expected.emplace_back(option);
  ASSERT_EQ(expected.size(), 18u);
  EXPECT_EQ(expected.front(), "ENGINE=quorvandel");
  EXPECT_EQ(expected.back(), "OMIT_SHARED_CACHE");
  EXPECT_EQ(lines(c, "PRAGMA compile_options"), expected);
  auto statement = c.prepare("PRAGMA main.compile_options");
  ASSERT_TRUE(statement) << statement.error().to_string();
  EXPECT_EQ(statement->column_names(), (std::vector<std::string>{"compile_options"}));
  std::size_t rows = 0;
  while (true) {
    auto more = statement->step();
    ASSERT_TRUE(more);
    // A step that succeeds with false marks the end of the rows, unlike a failed step, which stops
    // the test above.
    if (!*more) break;
    ++rows;
  }
  // The same count as asserted for the list above; adding or removing an option means changing
  // both.
  EXPECT_EQ(rows, 18u);
  // With no lines given, the outcome must still name its column.
  const Outcome none = outcomes::text_rows("optimize", {});
  EXPECT_EQ(none.names, (std::vector<std::string>{"optimize"}));
  EXPECT_TRUE(none.rows.empty());
}

TEST(Functions, RecoveryReportSaysWhatTheOpenReplayed) {
  auto vfs = qv::testing::FaultVfs::create();
  const DbPath path = DbPath::from("report.tvb");
  {
    auto made = connect::Database::open_on(vfs, path);
    ASSERT_TRUE(made) << made.error().to_string();
    auto report = made->recovery_report();
    ASSERT_TRUE(report);
    // The report has two layers: the outer result says whether asking worked, the optional inside
    // whether there was a replay to report.
    EXPECT_FALSE(report->has_value());  // a new file: nothing was replayed
    connect::Connection c = made->connect();
    run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)");
    run(c, "INSERT INTO t VALUES(1, 'one')");
    // One transaction with an insert and an update, so the replay has to bring back a new row and
    // a changed one.
    run(c, "BEGIN; INSERT INTO t VALUES(2, 'two'); UPDATE t SET b = 'uno' WHERE a = 1; COMMIT");
    // The process dies: nothing more reaches the disk.
    vfs->set_sticky(true);
    vfs->fail_write_after(1);
    vfs->fail_sync_after(1);
  }
  // The power is cut only after the first database object is gone, and the faults are cleared
  // before the reopening, which needs a working disk.
  vfs->power_cut();
  vfs->clear_faults();
  auto db = connect::Database::open_on(vfs, path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto report = db->recovery_report();
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->has_value());
  // One dereference for the result and one for the optional, both asserted just above.
  const RecoveryReport& r = **report;
  EXPECT_TRUE(r.recovered);
  EXPECT_GE(r.transactions_committed, 1u);
  // Not every scanned record need be applied, but the applied ones cannot outnumber those scanned.
  EXPECT_GE(r.records_scanned, r.records_applied);
  EXPECT_GT(r.records_applied, 0u);
  connect::Connection c = db->connect();
  // 'uno' in row 1 and the presence of row 2 show that both halves of the transaction survived.
  EXPECT_EQ(lines(c, "SELECT a, b FROM t ORDER BY a"), (Lines{"1|uno", "2|two"}));
  // An in-memory database has no earlier log to replay, so its report is empty.
  EXPECT_FALSE(*memory().recovery_report());
}

}  // namespace
}  // namespace qv::engine
