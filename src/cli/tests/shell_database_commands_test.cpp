// The database, schema and file dot-commands: the name grid, .tables,
// .indexes, .schema, .fullschema, .open, .dump and its round trip, .read,
// .restore, and the command-layer handlers that drive them.
#include <gtest/gtest.h>

#include "cli/handlers.h"
#include "cli/name_grid.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

using testing::TempDir;

// GoogleTest builds a new fixture object for each test, so tables, output settings and the failed
// flag set in one test do not reach the next.
class DatabaseCommands : public ::testing::Test {
 protected:
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
  // The ASSERT here returns from this helper alone, not from the test that called it; a batch that
  // fails is reported with its SQL and the test body goes on.
  void exec(std::string_view sql) { ASSERT_FALSE(shell.execute_batch(sql).has_value()) << sql; }
  // Goes in through run_step with named arguments, as opposed to run(), which feeds text to the
  // shell. The result of find_command is dereferenced unchecked, so the name has to be a
  // registered command.
  CommandResult command(std::string_view name, Arguments arguments = {}) {
    return run_step(*find_command(name), shell, arguments);
  }
};

// Columns are as wide as their widest name, stand five spaces apart and fill downwards; the last
// name in a row gets no padding. The grid takes the fewest rows whose width still fits.
TEST(NameGrid, FillsColumnsWithinEightyCharacters) {
  EXPECT_TRUE(layout_in_columns({}).empty());
  EXPECT_EQ(layout_in_columns({"a", "bb", "ccc"}), std::vector<std::string>{"a     bb     ccc"});
  const std::vector<std::string> twenty(20, std::string(10, 'n'));
  const std::vector<std::string> grid = layout_in_columns(twenty);
  ASSERT_EQ(grid.size(), 4u);
  // Five columns of 10 characters and four gaps of 5 make 70. A sixth column would need 60 + 25 =
  // 85, which is over 80, so twenty names take four rows.
  EXPECT_EQ(grid[0].size(), 70u);
  const std::string long_name(90, 'x');
  // A name wider than the limit is neither cut nor dropped: the grid falls back to one column with
  // a name on each row.
  EXPECT_EQ(layout_in_columns({long_name, "b"}), (std::vector<std::string>{long_name, "b"}));
  // Seven names over two rows: the second row has the names at 1, 3 and 5.
  const std::vector<std::string> seven{std::string(15, 'a'), "b", "c", "d", "e", "f", "g"};
  // With 50 characters in the first name, one row would need 50 + 6 * (5 + 1) = 86 characters. Two
  // rows need four columns, 50 + 3 * (5 + 1) = 68, which fits.
  std::vector<std::string> wide = seven;
  wide[0] = std::string(50, 'a');
  const std::vector<std::string> two = layout_in_columns(wide);
  ASSERT_EQ(two.size(), 2u);
  // The 54 spaces are 49 that pad "b" to the 50 of its column and the gap of 5. The fourth column
  // holds only "g", in the first row, so this row ends at "f".
  EXPECT_EQ(two[1], "b" + std::string(54, ' ') + "d     f");
  // Characters, not bytes: é counts once.
  EXPECT_EQ(layout_in_columns({"\xc3\xa9", "x"}), std::vector<std::string>{"\xc3\xa9     x"});
}

