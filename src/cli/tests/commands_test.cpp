// The handlers through run_step on a real engine: texts, fields and errors,
// the read-only front end, confinement, batches and the waiting commands.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"
#include "engine/encryption.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// run goes through run_step, and ok and fails add the expected outcome and hand back the output or
// the error. exec bypasses the commands and runs a script on the shell directly. A setting such as
// limit_ceiling or root ends with the test's own shell, but KeySlot is shared by the whole
// process, so a test that fills it has to clear it again.
class Commands : public ::testing::Test {
 protected:
  Shell shell = std::move(*Shell::open(":memory:", false));

  CommandResult run(std::string_view name, Arguments arguments = {}) {
    const CommandSpec* command = find_command(name);
    EXPECT_NE(command, nullptr) << name;
    return run_step(*command, shell, arguments);
  }
  // ASSERT works only in functions that return void, so this uses EXPECT and returns an empty
  // output after a failure.
  CommandOutput ok(std::string_view name, Arguments arguments = {}) {
    CommandResult result = run(name, std::move(arguments));
    EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error().to_text());
    return result ? std::move(*result) : CommandOutput{};
  }
  // An unexpected success prints the command's text and returns a default error, so the caller's
  // check of the message fails as well.
  CommandError fails(std::string_view name, Arguments arguments = {}) {
    CommandResult result = run(name, std::move(arguments));
    EXPECT_FALSE(result.has_value()) << name << ": " << (result ? result->text : "");
    return result ? CommandError{} : std::move(result.error());
  }
  // The handler alone, past the run step's checks.
  CommandError handler_fails(std::string_view name, Arguments arguments) {
    // run_step stops a call that lacks a required argument with a message of its own, so a
    // handler's own message for that case can be reached only this way.
    CommandResult result = find_command(name)->handler(shell, arguments);
    EXPECT_FALSE(result.has_value()) << name;
    return result ? CommandError{} : std::move(result.error());
  }
  // execute_batch returns an error if there is one, so a value here means failure. The ASSERT
  // leaves only this helper, not the test that called it.
  void exec(std::string_view sql) { ASSERT_FALSE(shell.execute_batch(sql).has_value()) << sql; }
};

TEST_F(Commands, QueryTextFieldsAndLimits) {
  exec("CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, NULL), (3, 'z')");
  const CommandOutput all = ok("query", {{"sql", Json::text("SELECT a, b FROM t ORDER BY a")}});
  // The NULL in the second row is an empty cell at the end of its line. Its padding is trimmed,
  // which leaves the 2 alone.
  EXPECT_EQ(all.text, "a  b\n-  -\n1  x\n2\n3  z");
  EXPECT_EQ(all.columns, (std::vector<OutputColumn>{{"a", "integer"}, {"b", "text"}}));
  EXPECT_EQ(all.total, 3u);
  EXPECT_GT(all.elapsed_ms, 0.0);
  // A real with a whole value counts as a limit, so 2.0 gives two rows. The note at the end of the
  // text still names the full count of three.
  const CommandOutput two = ok("query", {{"sql", Json::text("SELECT a FROM t")}, {"limit", Json::real(2.0)}});
  EXPECT_EQ(two.rows.size(), 2u);
  EXPECT_TRUE(two.more);
  EXPECT_TRUE(two.text.ends_with("\n(2 of 3 rows)"));
  // A fraction or a text is not taken as a limit and is no error either: the query returns all
  // three rows.
  for (const Json& limit : {Json::real(2.5), Json::text("2")})
    EXPECT_EQ(ok("query", {{"sql", Json::text("SELECT a FROM t")}, {"limit", limit}}).rows.size(), 3u);
  EXPECT_EQ(fails("query", {{"sql", Json::text("SELECT 1")}, {"limit", Json::integer(-1)}}).message,
            "limit=-1 is not a number of rows. Write 0 for every row, or a positive count.");
  // With a ceiling, 0 can no longer stand for every row, and a count above it is refused instead
  // of being lowered. The ceiling itself is allowed: 10000 passes and 10001 fails.
  shell.limit_ceiling = 10000;
  EXPECT_EQ(fails("query", {{"sql", Json::text("SELECT 1")}, {"limit", Json::integer(0)}}).message,
            "limit=0 asks for every row, and this server hands back at most 10000. Ask for a count, or narrow the "
            "query.");
  EXPECT_EQ(fails("query", {{"sql", Json::text("SELECT 1")}, {"limit", Json::integer(10001)}}).message,
            "limit=10001 is past the 10000 rows this server hands back.");
  ok("query", {{"sql", Json::text("SELECT 1")}, {"limit", Json::integer(10000)}});
}

