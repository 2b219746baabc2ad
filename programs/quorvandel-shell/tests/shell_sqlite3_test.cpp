// The same input through quorvandel-shell and the sqlite3 program (3.40, the
// Debian package): standard output, standard error and status byte for byte.
//
// Deliberate differences, one list (none of them is fed here):
// - The columnar modes (column, table, box, markdown): sqlite3 wraps cells at
//   60 characters and left-aligns numbers; here numbers are right-aligned and
//   nothing wraps. .show names the wrap settings of those modes there.
// - line and html modes: sqlite3 3.40 lays them out in its own way.
// - Control characters: sqlite3 writes them raw; here they show in caret
//   notation (list, tabs, column ...) and as unistr() in quote and insert.
// - csv: sqlite3 quotes fields holding an apostrophe; here they stand bare.
//   Its -csv option keeps LF line ends; here -csv is .mode csv, with CR LF.
// - json: sqlite3 writes a blob as text; here each byte is a \u00XX escape.
// - insert: the default table is "table" in sqlite3, tab here.
// - A runtime error in a line of several statements: sqlite3 stops the line
//   and reports "Runtime error near line N: ... (19)"; here the line goes on,
//   and "Error near line N: ..." is reported when it ends.
// - .changes on: sqlite3 prints one line per input line, here one per statement.
// - Run Time: sqlite3 adds user and sys times.
// - ±Inf: sqlite3 3.40 writes Inf in quote and insert modes (and loses the
//   row when read back); here 9.0e+999 and -9.0e+999, as SQLite 3.53.2's
//   quote() does.
// - .quit in -cmd: sqlite3 goes on to read its input; here the start-up
//   commands end and standard input is not read.
// - Prompts: sqlite3 prompts on a terminal; this shell never prompts.
// - Errors the engine places (such as "no such table"): the caret lines
//   follow here, where sqlite3 3.40 has no offset to show.
// - .mode takes upper-case names here, and its error lists twelve modes.
// - .tables and .indexes: five blanks between the columns of names here, and
//   the grid fills 80 characters; sqlite3 3.40 sets two and reads the terminal.
// - .dump: sqlite_sequence is written under PRAGMA writable_schema=ON with
//   CREATE TABLE IF NOT EXISTS here; sqlite3 3.40 writes its DELETE alone.
//   Reals are written as CAST gives them (17 significant digits at most),
//   where sqlite3 3.40 writes 20.
// - .schema --indent writes the stored text as stored; sqlite3 3.40 re-indents it,
//   and writes CREATE TABLE "x" as CREATE TABLE IF NOT EXISTS "x".
// - .import: an empty line is no record here (sqlite3 3.40 takes it as one
//   empty field), and a new table's columns have no type.
// - .dump with a pattern also writes the indexes, triggers and views it
//   matches by table; a table created under a quoted name keeps the quotes in
//   its INSERT lines; a line end in a text is written as itself, where
//   sqlite3 3.40 writes replace('..\n..','\n',char(10)).
// - .archive -x refuses an entry that would land outside its target directory;
//   entries added to a ZIP file get the modes 040777, 0100666 or 0100444.
// - .recover writes its script from queries; .dbconfig, .vfslist, .dbinfo,
//   .intck and .limit report this engine's own switches, file systems, file
//   facts and limits; .testcase and .check compare without GLOB patterns;
//   .lint fkey-indexes names the parent's primary key and takes an index as
//   covering only in key order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "cli/tests/temp_dir.h"
#include "process.h"