TEST_F(DatabaseCommands, ListingsAndSchema) {
  // The names are picked for the matching rules: aXb for the one-character wildcard, it's for
  // quoting, t1a and T1B for letter case. AUTOINCREMENT on s also creates sqlite_sequence, which
  // .tables must leave out.
  exec("CREATE TABLE t1(a, b); CREATE TABLE aXb(x); CREATE TABLE 'it''s'(y); CREATE INDEX t1a ON t1(a);"
       "CREATE INDEX T1B ON t1(b); CREATE VIEW vw AS SELECT a, b FROM t1;"
       "CREATE TRIGGER tr AFTER INSERT ON t1 BEGIN SELECT 1; END; CREATE TABLE s(k INTEGER PRIMARY KEY AUTOINCREMENT)");
  EXPECT_EQ(run(".tables"), "aXb     it's     s     t1     vw\n");
  // The pattern follows LIKE, where an underscore stands for any one character, so a_b finds aXb.
  EXPECT_EQ(run(".tables a_b"), "aXb\n");
  EXPECT_EQ(run(".tables \"it's\""), "it's\n");
  // The table name matches whatever its case, but the listing is in byte order: upper case T sorts
  // before lower case t, so T1B precedes t1a though it was created later.
  EXPECT_EQ(run(".indexes T1"), "T1B     t1a\n");
  EXPECT_EQ(run(".tables nomatch"), "");
  // A view's column names are added as a comment before the closing semicolon, so the line still
  // reads as one statement.
  EXPECT_EQ(run(".schema vw"), "CREATE VIEW vw AS SELECT a, b FROM t1\n/* vw(a,b) */;\n");
  EXPECT_EQ(run(".schema t1"),
            "CREATE TABLE t1(a, b);\nCREATE INDEX t1a ON t1(a);\nCREATE INDEX T1B ON t1(b);\n"
            "CREATE TRIGGER tr AFTER INSERT ON t1 BEGIN SELECT 1; END;\n");
  // --indent is the option; the word after it is the pattern.
  EXPECT_EQ(run(".schema --indent aXb"), "CREATE TABLE aXb(x);\n");
  // Position 0 means the output begins with t1, the first table created: without a pattern the
  // option alone lists the whole schema.
  EXPECT_EQ(run(".schema --indent").find("CREATE TABLE t1(a, b);"), 0u);
  EXPECT_EQ(run(".databases"), "main:  r/w\n");
  EXPECT_FALSE(shell.failed);

  // These three settings would spoil the INSERT lines that .fullschema prints for the statistics.
  // The checks at the end of the test show that the command works around them and leaves them as
  // the user set them.
  run(".mode csv\n.nullvalue N\n.width 3");
  const std::string full = run(".fullschema");
  EXPECT_TRUE(full.ends_with("/* No STAT tables available */\n")) << full;
  // ANALYZE is what creates and fills sqlite_stat1; before it there is only the "No STAT tables"
  // note. The check stops at the opening quote of the stat column, so the figures themselves are
  // not pinned.
  exec("INSERT INTO t1 VALUES(1, 2); ANALYZE");
  const std::string stats = run(".fullschema");
  EXPECT_NE(stats.find("INSERT INTO sqlite_stat1 VALUES('t1','t1a','"), std::string::npos) << stats;
  EXPECT_EQ(shell.output_settings.mode, OutputMode::Csv);
  EXPECT_EQ(shell.output_settings.null_text, "N");
  EXPECT_EQ(shell.output_settings.widths, std::vector<std::uint64_t>{3});
}

TEST_F(DatabaseCommands, OpenReplacesTheCurrentDatabase) {
  TempDir dir;
  const std::string path = dir.file("a.tvb");
  exec("CREATE TABLE gone(x)");
  // The CREATE TABLE after .open lands in the new file, and "gone" is missing from the list
  // because the in-memory database that held it has been replaced.
  EXPECT_EQ(run(".open " + path + "\nCREATE TABLE kept(x);\n.tables"), "kept\n");
  // Without a path, .open switches to a new empty database that has no file, so "kept" is not
  // listed.
  EXPECT_EQ(run(".open\n.tables"), "");
  // Safe mode refuses a path on disk but still allows the bare .open, which touches no file.
  shell.safe = true;
  EXPECT_EQ(run(".open " + path), "Error: cannot open disk-based database files in safe mode\n");
  EXPECT_EQ(run(".open\n.databases"), "main:  r/w\n");
  shell.safe = false;
  // Cleared so that the last check can be met only by the open of the path whose directory does
  // not exist.
  shell.failed = false;
  EXPECT_EQ(run(".open " + dir.file("no/such/dir.tvb")).rfind("Error: unable to open database \"", 0), 0u);
  EXPECT_TRUE(shell.failed);
}