TEST_F(Commands, OneStatementCheck) {
  // After the first statement only blanks, further semicolons and comments may follow. A block
  // comment that is never closed counts as a comment up to the end of the text.
  ok("query", {{"sql", Json::text("SELECT 1; -- trailing")}});
  ok("query", {{"sql", Json::text("SELECT 1;; /* block */ ")}});
  ok("query", {{"sql", Json::text("SELECT 1; /* open block")}});
  EXPECT_EQ(fails("query", {{"sql", Json::text("SELECT 1; SELECT 2")}}).message,
            "query runs one statement and this is several; the next one begins SELECT 2. Use `batch`, which runs "
            "them all in one transaction.");
  // The tail has 8 + 70 + 1 = 79 characters, and the message quotes the first 60. The line feed
  // and blanks in front of it are not part of the quote.
  const std::string long_tail = "SELECT '" + std::string(70, 'y') + "'";
  const CommandError tail = fails("query", {{"sql", Json::text("SELECT 1;\n  " + long_tail)}});
  EXPECT_NE(tail.message.find("begins " + long_tail.substr(0, 60) + ". Use"), std::string::npos) << tail.message;
  // A vertical tab does not hide the second statement. The refusal has the kind InvalidState, as
  // for several statements, and not Syntax.
  EXPECT_EQ(fails("exec", {{"sql", Json::text("SELECT 1;\vSELECT 2")}}).kind, ErrorKind::InvalidState);
}

TEST_F(Commands, ParametersBindTheirTypes) {
  // true binds as the integer 1, which the last column shows. Text of the form x'..', an array of
  // numbers and a blob object all bind as blobs. The array takes four bytes per number, so two
  // numbers have length 8, while the hex text 00ff has length 2.
  const CommandOutput output = ok(
      "query", {{"sql", Json::text("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), typeof(?6), "
                                   "typeof(?7), length(?6), length(?7), ?3")},
                {"params", Json::array({Json::integer(1), Json::real(1.0), Json::boolean(true), Json::text("x'0aff'"),
                                        Json::null(), Json::array({Json::integer(1), Json::real(2.5)}),
                                        Json::object({{"blob", Json::text("00ff")}})})}});
  ASSERT_EQ(output.rows.size(), 1u);
  // Only the first seven columns hold type names. The lengths and the value of ?3 follow and are
  // checked one by one.
  EXPECT_EQ(JsonRow(output.rows[0].begin(), output.rows[0].begin() + 7),
            (JsonRow{Json::text("integer"), Json::text("real"), Json::text("integer"), Json::text("blob"),
                     Json::text("null"), Json::text("blob"), Json::text("blob")}));
  EXPECT_EQ(output.rows[0][7].as_int(), 8);
  EXPECT_EQ(output.rows[0][8].as_int(), 2);
  EXPECT_EQ(output.rows[0][9].as_int(), 1);
  // An array without elements is refused instead of being bound as an empty blob.
  EXPECT_EQ(fails("query", {{"sql", Json::text("SELECT ?1")}, {"params", Json::array({Json::array()})}}).kind,
            ErrorKind::InvalidState);
}

TEST_F(Commands, ExecCountsChanges) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, x); INSERT INTO t(x) VALUES (0), (0), (0)");
  const CommandOutput update = ok("exec", {{"sql", Json::text("UPDATE t SET x = 1")}});
  EXPECT_EQ(update.text, "ok. 3 rows changed.");
  EXPECT_EQ(update.changes, 3);
  // The word row is singular for exactly one change. Zero takes the plural, as the next check
  // shows.
  EXPECT_EQ(ok("exec", {{"sql", Json::text("DELETE FROM t WHERE id = 1")}}).text, "ok. 1 row changed.");
  EXPECT_EQ(ok("exec", {{"sql", Json::text("DELETE FROM t WHERE 0")}}).text, "ok. 0 rows changed.");
  // With RETURNING the text is the table of returned rows, and the count is found only in changes.
  // Rows 2 and 3 are left after the delete, so the new id is 3 + 1 = 4.
  const CommandOutput returning = ok("exec", {{"sql", Json::text("INSERT INTO t(x) VALUES (5) RETURNING id")}});
  EXPECT_EQ(returning.text, "id\n--\n4");
  EXPECT_EQ(returning.changes, 1);
}

