// INSERT literal lifting for the plan cache.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/bind_rules.h"
#include "sql/lift/lift.h"

namespace qv::sql {
namespace {

using lift::BatchedRows;
using lift::LiftedValue;
using lift::Rewritten;
using Values = std::vector<LiftedValue>;

// Checks that literals in the VALUES of an INSERT or REPLACE are replaced by numbered parameters
// and handed back as values. Lifting a whole text gives either one row template with its values,
// when several rows share a shape, or the full text rewritten in place. Lifting a script's first
// statement always rewrites in place and also reports where the statement and its head end. Later
// tests compare the two routes with each other, and real values with the binder's, using fixed
// random seeds so that a failure can be repeated.
std::optional<lift::Lifted> lifted(std::string_view sql) { return lift::lift_insert_literals(sql); }

TEST(LiftLiterals, UniformRowsAreBatched) {
  // The 2 is the number of values per row, and the values of the rows follow one another in a
  // single list, so the row count is 4 / 2.
  EXPECT_EQ(lifted("INSERT INTO t VALUES (1, 'a'), (2, 'b')"),
            lift::Lifted(BatchedRows{2, "INSERT INTO t VALUES (?1, ?2)", Values{1L, "a", 2L, "b"}}));
  // Rows count as alike even when one has a real and the other an integer. The minus sign becomes
  // part of the value, and the closing semicolon is dropped from the template.
  EXPECT_EQ(lifted("REPLACE INTO t(x) VALUES (1.5), (-2);"),
            lift::Lifted(BatchedRows{1, "REPLACE INTO t(x) VALUES (?1)", Values{1.5, -2L}}));
}

TEST(LiftLiterals, OtherRowsAreRewrittenInPlace) {
  // NULL stays in the text, so the two rows no longer share a shape, and the numbering runs on
  // across rows.
  EXPECT_EQ(lifted("INSERT INTO t VALUES (1, NULL), (2, 'b')"),
            lift::Lifted(Rewritten{"INSERT INTO t VALUES (?1, NULL), (?2, ?3)", Values{1L, 2L, "b"}}));
  // A single row is rewritten, not batched. A sign separated by a blank still joins its number,
  // and here the semicolon is kept.
  EXPECT_EQ(lifted("INSERT INTO t VALUES (-5)"), lift::Lifted(Rewritten{"INSERT INTO t VALUES (?1)", Values{-5L}}));
  EXPECT_EQ(lifted("INSERT INTO t VALUES (- 5);"), lift::Lifted(Rewritten{"INSERT INTO t VALUES (?1);", Values{-5L}}));
  // Just the first string is lifted, with its doubled quote reduced to one. Blobs, sums, a unary
  // plus, a negated string, parentheses and TRUE stay as written.
  EXPECT_EQ(lifted("INSERT INTO t VALUES ('it''s', x'00', 1 + 2, +3, -'a', (4), TRUE)"),
            lift::Lifted(Rewritten{"INSERT INTO t VALUES (?1, x'00', 1 + 2, +3, -'a', (4), TRUE)", Values{"it's"}}));
  // A decimal literal too big for 64 bits lifts as a real; a hexadecimal one fails the whole text.
  EXPECT_EQ(lifted("INSERT INTO t VALUES (99999999999999999999, 'x')"),
            lift::Lifted(Rewritten{"INSERT INTO t VALUES (?1, ?2)", Values{1e20, "x"}}));
  EXPECT_EQ(lifted("INSERT INTO t VALUES (0x1FFFFFFFFFFFFFFFF)"), std::nullopt);
  EXPECT_EQ(lifted("INSERT INTO t VALUES (1_000)"), lift::Lifted(Rewritten{"INSERT INTO t VALUES (?1)", Values{1000L}}));
}

// The text around and between the literals, of every length, is kept as it
// stands, in a whole text and in a script's first statement.
TEST(LiftLiterals, TheTextBetweenLiteralsOfEveryLength) {
  // The same run of blanks is used in four places, so each literal shifts to many different
  // offsets as n grows.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string run(n, ' ');
    const std::string sql = "INSERT INTO t VALUES" + run + "(1," + run + "'b'" + run + ")";
    const std::string rewritten = "INSERT INTO t VALUES" + run + "(?1," + run + "?2" + run + ")";
    EXPECT_EQ(lifted(sql), lift::Lifted(Rewritten{rewritten, Values{1L, "b"}})) << n;
    // A second copy of the statement follows, so text read past the first semicolon would show up
    // in the result.
    const std::optional<lift::FirstStatement> first = lift::lift_first_insert(sql + run + ";" + sql);
    ASSERT_TRUE(first) << n;
    EXPECT_EQ(first->rewritten.text, rewritten + run + ";") << n;
  }
}

TEST(LiftLiterals, LimitsOfSixtyFourValuesAndLongStrings) {
  auto row_of = [](int count) {
    std::string sql = "INSERT INTO t VALUES (";
    for (int i = 0; i < count; ++i) sql += (i ? ", " : "") + std::to_string(i);
    return sql + ")";
  };
  // The limit of 64 values applies to the statement: one more and nothing is lifted, rather than
  // the first 64.
  EXPECT_EQ(lifted(row_of(65)), std::nullopt);
  ASSERT_TRUE(lifted(row_of(64)));
  EXPECT_EQ(std::get<Rewritten>(*lifted(row_of(64))).values.size(), 64u);

  // One byte over the limit for strings, the literal stays in the text, but the rest is still
  // lifted. Numbering counts lifted values, so the 7 becomes ?1 and not ?2.
  const std::string long_text(65537, 'x');
  const std::string sql = "INSERT INTO t VALUES ('" + long_text + "', 7)";
  const auto kept = lifted(sql);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<Rewritten>(*kept).values, Values{7L});
  EXPECT_EQ(std::get<Rewritten>(*kept).text, "INSERT INTO t VALUES ('" + long_text + "', ?1)");
  const std::string fits(65536, 'y');
  EXPECT_EQ(std::get<Rewritten>(*lifted("INSERT INTO t VALUES ('" + fits + "')")).values, Values{fits});
}