TEST_F(DatabaseCommands, DumpCases) {
  EXPECT_EQ(run(".dump"), "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCOMMIT;\n");
  // The rows cover the literal forms a dump has to write: NULL, a blob, a doubled quote and a line
  // feed within text. The tables cover names quoted in two styles, a generated key and a virtual
  // table with its shadow tables.
  exec("CREATE TABLE t(a,b); INSERT INTO t VALUES(1,'x'),(NULL,X'00ff'),(2,'O''Brien'),(3,'two\nlines');"
       "CREATE TABLE \"Plain\"(v); INSERT INTO Plain VALUES(1.5); CREATE TABLE [2x](v); INSERT INTO [2x] VALUES(0);"
       "CREATE TABLE s(k INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO s VALUES(NULL);"
       "CREATE INDEX ta ON t(a); CREATE VIEW v AS SELECT * FROM t; CREATE TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END;"
       "CREATE VIRTUAL TABLE f USING fts5(body)");
  // Tables come first with their rows, then the sequence, views, triggers and indexes, so no
  // trigger fires while rows are read back. The virtual table is written as a row of
  // sqlite_schema, which is why the script needs writable_schema and the warning on top.
  // sqlite_sequence is emptied before its rows are inserted, because replaying the rows of s has
  // already put an entry there.
  EXPECT_EQ(run(".dump"),
            "/* WARNING: Script requires that SQLITE_DBCONFIG_DEFENSIVE be disabled */\n"
            "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"
            "CREATE TABLE t(a,b);\nINSERT INTO t VALUES(1,'x');\nINSERT INTO t VALUES(NULL,X'00ff');\n"
            "INSERT INTO t VALUES(2,'O''Brien');\nINSERT INTO t VALUES(3,'two\nlines');\n"
            "CREATE TABLE IF NOT EXISTS \"Plain\"(v);\nINSERT INTO \"Plain\" VALUES(1.5);\n"
            "CREATE TABLE [2x](v);\nINSERT INTO \"2x\" VALUES(0);\n"
            "CREATE TABLE s(k INTEGER PRIMARY KEY AUTOINCREMENT);\nINSERT INTO s VALUES(1);\n"
            "CREATE TABLE IF NOT EXISTS 'f_data'(id INTEGER PRIMARY KEY, block BLOB);\n"
            "INSERT INTO \"f_data\" VALUES(1,X'000100');\n"
            "INSERT INTO \"f_data\" VALUES(2,X'5456424654533500040000000500322e322e30');\n"
            "CREATE TABLE IF NOT EXISTS 'f_idx'(segid, term, doclist, PRIMARY KEY(segid, term)) WITHOUT ROWID;\n"
            "CREATE TABLE IF NOT EXISTS 'f_content'(id INTEGER PRIMARY KEY, c0);\n"
            "CREATE TABLE IF NOT EXISTS 'f_docsize'(id INTEGER PRIMARY KEY, sz BLOB);\n"
            "CREATE TABLE IF NOT EXISTS 'f_config'(k PRIMARY KEY, v) WITHOUT ROWID;\n"
            "INSERT INTO \"f_config\" VALUES('version',4);\n"
            "PRAGMA writable_schema=ON;\n"
            "INSERT INTO sqlite_schema(type,name,tbl_name,rootpage,sql)VALUES('table','f','f',0,"
            "'CREATE VIRTUAL TABLE f USING fts5(body)');\n"
            "CREATE TABLE IF NOT EXISTS sqlite_sequence(name,seq);\nDELETE FROM sqlite_sequence;\n"
            "INSERT INTO sqlite_sequence VALUES('s',1);\n"
            "CREATE VIEW v AS SELECT * FROM t;\nCREATE TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END;\n"
            "CREATE INDEX ta ON t(a);\nPRAGMA writable_schema=OFF;\nCOMMIT;\n");
  EXPECT_EQ(run(".dump --data-only P%"), "INSERT INTO \"Plain\" VALUES(1.5);\n");
  EXPECT_EQ(run(".dump 2x"), "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE [2x](v);\n"
                             "INSERT INTO \"2x\" VALUES(0);\nCOMMIT;\n");
  // The apostrophe must reach the lookup as plain text; with no object of that name the dump is
  // just its frame, the same as for an empty database.
  EXPECT_EQ(run(".dump it's"), "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCOMMIT;\n");
  exec("ANALYZE t");
  EXPECT_NE(run(".dump t").find("CREATE INDEX ta ON t(a);\n"), std::string::npos);
  // Names beginning with sqlite_ cannot be made with CREATE TABLE, so the dump writes an ANALYZE
  // of the schema table, which brings sqlite_stat1 into being before its rows are inserted.
  const std::string stat = run(".dump sqlite_stat1");
  EXPECT_NE(stat.find("ANALYZE sqlite_schema;\nINSERT INTO sqlite_stat1 VALUES('t','ta','"), std::string::npos)
      << stat;
}

