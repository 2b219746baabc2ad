// The same SQL through quorvandel and through the sqlite3 program (3.40 on
// this machine): `query --json --limit 0` against `sqlite3 -json`, values
// and types compared row by row, and the status of a failing statement.
//
// Deliberate differences, compared around here:
// - the shape: quorvandel writes one result object (columns, rows as arrays,
//   counters, text); sqlite3 -json writes an array of one object per row and
//   nothing at all for an empty result;
// - reals: quorvandel writes the shortest digits that read back to the same
//   double, with ".0" on whole values; sqlite3 writes 15 significant digits,
//   so reals are compared to that precision;
// - blobs: quorvandel writes {"blob": "<hex>"}, sqlite3 the bytes as text, so
//   no case here returns one;
// - failures: "Error [<kind>]: <message>" against sqlite3's "Parse error:" or
//   "Runtime error:" prefixes; the engine's message is compared.

#include <gtest/gtest.h>

#include <cmath>

#include "cli/json.h"
#include "fixture.h"

namespace qv::front::testing {
namespace {

using cli::Json;

const std::string kSqlite3 = "/usr/bin/sqlite3";

bool same_value(const Json& ours, const Json& theirs) {
  if (ours.is_real() || theirs.is_real()) {
    if (!(ours.is_real() || ours.is_int()) || !(theirs.is_real() || theirs.is_int())) return false;
    const double a = ours.is_real() ? ours.as_real() : static_cast<double>(ours.as_int());
    const double b = theirs.is_real() ? theirs.as_real() : static_cast<double>(theirs.as_int());
    // sqlite3 writes reals with 15 significant digits; a whole real must stay real.
    return ours.tag() == theirs.tag() && std::fabs(a - b) <= 1e-14 * std::max(1.0, std::fabs(a));
  }
  return ours == theirs;
}

TEST(Sqlite3Differential, QueryRowsAsJson) {
  ScratchDir dir;
  const char* const cases[] = {
      "SELECT 1 AS a, 'x' AS b, NULL AS c, 2.5 AS d",
      "SELECT 1.0 AS whole, -0.5 AS half, 1e100 AS big, 0.1 + 0.2 AS sum",
      "SELECT 9223372036854775807 AS hi, -9223372036854775808 AS lo, 0 AS zero",
      "SELECT 'quote\"and\\back' AS t, 'tab\tline\nend' AS u, 'ünï' AS v, '' AS e",
      "SELECT 1 / 0 AS undefined, 5 / 2 AS whole, 5 % 3 AS rest, 5.0 / 2 AS real",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
      "SELECT x, x * x AS sq, 'row ' || x AS label FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
      "SELECT count(*) AS n, sum(x) AS s, avg(x) AS m, min(x) AS lo, max(x) AS hi, total(x) AS t FROM c",
      "SELECT typeof(1) AS a, typeof(1.5) AS b, typeof('x') AS c, typeof(NULL) AS d, length('héllo') AS e",
      "SELECT upper('abc') AS u, substr('abcdef', 2, 3) AS s, replace('aaa', 'a', 'b') AS r, abs(-3) AS a",
      "SELECT * FROM (VALUES (1, 'one'), (2, 'two'), (3, NULL)) ORDER BY 1 DESC",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    const Finished ours = run_quorvandel({"query", sql, "--json", "--limit", "0"}, dir);
    ASSERT_EQ(ours.status, 0) << ours.err;
    Launch sqlite;
    sqlite.program = kSqlite3;
    sqlite.args = {"-json", ":memory:", sql};
    const Finished theirs = run(sqlite);
    ASSERT_EQ(theirs.status, 0) << theirs.err;

    const auto our_json = Json::parse(ours.out);
    const auto their_json = Json::parse(theirs.out);
    ASSERT_TRUE(our_json) << our_json.error();
    ASSERT_TRUE(their_json) << their_json.error();
    const Json::Array& rows = our_json->get("rows")->as_array();
    const Json::Array& columns = our_json->get("columns")->as_array();
    const Json::Array& objects = their_json->as_array();
    ASSERT_EQ(rows.size(), objects.size());
    EXPECT_EQ(our_json->get("row_count")->as_int(), static_cast<std::int64_t>(objects.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Json::Object& object = objects[r].as_object();
      ASSERT_EQ(rows[r].as_array().size(), object.size());
      for (std::size_t c = 0; c < object.size(); ++c) {
        EXPECT_EQ(columns[c].get("name")->as_text(), object[c].first);
        EXPECT_TRUE(same_value(rows[r].as_array()[c], object[c].second))
            << "row " << r << " column " << object[c].first << ": " << rows[r].as_array()[c].compact() << " vs "
            << object[c].second.compact();
      }
    }
  }
}

TEST(Sqlite3Differential, FailingStatements) {
  ScratchDir dir;
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT * FROM nowhere", "no such table: nowhere"},
      {"SELECT nope", "no such column: nope"},
      {"SELECT abs(1, 2)", "wrong number of arguments to function abs()"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT count(*) FROM (SELECT 1) WHERE count(*) > 1", "misuse of aggregate: count()"},
      {"SELECT abs(-9223372036854775808)", "integer overflow"},
      {"SELECT json('{')", "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Finished ours = run_quorvandel({"query", c.sql}, dir);
    Launch sqlite;
    sqlite.program = kSqlite3;
    sqlite.args = {":memory:", c.sql};
    const Finished theirs = run(sqlite);
    EXPECT_EQ(ours.status, theirs.status);
    EXPECT_NE(ours.err.find(c.message), std::string::npos) << ours.err;
    EXPECT_NE(theirs.err.find(c.message), std::string::npos) << theirs.err;
    // The class follows where sqlite3 met the error: preparing the statement
    // is a syntax error, stepping it a runtime one ("no such" has its own).
    if (std::string_view(c.message).starts_with("no such ")) continue;
    EXPECT_EQ(ours.err.starts_with("Error [syntax]: "), theirs.err.find("in prepare,") != std::string::npos) << ours.err;
    EXPECT_EQ(ours.err.starts_with("Error [runtime]: "), theirs.err.find("stepping,") != std::string::npos) << ours.err;
  }
}

}  // namespace
}  // namespace qv::front::testing
