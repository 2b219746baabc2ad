// .import: the delimited-text reader's rules, the option messages, tables
// made and extended, failures rolled back; and the import and export commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/handlers.h"
#include "cli/import.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

using testing::TempDir;

using Records = std::vector<DelimitedRecord>;

// The format is given as field separator, record separator and whether quotes have a meaning.
struct RuleCase {
  std::string_view text;
  DelimitedFormat format;
  Records records;
};

std::vector<RuleCase> rule_cases() {
  const DelimitedFormat plain{'|', '\n', false};
  const DelimitedFormat csv{',', '\n', true};
  // Blank lines give no record, but a line holding just "" gives one empty field. A quote opens a
  // quoted part only at the start of a field: ab"cd" keeps its quotes, while "ab"cd reads as abcd.
  // A CR is dropped outside quotes and kept inside, and an unclosed quote runs to the end of the
  // text. When both separators are the same, the field separator wins. The separator 0xb7 is a
  // character, found in the text as the two bytes C2 B7.
  return {
      {"", csv, {}},
      {"\n\n\r\n", csv, {}},
      {"a,,b\na,\n\nlast", csv, {{"a", "", "b"}, {"a", ""}, {"last"}}},
      {"\"\"\n", csv, {{""}}},
      {"\"x\"\"y\",\"a,b\nc\"\n", csv, {{"x\"y", "a,b\nc"}}},
      {"ab\"cd\",\"ab\"cd\n", csv, {{"ab\"cd\"", "abcd"}}},
      {"a\rb\r\n\"c\rd\"\r\n", csv, {{"ab"}, {"c\rd"}}},
      {"\"open,to\nthe end", csv, {{"open,to\nthe end"}}},
      {"\"q\"|x\n", plain, {{"\"q\"", "x"}}},
      {"a\x1f" "b\x1e" "c", DelimitedFormat{0x1f, 0x1e, false}, {{"a", "b"}, {"c"}}},
      {"a;b;c", DelimitedFormat{';', ';', false}, {{"a", "b", "c"}}},
      {"\xc3\xa9\xc2\xb7x\n", DelimitedFormat{0xb7, '\n', false}, {{"\xc3\xa9", "x"}}},
  };
}

TEST(DelimitedText, EachRule) {
  for (const RuleCase& c : rule_cases()) EXPECT_EQ(parse_delimited(c.text, c.format), c.records) << c.text;
}

// The text read in pieces gives the records, and the lines they begin on, of
// the text read whole, wherever the pieces end (between two quotes of a
// doubled quote too).
TEST(DelimitedText, PiecesEndingAnywhereReadAsTheWhole) {
  // Reduces each record to its fields and starting line, the two things that must not depend on
  // where the text was cut.
  auto records_and_lines = [](const std::vector<LocatedRecord>& located) {
    std::vector<std::pair<DelimitedRecord, std::uint64_t>> out;
    for (const LocatedRecord& r : located) out.emplace_back(r.fields, r.line);
    return out;
  };
  std::vector<RuleCase> cases = rule_cases();
  // Runs of doubled quotes, a line feed within quotes and a blank line give cuts at the awkward
  // places. The expected records are left empty because this test compares only the two ways of
  // reading.
  cases.push_back({"a,\"x\"\"\"\"y\"\n\"q\nr\",s\n\n\"\"\"\"", DelimitedFormat{',', '\n', true}, {}});
  for (const RuleCase& c : cases) {
    std::vector<LocatedRecord> whole;
    DelimitedReader at_once(c.format);
    at_once.feed(c.text, whole);
    at_once.finish(whole);
    // Running from 0 to the full size also covers an empty first piece and an empty second one.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      // feed takes text made of whole characters, so cuts inside a multi-byte character are passed
      // over.
      if (whole_characters(c.text.substr(0, cut)) != cut) continue;
      std::vector<LocatedRecord> pieces;
      DelimitedReader reader(c.format);
      reader.feed(c.text.substr(0, cut), pieces);
      reader.feed(c.text.substr(cut), pieces);
      // finish has to follow the last feed: a final record without a separator, or with its quote
      // still open, is complete only then.
      reader.finish(pieces);
      EXPECT_EQ(records_and_lines(pieces), records_and_lines(whole)) << c.text << " cut at " << cut;
    }
  }
  // The result is the length of the longest start of the text that does not end inside a
  // character: the lone lead byte C3 is held back (2), and with its second byte the length is 4.
  EXPECT_EQ(whole_characters("ab\xc3"), 2u);
  EXPECT_EQ(whole_characters("ab\xc3\xa9"), 4u);
  EXPECT_EQ(whole_characters("\xe2\x82"), 0u);
  EXPECT_EQ(whole_characters("\xf0\x9f\x98\x80"), 4u);
}

