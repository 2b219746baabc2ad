// The command layer against SQLite: parameter literals read back by SQLite
// 3.53.2, the listing commands' composed SQL against the same SQL there, and
// the text table and row values against the sqlite3 program's column and
// JSON output.
//
// Deliberate differences, one list:
// - render_table against `sqlite3 -column`: blobs ({"blob":"hex"} here), reals
//   whose 15-digit form is not the shortest (shortest round-trip digits here),
//   -0.0, line feeds or tabs in cells, empty results (the header is written
//   here), trailing blanks (trimmed here) and column mode's wrap at 60.
// - describe reads PRAGMA table_xinfo and names its hidden column's kind
//   itself; the rows equal SQLite's pragma_table_xinfo query.
// - databases: the file column of a memory database and its temp entry are
//   left out of the comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/testing/sqlite_oracle.h"
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

// Our cell as SQLite's.
oracle::Cell cell_of(const Json& value) {
  // A tag without a case of its own is read as an object of the form {"blob": hex}. If that member
  // is missing or is not text, bytes stays empty and the result is an empty blob, which then shows
  // up as a mismatch in the comparison.
  switch (value.tag()) {
    case Json::Tag::Null: return oracle::Cell::null();
    case Json::Tag::Int: return oracle::Cell::of_integer(value.as_int());
    case Json::Tag::Real: return oracle::Cell::of_real(value.as_real());
    case Json::Tag::Text: return oracle::Cell::of_text(value.as_text());
    default: {
      const Json* hex = value.get("blob");
      std::string bytes;
      // Two hex digits make one byte, so "00ff" gives the bytes 0 and 255. The i + 1 bound leaves
      // out an odd last digit, and std::stoi throws when a pair does not begin with a hex digit.
      if (hex && hex->is_text())
        for (std::size_t i = 0; i + 1 < hex->as_text().size(); i += 2)
          bytes += static_cast<char>(std::stoi(hex->as_text().substr(i, 2), nullptr, 16));
      return oracle::Cell::of_blob(bytes);
    }
  }
}

// Keeps the order of rows and cells, so whole results can be compared with a single equality
// check.
std::vector<oracle::Row> rows_of(const std::vector<JsonRow>& rows) {
  std::vector<oracle::Row> out;
  for (const JsonRow& row : rows) {
    // The reference stays valid while the row is filled, because out grows only at the start of
    // the next turn.
    oracle::Row& cells = out.emplace_back();
    for (const Json& value : row) cells.push_back(cell_of(value));
  }
  return out;
}

// Each value takes two routes: SQLite evaluates the text from param_literal, and param_value turns
// the same Json into an engine value. Both ends are brought to oracle cells and have to be equal.
TEST(CliDifferential, ParamLiteralReadsBackTheSameInSqlite) {
  // The seed is new on each run. The trace prints it with a failure, and putting that number here
  // brings the same values back.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The integer limits and the reals at 2^63 sit on the two sides of the point where digits no
  // longer fit 64 bits: 9223372036854775807 is an integer, while 9223372036854775808.0 has to stay
  // a real. 5e-324 is the smallest positive double. The x'..' texts try the blob spelling with
  // mixed-case digits and with a capital X.
  std::vector<Json> values{Json::integer(std::numeric_limits<std::int64_t>::max()),
                           Json::integer(std::numeric_limits<std::int64_t>::min()),
                           Json::real(9223372036854775808.0),
                           Json::real(-9223372036854775808.0),
                           Json::real(1e20),
                           Json::real(1.5e-5),
                           Json::real(5e-324),
                           Json::real(std::numeric_limits<double>::max()),
                           Json::real(0.1),
                           Json::boolean(true),
                           Json::null(),
                           Json::text("it's \xc3\xa9"),
                           Json::text("x'00FFaa'"),
                           Json::text("X'00'"),
                           Json::object({{"blob", Json::text("00ff")}}),
                           Json::array({Json::integer(1), Json::real(2.5), Json::real(-0.1)})};
  for (int i = 0; i < 500; ++i) {
    double v = 0;
    // Drawing bits instead of a number reaches every exponent, tiny subnormals and both signs.
    // Infinities and NaN are drawn again, since JSON has no number for them.
    do {
      const std::uint64_t bits = rng();
      // Copies the bit pattern. A cast would convert the integer's value instead and give only
      // whole numbers.
      std::memcpy(&v, &bits, sizeof v);
    } while (!std::isfinite(v));
    values.push_back(Json::real(v));
    values.push_back(Json::integer(static_cast<std::int64_t>(rng())));
  }
  oracle::Database sqlite;
  Shell shell = std::move(*Shell::open(":memory:", false));
  for (const Json& value : values) {
    const auto literal = param_literal(value);
    // The ASSERTs guard what the following lines dereference or index. The last check is an
    // EXPECT, so one mismatch does not keep the remaining values from being tried.
    ASSERT_TRUE(literal.has_value()) << value.debug();
    const auto ours = param_value(shell, value);
    ASSERT_TRUE(ours.has_value()) << *literal;
    const oracle::QueryResult theirs = sqlite.query("SELECT " + *literal);
    ASSERT_TRUE(theirs.status.ok()) << *literal << ": " << theirs.status;
    ASSERT_EQ(theirs.rows.size(), 1u);
    // Our value returns through value_json, so the way out is covered as well: {"blob":"00ff"} has
    // to come back as the two bytes that SQLite reads from the literal.
    EXPECT_EQ(cell_of(value_json(*ours)), theirs.rows[0][0]) << *literal;
  }
}

