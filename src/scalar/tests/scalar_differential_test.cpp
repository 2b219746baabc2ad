// The scalar library against SQLite: the same expressions evaluated by both,
// over the operators with every pair of value kinds (overflow included),
// comparisons under the affinities of declared columns and under collations,
// LIKE and GLOB with ESCAPE and both case rules, the text and blob functions,
// the numeric and type functions, the math functions and geopoly. Arguments
// are evaluated by SQLite once, so both sides see the very same values;
// results compare exactly (REALs bit for bit), and a call SQLite refuses must
// be refused by builtin::refusal_for with the same message.
//
// Deliberate differences, kept out of the compared cases:
// - sqlite_version(), sqlite_source_id(), fts5_source_id() and the compile
//   options describe this engine, not SQLite.
// - random() and randomblob() come from a SplitMix64 chain on the caller's
//   seed, not from SQLite's generator.
// - A LIKE or GLOB escape or wildcard equal to a special character of the
//   other kind follows our matcher's order of tests (wildcards first).
// - -(0.0) is +0.0 here (0 - 0.0), -0.0 in SQLite; the cells below treat the
//   two zeros as one, as SQLite's own rendering of a REAL does.
// - An ESCAPE operand that is not valid UTF-8 counts as no character and is
//   refused; SQLite reads it leniently (like('a', 'a', X'FF')).
// - unhex() drops the ignored bytes wherever they stand, also inside a pair
//   (unhex('4 1', ' ') is x'41'), and a NULL ignore set ignores nothing;
//   SQLite gives NULL for both.
// - unistr() returns a non-TEXT argument unchanged (unistr(12) is the INTEGER
//   12), accepts the escapes \", \' and \\, and refuses escapes of surrogates
//   or above U+10FFFF; SQLite turns 12 into text, refuses \" and \', and
//   accepts those code points.
// - substr(X, -9223372036854775808) with no length counts the missing length
//   as 9223372036854775807, where SQLite uses its length limit.
// - round() adds the largest double below 0.5, so round(0.49999999999999994)
//   is 0.0; SQLite gives 1.0.
// - asinh and acosh are computed by their log1p formulas and may differ from
//   SQLite in the last bit (checked against the C library in mathfn_test).
// - log(B, X) with 0 < B < 1 is ln(X) / ln(B); SQLite gives NULL.
// - geopoly_area() adds its terms in double precision from the float
//   coordinates; SQLite rounds each term to single precision.
// - REGEXP and the vector functions are the engine's own; SQLite has neither.
// - unknown(), sqlite_log(), geopoly_debug(), the R-tree inspection functions
//   and load_extension() have no counterpart to compare with.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "scalar/builtin.h"
#include "scalar/eval.h"
#include "scalar/mathfn.h"
#include "scalar/tests/printf_datetime_oracle.h"
#include "value/affinity.h"

