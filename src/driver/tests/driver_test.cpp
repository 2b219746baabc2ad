// The driver over an engine database in memory: conversions, errors and
// their statuses, collected rows and tags, the read-only gate, named
// parameters, prepared statements, transactions and introspection.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "driver/connection.h"

namespace qv::driver {
namespace {

using value::Value;

// The caller owns the database, moved out of the result of open. The EXPECT stands where an ASSERT
// cannot, since gtest's ASSERT macros return without a value and so do not compile in a function
// that returns one.
Database open_memory(DatabaseOptions options = {}) {
  auto db = Database::open(":memory:", std::move(options));
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// SQLite lets a text hold any bytes, while the driver's text must be UTF-8. The byte 0xFF occurs
// in no UTF-8 sequence, so 61 62 FF comes back as a blob with the same three bytes; C3 A9 is a
// whole two-byte character, so that value stays a text.
TEST(DriverValue, EngineTextThatIsNotUtf8BecomesABlobAndRealsPassThrough) {
  const std::uint8_t bad[] = {0x61, 0x62, 0xFF};
  const Value v = Value::from_expr(qv::Value::borrowed_text(ByteSpan(bad, 3)));
  EXPECT_EQ(v.kind(), Value::Kind::Blob);
  EXPECT_EQ(v.bytes(), "ab\xFF");
  EXPECT_EQ(Value::from_expr(qv::Value::borrowed_text(std::string_view("h\xC3\xA9"))).kind(), Value::Kind::Text);
  // NaN is unequal to itself under the == of double, so this loop passes only while the equality
  // of Value treats a NaN as equal to the same NaN. Keep that in mind before changing how reals
  // compare.
  for (double d : {std::nan(""), -0.0, std::numeric_limits<double>::infinity()}) {
    auto engine = Value::real(d).to_expr();
    ASSERT_TRUE(engine);
    EXPECT_EQ(Value::from_expr(*engine), Value::real(d));
  }
  // The length 3 is given because a std::string made from the bare literal would end at the NUL
  // and the test would carry just "a".
  auto text = Value::text(std::string("a\0b", 3)).to_expr();
  ASSERT_TRUE(text);
  EXPECT_EQ(Value::from_expr(*text), Value::text(std::string("a\0b", 3)));
}

// The first thing that is set decides. A feature gives Unsupported even beside a requirement, a
// requirement gives InvalidState even with kMisuse, which alone means Syntax, and the code and
// then the message are looked at after those.
TEST(DriverError, StatusesFollowFeatureRequirementCodeThenMessage) {
  struct Case {
    DbError error;
    Status status;
  };
  DbError both = DbError::with_text(code::kError, "x");
  both.context_mut().feature = "a thing";
  both.context_mut().requirement = "another";
  DbError requirement = DbError::with_text(code::kMisuse, "x");
  requirement.context_mut().requirement = "a working model";
  // Plain kError without a known message is Runtime. The in_statement_text flag is what turns this
  // one into Syntax, not the words "syntax error" in its message.
  DbError in_text = DbError::with_text(code::kError, "near \"x\": syntax error");
  in_text.context_mut().in_statement_text = true;
  // The rows with kError and "no such" probe the match on the message: "no such table: t" is
  // NotFound, but a capital N or a message that stops after "no such" falls back to Runtime. The
  // rows below them go by the code, extended ones such as kConstraintUnique included.
  const Case cases[] = {
      {both, Status::Unsupported},
      {requirement, Status::InvalidState},
      {DbError::with_text(code::kError, "no such table: t"), Status::NotFound},
      {in_text, Status::Syntax},
      {DbError::with_text(code::kError, "No such table: t"), Status::Runtime},
      {DbError::with_text(code::kError, "no such"), Status::Runtime},
      {DbError::with_text(code::kError, "integer overflow"), Status::Runtime},
      {DbError(code::kAbortRollback), Status::Runtime},
      {DbError(code::kConstraintUnique), Status::Constraint},
      {DbError(code::kMisuse), Status::Syntax},
      {DbError(code::kRange), Status::Syntax},
      {DbError(code::kInterrupt), Status::Interrupted},
      {DbError(code::kNotADb), Status::Corrupt},
      {DbError(code::kCantOpen), Status::Io},
      {DbError(code::kTooBig), Status::TooBig},
      {DbError(code::kLocked), Status::Busy},
      {DbError(code::kPerm), Status::InvalidState},
      {DbError(code::kInternal), Status::Internal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error::Error::from_engine(c.error, false).status, c.status) << c.error.message();
}

// A path refused by the confinement has its own status whatever the code it
// came with, and its text names the path even when the engine put it in the
// detail; a plain permission denial keeps its status.
TEST(DriverError, ConfinementRefusalsAreOutsideRoot) {
  const std::string refusal = "\"/etc/x\" is outside /srv, which this server is confined to.";
  struct Case {
    DbError error;
    Status status;
    std::string message;
  };
  // The first three differ in code (kPerm, kError, kMisuse) and in where the refusal sits, and
  // still share one status. The last has kPerm like the first, so just the wording tells them
  // apart; it keeps the general message of its code, and the path in its detail does not reach the
  // caller.
  const Case cases[] = {
      {DbError::detailed(code::kPerm, refusal), Status::OutsideRoot, refusal},
      {DbError::with_text(code::kError, "VACUUM could not create the file: " + refusal), Status::OutsideRoot,
       "VACUUM could not create the file: " + refusal},
      {DbError::detailed(code::kMisuse, "zipfile: cannot write /etc/x: " + refusal), Status::OutsideRoot,
       "zipfile: cannot write /etc/x: " + refusal},
      {DbError::detailed(code::kPerm, "open /srv/x: Permission denied"), Status::InvalidState,
       "access permission denied"},
  };
  for (const Case& c : cases) {
    // The false asks for no detail, so a refusal that the engine put in the detail has to be
    // lifted into the message to be seen here.
    const error::Error got = error::Error::from_engine(c.error, false);
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
  EXPECT_EQ(status_name(Status::OutsideRoot), "outside_root");
}

// The second argument of from_engine decides whether the detail is carried. Without it the detail
// is empty, not an empty string, while the feature is carried either way.
TEST(DriverError, DetailOnlyWhenWantedAndTheTextForm) {
  DbError engine = DbError::with_text(code::kError, "near \"x\": syntax error");
  engine.context_mut().detail = "the detail";
  engine.context_mut().feature = "a feature";
  const error::Error plain = error::Error::from_engine(engine, false);
  EXPECT_FALSE(plain.detail);
  EXPECT_EQ(plain.feature, "a feature");
  EXPECT_EQ(error::Error::from_engine(engine, true).detail, "the detail");
  // The feature is still set, so the bracket says unsupported although the message speaks of a
  // syntax error.
  EXPECT_EQ(plain.display(), "near \"x\": syntax error [unsupported]");
  // The feature has to go first: left in place it would outrank in_statement_text and the bracket
  // would still read unsupported. With an offset present the text form ends in "at byte 7".
  engine.context_mut().feature.reset();
  engine.context_mut().sql_offset = 7;
  engine.context_mut().in_statement_text = true;
  EXPECT_EQ(error::Error::from_engine(engine, false).display(), "near \"x\": syntax error [syntax] at byte 7");
}

TEST(DriverRows, TagsAndSummary) {
  // The tag is the first word in capitals and the count. Leading white space is skipped and the
  // word ends at the first character that is not a letter, so "sElEcT*" gives SELECT.
  EXPECT_EQ(rows::tag_for("  \t\nsElEcT* from t", 3), "SELECT 3");
  // E3 80 80 is U+3000, the ideographic space, so the skipping knows white space beyond ASCII.
  EXPECT_EQ(rows::tag_for("\xE3\x80\x80insert into t", 1), "INSERT 1");
  // A statement that does not start with a word gets a bare OK with no count. Parentheses and
  // comments are not looked through, and an empty text ends the same way.
  EXPECT_EQ(rows::tag_for("(select 1)", 1), "OK");
  EXPECT_EQ(rows::tag_for("-- c\nselect 1", 1), "OK");
  EXPECT_EQ(rows::tag_for("", 0), "OK");
  rows::Rows r;
  r.tag = "SELECT 1";
  // 1,999,900 ns is 1.9999 ms and prints as 1: the time is cut to whole milliseconds, not rounded.
  r.elapsed = std::chrono::nanoseconds(1999900);
  EXPECT_EQ(r.summary(), "SELECT 1 in 1 ms");
  r.columns = {{"Id", ""}, {"x", ""}, {"x", ""}};
  // With two columns called x the lookup gives the first, index 1. It also minds case, so "id"
  // does not find "Id".
  EXPECT_EQ(r.column("x"), 1u);
  EXPECT_FALSE(r.column("id"));
}

// Each test gets its own database with the rows (1, 'v1') to (10, 'v10'). The tests below rely on
// these numbers and on b being UNIQUE, so a change to the rows changes their expected counts.
class DriverConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE)"));
    for (int i = 1; i <= 10; ++i)
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1, ?2)", {Value::integer(i), Value::text("v" + std::to_string(i))}));
  }
  // Members are destroyed in reverse order, so the connection goes before the database it came
  // from. Keep db above conn, which is also made from it.
  Database db = open_memory();
  Connection conn = db.connect();
};

TEST_F(DriverConnection, RowLimitsCountsAndTags) {
  // The limit cuts what is collected, not what is counted: 3 rows are kept, while total and the
  // tag say 10 and more tells that some were left out.
  auto three = conn.query("SELECT a FROM t ORDER BY a", {}, 3);
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_EQ(three->rows.size(), 3u);
  EXPECT_EQ(three->total, 10u);
  EXPECT_TRUE(three->more);
  EXPECT_FALSE(three->affected);
  EXPECT_EQ(three->tag, "SELECT 10");
  ASSERT_EQ(three->columns.size(), 1u);
  EXPECT_EQ(three->columns[0], (std::pair<std::string, std::string>("a", "")));
  // A limit equal to the number of rows leaves nothing behind, so more is false at exactly 10.
  EXPECT_FALSE(conn.query("SELECT a FROM t", {}, 10)->more);

  // A limit of 0 does not hold a write back. Here total counts rows returned, which is 0, and
  // affected counts rows changed, which is 2; the tag of a write takes the latter.
  auto update = conn.query("UPDATE t SET b = b || 'x' WHERE a <= 2", {}, 0);
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->columns.empty());
  EXPECT_EQ(update->affected, 2u);
  EXPECT_EQ(update->total, 0u);
  EXPECT_EQ(update->tag, "UPDATE 2");
  auto none = conn.query("DELETE FROM t WHERE a > 100", {}, 0);
  ASSERT_TRUE(none);
  // Comparing the optional with 0u fails when it is empty, so this also shows that a write reports
  // a zero where a SELECT reports nothing.
  EXPECT_EQ(none->affected, 0u);
  auto returning = conn.query("DELETE FROM t WHERE a = 10 RETURNING a", {}, kEveryRow);
  ASSERT_TRUE(returning) << returning.error().display();
  EXPECT_EQ(returning->affected, 1u);
  EXPECT_EQ(returning->tag, "DELETE 1");
  // A write that returns rows counts its changes even when it changed none.
  for (const char* sql : {"DELETE FROM t WHERE a > 100 RETURNING a", "UPDATE t SET b = b WHERE a < 0 RETURNING b",
                          "INSERT INTO t SELECT * FROM t WHERE 0 RETURNING a"}) {
    auto unchanged = conn.query(sql, {}, kEveryRow);
    ASSERT_TRUE(unchanged) << sql << ": " << unchanged.error().display();
    EXPECT_EQ(unchanged->affected, 0u) << sql;
  }
}