TEST_F(DatabaseCommands, DumpReadsBackToTheSameRows) {
  // 9e999 overflows to infinity, and the two integers are the ends of the 64-bit range. Deleting k
  // = 2 leaves the sequence at 2 while the highest key is 1. The trigger on w would add rows to s
  // if it existed while w was being refilled.
  exec("CREATE TABLE v(x); INSERT INTO v VALUES(9e999),(-9e999),(-0.0),(9223372036854775807),"
       "(-9223372036854775808),(X''),(X'00ff10'),('a\nb'),('q''\"'),(char(1,9,13)),(NULL),(0.1);"
       "CREATE TABLE s(k INTEGER PRIMARY KEY AUTOINCREMENT, w); INSERT INTO s(w) VALUES(1),(2); DELETE FROM s WHERE k = 2;"
       "CREATE TABLE w(k TEXT PRIMARY KEY, n) WITHOUT ROWID; INSERT INTO w VALUES('b',1),('a',2);"
       "CREATE INDEX vx ON v(x); CREATE VIEW vv AS SELECT x FROM v;"
       "CREATE TRIGGER tr AFTER INSERT ON w BEGIN INSERT INTO s(w) VALUES(new.n); END;"
       "CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES('hello world'); ANALYZE");
  const std::string script = run(".dump");
  ASSERT_FALSE(shell.failed) << script;
  Shell copy = std::move(*Shell::open(":memory:", false));
  // The script inserts the fts5 table's row straight into sqlite_schema, which defensive mode
  // refuses, so the replay needs it off.
  ASSERT_TRUE(copy.current_connection().connection().set_defensive(false));
  const std::string replay = copy.run_captured(script);
  // The script has no SELECT, so a replay without errors prints nothing; anything here would be an
  // error message.
  EXPECT_EQ(replay, "");
  EXPECT_FALSE(copy.failed);
  // quote and typeof tell text from a blob and an integer from a real, which plain output can
  // blur. The last query compares the stored SQL of every schema object as well.
  for (std::string_view query :
       {"SELECT quote(x), typeof(x) FROM v ORDER BY rowid", "SELECT * FROM s", "SELECT * FROM w",
        "SELECT * FROM sqlite_sequence", "SELECT * FROM vv ORDER BY 1", "SELECT body FROM f WHERE f MATCH 'hello'",
        "SELECT tbl, idx FROM sqlite_stat1 ORDER BY 1, 2", "SELECT type, name, sql FROM sqlite_master ORDER BY name"})
    EXPECT_EQ(copy.run_captured(std::string(query) + ";"), run(std::string(query) + ";")) << query;
  // Dumping the copy must give the same text again, which also catches differences in order or
  // spelling that the queries do not look at.
  EXPECT_EQ(copy.run_captured(".dump"), script);
}

TEST_F(DatabaseCommands, EngineLimitsAndDefensiveMode) {
  const connect::Database& engine = shell.current_connection().database.engine();
  const std::int64_t length = engine.limit(Limit::Length);
  // set_limit returns the value it replaced, so this call yields the old length, and the call that
  // restores it yields 10.
  EXPECT_EQ(engine.set_limit(Limit::Length, 10), length);
  EXPECT_EQ(engine.limit(Limit::Length), 10);
  // The literal has 15 characters, five more than the limit just set. The same statement works
  // again once the limit is restored.
  EXPECT_NE(run("SELECT 'longer than ten';").find("too big"), std::string::npos);
  EXPECT_EQ(engine.set_limit(Limit::Length, length), 10);
  EXPECT_EQ(run("SELECT 'longer than ten';"), "longer than ten\n");
  // Defensive mode keeps the schema table from direct writes.
  const std::string write = "PRAGMA writable_schema=ON;\nINSERT INTO sqlite_schema VALUES('table','x','x',0,"
                            "'CREATE VIRTUAL TABLE x USING fts5(a)');\nPRAGMA writable_schema=OFF;\n";
  EXPECT_NE(run(write).find("may not be modified"), std::string::npos);
  ASSERT_TRUE(shell.current_connection().connection().set_defensive(false));
  EXPECT_EQ(run(write).find("may not be modified"), std::string::npos);
}