namespace qv {
namespace {

using oracle::Cell;
using oracle::Oracle;
using oracle::cell_of;
using sql::BinaryOp;
using F = sql::ScalarFunction;
using M = sql::MathFunction;

// One call of a built-in or math function: SQL name, code, argument expressions.
struct Call {
  // The name as SQLite spells it. Several names may share one code, as "if" and "iif" or "ceil"
  // and "ceiling" do.
  std::string name;
  // The alternative held here decides how check_call runs the call: F goes through builtin with
  // its refusal check, M through mathfn.
  std::variant<F, M> code;
  // SQL expressions, not values: a text argument must carry its own quotes.
  std::vector<std::string> args;
};

// Puts parentheses around each argument so that a compound expression stays one operand: substr
// with 'ab' || char(0) and 1 becomes substr(('ab' || char(0)), (1)). Without arguments the result
// is just "char()".
std::string call_text(const Call& c) {
  std::string out = c.name + "(";
  for (std::size_t i = 0; i < c.args.size(); ++i) out += (i ? ", (" : "(") + c.args[i] + ")";
  return out + ")";
}

// Evaluates the call in both and compares result and refusal.
void check_call(Oracle& db, const Call& c, const CallContext& context = CallContext{}) {
  const std::string sql = call_text(c);
  const oracle::Outcome expected = db.evaluate(sql);
  // Our side gets the argument values from this query, while the SQL call above contains the
  // expressions themselves. A random argument may therefore differ between the two, which is why
  // the tables use randomblob only under typeof and length.
  const std::vector<Value> args = db.values(c.args);
  // Leaves only this helper on failure; the calling test goes on with its next call.
  ASSERT_EQ(args.size(), c.args.size()) << sql;
  if (const F* f = std::get_if<F>(&c.code)) {
    const std::optional<std::string> refusal = builtin::refusal_for(*f, args);
    // Entered when either side refuses. An absent refusal becomes the empty string, so a refusal
    // on one side only shows up as a mismatch of messages. The return keeps a refused call from
    // being executed by our side.
    if (!expected.error.empty() || refusal) {
      EXPECT_EQ(refusal.value_or(""), expected.error) << sql;
      return;
    }
    // The collation is fixed to Binary here, so a call whose SQL carries a COLLATE clause can't be
    // checked through this helper.
    EXPECT_EQ(oracle::rendered(cell_of(builtin::call_with(*f, args, Collation::Binary, false, context))),
              oracle::rendered(expected.cell))
        << sql;
  } else {
    // Math functions have no refusal step on our side, so an SQLite error is a mistake in the test
    // table. A value outside a function's domain is no error: it gives NULL in SQLite and is
    // compared as a result.
    ASSERT_TRUE(expected.error.empty()) << sql << ": " << expected.error;
    EXPECT_EQ(oracle::rendered(cell_of(mathfn::call(std::get<M>(c.code), args))), oracle::rendered(expected.cell)) << sql;
  }
}

// Cells compared exactly, REALs bit for bit except the sign of a zero, which
// SQLite's own rendering does not show either.
void check_cells(const Value& ours, const Cell& theirs, const std::string& what) {
  // A private copy, because the sign of its zero may be replaced below.
  Cell mine = cell_of(ours);
  // Both cells must be REAL for the exception to apply, so an INTEGER 0 against a REAL 0.0 still
  // counts as a difference.
  if (mine.type == oracle::Type::Real && theirs.type == oracle::Type::Real && mine.real == 0.0 && theirs.real == 0.0) {
    mine.real = theirs.real;
  }
  EXPECT_TRUE(mine == theirs) << what << ": ours " << oracle::show(mine) << ", SQLite " << oracle::show(theirs);
}

// Values of every kind, as SQL expressions.
const std::vector<std::string> kOperands = {
    "NULL", "0", "1", "-1", "7", "-7", "2", "63", "64", "-64", "100", "9223372036854775807",
    "-9223372036854775807-1", "4294967296", "0.0", "-0.0", "1.5", "2.5", "-2.5", "0.5", "1e308", "-1e308",
    "'3'", "'4'", "'1.5'", "'abc'", "''", "' 12 '", "'0x10'", "'9223372036854775808'", "'-7e-1'", "X'3132'", "X''",
    "'A'", "'a'",
};

// Runs 35 operands against each other under 10 operators, 12250 expressions in total. The extremes
// of the 64-bit range, shift counts such as 63, 64 and -64, zero divisors and texts that are only
// partly numeric meet each other in both positions.
TEST(ScalarDifferential, ArithmeticBitwiseAndConcatOverEveryPair) {
  Oracle db;
  const std::pair<std::string_view, BinaryOp> ops[] = {
      {"+", BinaryOp::Add},       {"-", BinaryOp::Subtract}, {"*", BinaryOp::Multiply},   {"/", BinaryOp::Divide},
      {"%", BinaryOp::Modulo},    {"||", BinaryOp::Concat},  {"&", BinaryOp::BitAnd},     {"|", BinaryOp::BitOr},
      {"<<", BinaryOp::ShiftLeft}, {">>", BinaryOp::ShiftRight},
  };
  // Evaluated once, before the loops. Element i belongs to kOperands[i], so values and SQL text
  // must be indexed together.
  const std::vector<Value> values = db.values(kOperands);
  for (std::size_t i = 0; i < kOperands.size(); ++i) {
    for (std::size_t j = 0; j < kOperands.size(); ++j) {
      for (const auto& [text, op] : ops) {
        // The parentheses keep an operand whole: without them -9223372036854775807-1 times 2 would
        // multiply only the 1.
        const std::string sql = "(" + kOperands[i] + ") " + std::string(text) + " (" + kOperands[j] + ")";
        const oracle::Outcome expected = db.evaluate(sql);
        // None of these operators raises an error in SQLite: an integer overflow moves to REAL and
        // a division by zero gives NULL. An error therefore means that the SQL text is wrong.
        ASSERT_TRUE(expected.error.empty()) << sql;
        check_cells(eval::arithmetic(op, values[i], values[j]), expected.cell, sql);
      }
    }
  }
}

// Each operand goes through three unary operators, and each ordered pair through six comparisons,
// IS, IS NOT, AND and OR. Both orders are needed, since values of different kinds sort by kind and
// the result changes when the sides are swapped.
TEST(ScalarDifferential, ComparisonsLogicAndUnaryOperators) {
  Oracle db;
  const std::pair<std::string_view, BinaryOp> comparisons[] = {
      {"=", BinaryOp::Equal},  {"<>", BinaryOp::NotEqual}, {"<", BinaryOp::Less},
      {"<=", BinaryOp::LessEqual}, {">", BinaryOp::Greater}, {">=", BinaryOp::GreaterEqual},
  };
  const std::vector<Value> values = db.values(kOperands);
  for (std::size_t i = 0; i < kOperands.size(); ++i) {
    const std::string a = "(" + kOperands[i] + ")";
    const Value& x = values[i];
    // The element type spells out the function pointer, which lets three separate functions share
    // one loop. Negating the smallest integer is among the cases; the result has no 64-bit form
    // and SQLite answers with a REAL.
    for (const auto& [text, fn] : std::initializer_list<std::pair<std::string_view, Value (*)(const Value&)>>{
             {"-", eval::negate}, {"~", eval::bit_not}, {"NOT ", eval::logical_not}}) {
      check_cells(fn(x), db.evaluate(std::string(text) + a).cell, std::string(text) + a);
    }
    for (std::size_t j = 0; j < kOperands.size(); ++j) {
      const std::string b = "(" + kOperands[j] + ")";
      const Value& y = values[j];
      for (const auto& [text, op] : comparisons) {
        const std::string sql = a + " " + std::string(text) + " " + b;
        // No affinity is passed because parenthesized literals have none. Nothing is converted, so
        // '3' and 3 stay a TEXT and an INTEGER and are unequal.
        check_cells(eval::comparison(op, x, y, std::nullopt, Collation::Binary, TextEncoding::Utf8),
                    db.evaluate(sql).cell, sql);
      }
      // The first argument selects the negated form: false for IS, true for IS NOT. Unlike '=',
      // both give 0 or 1 for NULL operands, so NULL IS NULL is 1.
      check_cells(eval::is_comparison(false, x, y, std::nullopt, Collation::Binary, TextEncoding::Utf8),
                  db.evaluate(a + " IS " + b).cell, a + " IS " + b);
      check_cells(eval::is_comparison(true, x, y, std::nullopt, Collation::Binary, TextEncoding::Utf8),
                  db.evaluate(a + " IS NOT " + b).cell, a + " IS NOT " + b);
      // The logic has three values: 0 AND NULL is 0, because the other side can't change it, while
      // 1 AND NULL is NULL. OR mirrors this with 1 OR NULL giving 1.
      check_cells(eval::logical_and(x, y), db.evaluate(a + " AND " + b).cell, a + " AND " + b);
      check_cells(eval::logical_or(x, y), db.evaluate(a + " OR " + b).cell, a + " OR " + b);
    }
  }
}

// The comparison affinity the binder derives from two operand affinities
// (none for an expression without one): a numeric side makes it NUMERIC; two
// other column affinities convert nothing; a TEXT column facing an expression
// without affinity makes it TEXT.
std::optional<Affinity> comparison_affinity(std::optional<Affinity> a, std::optional<Affinity> b) {
  // An empty optional gives false, so an expression without affinity never counts as numeric;
  // neither do TEXT and BLOB.
  const auto numeric = [](std::optional<Affinity> x) {
    return x && (*x == Affinity::Integer || *x == Affinity::Real || *x == Affinity::Numeric);
  };
  // Has to be tested first: a TEXT column against an INTEGER column compares as NUMERIC, which the
  // next test would turn into no conversion.
  if (numeric(a) || numeric(b)) return Affinity::Numeric;
  // Reached only without a numeric side, so the pair is made of TEXT and BLOB columns. It must
  // stand before the TEXT test, or TEXT against BLOB would convert the BLOB side's operand.
  if (a && b) return std::nullopt;
  // One side is known to be empty by now. Comparing an empty optional with Affinity::Text gives
  // false, so no separate check is needed.
  if (a == Affinity::Text || b == Affinity::Text) return Affinity::Text;
  return std::nullopt;
}

// Stores 15 values in five columns of different affinity and compares each column with each other
// one, and with itself, for 225 pairs of rows. With 25 column pairs, three operators and three
// collations this makes 50625 comparisons, followed by the literals against each column.
TEST(ScalarDifferential, ComparisonsUnderColumnAffinitiesAndCollations) {
  Oracle db;
  struct Column {
    std::string_view name;
    Affinity affinity;
  };
  // The position in this array is also the second index into rows, so the order here must match
  // the order in which the values are read back.
  const Column columns[] = {{"ci", Affinity::Integer}, {"cr", Affinity::Real}, {"cn", Affinity::Numeric},
                            {"ct", Affinity::Text},    {"cb", Affinity::Blob}};
  // One expression is written to all five columns, and the column decides what is kept: '1'
  // becomes the INTEGER 1 in ci, the REAL 1.0 in cr, and stays TEXT in ct. The texts that differ
  // only in case or in a trailing space tell the three collations apart.
  const std::vector<std::string> stored = {"1",    "1.0",  "'1'",  "'1.0'", "' 1'", "10",  "'9'", "'abc'",
                                           "'ABC'", "'abc '", "X'31'", "2.5", "'2.5e0'", "NULL", "-0.0"};
  ASSERT_TRUE(db.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, ci INTEGER, cr REAL, cn NUMERIC, ct TEXT, cb BLOB)").ok());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const std::string& v = stored[k];
    // The row key k is the index into stored, which the bound parameters rely on later.
    const std::string insert = "INSERT INTO t VALUES(" + std::to_string(k) + "," + v + "," + v + "," + v + "," + v +
                               "," + v + ")";
    ASSERT_TRUE(db.execute(insert).ok()) << insert;
  }
  // The stored values, read back: column c of row k.
  std::vector<std::vector<Value>> rows;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    std::vector<std::string> exprs;
    // Reads the values after the column has converted them. Evaluating the expressions in stored
    // again would give our side the types from before the insert.
    for (const Column& c : columns) exprs.push_back("(SELECT " + std::string(c.name) + " FROM t WHERE k=" + std::to_string(k) + ")");
    rows.push_back(db.values(exprs));
  }
  const std::pair<std::string_view, BinaryOp> ops[] = {
      {"=", BinaryOp::Equal}, {"<", BinaryOp::Less}, {">=", BinaryOp::GreaterEqual}};
  const std::pair<std::string_view, Collation> collations[] = {
      {"", Collation::Binary}, {" COLLATE NOCASE", Collation::NoCase}, {" COLLATE RTRIM", Collation::RTrim}};
  for (std::size_t ca = 0; ca < std::size(columns); ++ca) {
    for (std::size_t cb = 0; cb < std::size(columns); ++cb) {
      for (const auto& [op_text, op] : ops) {
        for (const auto& [coll_text, collation] : collations) {
          // COLLATE after the right operand sets the collation of the whole comparison. For Binary
          // the clause is left out, as the columns declare no collation and SQLite then uses
          // BINARY.
          const std::string sql = "SELECT x." + std::string(columns[ca].name) + " " + std::string(op_text) + " y." +
                                  std::string(columns[cb].name) + std::string(coll_text) +
                                  " FROM t x, t y WHERE x.k=?1 AND y.k=?2";
          // Prepared once per combination and run again for each pair of rows with new bindings.
          oracle::Statement stmt = db.prepare(sql);
          ASSERT_TRUE(stmt.ok()) << sql;
          // Derived from the declared columns and not from the values, so it stays the same for
          // all rows of this statement.
          const std::optional<Affinity> affinity = comparison_affinity(columns[ca].affinity, columns[cb].affinity);
          for (std::size_t i = 0; i < stored.size(); ++i) {
            for (std::size_t j = 0; j < stored.size(); ++j) {
              // Must come before the bindings: SQLite refuses to bind to a statement that has been
              // stepped and not reset.
              stmt.reset();
              stmt.bind(1, Cell::of_integer(static_cast<std::int64_t>(i)));
              stmt.bind(2, Cell::of_integer(static_cast<std::int64_t>(j)));
              const std::optional<oracle::Row> row = stmt.next();
              // Both keys are fixed and k is the primary key, so the join yields one row; none at
              // all would mean a failed step.
              ASSERT_TRUE(row) << stmt.status();
              // Parameter 1 selects the row of x and parameter 2 the row of y, so i goes with ca
              // and j with cb. Swapping them would go unnoticed for '=' on a single column but not
              // for '<'.
              check_cells(eval::comparison(op, rows[i][ca], rows[j][cb], affinity, collation, TextEncoding::Utf8),
                          (*row)[0], sql + " with " + stored[i] + ", " + stored[j]);
            }
          }
        }
      }
      // A literal (no affinity) against the column.
      for (std::size_t j = 0; j < stored.size(); ++j) {
        // This loop stands outside the one over cb, since only one column takes part: 15 literals
        // against 15 rows for each of the five columns.
        const std::string sql = "SELECT (" + stored[j] + ") < x." + std::string(columns[ca].name) + " FROM t x WHERE x.k=?1";
        oracle::Statement stmt = db.prepare(sql);
        ASSERT_TRUE(stmt.ok()) << sql;
        // Taken from the expression itself and not from rows, whose values a column has already
        // converted. The literal '1' stays TEXT here, and only the affinity passed to the
        // comparison may change it.
        const Value literal = db.values({stored[j]})[0];
        // The empty first side is the literal. A TEXT column then makes the comparison TEXT, and
        // the BLOB column leaves it without conversion, cases that two columns can't produce in
        // the same way.
        const std::optional<Affinity> affinity = comparison_affinity(std::nullopt, columns[ca].affinity);
        for (std::size_t i = 0; i < stored.size(); ++i) {
          stmt.reset();
          stmt.bind(1, Cell::of_integer(static_cast<std::int64_t>(i)));
          const std::optional<oracle::Row> row = stmt.next();
          ASSERT_TRUE(row) << stmt.status();
          // The literal is the left operand, as in the SQL text above.
          check_cells(eval::comparison(BinaryOp::Less, literal, rows[i][ca], affinity, Collation::Binary,
                                       TextEncoding::Utf8),
                      (*row)[0], sql + " with " + stored[i]);
        }
      }
    }
  }
}