TEST_F(DriverConnection, ErrorsCarryStatusesAndOffsets) {
  auto unique = conn.execute("INSERT INTO t VALUES (11, 'v1')", {});
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().status, Status::Constraint);
  // The extended code is kept, so a caller can tell a UNIQUE conflict from other constraints while
  // the status stays the broad one.
  EXPECT_EQ(unique.error().code, code::kConstraintUnique);
  auto missing = conn.query_all("SELECT * FROM nowhere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, Status::NotFound);
  auto syntax = conn.query_all("SELECT FROM FROM", {});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().status, Status::Syntax);
  EXPECT_TRUE(syntax.error().offset);
  // Errors met while running are runtime errors, errors of the text syntax
  // errors, whatever stage of preparation finds them.
  const std::pair<const char*, Status> classes[] = {
      {"SELECT abs(-9223372036854775808)", Status::Runtime},
      {"SELECT json('{')", Status::Runtime},
      {"COMMIT", Status::Runtime},
      {"SELECT count(*) FROM t WHERE count(*) > 1", Status::Syntax},
      {"SELECT 1 +", Status::Syntax},
  };
  // The abs case fails while running because 9223372036854775808 is one more than a 64-bit integer
  // holds. The count(*) in a WHERE clause is good grammar and is refused later in preparation, yet
  // it is Syntax just as the unfinished "SELECT 1 +" is.
  for (const auto& [sql, status] : classes) {
    auto failed = conn.query_all(sql, {});
    ASSERT_FALSE(failed) << sql;
    EXPECT_EQ(failed.error().status, status) << sql << ": " << failed.error().display();
  }
  // A value too many is an error and is not dropped: the statement has one parameter and gets two
  // values. It counts as Syntax through kRange.
  auto range = conn.query_all("SELECT ?1", {Value::integer(1), Value::integer(2)});
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().status, Status::Syntax);
  EXPECT_EQ(range.error().code, code::kRange);
  EXPECT_FALSE(range.error().detail);
}