TEST_F(DatabaseCommands, ReadNestsAtMostOneHundredDeep) {
  TempDir dir;
  const std::string self = dir.file("self.sql");
  // The file reads itself between its two SELECTs, so "in" counts the files entered and "after"
  // those that got past their inner .read.
  dir.write("self.sql", "SELECT 'in';\n.read " + self + "\nSELECT 'after';\n");
  const std::string out = run(".read " + self);
  std::size_t ins = 0, afters = 0;
  for (std::size_t at = out.find("in\n"); at != std::string::npos; at = out.find("in\n", at + 1)) ++ins;
  for (std::size_t at = out.find("after\n"); at != std::string::npos; at = out.find("after\n", at + 1)) ++afters;
  // Files 1 to 100 print "in". The .read inside the hundredth is refused and stops that file
  // before its second SELECT, which leaves 99 lines of "after".
  EXPECT_EQ(ins, 100u);
  // The file that met the limit stops; the 99 that read it go on.
  EXPECT_EQ(afters, 99u);
  EXPECT_NE(out.find("Error: .read nests more than 100 deep\n"), std::string::npos);
  // The depth has to return to zero even after the refusal; otherwise later .read commands would
  // meet the limit too early.
  EXPECT_EQ(shell.read_depth, 0u);
  // The last statement has neither a semicolon nor a line feed, and still runs when the file ends.
  dir.write("last.sql", "SELECT 'no end'");
  EXPECT_EQ(run(".read " + dir.file("last.sql")), "no end\n");
  // The byte 0xFF never occurs in UTF-8. Such a file gets the same message as one that cannot be
  // opened, and the bare .read on the next line still runs.
  dir.write("bad.sql", "SELECT '\xff';\n");
  EXPECT_EQ(run(".read " + dir.file("bad.sql") + "\n.read"),
            "Error: cannot open \"" + dir.file("bad.sql") + "\"\nError: .read requires a file name\n");
}

TEST_F(DatabaseCommands, BackupCloneAndRestore) {
  TempDir dir;
  run(".open " + dir.file("a.tvb"));
  exec("CREATE TABLE t(x); INSERT INTO t VALUES(7); CREATE INDEX tx ON t(x)");
  EXPECT_EQ(run(".backup main " + dir.file("b.tvb")), "");
  EXPECT_EQ(run(".clone " + dir.file("c.tvb")), "t... done\ntx... done\n");
  EXPECT_EQ(run(".clone"), "Error: .backup requires a file name\n");
  // A path that is no regular file is refused, the current database kept.
  for (const std::string& missing : {dir.file("none.tvb"), dir.path.string()})
    EXPECT_EQ(run(".restore " + missing), "Error: " + missing + ": there is no such backup file to restore from\n");
  // Opening a database for writing normally creates a missing file, so a refused restore must not
  // leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.tvb")));
  EXPECT_EQ(run("SELECT x FROM t;"), "7\n");
  // With the row gone from the open database, the 7 read after .restore can only have come from
  // the backup file.
  exec("DELETE FROM t");
  EXPECT_EQ(run(".restore " + dir.file("b.tvb") + "\nSELECT x FROM t;"), "7\n");
  EXPECT_EQ(run(".timeout abc\n.load x\n.load\n.cd\n.system"),
            "Error: The specified module could not be found.\nUsage: .load FILE ?ENTRYPOINT?\n"
            "Usage: .cd DIRECTORY\nUsage: .system COMMAND\n");
  // The errors above count as failures, so the flag is cleared to show that a non-zero exit status
  // of the system command sets it by itself.
  shell.failed = false;
  run(".system false");
  EXPECT_TRUE(shell.failed);
}