TEST(LiftLiterals, TextsThatDoNotFit) {
  // Several causes are mixed here: parameters already present, rows that do not come from a plain
  // VALUES, clauses after the rows, unfinished or malformed text, a second statement, and a row
  // with nothing to lift. In each case the whole text is refused, not lifted in part.
  const char* none[] = {
      "INSERT INTO t VALUES (?)",
      "INSERT INTO t VALUES (?2, 1)",
      "INSERT INTO t VALUES (:a)",
      "INSERT INTO t VALUES (@a)",
      "INSERT INTO t VALUES ($a)",
      "INSERT INTO t SELECT 1 WHERE ? = 1",
      "WITH c AS (SELECT 1) INSERT INTO t VALUES (1)",
      "INSERT INTO t SELECT * FROM (VALUES (1))",
      "INSERT INTO t DEFAULT VALUES",
      "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
      "INSERT INTO t VALUES (1) RETURNING *",
      "INSERT INTO t VALUES (1),",
      "INSERT INTO t VALUES (1",
      "INSERT INTO t VALUES",
      "INSERT INTO t VALUES (NULL)",
      "SELECT 1",
      "INSERT INTO t VALUES (1); SELECT 2",
      "INSERT INTO t(a)) VALUES (1)",
      "INSERT INTO t VALUES (1) \x01",
  };
  for (const char* sql : none) EXPECT_EQ(lifted(sql), std::nullopt) << sql;
}

// A semicolon before VALUES ends the INSERT there, however the text goes on.
TEST(LiftLiterals, ASemicolonBeforeValuesEndsTheStatement) {
  // The 5 belongs to the second statement, so finding the word VALUES further on must not count
  // for the first.
  EXPECT_EQ(lifted("INSERT INTO t SELECT 1; INSERT INTO u VALUES (5)"), std::nullopt);
  EXPECT_EQ(lift::lift_first_insert("INSERT INTO t DEFAULT VALUES; INSERT INTO u VALUES (5)"), std::nullopt);
}