// Doubles each single quote, so it's becomes 'it''s'. Backslashes and bytes above 0x7F pass
// through unchanged, because SQLite string literals know no backslash escapes.
std::string sql_string(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

TEST(ScalarDifferential, LikeAndGlobWithEscapesAndCaseRules) {
  Oracle db;
  std::vector<Call> calls;
  // Pairs of pattern and subject in raw form, each run through both functions. '_' and '%' are
  // therefore wildcards in one call and plain characters in the other. "__" against one two-byte
  // letter shows that characters are counted, not bytes, and the umlaut pair that LIKE folds only
  // ASCII letters.
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"A%", "abc"}, {"%", ""}, {"_", ""}, {"_", "\xC3\xA9"}, {"__", "\xC3\xA9"}, {"%__", "\xE2\x82\xAC"},
      {"%_", "a\xE2\x82\xAC"}, {"\xC3\x84", "\xC3\xA4"}, {"a%b%c", "aXXbYYc"}, {"%b%", "aaa"}, {"%a%a%a%", "aaaa"},
      {"_\xC3\xA9_", "x\xC3\xA9y"}, {"%\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [p, s] : fixed) {
    // The pattern is the first argument: like(P, S) means S LIKE P.
    calls.push_back({"like", F::Like, {sql_string(p), sql_string(s)}});
    calls.push_back({"glob", F::Glob, {sql_string(p), sql_string(s)}});
  }
  // The third string is already an SQL expression and is passed on without quoting, which allows
  // NULL and the number 1. The empty text and 'ab' are not single characters and are refused,
  // while a NULL escape makes the result NULL. A pattern ending in its own escape character is
  // also covered.
  const std::vector<std::tuple<std::string, std::string, std::string>> escaped = {
      {"a\\%", "a%", "'\\'"}, {"a\\%", "ab", "'\\'"}, {"a\\", "a\\", "'\\'"}, {"a\\", "a", "'\\'"},
      {"a\\_b", "a_b", "'\\'"}, {"a\\bc", "abc", "'\\'"}, {"%x_%", "ab_", "'x'"}, {"\xC3\xA9%", "%", "'\xC3\xA9'"},
      {"a", "a", "''"}, {"a", "a", "'ab'"}, {"a", "a", "NULL"}, {"a", "a", "1"},
  };
  for (const auto& [p, s, e] : escaped) calls.push_back({"like", F::Like, {sql_string(p), sql_string(s), e}});
  // Operands of other kinds are matched as their text.
  calls.push_back({"like", F::Like, {"12", "12"}});
  calls.push_back({"like", F::Like, {"'1._'", "1.5"}});
  calls.push_back({"glob", F::Glob, {"'1*'", "X'3139'"}});
  calls.push_back({"like", F::Like, {"NULL", "'a'"}});
  calls.push_back({"glob", F::Glob, {"'a'", "NULL"}});
  // SQLite's default limit for a pattern is 50000 bytes: this one just fits, and the next two are
  // one byte over. The call with the NULL subject pins down the order of the tests, as the length
  // is checked before the NULL.
  calls.push_back({"like", F::Like, {"'" + std::string(50000, '%') + "'", "'x'"}});
  calls.push_back({"like", F::Like, {"'" + std::string(50001, 'a') + "'", "NULL"}});
  calls.push_back({"glob", F::Glob, {"'" + std::string(50001, '*') + "'", "'x'"}});
  // A class matches one whole character and names multi-byte ones and ranges of them.
  for (const auto& [p, s] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"[^x]", "\xC3\xA9"}, {"*[^x]", "caf\xC3\xA9"}, {"[^x]??", "\xE2\x82\xAC"}, {"[\xC3\xA9]", "\xC3\xA9"},
           {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9"}, {"[a-\xC3\xA9]", "z"}, {"[^\xC3\xA9]", "\xC3\xA9"},
           {"[\xE2\x82\xAC-\xE2\x82\xAC]x", "\xE2\x82\xACx"}, {"?[\xF0\x9F\x98\x80]", "a\xF0\x9F\x98\x80"},
           {"[]\xC3\xA9]", "\xC3\xA9"}, {"[\xC3\xA9]", "\xC3"}, {"*[\xC3\xA9]*", "x\xC3\xA9y"}, {"[z-a]", "z"},
           {"[z-a]", "m"}, {"[\xE2\x82\xAC-a]", "\xE2\x82\xAC"}, {"[]-a]", "-"}, {"[]-a]", "^"}, {"[^]-a]", "^"}}) {
    calls.push_back({"glob", F::Glob, {sql_string(p), sql_string(s)}});
  }

  // Random patterns over a small alphabet; the seed is printed so a failure replays.
  const unsigned seed = 20250813;
  // The raw generator output is reduced with a modulo, because the results of the standard
  // distributions may differ between libraries while those of mt19937 may not.
  std::mt19937 rng(seed);
  // Few letters and many special characters make matches and odd wildcard sequences likely even in
  // texts of at most six characters.
  const std::string like_alphabet = "abA%_\\";
  const std::string glob_alphabet = "abB*?[]^-";
  // Returns 0 to max characters; the + 1 makes max itself possible and keeps the divisor above
  // zero. Each call advances the shared generator, so adding a case in between changes the cases
  // after it.
  const auto random_text = [&](const std::string& alphabet, int max) {
    std::string s;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max + 1));
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 1500; ++i) {
    // The subjects contain wildcards and backslashes as well, otherwise an escaped character in
    // the pattern could never match anything.
    calls.push_back({"like", F::Like, {sql_string(random_text(like_alphabet, 6)), sql_string(random_text("abAB%_\\", 6))}});
    calls.push_back({"like", F::Like,
                     {sql_string(random_text(like_alphabet, 6)), sql_string(random_text("abAB%_\\", 6)), "'\\'"}});
    // With brackets, '^' and '-' in the alphabet, classes that are never closed, empty or reversed
    // turn up by chance.
    calls.push_back({"glob", F::Glob, {sql_string(random_text(glob_alphabet, 7)), sql_string(random_text("abB-]^*", 5))}});
  }
  // Random non-ASCII subjects against patterns with classes of multi-byte
  // members and ranges.
  const char* const characters[] = {"a", "z", "\xC3\xA9", "\xC3\x9F", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "x"};
  const auto character = [&] { return std::string(characters[rng() % std::size(characters)]); };
  for (int i = 0; i < 1500; ++i) {
    std::string subject, pat;
    for (int k = static_cast<int>(rng() % 5); k > 0; --k) subject += character();
    // One to four pieces per pattern. The subject above may be empty, the pattern may not.
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      // Two of the five outcomes reach the default branch, so classes are the most frequent piece.
      switch (rng() % 5) {
        case 0: pat += "*"; break;
        case 1: pat += "?"; break;
        case 2: pat += character(); break;
        default: {
          pat += rng() % 3 == 0 ? "[^" : "[";
          // A class has one to three members, and about one in three is a range. The ends of a
          // range are drawn independently, so it may be reversed, as in z-a.
          for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) pat += rng() % 3 == 0 ? character() + "-" + character() : character();
          pat += "]";
        }
      }
    }
    calls.push_back({"glob", F::Glob, {sql_string(pat), sql_string(subject)}});
  }
  for (const Call& c : calls) {
    // Adds the seed to failures reported inside check_call, which knows nothing of it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    check_call(db, c);
  }
  // case_sensitive_like on both sides.
  ASSERT_TRUE(db.execute("PRAGMA case_sensitive_like=ON").ok());
  CallContext sensitive;
  sensitive.case_sensitive_like = true;
  for (const auto& [p, s] : std::initializer_list<std::pair<std::string, std::string>>{
           {"A%", "abc"}, {"a%", "abc"}, {"_B_", "aBc"}, {"_B_", "abc"}}) {
    // "A%" no longer matches "abc", and "_B_" matches "aBc" but not "abc".
    check_call(db, {"like", F::Like, {sql_string(p), sql_string(s)}}, sensitive);
  }
}