// A batch either runs in a transaction of its own or joins one that is already open, and a failure
// has a different result in each case.
TEST_F(Commands, BatchRollsBackOrJoins) {
  const CommandError failed =
      fails("batch", {{"sql", Json::text("CREATE TABLE a(x); INSERT INTO nosuch VALUES(1)")}});
  EXPECT_EQ(failed.message, "no such table: nosuch");
  // The first statement had succeeded, so a count of 0 shows that the failure of the second one
  // took table a back with it.
  EXPECT_EQ(ok("query", {{"sql", Json::text("SELECT count(*) FROM sqlite_master WHERE name = 'a'")}}).text,
            "count(*)\n--------\n0");
  const CommandOutput committed = ok("batch", {{"sql", Json::text("CREATE TABLE b(x); INSERT INTO b VALUES (1), (2)")}});
  EXPECT_EQ(committed.text, "ok. 2 rows changed.");
  EXPECT_EQ(committed.fields.at(0).second.as_text(), "committed");
  exec("BEGIN");
  // Inside an open transaction a failed batch rolls nothing back. The transaction stays open, and
  // the row 3 written before the error is kept, as the final 1,2,3,4 shows. Whether to commit is
  // left to whoever wrote BEGIN.
  fails("batch", {{"sql", Json::text("INSERT INTO b VALUES (3); INSERT INTO nosuch VALUES(1)")}});
  EXPECT_TRUE(shell.current_connection().connection().in_transaction());
  const CommandOutput joined = ok("batch", {{"sql", Json::text("INSERT INTO b VALUES (4)")}});
  EXPECT_EQ(joined.fields.at(0).second.as_text(), "joined the open transaction; not committed");
  exec("COMMIT");
  EXPECT_EQ(ok("query", {{"sql", Json::text("SELECT group_concat(x) FROM b")}}).rows[0][0].as_text(), "1,2,3,4");
}

TEST_F(Commands, BatchWhoseCommitFailsRollsBack) {
  exec("PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
       "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  const CommandError refused = fails("batch", {{"sql", Json::text("INSERT INTO c VALUES (9)")}});
  EXPECT_EQ(refused.kind, ErrorKind::Constraint);
  // SQLite keeps a transaction open when its commit fails on a deferred key, so batch has to roll
  // back itself. Otherwise the next batch would join the leftover transaction and not report
  // committed.
  EXPECT_FALSE(shell.current_connection().connection().in_transaction());
  EXPECT_EQ(ok("batch", {{"sql", Json::text("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1)")}})
                .fields.at(0)
                .second.as_text(),
            "committed");
  // One row, from the second batch. The refused 9 is gone.
  EXPECT_EQ(ok("query", {{"sql", Json::text("SELECT count(*) FROM c")}}).rows[0][0].as_int(), 1);
}

TEST_F(Commands, ReadOnlyFrontEnd) {
  TempDir dir;
  exec("CREATE TABLE t(x)");
  shell.command_read_only = true;
  // The refusal comes before the check for required arguments: import needs a file and a table, is
  // given neither, and still fails with Readonly.
  for (const char* writer : {"exec", "batch", "create", "checkpoint", "analyze", "rekey", "restore", "import"}) {
    Arguments arguments{{"sql", Json::text("INSERT INTO t VALUES (1)")}, {"path", Json::text(dir.file("n.db"))}};
    const CommandError error = fails(writer, arguments);
    EXPECT_EQ(error.kind, ErrorKind::Readonly) << writer;
    EXPECT_EQ(error.message, "'" + std::string(writer) + "' changes the database, and this is read only.");
  }
  EXPECT_EQ(fails("query", {{"sql", Json::text("DELETE FROM t")}}).message,
            "this connection is read only, and that statement changes something.");
  ok("query", {{"sql", Json::text("PRAGMA user_version")}});
  EXPECT_EQ(fails("query", {{"sql", Json::text("PRAGMA user_version = 3")}}).kind, ErrorKind::Readonly);
  // A database named by db is opened read only: nothing is created.
  const std::string missing = dir.file("missing.db");
  EXPECT_EQ(fails("tables", {{"db", Json::text(missing)}}).kind, ErrorKind::Io);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Commands, DatabaseArgument) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  // create also moves the shell to the new database. opened_path follows, and the BEGIN below,
  // which names no db, runs there.
  ok("create", {{"path", Json::text(path)}});
  EXPECT_EQ(shell.opened_path, path);
  ok("exec", {{"sql", Json::text("BEGIN")}});
  ok("exec", {{"db", Json::text(path)}, {"sql", Json::text("CREATE TABLE t(x)")}});
  // The same db text keeps the connection, and with it the open transaction.
  EXPECT_TRUE(shell.current_connection().connection().in_transaction());
  ok("exec", {{"sql", Json::text("COMMIT")}});
  EXPECT_EQ(fails("create", {{"path", Json::text(path)}}).message,
            "\"" + path + "\" already exists. Open it instead of creating it.");
  // rfind with position 0 finds the text only at the start, so this checks the beginning of the
  // message and leaves the engine's reason after the colon open.
  EXPECT_EQ(fails("query", {{"db", Json::text(dir.file("nodir/x.db"))}, {"sql", Json::text("SELECT 1")}})
                .message.rfind("could not open \"" + dir.file("nodir/x.db") + "\": ", 0),
            0u);
  // A failed open leaves the shell on the database it had.
  EXPECT_EQ(shell.opened_path, path);
  // From here on a db path has to lie under the temporary directory. The path below leads out of
  // it and fails with OutsideRoot, not with an error from opening the file.
  shell.root = *confine::Root::at(dir.path.string());
  EXPECT_EQ(fails("tables", {{"db", Json::text("/tmp/../etc/x.db")}}).kind, ErrorKind::OutsideRoot);
  // run_step adds the usage line when a required argument is missing.
  const CommandError missing = fails("query", {});
  EXPECT_EQ(missing.message,
            "'query' needs 'sql'. Usage: quorvandel query <sql> [--params <params>] [--params-file <params-file>] "
            "[--limit <limit>] [--db <db>] [--output <output>]");
}