TEST_F(DriverConnection, NamedParameters) {
  const Value seven = Value::integer(7);
  // The marks in front of a name are ignored when it is looked up, more than one of them in
  // "$:id", so all five spellings reach :id.
  for (std::string_view name : {":id", "id", "@id", "?id", "$:id"}) {
    auto rows = conn.query_named("SELECT b FROM t WHERE a = :id", {{name, seven}}, kEveryRow);
    ASSERT_TRUE(rows) << name << ": " << rows.error().display();
    EXPECT_EQ(rows->rows.at(0).at(0), Value::text("v7")) << name;
  }
  // A numbered parameter cannot be given by name, even spelled just as the statement has it. The
  // message still lists it, as the list shows the parameters as written.
  auto numbered = conn.query_named("SELECT ?1", {{"?1", seven}}, kEveryRow);
  ASSERT_FALSE(numbered);
  EXPECT_EQ(numbered.error().message, "this statement has no parameter called '?1'. It has: ?1");
  EXPECT_EQ(conn.query_named("SELECT 1", {{"x", seven}}, 1).error().message,
            "this statement has no parameter called 'x'. It has: none");
  // A named parameter with no value stops the call. It is not taken as NULL, so a misspelt or
  // forgotten name cannot pass for a NULL the caller meant.
  auto missing = conn.query_named("SELECT :a, :b", {{":a", seven}}, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, Status::InvalidState);
  EXPECT_EQ(missing.error().message, "this statement uses ':b' and no value was given for it.");
  const Value one = Value::integer(1);
  // ":a" and "a" are the same parameter, given twice. The later entry wins, so the result is 1 and
  // not 7.
  auto later = conn.query_named("SELECT :a", {{":a", seven}, {"a", one}}, 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->rows[0][0], one);
}