// The first statement of a script: rewritten up to and with its semicolon,
// the rest neither read nor kept.
TEST(LiftLiterals, FirstStatementOfAScript) {
  // next is the offset in the original script just past the semicolon, or its end if there is
  // none; head is the offset just past VALUES. In the first case 20 bytes of head and 12 of row
  // and semicolon give 32. Neither refers to the rewritten text, whose length may differ.
  struct Case {
    const char* script;
    const char* text;
    Values values;
    std::size_t next;
    std::size_t head;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES(1,'a',2.5);INSERT INTO t VALUES(2,'b',3.5);", "INSERT INTO t VALUES(?1,?2,?3);",
       Values{1L, "a", 2.5}, 32, 20},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b') ; SELECT 1", "INSERT INTO t VALUES (?1, ?2), (?3, ?4) ;",
       Values{1L, "a", 2L, "b"}, 41, 20},
      {"INSERT INTO t VALUES (-7)", "INSERT INTO t VALUES (?1)", Values{-7L}, 25, 20},
      {"REPLACE INTO t VALUES ('it''s', NULL);\x01 not read", "REPLACE INTO t VALUES (?1, NULL);", Values{"it's"}, 38, 21},
      {"INSERT INTO t VALUES (1) -- end\n;x", "INSERT INTO t VALUES (?1) -- end\n;", Values{1L}, 33, 20},
  };
  // The second case has two rows of one shape, which the whole-text route would batch; here they
  // are numbered ?1 to ?4 in place.
  for (const Case& c : cases) {
    EXPECT_EQ(lift::lift_first_insert(c.script),
              std::optional<lift::FirstStatement>(lift::FirstStatement{Rewritten{c.text, c.values}, c.next, c.head}))
        << c.script;
  }
  // A semicolon inside an open parenthesis does not end a statement cleanly, so such a script is
  // refused even if the text after it would parse.
  const char* none[] = {
      "INSERT INTO t VALUES (1) RETURNING *; SELECT 1",
      "INSERT INTO t VALUES (?1); INSERT INTO t VALUES (1)",
      "INSERT INTO t VALUES (NULL); INSERT INTO t VALUES (1)",
      "INSERT INTO t VALUES (1) INSERT INTO t VALUES (2)",
      "INSERT INTO t VALUES (1, 'a'",
      "SELECT 1; INSERT INTO t VALUES (1)",
      "INSERT INTO t VALUES (1; SELECT 2), (3);",
      "INSERT INTO t(a; VALUES (1);",
  };
  for (const char* script : none) EXPECT_EQ(lift::lift_first_insert(script), std::nullopt) << script;

  // A head read before is taken by its bytes; a longer word after them is another head.
  const std::string_view known = "INSERT INTO t VALUES";
  EXPECT_EQ(lift::lift_first_insert("INSERT INTO t VALUES(5);", known),
            std::optional<lift::FirstStatement>(lift::FirstStatement{Rewritten{"INSERT INTO t VALUES(?1);", Values{5L}}, 24, 20}));
  EXPECT_EQ(lift::lift_first_insert("INSERT INTO t VALUESX(5);", known), std::nullopt);
  EXPECT_EQ(lift::lift_first_insert("INSERT INTO t VALUES", known), std::nullopt);
  // The known head names another table and does not match, so the head is read afresh and the
  // statement still lifts.
  EXPECT_EQ(lift::lift_first_insert("INSERT INTO u VALUES(5)", known)->head, 20u);

  // More than 64 values stay in the text, however long the script after them.
  std::string rows = "INSERT INTO t VALUES (0)";
  for (int i = 1; i < 64; ++i) rows += ", (" + std::to_string(i) + ")";
  const std::string rest = std::string(100000, ' ') + "SELECT 1;";
  ASSERT_TRUE(lift::lift_first_insert(rows + ";" + rest));
  EXPECT_EQ(lift::lift_first_insert(rows + ";" + rest)->rewritten.values.size(), 64u);
  // The 65th value is refused, although 64 rows followed by the same long rest were accepted.
  EXPECT_EQ(lift::lift_first_insert(rows + ", (64);" + rest), std::nullopt);
}

// One FirstStatement lifted into script after script holds what a fresh
// lifting gives, whatever the statement before it left in its buffers.
TEST(LiftLiterals, AReusedFirstStatementHoldsOnlyTheNewLifting) {
  const std::string long_text(100, 'z');
  // The order matters: a long statement with ten values comes first, so stale text or values would
  // show in the shorter ones after it. One that cannot be lifted follows, to check that a failed
  // call does not spoil the next.
  const std::string scripts[] = {
      "INSERT INTO t VALUES(1,'" + long_text + "',2.5,3,4,5,6,7,8,9);",
      "INSERT INTO t VALUES(2,'b');INSERT INTO t VALUES(3,'c');",
      "INSERT INTO t VALUES (NULL); SELECT 1",
      "INSERT INTO t VALUES(-4,'it''s', 0.125)",
      "INSERT INTO u VALUES(5)",
      "INSERT INTO t VALUES(x'00', 6)",
  };
  lift::FirstStatement reused;
  for (const std::string& script : scripts) {
    const std::optional<lift::FirstStatement> fresh = lift::lift_first_insert(script, "INSERT INTO t VALUES");
    const bool lifted = lift::lift_first_insert_into(script, "INSERT INTO t VALUES", reused);
    ASSERT_EQ(lifted, fresh.has_value()) << script;
    // After a failed lift the contents of the reused object are not checked, so a caller should
    // look at the result before reading it.
    if (lifted) {
      EXPECT_EQ(reused, *fresh) << script;
    }
  }
}