namespace qv::cli {
namespace {

using front::testing::Finished;
using front::testing::Launch;

struct Case {
  std::string_view name;
  std::vector<std::string> args;
  std::string_view input;
};

constexpr std::string_view kTable =
    "create table t(a integer, b text, c real, d);\n"
    "insert into t values(1, 'plain', 1.5, NULL);\n"
    "insert into t values(-20, 'semi;colon', 0.25, 'x');\n"
    "insert into t values(300, 'with \"dq\"', 100.0, 7);\n";

Finished run(const std::string& program, const Case& c, const testing::TempDir& dir) {
  Launch launch;
  launch.program = program;
  launch.args = c.args;
  launch.input = std::string(kTable) + std::string(c.input);
  launch.cwd = dir.path.string();
  launch.unset = {"QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE", "SQLITE_HISTORY"};
  return front::testing::run(launch);
}

TEST(ShellBesideSqlite3, SameInputSameBytes) {
  const Case cases[] = {
      {"statements over lines", {},
       "select 1\n,\n2;\nselect 'a;b', \"a\" -- x;\n from t where a = 1;\n"
       "select 3;; select 4;\nselect 'no end'"},
      {"comments", {},
       "-- only a comment\n/* block */\n/* lead */ select 2;\nselect 3; -- after\nselect 'a' -- tail\n;\n"
       "/* open\n*/ select 5;\n"},
      {"trigger bodies", {},
       "create table log(x);\ncreate trigger tr after insert on t begin\n  insert into log values(new.a);\n"
       "  insert into log values(new.a * 2);\nend;\ninsert into t(a) values(8);\nselect * from log;\n"},
      {"a dot line inside a statement", {}, "select 1\n.print inside\n;\nselect 2;\n"},
      {"list and tabs", {}, "select * from t;\n.headers on\nselect * from t;\n.mode tabs\nselect * from t;\n"},
      {"csv", {}, ".mode csv\nselect * from t;\n.headers on\nselect a, b from t;\n"},
      {"quote and json", {}, ".mode quote\nselect * from t;\n.mode json\nselect * from t;\n"},
      {"insert", {}, ".mode insert tab\nselect a, b from t;\n.headers on\nselect a, b, d from t;\n"},
      {"show", {}, ".show\n.separator ,\n.nullvalue NULL\n.headers on\n.show\nselect null, 1;\n"},
      {"print", {}, ".print 'a  b' c\n.print\n.print one \"two three\"\n"},
      {"changes", {}, ".changes on\nupdate t set d = 1 where a > 0;\ndelete from t where a = 300;\n.changes off\n"
                      "delete from t;\n"},
      {"parse errors", {},
       "selec 4;\nselect 1,\n  from t;\nselect 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' + ;\n"
       "select 5;\n.bogus x\n"},
      {"bail", {"-bail"}, "select 1;\nselec 2;\nselect 3;\n"},
      {"headers option", {"-header", "-list"}, "select a, b from t;\n"},
      {"separator and null", {"-separator", ";", "-nullvalue", "(null)"}, "select * from t;\n"},
      {"command first", {"-cmd", ".mode quote", "-cmd", "select 0;"}, "select b from t;\n"},
      {"quote and json options", {"-quote"}, "select 1, 'x';\n.mode json\nselect 1, 'x';\n"},
      {"schema", {},
       "create index ta on t(a);\ncreate view v as select a, b from t;\ncreate table [odd name](x);\n"
       "create trigger tr after delete on t begin select 1; end;\n.schema\n.schema t\n.schema odd%\n.schema nomatch\n"},
      {"dump of plain tables", {},
       "create table u(x, y);\ninsert into u values('it''s', X'00ff');\ninsert into u values(NULL, -7);\n"
       "create index ta on t(a);\n.dump\n.dump u\n.dump --data-only\n"},
      {"sha3sum of plain tables", {},
       "create table Data(z, w);\ninsert into Data values(9223372036854775807, X'00ff'), ('', -0.0), (NULL, 'é');\n"
       "create index da on t(b);\n.sha3sum\n.sha3sum --sha3-256\n.sha3sum t%\n.sha3sum %a%\n"
       ".sha3sum --sha3-512 d%\n.sha3sum --sha3-384 nomatch\n"},
      {"session and lint commands", {},
       ".selftest\n.nonce\n.imposter ix\n.auth\n.dbconfig load_extension on\n"
       "create table p(a integer primary key, b);\ncreate table c(x references p, y, foreign key(y) references p);\n"
       "create index cy on c(y);\n.lint fkey-indexes\n"},
  };
  const testing::TempDir ours_dir, theirs_dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Finished ours = run(QV_SHELL, c, ours_dir);
    const Finished theirs = run("/usr/bin/sqlite3", c, theirs_dir);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.err, theirs.err);
    EXPECT_EQ(ours.status, theirs.status);
  }
}

// SQL texts and dot-commands given as arguments: each runs on its own, in
// turn, and the first that fails ends the run (its message is each shell's own).
TEST(ShellBesideSqlite3, EachArgumentRunsInTurn) {
  const std::vector<std::vector<std::string>> cases = {
      {":memory:", "select 1", "select 2"},
      {":memory:", "select 1; select 2", "select 3;"},
      {":memory:", ".mode csv", "select 1, 'ab'", ".headers on", "select 3 as x"},
      {":memory:", "create table t(a)", "insert into t values (1), (2)", "select sum(a) from t"},
      {":memory:", "select 1", "bogus", "select 2"},
      {":memory:", "select 1", ".bogus", "select 2"},
      {":memory:", "select 1", "select nosuch", "select 2"},
      {":memory:", ".print one", ".quit", "select 2"},
      {":memory:", "select 1 --", "/* c */ select 2"},
  };
  const testing::TempDir ours_dir, theirs_dir;
  for (const auto& args : cases) {
    Case c{"arguments", args, ""};
    SCOPED_TRACE(args[1] + " / " + args[2]);
    const Finished ours = run(QV_SHELL, c, ours_dir);
    const Finished theirs = run("/usr/bin/sqlite3", c, theirs_dir);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.status, theirs.status);
    EXPECT_EQ(ours.err.empty(), theirs.err.empty()) << ours.err << " / " << theirs.err;
  }
}