TEST(ScalarDifferential, TextAndBlobFunctions) {
  Oracle db;
  // Many entries separate bytes, characters and the part before a NUL: for 'ab' || char(0) || 'cd'
  // length gives 2, while octet_length counts NUL bytes too. replace with an empty pattern returns
  // the text before its NULL replacement is looked at. One trim literal is written in two pieces
  // because the letter 'a' right after \xA9 would be read as a further hex digit of the escape.
  std::vector<Call> calls = {
      {"length", F::Length, {"'h\xC3\xA9llo'"}}, {"length", F::Length, {"'ab' || char(0) || 'cd'"}},
      {"length", F::Length, {"X'000102'"}}, {"length", F::Length, {"-12.5"}}, {"length", F::Length, {"NULL"}},
      {"octet_length", F::OctetLength, {"'h\xC3\xA9'"}}, {"octet_length", F::OctetLength, {"123"}},
      {"octet_length", F::OctetLength, {"'a' || char(0) || 'b'"}},
      {"lower", F::Lower, {"'ABC\xC3\x89xyz'"}}, {"upper", F::Upper, {"'abc\xC3\xA9XYZ'"}}, {"upper", F::Upper, {"NULL"}},
      {"upper", F::Upper, {"1.5"}},
      {"hex", F::Hex, {"'abc'"}}, {"hex", F::Hex, {"X'00FF'"}}, {"hex", F::Hex, {"NULL"}}, {"hex", F::Hex, {"-1.5"}},
      {"unhex", F::Unhex, {"'4a4B'"}}, {"unhex", F::Unhex, {"'41 42'", "' '"}}, {"unhex", F::Unhex, {"'abc'"}},
      {"unhex", F::Unhex, {"'zz'"}}, {"unhex", F::Unhex, {"''"}}, {"unhex", F::Unhex, {"'41-42'", "'-'"}},
      {"unhex", F::Unhex, {"NULL"}}, {"unhex", F::Unhex, {"1234"}},
      {"instr", F::Instr, {"'abc'", "''"}}, {"instr", F::Instr, {"'h\xC3\xA9llo'", "'l'"}},
      {"instr", F::Instr, {"X'0102'", "X'02'"}}, {"instr", F::Instr, {"'abc'", "'abcd'"}},
      {"instr", F::Instr, {"12345", "34"}}, {"instr", F::Instr, {"'abc'", "NULL"}},
      {"instr", F::Instr, {"X'61C3A962'", "'b'"}}, {"instr", F::Instr, {"X'82A980'", "'\x80'"}},
      {"instr", F::Instr, {"CAST(X'A980AC0080FF' AS TEXT)", "CAST(X'AC' AS TEXT)"}},
      {"instr", F::Instr, {"CAST(X'9FE2F0A980AC' AS TEXT)", "X'A9'"}}, {"instr", F::Instr, {"X'C3A9C3A9'", "X'A9'"}},
      {"instr", F::Instr, {"X'00616263'", "'c'"}}, {"instr", F::Instr, {"X'8041'", "'A'"}},
      {"replace", F::Replace, {"'abc'", "''", "NULL"}}, {"replace", F::Replace, {"'aaa'", "'aa'", "'b'"}},
      {"replace", F::Replace, {"NULL", "'a'", "'b'"}}, {"replace", F::Replace, {"'abc'", "'b'", "NULL"}},
      {"replace", F::Replace, {"'a.b.c'", "'.'", "'--'"}}, {"replace", F::Replace, {"123123", "2", "9"}},
      {"replace", F::Replace, {"'ab' || char(0) || 'cb'", "'b'", "'X'"}},
      {"trim", F::Trim, {"'xxhixx'", "'x'"}}, {"trim", F::Trim, {"'  hi '"}}, {"ltrim", F::LTrim, {"'abc'", "''"}},
      {"trim", F::Trim, {"'\xC3\xA9" "a\xC3\xA9'", "'\xC3\xA9'"}}, {"rtrim", F::RTrim, {"'abcxyx'", "'xy'"}},
      {"ltrim", F::LTrim, {"'  a  '"}}, {"rtrim", F::RTrim, {"'  a  '"}}, {"trim", F::Trim, {"'abc'", "NULL"}},
      {"trim", F::Trim, {"NULL"}}, {"trim", F::Trim, {"12.50", "'0'"}},
      {"quote", F::Quote, {"NULL"}}, {"quote", F::Quote, {"-12"}}, {"quote", F::Quote, {"1e999"}},
      {"quote", F::Quote, {"-1e999"}}, {"quote", F::Quote, {"X'00ff'"}}, {"quote", F::Quote, {"'it''s'"}},
      {"quote", F::Quote, {"'ab' || char(0) || 'cd'"}}, {"quote", F::Quote, {"0.5"}}, {"quote", F::Quote, {"2.0"}},
      {"quote", F::Quote, {"0.1"}}, {"quote", F::Quote, {"1.0/3"}}, {"quote", F::Quote, {"1e100"}},
      {"unistr", F::Unistr, {"'\\u0041\\U0001F600'"}}, {"unistr", F::Unistr, {"'a\\x'"}},
      {"unistr", F::Unistr, {"'a\\\\b'"}}, {"unistr", F::Unistr, {"NULL"}}, {"unistr", F::Unistr, {"'\\u00'"}},
      {"unistr", F::Unistr, {"'end\\'"}},
      {"unistr_quote", F::UnistrQuote, {"'a' || char(9) || 'b'"}}, {"unistr_quote", F::UnistrQuote, {"'plain'"}},
      {"unistr_quote", F::UnistrQuote, {"'q''s\\' || char(10)"}}, {"unistr_quote", F::UnistrQuote, {"5"}},
      {"unicode", F::Unicode, {"''"}}, {"unicode", F::Unicode, {"NULL"}}, {"unicode", F::Unicode, {"'\xC3\xA9'"}},
      {"unicode", F::Unicode, {"X'80'"}}, {"unicode", F::Unicode, {"'\xF0\x9F\x98\x80'"}}, {"unicode", F::Unicode, {"65"}},
      {"char", F::Char, {"65", "-1", "1114112"}}, {"char", F::Char, {}}, {"char", F::Char, {"NULL"}},
      {"char", F::Char, {"233", "'66'", "8364.7"}},
      {"concat", F::Concat, {"NULL", "'a'", "1", "2.5", "X'41'"}}, {"concat", F::Concat, {"NULL"}},
      {"concat_ws", F::ConcatWs, {"','", "'a'", "NULL", "1.5", "'b'"}}, {"concat_ws", F::ConcatWs, {"NULL", "'a'"}},
      {"concat_ws", F::ConcatWs, {"1", "2", "3"}},
      {"zeroblob", F::ZeroBlob, {"-5"}}, {"zeroblob", F::ZeroBlob, {"3"}}, {"zeroblob", F::ZeroBlob, {"'2'"}},
      {"zeroblob", F::ZeroBlob, {"NULL"}}, {"typeof", F::TypeOf, {"randomblob(0)"}},
      {"length", F::Length, {"randomblob(0)"}}, {"length", F::Length, {"randomblob(-3)"}},
      {"length", F::Length, {"randomblob(9)"}},
  };
  // substr over texts and blobs with every interesting start and length.
  const std::string subjects[] = {"'hello'", "'a\xC3\xA9z'", "X'010203'", "''", "12345", "'ab' || char(0) || 'cd'",
                                  "'\xC3\xA9' || char(0) || 'x\xC3\xA9'"};
  // Zero, positions from the end, positions beyond either end and both limits of the integer
  // range, where adding a length can overflow. 2.9 is cut to 2.
  const std::string positions[] = {"0", "1", "2", "-1", "-3", "-10", "7", "NULL", "-9223372036854775807-1",
                                   "9223372036854775807", "2.9"};
  // A negative length takes the characters before the position: substr('hello', -1, -2) gives
  // 'll'.
  const std::string lengths[] = {"0", "1", "2", "-1", "-2", "-100", "100", "NULL", "-9223372036854775807-1",
                                 "9223372036854775807"};
  for (const std::string& x : subjects) {
    for (const std::string& p : positions) {
      // Only the form without a length skips the smallest position; with an explicit length it's
      // still compared.
      if (p != "-9223372036854775807-1") calls.push_back({"substr", F::Substr, {x, p}});
      // Uses the longer alias, so both names are covered. Each subject gets 10 calls without and
      // 110 with a length, 840 for the seven subjects.
      for (const std::string& l : lengths) calls.push_back({"substring", F::Substr, {x, p, l}});
    }
  }
  calls.push_back({"substr", F::Substr, {"X''", "1", "1"}});
  for (const Call& c : calls) check_call(db, c);
}