class Import : public ::testing::Test {
 protected:
  Shell shell = std::move(*Shell::open(":memory:", false));
  TempDir dir;
  std::string run(std::string_view text) { return shell.run_captured(text); }
  // Writes into the test's own temporary directory and returns the full path, ready to go into a
  // command line.
  std::string file(const std::string& name, std::string_view body) { return dir.write(name, body); }
  CommandResult command(std::string_view name, Arguments arguments) {
    return run_step(*find_command(name), shell, arguments);
  }
};

TEST_F(Import, OptionMessages) {
  const std::string f = file("f.csv", "a\n");
  // A command line and the message it must give, without the line feed that the shell adds.
  struct Case {
    std::string line, error;
  };
  const Case cases[] = {
      {".import", "Error: .import requires a file name and a table name"},
      {".import " + f, "Error: .import requires a file name and a table name"},
      {".import --skip", "Error: --skip wants a value"},
      {".import --skip -1 " + f + " t", "Error: --skip wants a number of rows"},
      {".import --skip + " + f + " t", "Error: --skip wants a number of rows"},
      {".import --colsep \"\" " + f + " t", "Error: --colsep wants a character"},
      {".import --quiet " + f + " t", "Error: .import does not take --quiet"},
      {".import " + dir.file("none.csv") + " t",
       "Error: cannot read \"" + dir.file("none.csv") + "\": No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.error + "\n") << c.line;
  // The offset counts from zero: "ok" and its line feed are bytes 0 to 2, "caf" is 3 to 5, so the
  // byte E9 is number 6.
  const std::string latin = file("latin.csv", "ok\ncaf\xe9\n");
  EXPECT_EQ(run(".import " + latin + " t"),
            "Error: cannot read \"" + latin +
                "\": it is not valid UTF-8; byte 6 is 0xE9, which does not begin a character.              This reads "
                "UTF-8 text only; convert the file first, with `iconv -f cp1252 -t utf-8`              or the "
                "encoding it was written in.\n");
  // None of the refused imports may have created the table t.
  EXPECT_EQ(run("SELECT count(*) FROM sqlite_master;"), "0\n");
}

TEST_F(Import, TablesMadeAndExtended) {
  const std::string f = file("f.csv", "h1,h2\n1,\"a,b\"\n2,x\n");
  // The table does not exist yet, so the first record names its columns and is not loaded as a
  // row.
  EXPECT_EQ(run(".import --csv " + f + " t\nSELECT * FROM t;\n.schema t"),
            "1|a,b\n2|x\nCREATE TABLE \"t\" (\"h1\",\"h2\");\n");
  // An existing table takes every record as data; a short record gets NULL.
  const std::string g = file("g.csv", "3,y\n4\n5,z\n");
  // Without --csv the separators come from the current output mode, hence the switch to csv and
  // back. quote() shows that the missing field became NULL and not empty text, and "rowid > 2"
  // leaves out the two rows loaded before.
  EXPECT_EQ(run(".mode csv\n.import " + g + " t\n.mode list\nSELECT h1, quote(h2) FROM t WHERE rowid > 2;"),
            g + ":2: expected 2 columns but found 1 - filling the rest with NULL\n3|'y'\n4|NULL\n5|'z'\n");
  // Skipping one record drops h1,h2, so the next one, 1 and "a,b", becomes the header and a single
  // row is left.
  EXPECT_EQ(run(".import --csv --skip 1 " + f + " u\n.headers on\nSELECT * FROM u;\n.headers off"), "1|a,b\n2|x\n");
  // A record wider than the table is cut to its width, with a note on its line.
  const std::string wide = file("wide.csv", "6,p\n7,q,r\n");
  EXPECT_EQ(run(".import --csv " + wide + " t"), wide + ":2: expected 2 columns but found 3 - extras ignored\n");
  // Notes about short and long records are not errors.
  EXPECT_FALSE(shell.failed);
  // The seven rows are 2 from the first file, 3 from the second and 2 from the wide one.
  EXPECT_EQ(run("SELECT count(*), max(h1) FROM t;"), "7|7\n");
  // A header of one width and records of another: the header's width wins.
  const std::string mixed = file("mixed.csv", "a\n1,2\n");
  EXPECT_EQ(run(".import --csv " + mixed + " m\nSELECT * FROM m;"),
            mixed + ":2: expected 1 columns but found 2 - extras ignored\n1\n");
  // A file of blank lines has no record to take column names from, so no table is made.
  EXPECT_EQ(run(".import --csv " + file("empty.csv", "\n\n") + " e\nSELECT count(*) FROM sqlite_master WHERE name = 'e';"),
            "0\n");
}

// A record the table refuses is reported on the line it begins on (a quoted
// field may span lines) and left out; the rest are loaded.
TEST_F(Import, ARefusedRecordIsReportedAndTheRestLoad) {
  run("CREATE TABLE k(id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
  std::string body = "1,a\n\"2\",\"two\nlines\"\n1,dup\n3\n";
  for (int i = 4; i < 1000; ++i) body += std::to_string(i) + ",n\n";
  body += "5,again\n";
  const std::string f = file("k.csv", body);
  EXPECT_EQ(run(".import --csv " + f + " k"),
            f + ":4: INSERT failed: UNIQUE constraint failed: k.id\n" + f +
                ":5: expected 2 columns but found 1 - filling the rest with NULL\n" + f +
                ":5: INSERT failed: NOT NULL constraint failed: k.name\n" + f +
                ":1002: INSERT failed: UNIQUE constraint failed: k.id\n");
  EXPECT_FALSE(shell.failed);
  // The 998 rows are keys 1 and 2 and the 996 from the loop (4 to 999); key 3 was refused.
  EXPECT_EQ(run("SELECT count(*), max(id), sum(name = 'n') FROM k;"), "998|999|996\n");
  EXPECT_FALSE(shell.current_connection().connection().in_transaction());
}

TEST_F(Import, AFailedCommitLeavesNoTransactionOpen) {
  // A deferred foreign key is checked at COMMIT and not at the INSERT, so the record goes in
  // without complaint and the failure comes at the very end.
  run("PRAGMA foreign_keys = ON;\nCREATE TABLE p(id INTEGER PRIMARY KEY);\n"
      "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
  const std::string f = file("c.csv", "9\n");
  const std::string out = run(".import --csv " + f + " c");
  EXPECT_EQ(out, "Error: FOREIGN KEY constraint failed\n");
  // SQLite leaves the transaction open when a COMMIT fails on a deferred constraint, so the import
  // has to roll back by itself. Otherwise the orphan row would still be visible to the count
  // below.
  EXPECT_FALSE(shell.current_connection().connection().in_transaction());
  EXPECT_EQ(run("SELECT count(*) FROM c;"), "0\n");
}

TEST_F(Import, ImportAndExportCommands) {
  std::string body = "n,word\n";
  for (int i = 0; i < 1000; ++i) body += std::to_string(i) + ",w" + std::to_string(i) + "\n";
  const std::string f = file("rows.csv", body);
  CommandResult imported = command("import", {{"file", Json::text(f)}, {"table", Json::text("t")}});
  ASSERT_TRUE(imported) << imported.error().to_text();
  // The header is not counted: 1001 lines give 1000 rows.
  EXPECT_EQ(imported->text, "imported 1000 rows into t");
  const std::string tabs = file("tabs.txt", "1\tx y\n");
  // Now t exists, so the only line of this file is data and becomes row 1001.
  CommandResult tabbed = command("import", {{"file", Json::text(tabs)}, {"table", Json::text("t")},
                                            {"format", Json::text("tabs")}});
  ASSERT_TRUE(tabbed);
  EXPECT_EQ(tabbed->text, "imported 1 rows into t");
  // A record the table cannot take is left out and noted after the count.
  run("CREATE TABLE k(a, b);");
  const std::string narrow = file("narrow.txt", "1\tx\ty\n2\n");
  CommandResult noted = command("import", {{"file", Json::text(narrow)}, {"table", Json::text("k")},
                                           {"format", Json::text("tabs")}});
  ASSERT_TRUE(noted) << noted.error().to_text();
  EXPECT_EQ(noted->text, "imported 2 rows into k\n" + narrow + ":1: expected 2 columns but found 3 - extras ignored\n" +
                             narrow + ":2: expected 2 columns but found 1 - filling the rest with NULL");
  // Format names must match in case as well.
  EXPECT_EQ(command("import", {{"file", Json::text(f)}, {"table", Json::text("t")}, {"format", Json::text("CSV")}})
                .error()
                .message,
            "'CSV' is not a format this reads. Use csv, tabs or ascii.");
  // A table name holding LF and a dot line stays one argument.
  CommandResult odd = command("import", {{"file", Json::text(tabs)}, {"table", Json::text("x\n.print INJECTED")},
                                         {"format", Json::text("tabs")}});
  ASSERT_TRUE(odd) << odd.error().to_text();
  // The reply repeats the odd table name, so INJECTED alone may appear; followed by a line feed it
  // would be the output of a .print that had run.
  EXPECT_EQ(odd->text.find("INJECTED\n"), std::string::npos);

  CommandResult csv = command("export", {{"sql", Json::text("SELECT n, word FROM t WHERE rowid < 3 ORDER BY n")}});
  ASSERT_TRUE(csv);
  // CSV export writes the column names first and ends its lines with CR LF.
  EXPECT_EQ(csv->text, "n,word\r\n0,w0\r\n1,w1\r\n");
  CommandResult empty = command("export", {{"sql", Json::text("SELECT n FROM t WHERE 0")}});
  ASSERT_TRUE(empty);
  // A query without rows still gives its header line.
  EXPECT_EQ(empty->text, "n\r\n");
  // The second line must be refused as a further statement and not run as a dot-command.
  CommandResult several = command("export", {{"sql", Json::text("SELECT 1;\n.system id")}});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message,
            "export runs one statement and this is several; the next one begins .system id. Use `batch`, which runs "
            "them all in one transaction.");
  const std::string out = dir.file("out.json");
  // A JSON null counts as an argument not given, so naming both sql and table does not clash here
  // and the table is exported.
  CommandResult written = command("export", {{"table", Json::text("t")}, {"format", Json::text("json")},
                                             {"out", Json::text(out)}, {"sql", Json::null()}});
  ASSERT_TRUE(written) << written.error().to_text();
  EXPECT_EQ(written->text.rfind("wrote 1001 rows (", 0), 0u) << written->text;
  // An empty format name is refused, not replaced by the default.
  EXPECT_EQ(command("export", {{"table", Json::text("t")}, {"format", Json::text("")}}).error().message,
            "'' is not an export format. Use csv, json, tabs, markdown, insert, quote, line or html.");
  // The format of the last successful export is still the shell's output mode, so a plain SELECT
  // prints JSON.
  EXPECT_EQ(run("SELECT 1 AS a;"), "[{\"a\":1}]\n");
}

// A file of many passes of records: notes and failures name the lines they
// happened on wherever a pass ends, every other record is loaded, and a byte
// that is not UTF-8 near the end leaves everything as it was.
TEST_F(Import, ManyPassesKeepTheirLines) {
  run("CREATE TABLE k(id INTEGER PRIMARY KEY, name TEXT);");
  std::string body;
  for (int i = 1; i <= 20000; ++i) body += i == 9000 ? "9000\n" : std::to_string(i) + ",n\n";
  body += "7,again\n";
  const std::string f = file("many.csv", body);
  EXPECT_EQ(run(".import --csv " + f + " k"),
            f + ":9000: expected 2 columns but found 1 - filling the rest with NULL\n" + f +
                ":20001: INSERT failed: UNIQUE constraint failed: k.id\n");
  // The ids 1 to 20000 sum to 20000 * 20001 / 2 = 200010000. count(name) skips the NULL of record
  // 9000, which gives 19999.
  EXPECT_EQ(run("SELECT count(*), sum(id), count(name) FROM k;"), "20000|200010000|19999\n");
  // The bad byte follows 2 bytes of header line, 300001 of the long line and the 3 of "caf", which
  // makes its offset 300006.
  const std::string late = file("late.csv", "h\n" + std::string(300000, 'x') + "\ncaf\xe9\n");
  EXPECT_EQ(run(".import --csv " + late + " fresh"),
            "Error: cannot read \"" + late +
                "\": it is not valid UTF-8; byte 300006 is 0xE9, which does not begin a character.              "
                "This reads UTF-8 text only; convert the file first, with `iconv -f cp1252 -t utf-8`              "
                "or the encoding it was written in.\n");
  // The header is read long before the bad byte is met, yet the table it would name must not
  // remain.
  EXPECT_EQ(run("SELECT count(*) FROM sqlite_master WHERE name = 'fresh';"), "0\n");
}

// A file that cannot be read twice (a pipe) is read once and loads the same.
TEST_F(Import, APipeLoads) {
  const std::string fifo = dir.file("rows.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string body = "a,b\n";
  // Every record spans two lines, with a line feed inside its quoted field.
  for (int i = 0; i < 10000; ++i) body += std::to_string(i) + ",\"w\n" + std::to_string(i) + "\"\n";
  // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs its
  // own thread while the import reads on this one. It uses body by reference, so body must live
  // until the join.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << body; });
  const std::string out = run(".import --csv " + fifo + " p\nSELECT count(*), sum(a), max(length(b)) FROM p;");
  writer.join();
  // The sum of 0 to 9999 is 49995000. The longest b is "w", a line feed and four digits, 6
  // characters.
  EXPECT_EQ(out, "10000|49995000|6\n");
}

}  // namespace
}  // namespace qv::cli