TEST_F(DatabaseCommands, HandlersPassCallerTextAsOneArgument) {
  exec("CREATE TABLE t(a); INSERT INTO t VALUES(1); CREATE VIEW v AS SELECT a FROM t");
  // Caller text holding LF and dots reaches the dot-command as its pattern.
  for (const char* name : {"schema", "dump"}) {
    // The two commands name their pattern argument differently.
    const char* option = std::string_view(name) == "schema" ? "pattern" : "objects";
    CommandResult result = command(name, {{option, Json::text("x\n.print INJECTED")}});
    ASSERT_TRUE(result) << result.error().to_text();
    // If the line feed split the text, its second line would run as a .print command and INJECTED
    // would appear in the output.
    EXPECT_EQ(result->text.find("INJECTED"), std::string::npos) << result->text;
  }
  CommandResult indented = command("schema", {{"indent", Json::boolean(true)}});
  ASSERT_TRUE(indented);
  // The command layer drops the final line feed that the dot-command prints; the other replies
  // checked below end the same way.
  EXPECT_EQ(indented->text, "CREATE TABLE t(a);\nCREATE VIEW v AS SELECT a FROM t\n/* v(a) */;");
  CommandResult data = command("dump", {{"data_only", Json::boolean(true)}, {"objects", Json::text("t")}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text, "INSERT INTO t VALUES(1);");
  // The text "true" is not the boolean true: the option is not taken as set, and the dump still
  // contains the CREATE TABLE.
  CommandResult schema_too = command("dump", {{"data_only", Json::text("true")}});
  ASSERT_TRUE(schema_too);
  EXPECT_NE(schema_too->text.find("CREATE TABLE t(a);"), std::string::npos);

  CommandResult version = command("version");
  ASSERT_TRUE(version);
  // The first line names the SQLite version and is checked only by its prefix further down; the
  // text from the first line feed on must match exactly.
  EXPECT_EQ(version->text.substr(version->text.find('\n')),
            "\nquorvandel (a first-party engine implementing the SQLite ABI)\nquorvandel-cli 2.2.0\n"
            "quorvandel-driver 2.2.0 (engine 2.2.0)");
  EXPECT_EQ(version->text.rfind("SQLite 3.", 0), 0u);

  CommandResult ran = command("run", {{"input", Json::text(".tables\nSELECT a FROM t;")}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->text, "t     v\n1");
  CommandResult failed = command("run", {{"input", Json::text("SELECT 1;\nSELECT * FROM nowhere;")}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::NotFound);
  // The error message also carries what was printed before the failing statement, here the 1 of
  // the first SELECT, so the caller does not lose it.
  EXPECT_NE(failed.error().message.find("1\n"), std::string::npos);
  // A failed command reports through its result and does not leave the shell's flag set for the
  // next one.
  EXPECT_FALSE(shell.failed);

  TempDir dir;
  CommandResult missing = command("restore", {{"file", Json::text(dir.file("none.tvb"))}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // The message is the one .restore prints, without the "Error: " in front.
  EXPECT_EQ(missing.error().message, dir.file("none.tvb") + ": there is no such backup file to restore from");
}

TEST_F(DatabaseCommands, ReadOnlyRunScreensEveryStatementOfALine) {
  exec("CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  shell.command_read_only = true;
  // The first input hides its write behind a SELECT on the same line. The third only reads, yet it
  // is refused too, because its statement runs over two lines.
  for (std::string_view input : {"SELECT 1; DELETE FROM t;", "INSERT INTO t VALUES(2);", "SELECT a\nFROM t;"}) {
    CommandResult refused = command("run", {{"input", Json::text(std::string(input))}});
    ASSERT_FALSE(refused) << input;
    EXPECT_EQ(refused.error().kind, ErrorKind::Readonly) << input;
  }
  CommandResult passed = command("run", {{"input", Json::text(".tables\nSELECT count(*) FROM t; -- x")}});
  ASSERT_TRUE(passed) << passed.error().to_text();
  // The count is still 1, so none of the refused inputs inserted or deleted a row; a dot-command
  // and a comment after the statement are let through.
  EXPECT_EQ(passed->text, "t\n1");
}

}  // namespace
}  // namespace qv::cli