TEST(ScalarDifferential, NumericAndTypeFunctions) {
  Oracle db;
  // abs is tried at the smallest integer, whose absolute value doesn't fit, and at its neighbour,
  // which does. In max(1, 1.0) the arguments are equal but of different type, so the result
  // reveals which one a tie returns. iif with five arguments is a chain: NULL and 0.0 both fail as
  // conditions, leaving the final 3.
  std::vector<Call> calls = {
      {"abs", F::Abs, {"-9223372036854775807-1"}}, {"abs", F::Abs, {"-9223372036854775807"}},
      {"abs", F::Abs, {"'-3'"}}, {"abs", F::Abs, {"-0.0"}}, {"abs", F::Abs, {"X''"}}, {"abs", F::Abs, {"NULL"}},
      {"abs", F::Abs, {"'abc'"}}, {"abs", F::Abs, {"-2.5"}},
      {"sign", F::Sign, {"'12abc'"}}, {"sign", F::Sign, {"'-7.5'"}}, {"sign", F::Sign, {"X'01'"}},
      {"sign", F::Sign, {"-0.0"}}, {"sign", F::Sign, {"' 5 '"}}, {"sign", F::Sign, {"NULL"}}, {"sign", F::Sign, {"-3"}},
      {"typeof", F::TypeOf, {"1"}}, {"typeof", F::TypeOf, {"1.0"}}, {"typeof", F::TypeOf, {"'x'"}},
      {"typeof", F::TypeOf, {"X''"}}, {"typeof", F::TypeOf, {"NULL"}},
      {"coalesce", F::Coalesce, {"NULL", "NULL", "2", "3"}}, {"ifnull", F::IfNull, {"NULL", "NULL"}},
      {"ifnull", F::IfNull, {"'a'", "1"}},
      {"nullif", F::NullIf, {"1", "1.0"}}, {"nullif", F::NullIf, {"'a'", "'A'"}}, {"nullif", F::NullIf, {"'a'", "NULL"}},
      {"nullif", F::NullIf, {"NULL", "1"}}, {"nullif", F::NullIf, {"'1'", "1"}},
      {"iif", F::Iif, {"0", "'a'", "'b'"}}, {"iif", F::Iif, {"0", "'a'"}}, {"iif", F::Iif, {"NULL", "1", "0.0", "2", "3"}},
      {"iif", F::Iif, {"'1e0'", "'yes'"}}, {"iif", F::Iif, {"X'00'", "1", "2"}}, {"if", F::Iif, {"0.5", "'t'", "'f'"}},
      {"if", F::Iif, {"'x'", "1", "'0.1'", "2"}},
      {"max", F::Max, {"1", "1.0"}}, {"min", F::Min, {"1", "1.0"}}, {"max", F::Max, {"3", "NULL", "5"}},
      {"min", F::Min, {"'a'", "'B'", "2", "X'00'"}}, {"max", F::Max, {"'a'", "'B'", "2", "X'00'"}},
      {"min", F::Min, {"NULL", "1"}}, {"max", F::Max, {"-0.0", "0"}},
      {"likelihood", F::Likelihood, {"'x'", "0.5"}}, {"likely", F::Likelihood, {"3"}}, {"unlikely", F::Likelihood, {"NULL"}},
      {"subtype", F::Subtype, {"1"}},
  };
  // Decimal halves such as 2.675 and 9.995 have no exact binary form, so the result depends on how
  // the rounding is done. 4503599627370497.0 is 2^52 + 1, in the range where a double has no
  // fraction bits left to round.
  const std::string numbers[] = {"2.5",   "-2.5", "0.4999999999999999", "-0.4", "2.675", "1.5",    "0.5",
                                 "-0.5",  "123.456", "1e15", "4503599627370497.0", "1e300", "-1e-300", "0",
                                 "-0.0",  "'abc'", "'3.7'", "NULL", "9223372036854775807", "1e999", "0.125",
                                 "9.995", "99.995", "-123456.789", "1234567.891"};
  // SQLite treats a negative count as 0 and one above 30 as 30, so -3 and 100 test both clamps;
  // 1.9 is cut to 1.
  const std::string places[] = {"0", "1", "2", "3", "-3", "15", "30", "100", "NULL", "'2'", "1.9"};
  for (const std::string& x : numbers) {
    calls.push_back({"round", F::Round, {x}});
    // With the call above, each number is rounded 12 times, which makes 300 calls.
    for (const std::string& n : places) calls.push_back({"round", F::Round, {x, n}});
  }
  for (const Call& c : calls) check_call(db, c);
  // Under a collation, min, max and nullif compare texts by it.
  for (const auto& [sql, expected_name] : std::initializer_list<std::pair<std::string, F>>{
           {"min('a', 'A' COLLATE NOCASE)", F::Min}, {"max('a', 'A' COLLATE NOCASE)", F::Max},
           {"nullif('a', 'A' COLLATE NOCASE)", F::NullIf}}) {
    // check_call isn't used here because it passes Collation::Binary.
    const Cell expected = db.evaluate(sql).cell;
    // The COLLATE clause is absent from the values; our side receives the collation as a separate
    // argument. Under NOCASE 'a' and 'A' are equal, so nullif gives NULL, and min and max show
    // which of two equal texts they return.
    const std::vector<Value> args = db.values({"'a'", "'A'"});
    check_cells(builtin::call(expected_name, args, Collation::NoCase, false), expected, sql);
  }
}