// The first statement of a script lifts as the same statement lifts alone:
// the same text, values (to the bit) and end, whatever its row holds.
TEST(LiftLiterals, AFirstStatementLiftsAsTheStatementAlone) {
  // The check runs one way: whatever the first-statement route lifts, the whole-text route must
  // lift alike. A script the first route refuses passes without comparison.
  auto same_as_alone = [](const std::string& script) -> ::testing::AssertionResult {
    // Both ways of reading the head are tried, from scratch and by a known prefix.
    for (const std::string_view known : {std::string_view(), std::string_view("INSERT INTO t VALUES")}) {
      const std::optional<lift::FirstStatement> first = lift::lift_first_insert(script, known);
      if (!first) continue;
      // Cutting at next leaves the statement with its semicolon, so a wrong offset would make the
      // two texts differ or the second lift fail.
      const std::string statement = script.substr(0, first->next);
      const std::optional<lift::Lifted> alone = lifted(statement);
      // Two rows or more of one shape alone are batched instead.
      if (alone && std::holds_alternative<BatchedRows>(*alone)) continue;
      const auto* rewritten = alone ? std::get_if<Rewritten>(&*alone) : nullptr;
      if (!rewritten) return ::testing::AssertionFailure() << "[" << script << "]: [" << statement << "] lifts only first";
      // The expected head is 20 because the scripts passed in start with "INSERT INTO t VALUES".
      if (first->rewritten.text != rewritten->text || first->head != 20 ||
          first->rewritten.values.size() != rewritten->values.size())
        return ::testing::AssertionFailure() << "[" << script << "]: [" << first->rewritten.text << "]";
      for (std::size_t i = 0; i < rewritten->values.size(); ++i) {
        const LiftedValue& a = first->rewritten.values[i];
        const LiftedValue& b = rewritten->values[i];
        // The types must match before the values are read, as std::get throws on the wrong one.
        // Reals are compared by their bits because == takes -0.0 and 0.0 as equal.
        const bool same = a.index() == b.index() &&
                          (std::holds_alternative<double>(a)
                               ? std::bit_cast<std::uint64_t>(std::get<double>(a)) ==
                                     std::bit_cast<std::uint64_t>(std::get<double>(b))
                               : a == b);
        if (!same) return ::testing::AssertionFailure() << "[" << script << "]: value " << i + 1 << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  };
  // The row is left open with 64 values, so it can be closed as it is or given a 65th first.
  const std::string many = [] {
    std::string row = "(0";
    for (int i = 1; i < 64; ++i) row += "," + std::to_string(i);
    return row;
  }();
  const std::string rows[] = {
      "(1)", "( 1 , 'a' , 2.5 )", "(-7,-0.5,'',-0)", "(\t1\n,\r'b'\f)", "(123456789012345678)",
      "(-123456789012345678)", "(1234567890123456789)", "(-9223372036854775808)", "(99999999999999999999)",
      "(1.,0.0,00012,-0.0)", "(0.333333,1234567890.12345678,1.2345678901234567890)", "('it''s')", "('''')",
      "('a'||'b')", "(1e5)", "(1.5e3)", "(.5)", "(- 5)", "(-'3')", "(--1\n)", "(1_000)", "(0x10)", "(1a)",
      "(1.2.3)", "(1,)", "(,1)", "()", "(1", "('open", "(1 2)", "(1'a')", "(1)  ", "(1),(2)",
      "(1), (2)", "(NULL,1)", "(1,NULL)", "(?1)", "(1) RETURNING *", "(1) -- c\n", "(1)/* c */", "('x\ny')",
      "('h\xc3\xa9llo', 'caf\xc3\xa9')", "(1)x", "((1))", "(+5)", "(-)", "(-.5)", many + ")", many + ",64)",
      "('" + std::string(lift::kMaxLiftedText, 'k') + "')", "('" + std::string(lift::kMaxLiftedText + 1, 'k') + "')",
  };
  // Every row is tried with every ending, so that a plain-looking row is also met before a stray
  // word or an unreadable byte.
  for (const std::string& row : rows)
    for (const char* rest : {"", ";", " ;", ";;", "; INSERT INTO u VALUES(9);", ";\x01 not read", " x"})
      EXPECT_TRUE(same_as_alone("INSERT INTO t VALUES" + row + rest));
  // Rows drawn from the pieces of plain and other literals, blanks and punctuation.
  const char* pieces[] = {"1", "-", "23", ".", "4.5", "'s'", "''", "'q''q'", " ", "\t", ",", ",", ",",
                          "(", ")", "e", "x", "0", "999999999999999999", "9", "NULL", "--", "\n", ";"};
  // The generator's sequence is fixed by the standard, and the draws use % rather than a library
  // distribution, whose results may vary between implementations.
  std::mt19937_64 random(7);
  std::size_t lifted_first = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string script = "INSERT INTO t VALUES(";
    for (std::uint64_t k = random() % 12; k > 0; --k) script += pieces[random() % std::size(pieces)];
    // About a quarter of the rows stay unclosed and about half the scripts have no semicolon.
    script += random() % 4 == 0 ? "" : ")";
    script += random() % 2 ? ";" : "";
    EXPECT_TRUE(same_as_alone(script));
    // same_as_alone also succeeds on scripts that do not lift, so this count shows that enough of
    // them were really compared.
    lifted_first += lift::lift_first_insert(script).has_value();
  }
  EXPECT_GT(lifted_first, 1000u) << "the random rows lift often enough to count";
}

// A real literal lifts to the value the binder gives the same literal, to the bit.
TEST(LiftLiterals, RealsLiftToTheBindersValue) {
  // The list holds cases where rounding is delicate: 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, and 4.94e-324 is the smallest positive one. Others have long runs of zeros,
  // exponents or digit separators.
  const char* reals[] = {
      "0.250000", "1.", ".5", "0.1", "3.14159265358979", "123456789012345678.5", "9007199254740993.0",
      "0.000000000000000000000001", "00000000000000000000001.5", "1e5", "2.5E-3", "1_000.25",
      "179769313486231570000000000000000000000.0", "4.9406564584124654e-324", "0.30000000000000004",
  };
  for (const char* real : reals) {
    for (const std::string sign : {"", "-"}) {
      const auto out = lifted("INSERT INTO t VALUES (" + sign + real + ", 'x')");
      ASSERT_TRUE(out) << real;
      const Values& values = std::get<Rewritten>(*out).values;
      ASSERT_TRUE(std::holds_alternative<double>(values[0])) << real;
      // The binder's function gets the literal without its sign, so a lifted negative must equal
      // its value negated afterwards.
      const double bound = bind::real_literal_value(real);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(values[0])),
                std::bit_cast<std::uint64_t>(sign.empty() ? bound : -bound))
          << sign << real;
    }
  }
  // Random plain literals of up to 18 digits, the shape read without the binder.
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    const std::size_t whole = random() % 19;
    // Whole and fraction share 18 digits: whole is at most 18, so the divisor is never 0. Either
    // part may be empty, which gives forms such as "1." and ".5"; with both empty a lone dot is
    // left, which is no number and is skipped.
    const std::size_t fraction = random() % (19 - whole);
    std::string real;
    for (std::size_t d = 0; d < whole; ++d) real += static_cast<char>('0' + random() % 10);
    real += '.';
    for (std::size_t d = 0; d < fraction; ++d) real += static_cast<char>('0' + random() % 10);
    if (real == ".") continue;
    const auto out = lifted("INSERT INTO t VALUES (" + real + ")");
    ASSERT_TRUE(out) << real;
    const Values& values = std::get<Rewritten>(*out).values;
    ASSERT_TRUE(std::holds_alternative<double>(values[0])) << real;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(values[0])),
              std::bit_cast<std::uint64_t>(bind::real_literal_value(real)))
        << real;
  }
}

}  // namespace
}  // namespace qv::sql