TEST_F(DriverConnection, CancelBeforeAQueryDoesNotStopIt) {
  // Nothing is running yet, so this cancel has nothing to stop. It must not linger and interrupt
  // the next statement.
  conn.cancel();
  auto rows = conn.query_all("SELECT count(*) FROM t", {});
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->rows[0][0], Value::integer(10));
}

TEST_F(DriverConnection, ARunPastItsTimeIsInterrupted) {
  DatabaseOptions options;
  // One nanosecond has passed before a count over a million recursive rows can finish, so the
  // result does not hang on the speed of the machine. The limit belongs to the database options,
  // hence a second database beside the fixture's.
  options.max_time = std::chrono::nanoseconds(1);
  Database limited = open_memory(options);
  Connection c = limited.connect();
  auto rows = c.query_all(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) SELECT count(*) FROM n", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().status, Status::Interrupted);
}

TEST_F(DriverConnection, PreparedStatementsOverManyRows) {
  auto insert = conn.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // It starts at 5 to show that execute_many adds to the caller's total. The first row makes it 6,
  // the second fails because row 1 already holds 'v1', and the third is not run.
  std::uint64_t total = 5;
  ParamRows rows = {{Value::integer(20), Value::text("x20")}, {Value::integer(21), Value::text("v1")},
                    {Value::integer(22), Value::text("x22")}};
  auto failed = insert->execute_many(rows, total);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, Status::Constraint);
  EXPECT_EQ(total, 6u);
  // Outside a transaction the row that went in before the failure stays, so a caller who wants all
  // or nothing must open a transaction first.
  EXPECT_EQ(conn.query_all("SELECT count(*) FROM t WHERE a >= 20", {})->rows[0][0], Value::integer(1));
  auto select = conn.prepare("SELECT b FROM t WHERE a = ?1");
  ASSERT_TRUE(select);
  // One prepared statement serves both runs; the second must see its own value and not the row
  // left from the first.
  for (int i : {3, 4}) EXPECT_EQ(select->query({Value::integer(i)}, 1)->rows[0][0], Value::text("v" + std::to_string(i)));
}