TEST_F(Commands, FsdirOutsideTheRootFails) {
  TempDir dir;
  // The listing works while there is no root, so the refusal in the child comes from the root and
  // not from fsdir.
  ok("query", {{"sql", Json::text("SELECT name FROM fsdir('/etc') LIMIT 1")}});
  // The process root stays for the life of the process: a child of its own sets it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _Exit, so no exit handler or GoogleTest teardown runs a second time.
  // Its exit code is all it reports: 0 when the query was refused, 1 when it ran and 2 when the
  // root could not be set.
  if (child == 0) {
    if (!confine::confine_process(dir.path.string())) std::_Exit(2);
    std::_Exit(run("query", {{"sql", Json::text("SELECT name FROM fsdir('/etc')")}}).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so this has to hold before WEXITSTATUS is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the query outside the root ran; 2: the root could not be set";
}

TEST_F(Commands, Catalog) {
  // ANALYZE creates sqlite_stat1, which must not appear in the tables listing below.
  exec("CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL, n AS (id * 2));"
       "CREATE TABLE user_logs(x UNIQUE); CREATE VIEW v AS SELECT 1; CREATE TABLE \"it's\"(a);"
       "CREATE INDEX users_name ON users(name); INSERT INTO users(name) VALUES ('a');"
       "CREATE TABLE other(a); ANALYZE");
  EXPECT_EQ(ok("tables").text, "name       type\n---------  -----\nit's       table\nother      table\nuser_logs  table\nusers      table\nv          view");
  EXPECT_EQ(ok("tables", {{"pattern", Json::text("user%")}}).rows.size(), 2u);
  // The quote in the pattern has to survive being put into the command's SQL.
  EXPECT_EQ(ok("tables", {{"pattern", Json::text("it's")}}).rows.size(), 1u);
  const CommandOutput described = ok("describe", {{"table", Json::text("users")}});
  // The generated column n counts as one of the three columns.
  EXPECT_TRUE(described.text.starts_with("users: 3 columns, 1 row\n\n")) << described.text;
  EXPECT_NE(described.text.find("\n\nindexes: users_name\n\nCREATE TABLE users("), std::string::npos);
  ASSERT_EQ(described.fields.size(), 4u);
  EXPECT_EQ(described.fields[3].second.as_int(), 1);
  // Row 2 is the column n, and cell 6 is kind, which follows cid, name, type, notnull, dflt_value
  // and pk.
  EXPECT_EQ(described.rows.at(2).at(6).as_text(), "generated virtual");
  const CommandError no_table = fails("describe", {{"table", Json::text("nope")}});
  EXPECT_EQ(no_table.message, "no such table: nope");
  EXPECT_EQ(no_table.kind, ErrorKind::NotFound);
  const CommandOutput indexes = ok("indexes");
  // The UNIQUE column of user_logs was given no index name, so its index carries the automatic
  // one.
  EXPECT_EQ(indexes.text,
            "name                          table\n----------------------------  ---------\nsqlite_autoindex_user_logs_1  "
            "user_logs\nusers_name                    users");
  // An empty pattern is still applied here and matches no index name, while match_index_pattern,
  // tested below, accepts "anything" for an empty one.
  EXPECT_EQ(ok("indexes", {{"pattern", Json::text("")}}).rows.size(), 0u);
  EXPECT_EQ(ok("databases").columns.at(1).name, "name");
}

// These are not the rules of LIKE. An underscore stands only for itself, so a_c does not match
// abc. Letter case is ignored beyond ASCII too, as É and é show. %ab fails on abab, whose first ab
// leaves two characters over, and matches xab, where nothing is left.
TEST(IndexPattern, Matches) {
  struct Case {
    std::string_view name, pattern;
    bool matches;
  };
  const Case cases[] = {
      {"idx_emb", "IDX%", true}, {"a_c", "a_c", true},  {"abc", "a_c", false}, {"abab", "%ab", false},
      {"xab", "%ab", true},      {"anything", "", true}, {"ab", "a%", true},    {"ba", "a%", false},
      {"a1b2c", "a%b%c", true},  {"ÉCOLE", "éco%", true}, {"abc", "%", true},    {"abc", "b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(match_index_pattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
}

TEST_F(Commands, Maintenance) {
  exec("CREATE TABLE t(x); INSERT INTO t VALUES (1); CREATE TABLE \"q\"\"t\"(y)");
  const CommandOutput plan = ok("explain", {{"sql", Json::text("SELECT x FROM t WHERE x > 0")}});
  EXPECT_EQ(plan.columns, (std::vector<OutputColumn>{{"plan", "text"}}));
  EXPECT_EQ(plan.total, plan.rows.size());
  EXPECT_EQ(plan.text, "SCAN t");
  // The engine plans no writing statement yet; either way nothing runs.
  (void)run("explain", {{"sql", Json::text("INSERT INTO t VALUES (2)")}});
  EXPECT_EQ(ok("query", {{"sql", Json::text("SELECT count(*) FROM t")}}).rows[0][0].as_int(), 1);
  // A statement that does not parse fails under explain as it would when run.
  EXPECT_EQ(fails("explain", {{"sql", Json::text("SELEC 1")}}).kind, ErrorKind::Syntax);
  const CommandOutput check = ok("integrity-check");
  EXPECT_EQ(check.rows, (std::vector<JsonRow>{{Json::text("ok")}}));
  // The table name holds a double quote, so analyze has to quote it as an identifier to reach the
  // table.
  EXPECT_EQ(ok("analyze", {{"table", Json::text("q\"t")}}).text, "ok. sqlite_stat1 is up to date.");
  // A table argument that is not text does not make the command fail.
  ok("analyze", {{"table", Json::integer(3)}});
  const CommandOutput stats = ok("stats");
  EXPECT_TRUE(stats.text.starts_with("pool bytes:      ")) << stats.text;
  EXPECT_NE(stats.text.find("\ncache misses:    "), std::string::npos);
  // The size together with the first and last names holds the field list in place.
  ASSERT_EQ(stats.fields.size(), 6u);
  EXPECT_EQ(stats.fields[0].first, "pool_bytes");
  EXPECT_EQ(stats.fields[5].first, "cache_misses");
  ok("checkpoint");
}

TEST_F(Commands, HelpShellAndMcp) {
  // The topic is looked up like a command name, so the tool name with prefix and underscores finds
  // the page too.
  const CommandOutput page = ok("help", {{"topic", Json::text("quorvandel_integrity_check")}});
  EXPECT_TRUE(page.text.starts_with("quorvandel integrity-check [--db <db>] [--output <output>]\n\nRead every page"));
  // Letter case counts here as well: query is a command and Query is not.
  EXPECT_EQ(fails("help", {{"topic", Json::text("Query")}}).message,
            "there is no 'Query' command. Run 'quorvandel help' for the list.");
  const CommandOutput shell_page = ok("help", {{"topic", Json::text("shell")}});
  EXPECT_EQ(shell_page.text, "quorvandel shell\n\nStart the interactive shell.\n\n" +
                                 std::string(find_command("shell")->description));
  const CommandOutput setup = ok("help", {{"topic", Json::text("setup-embeddings")}});
  // Option names are padded to a common column. One that is longer than the column, such as
  // onnxruntime-version, gets a single blank before its text.
  EXPECT_NE(setup.text.find("\n  onnxruntime-version The ONNX Runtime version"), std::string::npos);
  EXPECT_NE(setup.text.find("\n  dir          Install somewhere"), std::string::npos);
  EXPECT_NE(ok("help", {{"topic", Json::text("query")}}).text.find("\n  sql          (required) The SQL to run."),
            std::string::npos);
  // A topic that is not text counts as no topic and gives the full list.
  const CommandOutput listing = ok("help", {{"topic", Json::boolean(true)}});
  EXPECT_EQ(listing.total, 34u);
  // 34 commands, the header and the rule make 36 lines, with 35 line feeds between them and none
  // at the end.
  EXPECT_EQ(std::count(listing.text.begin(), listing.text.end(), '\n'), 35);
  EXPECT_TRUE(listing.text.starts_with("command           what it does\n----"));
  // Both are in the table and have help pages, but running them through run_step is refused.
  for (const char* name : {"shell", "mcp"}) {
    const CommandError refused = fails(name);
    EXPECT_EQ(refused.message,
              "'" + std::string(name) + "' is run by the quorvandel binary itself and cannot be dispatched here.");
    EXPECT_EQ(refused.kind, ErrorKind::InvalidState);
  }
}

TEST_F(Commands, BackupAndKeys) {
  TempDir dir;
  ok("create", {{"path", Json::text(dir.file("source.db"))}});
  exec("CREATE TABLE t(x); INSERT INTO t VALUES (42)");
  const std::string copy = dir.file("copy.db");
  std::ofstream(copy) << "old";
  // A file that is not a database is not written over without --force.
  EXPECT_EQ(fails("backup", {{"file", Json::text(copy)}}).kind, ErrorKind::InvalidState);
  // Three bytes are still the text "old", so the refused backup did not touch the file.
  EXPECT_EQ(std::filesystem::file_size(copy), 3u);
  const CommandOutput wrote = ok("backup", {{"file", Json::text(copy)}, {"force", Json::boolean(true)}});
  EXPECT_EQ(wrote.text, "wrote " + copy);
  EXPECT_EQ(wrote.fields.at(0).second.as_text(), copy);
  Result<Shell> reopened = Shell::open(copy, true);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->query_text("SELECT x FROM t"), "42");
  // A copy over its own source is refused and leaves it whole.
  ok("create", {{"path", Json::text(dir.file("self.db"))}});
  // The shell is now on self.db. The encrypted and decrypted copies below are made from this
  // database, which is why the last check reads table s and expects 7.
  exec("CREATE TABLE s(x); INSERT INTO s VALUES (7)");
  EXPECT_EQ(fails("backup", {{"file", Json::text(dir.file("self.db"))}}).kind, ErrorKind::Io);
  EXPECT_EQ(shell.query_text("SELECT x FROM s"), "7");

  // The slot may hold a key from elsewhere in the process, and the two messages below depend on
  // there being none.
  KeySlot::store(std::nullopt);
  EXPECT_EQ(handler_fails("encrypt", {}).message, "encrypt needs a key for the copy: pass --key-file or set QUORVANDEL_KEY");
  EXPECT_EQ(handler_fails("decrypt", {}).message, "this database is not encrypted, so there is nothing to decrypt");
  // Raw keys: a passphrase costs many rounds of key derivation.
  const std::string first_key = "x'" + std::string(64, 'a') + "'";
  // 64 hex digits are 32 bytes. The two keys differ, so a file still under the first one would not
  // open with the second.
  const std::string second_key = "x'" + std::string(64, 'b') + "'";
  KeySlot::store(EncryptionKey::parse(std::string_view(first_key)));
  // The copy from the backup above is in the way. Having a key does not make encrypt replace an
  // existing file.
  EXPECT_EQ(fails("encrypt", {{"file", Json::text(copy)}}).message, "output file already exists");
  const std::string encrypted = dir.file("enc.db");
  EXPECT_EQ(ok("encrypt", {{"file", Json::text(encrypted)}}).fields.at(0).second.as_text(), encrypted);
  // The slot and the variable are both emptied, so the option is the only place left for a new
  // key.
  KeySlot::store(std::nullopt);
  ::unsetenv("QUORVANDEL_NEW_KEY");
  // A number in the option counts as not given, so the message asks for a key. A text is taken as
  // a path, and a missing file gives the message about reading it.
  EXPECT_EQ(fails("rekey", {{"new-key-file", Json::integer(1)}}).message,
            "rekey needs the new key: pass --new-key-file or set QUORVANDEL_NEW_KEY");
  EXPECT_TRUE(fails("rekey", {{"new-key-file", Json::text(dir.file("none"))}})
                  .message.starts_with("cannot read the key file "));
  // The copy opens under its key; rekey moves it to the new one.
  KeySlot::store(EncryptionKey::parse(std::string_view(first_key)));
  ::setenv("QUORVANDEL_NEW_KEY", second_key.c_str(), 1);
  // The file is opened with the slot's key, which is the old one, and the new key comes from the
  // environment.
  ok("rekey", {{"db", Json::text(encrypted)}});
  ::unsetenv("QUORVANDEL_NEW_KEY");
  // decrypt opens the file with the slot's key, so the slot has to follow the rekey first.
  KeySlot::store(EncryptionKey::parse(std::string_view(second_key)));
  const std::string decrypted = dir.file("dec.db");
  ok("decrypt", {{"file", Json::text(decrypted)}, {"db", Json::text(encrypted)}});
  // With no key in the slot, the open below succeeds only if the copy is really stored in the
  // clear.
  KeySlot::store(std::nullopt);
  Result<Shell> plain = Shell::open(decrypted, true);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(plain->query_text("SELECT x FROM s"), "7");
}

TEST_F(Commands, Capabilities) {
  const CommandOutput one = ok("capabilities", {{"name", Json::text("triggers")}});
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0][1].as_text(), "yes");
  EXPECT_TRUE(one.text.starts_with("triggers" + std::string(14, ' ') + " yes\n    "));
  // Names have to match in letter case, so Triggers is unknown although triggers exists.
  EXPECT_EQ(fails("capabilities", {{"name", Json::text("Triggers")}}).message,
            "no capability named \"Triggers\". An unknown name means no, never yes: a capability that was never "
            "declared was never checked.");
  // A name that is not text is treated as no name and lists everything. The checks after it fix
  // the first three entries, so the list keeps the table's own order.
  const CommandOutput all = ok("capabilities", {{"name", Json::integer(5)}});
  EXPECT_EQ(all.total, 53u);
  EXPECT_EQ(all.rows[0][0].as_text(), "ddl");
  EXPECT_EQ(all.rows[1][0].as_text(), "dml");
  EXPECT_EQ(all.rows[2][0].as_text(), "parameters");
}

// Words are split at any run of white space, the no-break space included, and joined with one
// blank. 30 + 1 + 42 = 73 characters fit into 74, and adding " c" would make 75, so c moves to the
// next line. The four blanks of indent do not count, and a word of 80 characters keeps a line of
// its own uncut.
TEST(CapabilitiesText, WrapsNotesAt74) {
  const JsonRow row{Json::text("name"), Json::text("partial"),
                    Json::text("  one   two\u00a0three " + std::string(80, 'w') + " " + std::string(30, 'a') + " " +
                               std::string(42, 'b') + " c")};
  EXPECT_EQ(capabilities_text({row}), "name" + std::string(18, ' ') + " partial\n    one two three\n    " +
                                          std::string(80, 'w') + "\n    " + std::string(30, 'a') + " " +
                                          std::string(42, 'b') + "\n    c");
}

// Unlike the index pattern above, an underscore here stands for any one character, as in LIKE. The
// pattern has to cover the whole name: ab does not match abs, and a%c fails on abcbd because the
// name goes on after its last c.
TEST(FunctionNameLike, Matches) {
  struct Case {
    std::string_view pattern, name;
    bool matches;
  };
  const Case cases[] = {
      {"JSON%", "json_extract", true}, {"json%", "JSON", true}, {"_", "x", true},     {"_", "xy", false},
      {"%", "anything", true},         {"abs", "abs", true},    {"ab", "abs", false}, {"%s%r", "substr", true},
      {"a%b%", "aXbY", true},          {"a%c", "abcbd", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(function_name_like(c.pattern, {Json::text(std::string(c.name))}), c.matches) << c.pattern << " " << c.name;
  // The name is the first cell of the row. A row without cells, or with a first cell that is not
  // text, never matches, not even %.
  EXPECT_FALSE(function_name_like("%", {}));
  EXPECT_FALSE(function_name_like("%", {Json::integer(1)}));
}

TEST_F(Commands, Functions) {
  const CommandOutput all = ok("functions");
  ASSERT_GT(all.rows.size(), 10u);
  const CommandOutput abs = ok("functions", {{"pattern", Json::text("ABS")}});
  ASSERT_GE(abs.rows.size(), 1u);
  // The pattern ABS finds abs, so letter case is ignored. The loop allows several rows for one
  // name.
  for (const JsonRow& row : abs.rows) EXPECT_EQ(row[0].as_text(), "abs");
  EXPECT_EQ(abs.total, abs.rows.size());
  const CommandOutput none = ok("functions", {{"pattern", Json::text("zzz%")}});
  EXPECT_EQ(none.total, 0u);
  // Without a match only the header and the rule are written, with one line feed between them.
  EXPECT_EQ(std::count(none.text.begin(), none.text.end(), '\n'), 1);
}

TEST_F(Commands, Search) {
  EXPECT_EQ(handler_fails("search", {{"table", Json::text("docs")}}).message, "'query' is required.");
  EXPECT_EQ(handler_fails("search", {{"query", Json::integer(1)}, {"table", Json::text("docs")}}).message,
            "'query' has to be a string.");
  // Here 0 is refused, while for the limit of query it means every row.
  EXPECT_EQ(fails("search", {{"query", Json::text("a")}, {"table", Json::text("docs")}, {"k", Json::integer(0)}}).message,
            "'k' has to be one or more: it is how many rows to return.");
  exec("CREATE TABLE notes(body TEXT, emb VECTOR(2)); INSERT INTO notes VALUES ('a', x'0000803f00000040'),"
       "('b', x'000000400000803f'), ('c', NULL)");
  const Arguments base{{"table", Json::text("notes")}, {"column", Json::text("emb")}};
  // Builds on base, so each call below names only the arguments under test. The pairs are taken by
  // value because they are moved into the copy.
  const auto with = [&](std::vector<std::pair<std::string, Json>> more) {
    Arguments arguments = base;
    for (auto& m : more) arguments.push_back(std::move(m));
    return arguments;
  };
  // Goes to the handler directly, so that its own message about the missing vector is seen.
  EXPECT_EQ(handler_fails("vector-search", with({})).message, "'vector' has to be an array of numbers, one per dimension.");
  EXPECT_EQ(fails("vector-search", with({{"vector", Json::array({Json::text("a")})}})).message,
            "every element of 'vector' has to be a number.");
  // The measure has to be written in lower case.
  EXPECT_EQ(fails("vector-search", with({{"vector", Json::array({Json::integer(1)})}, {"measure", Json::text("COS")}}))
                .message,
            "'COS' is not a measure. Use cos, l2 or dot.");
  // k may be a real with a whole value, like the limit of query.
  const CommandResult found =
      run("vector-search", with({{"vector", Json::array({Json::integer(1), Json::integer(2)})}, {"k", Json::real(5.0)}}));
  if (found) {
    ASSERT_GE(found->rows.size(), 1u);
    EXPECT_EQ(found->columns.at(0).name, "rowid");
    // A vector cell comes back as an array of numbers and not as a blob object.
    EXPECT_TRUE(found->rows[0].at(2).is_array()) << found->rows[0].at(2).debug();
  }
}

TEST_F(Commands, VectorSearchOverATableWithoutRowid) {
  // Each blob holds two numbers of four bytes, and the first reads back as [1.0,2.0] below.
  // Without a rowid the command has to name the rows by their primary key, so k takes the place
  // that rowid has in the test above.
  exec("CREATE TABLE w(k TEXT PRIMARY KEY, emb VECTOR(2)) WITHOUT ROWID;"
       "INSERT INTO w VALUES ('a', x'0000803f00000040'), ('b', x'000000400000803f')");
  const CommandOutput found = ok("vector-search", {{"table", Json::text("w")},
                                                   {"column", Json::text("emb")},
                                                   {"vector", Json::array({Json::integer(1), Json::integer(2)})},
                                                   {"measure", Json::text("l2")}});
  ASSERT_EQ(found.rows.size(), 2u);
  EXPECT_EQ(found.columns.at(0).name, "k");
  // The vector asked for equals that of row a. Its l2 distance is 0, so it has to come first.
  EXPECT_EQ(found.rows[0][0].as_text(), "a");
  EXPECT_EQ(found.rows[0][1].compact(), "[1.0,2.0]");
  // The cell is shown as an array, but the column's type is still reported as blob.
  EXPECT_EQ(found.columns.at(1).type, "blob");
}

TEST(ProcessKey, OpensTakeTheSlotsKeyUnlessTheThreadSaysNot) {
  // The leading colons pick GoogleTest's TempDir function, since plain TempDir is the helper class
  // here. Its result ends with a separator, so the file names can be appended directly.
  const std::string dir = ::testing::TempDir();
  const std::string plain = dir + "qv-cli-plain-" + std::to_string(::getpid()) + ".db";
  const std::string locked = dir + "qv-cli-locked-" + std::to_string(::getpid()) + ".db";
  KeySlot::store(EncryptionKey::parse(std::string_view("passphrase")));
  {
    // The mark acts for as long as it lives, so it needs a name and this scope. While it exists,
    // an open on this thread ignores the slot's key and the new file stays unencrypted.
    const WithoutProcessKey mark;
    Result<ShellConnection> opened = open_shell_database(plain, false);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(engine::is_encrypted(opened->database.engine().state()));
  }
  // The mark has ended with its scope, so the same key in the slot now encrypts the new file.
  Result<ShellConnection> opened = open_shell_database(locked, false);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(engine::is_encrypted(opened->database.engine().state()));
  EXPECT_TRUE(current_key().has_value());
  // Also needed for the tests that run later in this process, which would otherwise create
  // encrypted files.
  KeySlot::store(std::nullopt);
  EXPECT_FALSE(current_key().has_value());
  // Removal goes by prefix, so files that the engine may have left beside a database under a
  // longer name are removed too.
  for (const std::string& path : {plain, locked})
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().string().starts_with(path)) fs::remove_all(entry.path());
}

}  // namespace
}  // namespace qv::cli