// One schema on both sides, built from the same script.
constexpr std::string_view kSchema =
    "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', score REAL, n AS (id * 2));"
    "CREATE TABLE user_logs(at INTEGER, note TEXT UNIQUE, PRIMARY KEY(at, note)) WITHOUT ROWID;"
    "CREATE TABLE \"it's\"(a, \"b\"\"c\");"
    "CREATE VIEW active AS SELECT id FROM users WHERE score > 0;"
    "CREATE INDEX users_name ON users(name);"
    "CREATE UNIQUE INDEX users_score ON users(score DESC);"
    "INSERT INTO users(name, score) VALUES ('a', 1.5), ('b', NULL);"
    "INSERT INTO user_logs VALUES (1, 'x');";

// Holds one database of each engine. ok runs a command through run_step, and same runs the
// reference SQL in SQLite and compares the two. GoogleTest builds a new fixture for each test, so
// both databases start empty.
class ComposedSql : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so listings are never compared over
  // schemas that differ.
  void SetUp() override {
    ASSERT_TRUE(sqlite.execute(kSchema).ok());
    // The two calls report in opposite ways: execute_batch returns an error if there is one, so
    // having no value means success.
    ASSERT_FALSE(shell.execute_batch(kSchema).has_value());
  }
  // On a failure the error text is recorded and an empty output is returned, so the caller can go
  // on without reading a missing value.
  CommandOutput ok(std::string_view name, Arguments arguments = {}) {
    CommandResult result = run_step(*find_command(name), shell, arguments);
    EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error().to_text());
    return result ? std::move(*result) : CommandOutput{};
  }
  // Rows are compared in order, so the reference SQL has to sort as the command does. Column names
  // count too, which is why computed columns need the right alias. The ASSERT returns from this
  // helper alone, and the test goes on with its next comparison.
  void same(const CommandOutput& ours, std::string_view sql) {
    const oracle::QueryResult theirs = sqlite.query(sql);
    ASSERT_TRUE(theirs.status.ok()) << sql << ": " << theirs.status;
    EXPECT_EQ(rows_of(ours.rows), theirs.rows) << sql;
    std::vector<std::string> names;
    for (const OutputColumn& column : ours.columns) names.push_back(column.name);
    EXPECT_EQ(names, theirs.columns) << sql;
  }

  oracle::Database sqlite;
  Shell shell = std::move(*Shell::open(":memory:", false));
};