TEST(ScalarDifferential, MathFunctions) {
  Oracle db;
  // With one argument log is the base 10 logarithm. The same code appears again in the table below
  // with two arguments, so the number of arguments selects the meaning.
  const std::pair<std::string_view, M> unary[] = {
      {"acos", M::Acos},   {"asin", M::Asin},   {"atan", M::Atan},
      {"atanh", M::Atanh}, {"ceil", M::Ceil},   {"ceiling", M::Ceil},    {"cos", M::Cos},     {"cosh", M::Cosh},
      {"degrees", M::Degrees}, {"exp", M::Exp}, {"floor", M::Floor},     {"ln", M::Ln},       {"log", M::Log},
      {"log10", M::Log10}, {"log2", M::Log2},   {"radians", M::Radians}, {"sin", M::Sin},     {"sinh", M::Sinh},
      {"sqrt", M::Sqrt},   {"tan", M::Tan},     {"tanh", M::Tanh},       {"trunc", M::Trunc},
  };
  const std::pair<std::string_view, M> binary[] = {
      {"atan2", M::Atan2}, {"mod", M::Mod}, {"pow", M::Pow}, {"power", M::Pow}, {"log", M::Log}};
  // Includes numeric texts with surrounding spaces, texts and blobs that aren't numbers, and
  // values outside the domain of acos, ln or sqrt, for which SQLite returns NULL. The huge values
  // drive exp, cosh and pow to overflow.
  const std::vector<std::string> xs = {"0",   "1",    "-1",  "0.5",  "-0.5", "2",    "-2.7", "5",     "'5'",  "' 16 '",
                                       "'abc'", "X'3136'", "NULL", "1e-30", "3e200", "-1e160", "1000", "100",  "0.0",
                                       "-0.0", "1e308", "9223372036854775807", "'1e0x'", "7",   "'5.0'", "'1e2'",
                                       "'-0.0'", "' -2.5 '"};
  std::vector<Call> calls;
  for (const auto& [name, code] : unary) {
    for (const std::string& x : xs) calls.push_back({std::string(name), code, {x}});
  }
  const std::vector<std::string> ys = {"0", "3", "-3", "0.5", "8", "NULL", "'x'", "'2'", "-0.0", "1.0/3"};
  for (const auto& [name, code] : binary) {
    for (const std::string& x : xs) {
      // The first argument of log is the base, and these two are the only entries of xs between 0
      // and 1. Another such entry must be added here as well, or its two-argument logarithms will
      // be compared despite the deliberate difference.
      const bool base_below_one = code == M::Log && (x == "0.5" || x == "1e-30");
      if (base_below_one) continue;
      for (const std::string& y : ys) calls.push_back({std::string(name), code, {x, y}});
    }
  }
  // pi takes no arguments, so it fits neither table and runs with an empty value list.
  calls.push_back({"pi", M::Pi, {}});
  for (const Call& c : calls) check_call(db, c);
}