TEST_F(DriverConnection, ReadOnlyGate) {
  const std::string path = ::testing::TempDir() + "driver_read_only.tvb";
  // A file left by an earlier run would already hold the table w, and the CREATE TABLE below would
  // fail.
  std::filesystem::remove(path);
  // Declared before the handles, so it runs after they close.
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      std::error_code ignored;
      // Matching by the start of the path also takes files that lie beside the database under a
      // longer name, such as a journal.
      for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), ignored))
        if (entry.path().string().starts_with(path)) std::filesystem::remove(entry.path(), ignored);
    }
  } removed_at_end{path};
  {
    // The inner scope closes the writing handle before the same file is opened read only. The file
    // has to exist by then, as a read-only open has nothing to create it with.
    auto writable = Database::open(path, {});
    ASSERT_TRUE(writable);
    ASSERT_TRUE(writable->connect().execute_batch("CREATE TABLE w(a)"));
  }
  DatabaseOptions options;
  options.read_only = true;
  auto ro = Database::open(path, options);
  ASSERT_TRUE(ro);
  Connection c = ro->connect();
  EXPECT_TRUE(c.query_all("SELECT 1", {}));
  // The table does not exist, yet the status is Readonly and not NotFound: the gate answers before
  // a missing table is reported.
  auto insert = c.execute("INSERT INTO nowhere VALUES (1)", {});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().status, Status::Readonly);
  EXPECT_EQ(insert.error().message, "this connection is read only, and that statement changes something.");
  // The value for :a is missing, and that is reported ahead of the gate. With a value given for it
  // the statement would reach the gate.
  EXPECT_EQ(c.execute_named("INSERT INTO w VALUES (:a)", {}).error().status, Status::InvalidState);
  EXPECT_EQ(c.begin().error().status, Status::Readonly);
  // A batch is refused whole, even one that holds just a SELECT; its statements are not sorted
  // into reads and writes.
  EXPECT_EQ(c.execute_batch("SELECT 1").error().message,
            "this connection is read only, and a batch is for statements that change something.");
}