TEST_F(ComposedSql, ListingsMatchSqlite) {
  // The default order compares bytes, so it's comes before user_logs, and user_logs before users,
  // because the underscore sorts below the letter s.
  same(ok("tables"),
       "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // user% takes users and user_logs and leaves out active and it's.
  same(ok("tables", {{"pattern", Json::text("user%")}}),
       "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' AND name "
       "LIKE 'user%' ORDER BY name");
  // These runs of blanks only separate tokens, so they change no row. The names stay the same as
  // well, because the CASE column is named by its alias kind and not by its text.
  const std::string blanks(10, ' ');
  // Each name brings its own case: users has a generated column, user_logs has a two-column key
  // and no rowid, it's has quotes in its name and in a column name, and active is a view.
  for (const std::string table : {"users", "user_logs", "it's", "active"}) {
    const CommandOutput described = ok("describe", {{"table", Json::text(table)}});
    // string_literal has to double the quote in it's. Otherwise the string in the reference SQL
    // would end early.
    same(described, "SELECT cid, name, type, \"notnull\", dflt_value, pk," + blanks +
                        "CASE hidden WHEN 1 THEN 'hidden' WHEN 2 THEN 'generated virtual'" + blanks +
                        "WHEN 3 THEN 'generated stored' ELSE '' END AS kind" + blanks + "FROM pragma_table_xinfo(" +
                        text::string_literal(table) + ")");
  }
  // There is no filter on the name here, so the index that SQLite makes for the UNIQUE column of
  // user_logs is listed next to the two named ones. The alias table is a keyword and needs its
  // quotes.
  same(ok("indexes"),
       "SELECT name, tbl_name AS \"table\" FROM sqlite_master WHERE type = 'index' ORDER BY tbl_name, name");
  same(ok("indexes", {{"pattern", Json::text("%score")}}),
       "SELECT name, tbl_name AS \"table\" FROM sqlite_master WHERE type = 'index' AND name LIKE '%score' ORDER BY "
       "tbl_name, name");
  same(ok("integrity-check"), "PRAGMA integrity_check");
  const CommandOutput databases = ok("databases");
  // Comes before the two checks that index the first row.
  ASSERT_GE(databases.rows.size(), 1u);
  EXPECT_EQ(databases.rows[0][1].as_text(), "main");
  EXPECT_EQ(databases.rows[0][0].as_int(), 0);
}

// What the sqlite3 program prints for the query over a file holding the script.
std::string sqlite3_program(const std::string& options, const std::string& database, const std::string& sql) {
  // A system shell reads this line. The path stands in single quotes and the SQL in double quotes,
  // so a caller must not pass a path with a single quote, or SQL with a double quote, a dollar
  // sign or a backtick.
  const std::string command = "sqlite3 " + options + " '" + database + "' \"" + sql + "\"";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  // fread returns 0 at the end of the output, which ends the loop. Appending by count is needed
  // because the buffer holds no terminating zero.
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// Both sides go through this before they are compared. It cuts blanks only, so a tab at the end of
// a line would still count as a difference.
std::string without_trailing_blanks(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The last line may have no line feed. Then end is the size of the text, and start moves past
    // it, which ends the outer loop.
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // The line feed goes in front of each line after the first text, so "a  \nb \n" becomes "a\nb"
    // with none at the end. Empty lines at the very top are dropped, since out is still empty
    // there.
    if (!out.empty()) out += '\n';
    out += line;
    start = end + 1;
  }
  return out;
}

TEST(CliDifferential, TableAndJsonMatchTheSqlite3Program) {
  // The status is 0 only when the program was found and ran without an error. On a machine without
  // it the test is skipped instead of failing.
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 program";
  // The process id keeps two runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("qv-cli-render-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "r.db").string();
  {
    // The scope closes the writing connection before reader and the sqlite3 program open the file.
    oracle::Database sqlite(file);
    ASSERT_TRUE(sqlite
                    .execute("CREATE TABLE t(a, b, c);"
                             "INSERT INTO t VALUES (1, 'h\xc3\xa9llo', 2.5), (NULL, 'x', -7),"
                             "(-9223372036854775808, '" +
                             std::string(60, 'w') +
                             "', 0.1), (42, '\xe6\x97\xa5\xe6\x9c\xac', NULL), (7, '', 1000.0), (8, 'it''s', 123.25)")
                    .ok());
  }
  // This shell's own database stays empty. It only carries the render settings, while the rows
  // come from reader.
  Shell shell = std::move(*Shell::open(":memory:", false));
  oracle::Database reader(file);
  struct Case {
    std::string sql;
    std::string null_text;
  };
  // NULL is shown as a visible marker, as nothing at all, and as the only cell of a result. The
  // sqlite3 program gets the same marker through -nullvalue.
  const Case cases[] = {{"SELECT a, b, c FROM t", "NUL"},
                        {"SELECT b AS long_header_name, a FROM t", ""},
                        {"SELECT a FROM t WHERE a IS NULL", "null"}};
  for (const Case& c : cases) {
    const oracle::QueryResult theirs = reader.query(c.sql);
    ASSERT_TRUE(theirs.status.ok());
    // Their rows as our engine values, then through from_rows.
    std::vector<std::vector<Value>> rows;
    for (const oracle::Row& row : theirs.rows) {
      std::vector<Value>& values = rows.emplace_back();
      for (const oracle::Cell& cell : row) {
        // The default is meant for NULL. A blob would turn into NULL here too, so table t must
        // hold none.
        switch (cell.type) {
          case oracle::Type::Integer: values.push_back(Value::integer(cell.integer)); break;
          case oracle::Type::Real: values.push_back(Value::real(cell.real)); break;
          case oracle::Type::Text: values.push_back(*Value::owned_text(std::string_view(cell.bytes))); break;
          default: values.push_back(Value::null()); break;
        }
      }
    }
    // from_rows takes no marker as an argument, so it has to be on the shell before the call.
    shell.table_null_text = c.null_text;
    const CommandOutput ours = CommandOutput::from_rows(shell, "query", theirs.columns, rows, 0, 0);
    const std::string expected =
        sqlite3_program("-column -header -nullvalue '" + c.null_text + "'", file, c.sql);
    EXPECT_EQ(without_trailing_blanks(ours.text), without_trailing_blanks(text::trim_end(expected))) << c.sql;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(sqlite3_program("-json", file, c.sql));
    // Has to hold before the loops, which index both results by the same row number.
    ASSERT_EQ(json.size(), ours.rows.size());
    for (std::size_t r = 0; r < ours.rows.size(); ++r)
      for (std::size_t i = 0; i < theirs.columns.size(); ++i) {
        const Json& value = ours.rows[r][i];
        // The program writes each row as an object keyed by column name, and ours is a list by
        // position. A query added above therefore needs distinct column names.
        const nlohmann::ordered_json& expected_value = json[r][theirs.columns[i]];
        // Reals are compared as numbers, since the two outputs may write the same double with
        // different digits. Other values are parsed again from their compact form, so a different
        // escape for the same character does not matter.
        if (value.is_real()) EXPECT_EQ(value.as_real(), expected_value.get<double>());
        else EXPECT_EQ(nlohmann::ordered_json::parse(value.compact()), expected_value) << value.debug();
      }
  }
  // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace qv::cli