TEST(ScalarDifferential, GeopolyFunctions) {
  Oracle db;
  // A ring in JSON form repeats its first vertex at the end. This one runs counterclockwise, which
  // gives a positive area in SQLite.
  const std::string square = "'[[0,0],[1,0],[1,1],[0,1],[0,0]]'";
  // The same square in the other direction: its area is -1 instead of 1, and geopoly_ccw has to
  // reverse it.
  const std::string clockwise = "'[[0,0],[0,1],[1,1],[1,0],[0,0]]'";
  const std::string big = "'[[0,0],[10,0],[10,10],[0,10],[0,0]]'";
  // Lies strictly inside big, so it's within it while the reverse is not.
  const std::string small = "'[[2,2],[4,2],[4,4],[2,4],[2,2]]'";
  // Crosses the boundary of big: the two overlap between 5 and 10 on both axes, and neither
  // contains the other.
  const std::string shifted = "'[[5,5],[15,5],[15,15],[5,15],[5,5]]'";
  const std::string far = "'[[20,20],[21,20],[21,21],[20,21],[20,20]]'";
  const std::string triangle = "'[[0,0],[2,1],[1,3],[0,0]]'";
  // Coordinates such as 0.1 are inexact in single precision, and exponents test the number parser.
  const std::string odd = "'[[0.1,-0.25],[3.5e2,1],[7,1e-3],[-1.75,12],[0.1,-0.25]]'";
  // The notch reaches down to (2,1), so that test point is a vertex. At x = 3 the sloping edge
  // stands at 2.5, which puts the test point (3,2) just inside.
  const std::string concave = "'[[0,0],[4,0],[4,4],[2,1],[0,4],[0,0]]'";
  const std::vector<std::string> shapes = {square, clockwise, big, small, shifted, far, triangle, odd, concave};
  std::vector<Call> calls;
  // Forms at the edge of the accepted syntax: too few vertices, an open ring, a third coordinate,
  // extra spaces, a leading zero, a dot without digits and trailing text, followed by arguments
  // that are no JSON at all.
  const std::vector<std::string> inputs = {"'[[0,0],[1,0],[0,0]]'", "'[[0,0],[1,0],[1,1],[0,1]]'",
                                           "'[[0,0,9],[1,0],[1,1],[0,0]] '", "' [ [0 ,0] ,[1,0],[1,1],[0,0]]'",
                                           "'[[01,0],[1,0],[1,1],[01,0]]'", "'[[1.,0],[1,0],[1,1],[1.,0]]'",
                                           "'[[0,0],[1,0],[1,1],[0,0]]x'", "1", "NULL", "X'0100000300'"};
  for (const std::string& s : inputs) calls.push_back({"geopoly_json", F::GeopolyJson, {s}});
  for (const std::string& s : shapes) {
    calls.push_back({"geopoly_json", F::GeopolyJson, {s}});
    // Left out for the one shape whose terms aren't exact in single precision; the other shapes
    // have small whole coordinates, so both ways of adding agree.
    if (s != odd) calls.push_back({"geopoly_area", F::GeopolyArea, {s}});
    calls.push_back({"geopoly_blob", F::GeopolyBlob, {s}});
    // Feeds the binary form back in, which checks that the blob reader and the JSON reader arrive
    // at the same polygon.
    calls.push_back({"geopoly_json", F::GeopolyJson, {"geopoly_blob(" + s + ")"}});
    calls.push_back({"geopoly_bbox", F::GeopolyBbox, {s}});
    calls.push_back({"geopoly_ccw", F::GeopolyCcw, {s}});
    // The extra arguments are attributes for the SVG element. SQLite skips the NULL and the empty
    // text and writes the number 3 as text.
    calls.push_back({"geopoly_svg", F::GeopolySvg, {s, "'fill=red'", "NULL", "3", "''"}});
    // The arguments A to F map a point to (A*x + B*y + E, C*x + D*y + F). This is the identity
    // with a shift of 5 along x, so (1,1) goes to (6,1).
    calls.push_back({"geopoly_xform", F::GeopolyXform, {s, "1", "0", "0", "1", "5", "0"}});
    // All six coefficients take part here: (1,1) goes to (-3.75, 1002.75). Exchanged coefficients,
    // which the plain shift might hide, change the result.
    calls.push_back({"geopoly_xform", F::GeopolyXform, {s, "0.5", "-1.25", "2", "0.75", "-3", "1e3"}});
    // For the unit square these points are inside, on two edges, on a corner and outside, which
    // SQLite tells apart by different results. The last pair has a NULL coordinate.
    for (const auto& [x, y] : std::initializer_list<std::pair<std::string, std::string>>{
             {"0.5", "0.5"}, {"0.5", "0"}, {"1", "0.5"}, {"0", "0"}, {"2", "0.5"}, {"3", "2"}, {"2", "1"}, {"'1'", "NULL"}}) {
      calls.push_back({"geopoly_contains_point", F::GeopolyContainsPoint, {s, x, y}});
    }
    // Covers all 81 ordered pairs, including each shape with itself. Both orders matter because
    // within isn't symmetric.
    for (const std::string& t : shapes) {
      calls.push_back({"geopoly_overlap", F::GeopolyOverlap, {s, t}});
      calls.push_back({"geopoly_within", F::GeopolyWithin, {s, t}});
    }
  }
  // The arguments are centre, radius and number of sides. SQLite gives NULL for fewer than three
  // sides or a radius that isn't positive, and cuts 5000 sides to 1000. The text '6' is converted
  // to a number.
  for (const auto& args : std::initializer_list<std::vector<std::string>>{
           {"0", "0", "1", "4"}, {"1.5", "-2", "3", "7"}, {"0", "0", "1", "2"}, {"0", "0", "0", "5"},
           {"0", "0", "1", "5000"}, {"0", "0", "-1", "5"}, {"10", "10", "0.5", "'6'"}}) {
    calls.push_back({"geopoly_regular", F::GeopolyRegular, args});
  }
  // The second argument is no polygon, which must give the same result as in SQLite and not a
  // refusal of our own.
  calls.push_back({"geopoly_overlap", F::GeopolyOverlap, {square, "1"}});
  for (const Call& c : calls) check_call(db, c);
}

}  // namespace
}  // namespace qv