TEST_F(DriverConnection, TransactionsDoNotNestAndEndTheirMark) {
  {
    auto txn = conn.begin();
    ASSERT_TRUE(txn);
    // The refused begin must leave the first transaction usable, which the DELETE and the rollback
    // after it show.
    auto second = conn.begin();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, Status::InvalidState);
    EXPECT_EQ(txn->execute("DELETE FROM t WHERE a = 1", {}), 1u);
    // Ending a transaction consumes it, hence the std::move. The mark is checked inside the block,
    // so it is the rollback that clears it and not the destructor.
    ASSERT_TRUE(std::move(*txn).rollback());
    EXPECT_FALSE(conn.in_transaction_mark());
  }
  EXPECT_EQ(conn.query_all("SELECT count(*) FROM t", {})->rows[0][0], Value::integer(10));
  {
    auto txn = conn.begin();
    ASSERT_TRUE(txn);
    EXPECT_EQ(txn->execute("DELETE FROM t WHERE a = 1", {}), 1u);
  }  // dropped unfinished: rolled back
  // Two records have to agree here: the mark that the connection keeps and the engine's own
  // transaction state.
  EXPECT_FALSE(conn.in_transaction_mark());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(conn.query_all("SELECT count(*) FROM t", {})->rows[0][0], Value::integer(10));
  auto txn = conn.begin();
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->execute("DELETE FROM t WHERE a = 1", {}), 1u);
  ASSERT_TRUE(std::move(*txn).commit());
  EXPECT_EQ(conn.query_all("SELECT count(*) FROM t", {})->rows[0][0], Value::integer(9));
  // This begin works because the commit cleared the mark. rolled_back hands back the error it was
  // given, so the cause of a failure is what the caller gets to return.
  auto fresh = conn.begin();
  ASSERT_TRUE(fresh);
  const error::Error given = error::Error::of(Status::Constraint, "it failed");
  EXPECT_EQ(std::move(*fresh).rolled_back(given).message, "it failed");
}

// A COMMIT that a deferred foreign key refuses leaves the engine's batch open;
// the driver rolls it back so later statements do not join it.
TEST_F(DriverConnection, AFailedCommitRollsBack) {
  // INITIALLY DEFERRED puts off the check of the reference until COMMIT. That is why the INSERT of
  // 99 succeeds below with no such parent, and the failure comes from the commit.
  ASSERT_TRUE(conn.execute_batch(
      "PRAGMA foreign_keys = ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto txn = conn.begin();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->execute("INSERT INTO child VALUES (99)", {}));
  auto committed = std::move(*txn).commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().status, Status::Constraint);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(conn.query_all("SELECT count(*) FROM child", {})->rows[0][0], Value::integer(0));
  // The commit failed, but the transaction is over for the driver as well: a new one can begin.
  EXPECT_TRUE(conn.begin());
}

TEST_F(DriverConnection, Introspection) {
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE k(a TEXT NOT NULL, b INTEGER, c, PRIMARY KEY (b, a)) WITHOUT ROWID;"
      "CREATE VIEW v AS SELECT a FROM t;"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;"));
  EXPECT_EQ(conn.ddl("v"), "CREATE VIEW v AS SELECT a FROM t");
  EXPECT_EQ(conn.ddl("nothing").error().status, Status::NotFound);
  EXPECT_EQ(conn.ddl("nothing").error().message, "`nothing` is not in this database's schema.");
  auto shape = conn.table("k");
  ASSERT_TRUE(shape) << shape.error().display();
  // Columns come in the order of the CREATE TABLE, with b second, while the key keeps its own
  // order, b before a. A caller that pairs the two must go by name and not by position.
  EXPECT_EQ(shape->columns.size(), 3u);
  EXPECT_EQ(shape->columns[1], (std::pair<std::string, std::string>("b", "INTEGER")));
  EXPECT_EQ(shape->not_null, (std::vector<bool>{true, true, false}));  // a WITHOUT ROWID key is NOT NULL
  EXPECT_EQ(shape->primary_key, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(shape->without_rowid);
  EXPECT_FALSE(conn.table("t")->without_rowid);
  EXPECT_EQ(conn.table("nothing").error().status, Status::NotFound);
  auto items = conn.items();
  ASSERT_TRUE(items);
  // The list is in order of name with the kinds mixed, not in order of creation: t was made before
  // k. The index that backs the UNIQUE column of t is not listed.
  const std::vector<SchemaItem> expected = {
      {"k", ItemKind::Table}, {"t", ItemKind::Table}, {"tr", ItemKind::Trigger}, {"v", ItemKind::View}};
  EXPECT_EQ(*items, expected);
  // A quote inside the name is doubled, so a"b stays one identifier. An empty name still gets its
  // pair of quotes.
  EXPECT_EQ(introspect::quoted("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(introspect::quoted(""), "\"\"");
}

}  // namespace
}  // namespace qv::driver