// The rows .import leaves, read back by the same SELECTs. Files without empty
// lines or short records: sqlite3 3.40 takes an empty line as a record and
// warns of a short one, and makes its tables with TEXT columns.
TEST(ShellBesideSqlite3, ImportLeavesTheSameRows) {
  const Case import{"import", {},
                    ".import --csv q.csv t1\nselect h1, hex(h2) from t1;\n.import --csv --skip 1 q.csv t2\nselect count(*) from t2;\n"
                    ".import --ascii a.txt t3\nselect * from t3;\n.mode tabs\n.import t.tsv t4\nselect * from t4;\n"
                    ".import t.tsv t4\nselect count(*) from t4;\n.mode list\n.import --csv q.csv t1\n"
                    "select count(*), typeof(h1) from t1;\n"};
  const testing::TempDir ours_dir, theirs_dir;
  for (const testing::TempDir* dir : {&ours_dir, &theirs_dir}) {
    dir->write("q.csv", "h1,h2\r\n1,\"a,b\"\r\n\"q\"\"x\",\"two\r\nlines\"\r\n3,\n");
    dir->write("a.txt", "a\x1f" "b\x1e" "1\x1f" "2\x1e");
    dir->write("t.tsv", "x\ty\n1\t2\n");
  }
  const Finished ours = run(QV_SHELL, import, ours_dir);
  const Finished theirs = run("/usr/bin/sqlite3", import, theirs_dir);
  EXPECT_EQ(ours.out, theirs.out);
  EXPECT_EQ(ours.err, theirs.err);
  EXPECT_EQ(ours.status, theirs.status);
}

// Into an existing table, the records it refuses and those of another width
// are reported by line, as sqlite3 reports them, and the rest are loaded.
TEST(ShellBesideSqlite3, ImportReportsABadRecordAndGoesOn) {
  const Case import{"import into a table", {"-bail"},
                    "create table k(id integer primary key, name text not null);\n.import --csv k.csv k\n"
                    "select * from k;\n.mode tabs\n.import k.tsv k\nselect count(*) from k;\n"};
  const testing::TempDir ours_dir, theirs_dir;
  for (const testing::TempDir* dir : {&ours_dir, &theirs_dir}) {
    dir->write("k.csv", "1,a\n\"2\",\"two\nlines\"\n1,dup\n3\n4,d,extra\n5,e\n");
    // (sqlite3 3.40 fails the command when its last record fails; here a
    // record left out is no failure, so the last one loads.)
    dir->write("k.tsv", "6\tf\n5\tagain\n7\n8\th\n");
  }
  const Finished ours = run(QV_SHELL, import, ours_dir);
  const Finished theirs = run("/usr/bin/sqlite3", import, theirs_dir);
  EXPECT_EQ(ours.out, theirs.out);
  EXPECT_EQ(ours.err, theirs.err);
  EXPECT_EQ(ours.status, theirs.status);
}

// A source that cannot be read twice (a named pipe) loads as a file does,
// and a record the table refuses is reported by its line, as sqlite3 does.
TEST(ShellBesideSqlite3, ImportFromAPipeLeavesTheSameRows) {
  std::string body;
  for (int i = 1; i <= 20000; ++i) body += std::to_string(i) + ",\"w\n" + std::to_string(i) + "\"\n";
  body += "7,again\n20001,last\n";
  const Case import{"import from a pipe", {},
                    "create table k(id integer primary key, name text);\n.import --csv rows.fifo k\n"
                    "select count(*), sum(id), sum(length(name)), max(name) from k;\n"};
  const testing::TempDir ours_dir, theirs_dir;
  auto run_piped = [&](const std::string& program, const testing::TempDir& dir) {
    const std::string fifo = dir.file("rows.fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << body; });
    Finished finished = run(program, import, dir);
    writer.join();
    return finished;
  };
  const Finished ours = run_piped(QV_SHELL, ours_dir);
  const Finished theirs = run_piped("/usr/bin/sqlite3", theirs_dir);
  EXPECT_EQ(ours.out, theirs.out);
  EXPECT_EQ(ours.err, theirs.err);
  EXPECT_EQ(ours.status, theirs.status);
}

}  // namespace
}  // namespace qv::cli
