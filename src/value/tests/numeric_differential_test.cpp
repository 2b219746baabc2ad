// Numeric text conversion, CAST, arithmetic reading, REAL rendering, printf
// conversions and column affinity, each compared with SQLite on the same input.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "value/affinity.h"
#include "value/cast.h"
#include "value/fpdecode.h"
#include "value/numeric.h"
#include "value/testing/oracle_cell.h"

namespace qv {
namespace {

// Where the engine deliberately differs from SQLite: the input, the
// operations (separated by commas) and why.
struct KnownDifference {
  // Matched against the whole label passed to compare(), so a row for "1e17" does not cover "
  // 1e17". As a C string it cannot name an input that holds a NUL byte.
  const char* input;
  // Names must be spelled exactly as the tests pass them to compare(), with no space around a
  // comma, because the pieces are compared untrimmed.
  const char* operations;
  const char* reason;
};
// Both names have to stay equal to the matching entries of kOps in compare_columns(), or the rows
// using them stop applying.
constexpr const char* kColumns = "integer column,numeric column";
// Text in a real form (a point or an exponent) whose value is integral but at
// least 2^51 in magnitude: SQLite stores it as INTEGER in INTEGER and NUMERIC
// columns; the engine converts real-form text back to INTEGER only within
// +-2^51, where the integer and the double are the same number, and keeps the
// REAL otherwise (REAL values themselves still go through the integer test).
constexpr const char* kLargeRealText = "real-form text beyond 2^51 stays REAL under numeric affinity";
// A sign with no digits after it reads as -0.0 (the sign is kept on a zero
// significand); SQLite gives +0.0. Both show as "0.0".
constexpr const char* kSignedNothing = "a lone sign reads as -0.0";
// Each row excuses one input under the named operations only, so "1e17" must still match SQLite in
// CAST and arithmetic. "2251799813685248.0" is exactly 2^51, the first positive value outside the
// engine's range. "4503599627370496.5" belongs here although it has a fraction: doubles from 2^52
// up are 1 apart, so the tie rounds to the even neighbour 4503599627370496 and the stored value is
// integral.
constexpr KnownDifference kKnownDifferences[] = {
    {"1e17", kColumns, kLargeRealText},
    {"1.0e17", kColumns, kLargeRealText},
    {"100000000000000000000e-3", kColumns, kLargeRealText},
    {"9223372036854774784.0", kColumns, kLargeRealText},
    {"9007199254740992.0", kColumns, kLargeRealText},
    {"2251799813685248.0", kColumns, kLargeRealText},
    {"4503599627370496.5", kColumns, kLargeRealText},
    {"-", "cast real,blob cast real", kSignedNothing},
    {"-inf", "cast real,blob cast real", kSignedNothing},
    {"  -  5", "cast real,blob cast real", kSignedNothing},
    {"- 5", "cast real,blob cast real", kSignedNothing},
};

// Goes on to later rows when the input matches but the operation does not, so one input may have
// several rows with different reasons.
bool is_known_difference(std::string_view input, std::string_view operation) {
  for (const auto& d : kKnownDifferences) {
    if (d.input != input) continue;
    std::string_view ops = d.operations;
    while (!ops.empty()) {
      const std::size_t comma = ops.find(',');
      // With no comma left, comma is npos and substr takes the rest of the list, so the last name
      // needs no comma after it.
      if (ops.substr(0, comma) == operation) return true;
      ops = comma == std::string_view::npos ? std::string_view() : ops.substr(comma + 1);
    }
  }
  return false;
}

using oracle::Cell;
using oracle::cell_of;

// SQLite with a table of one column per affinity.
class Oracle {
 public:
  explicit Oracle(const char* encoding_pragma = nullptr) {
    if (encoding_pragma) exec(encoding_pragma);
    exec("CREATE TABLE t(i INTEGER, r REAL, n NUMERIC, x TEXT, b BLOB)");
  }

  // Kept as a void method because ASSERT_TRUE returns from the function it stands in, which a
  // constructor or a function with a result does not allow. A failure leaves only this method; the
  // calling test runs on.
  void exec(const char* sql) {
    const oracle::Status status = db_.execute(sql);
    ASSERT_TRUE(status.ok()) << status.message;
  }

  // Runs one statement with ?1 bound by the callback and returns the first row.
  template <class Bind>
  std::vector<Cell> row(const std::string& sql, Bind bind) {
    oracle::Statement stmt = db_.prepare(sql);
    if (!stmt.ok()) {
      // ADD_FAILURE is used because this function returns a value. The empty row then trips the
      // size check that callers make before they index the result.
      ADD_FAILURE() << sql << ": " << stmt.status().message;
      return {};
    }
    bind(stmt);
    // Only the first row is fetched, and a statement that yields none gives an empty vector, the
    // same result as a failed prepare.
    return stmt.next().value_or(std::vector<Cell>{});
  }
  std::vector<Cell> row_text(const std::string& sql, std::string_view text) {
    return row(sql, [&](oracle::Statement& s) { s.bind(1, Cell::of_text(text)); });
  }
  std::vector<Cell> row_real(const std::string& sql, double r) {
    return row(sql, [&](oracle::Statement& s) { s.bind(1, Cell::of_real(r)); });
  }

 private:
  oracle::Database db_;
};

std::string show(std::string_view s) { return "'" + oracle::printable(s) + "'"; }

// Shared by the cast test and the column test, so a new entry is checked under all their
// operations. The list mixes signs, blanks, broken exponents, hex, separators, the int64 limits
// and their neighbours, the 2^51 and 2^53 boundaries, overflow, underflow and non-ASCII bytes.
std::vector<std::string> tricky_inputs() {
  std::vector<std::string> v = {
      "", " ", "0", "-0", "+0", "00", "-00", "12", " 12 ", "12 x", "  12abc", "12abc", "abc", "0x10", "0x1A",
      "1e17", "1.0e17", "1e3", "3.0e5", "1e", "1e+", "1.e", "1.e5", ".5", ".", "-", "+", "1.5", "1.5x",
      "1.0", "-1.0", "1e5x", "1.5e3 ", " 1.5e3 ", "12e", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "9223372036854775807 x", "9223372036854775808x",
      "99999999999999999999", "-99999999999999999999", "000000000000000000001", "0000000000000000000009223372036854775807",
      "9223372036854775807.0", "9.2233720368547758e18", "-9.2233720368547758e18", "9223372036854774784",
      "9223372036854774784.0", "1e308", "1e309", "-1e309", "1e-400", "4.9406564584124654e-324",
      "2.4703282292062328e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308",
      "inf", "Inf", "-inf", "NaN", "infinity", "1,5", "1_000", "\t12\n", "\v12\f", "12\r", "0.1",
      "0.30000000000000004", "123456789012345678901234567890", "2.5e-3", "-2.5E+3", "  -  5", "- 5", "+-5",
      "5-", "1 2", "3.14159265358979323846264338327950288", "17976931348623157e292", "0e10", "0.0", "-0.0",
      "1e-5", "9007199254740993", "9007199254740992.0", "2251799813685248", "2251799813685248.0",
      "2251799813685247.0", "-2251799813685248.0", "4503599627370496.5", "100000000000000000000e-3",
      "1e99999", "1e-99999", "1e+0004", "0.000001e6", "123.456e-2", "  +7  ", "7e2.5", "1ee2", "1e2e3",
      "12\xC2\xA0", "\xEF\xBC\x91", "5e-324", "1e22", "1e23", "8.98846567431158e307", "0.5e-323",
  };
  // 300 nines stay finite, just under 1e300, though they are far more digits than a 64-bit
  // significand holds. The next entry, 1 with 400 zeros, is beyond the largest double, about
  // 1.8e308.
  v.push_back(std::string(300, '9'));
  v.push_back("1" + std::string(400, '0'));
  // 350 zeros after the point make this 1e-351, below the smallest subnormal, about 4.9e-324.
  v.push_back("0." + std::string(350, '0') + "1");
  // Worth exactly 1: the exponent cancels the 30 zeros, which works only if digits dropped from
  // the significand still count as decimal places.
  v.push_back("1" + std::string(30, '0') + "e-30");
  // Worth -42. The 25 leading zeros must not count towards the digit limit that signals integer
  // overflow.
  v.push_back("-" + std::string(25, '0') + "42");
  // The explicit lengths keep the NUL bytes inside the strings; a construction from the literal
  // alone would stop at the first one.
  v.push_back(std::string("12\0abc", 6));
  v.push_back(std::string("1.5\0", 4));
  return v;
}

// The table of known differences is consulted only after a mismatch, and the failure is not fatal,
// so one run lists all the inputs that disagree and not just the first.
void compare(const std::string& input, const char* operation, const Cell& ours, const Cell& theirs) {
  if (ours == theirs) return;
  if (is_known_difference(input, operation)) return;
  ADD_FAILURE() << operation << " of " << show(input) << ": ours " << oracle::show(ours) << ", SQLite " << oracle::show(theirs);
}

// The Value borrows the string's bytes, so the string must outlive it. A temporary passed here
// would leave the Value pointing at freed memory once the full expression ends.
Value text_value(const std::string& s) { return Value::borrowed_text(std::string_view(s)); }

// Runs the seven readings of one input in a single SELECT and checks them by position, so the
// select list and the indices into theirs must change together.
TEST(NumericDifferential, CastsAndArithmeticOfText) {
  Oracle oracle;
  // The factor 1 leaves the value alone but makes SQLite read the text as an arithmetic operand.
  // The inner casts to BLOB hand over the same bytes without their text type, since blobs have a
  // separate path into numeric casts.
  const std::string sql =
      "SELECT CAST(?1 AS INTEGER), CAST(?1 AS REAL), CAST(?1 AS NUMERIC), ?1 * 1, "
      "CAST(CAST(?1 AS BLOB) AS INTEGER), CAST(CAST(?1 AS BLOB) AS REAL), CAST(CAST(?1 AS BLOB) AS NUMERIC)";
  for (const std::string& input : tricky_inputs()) {
    const auto theirs = oracle.row_text(sql, input);
    // Stops the test before the indexing below when the statement failed and row() returned
    // nothing.
    ASSERT_EQ(theirs.size(), 7u);
    const Value text = text_value(input);
    const Value blob = Value::borrowed_blob(numeric::utf8_span(input));
    auto cast = [](const Value& v, Affinity a) { return cell_of(*cast::cast_value(v, a, TextEncoding::Utf8)); };
    compare(input, "cast integer", cast(text, Affinity::Integer), theirs[0]);
    compare(input, "cast real", cast(text, Affinity::Real), theirs[1]);
    compare(input, "cast numeric", cast(text, Affinity::Numeric), theirs[2]);
    compare(input, "arithmetic", cell_of(cast::arithmetic_number(text)), theirs[3]);
    compare(input, "blob cast integer", cast(blob, Affinity::Integer), theirs[4]);
    compare(input, "blob cast real", cast(blob, Affinity::Real), theirs[5]);
    compare(input, "blob cast numeric", cast(blob, Affinity::Numeric), theirs[6]);
  }
}

// Reading back what a column of each affinity stored.
std::vector<Cell> ours_in_columns(const Value& v) {
  std::vector<Cell> out;
  // The order of these declarations matches the columns of table t and the names in kOps, because
  // the results are compared by position.
  for (const char* decl : {"INTEGER", "REAL", "NUMERIC", "TEXT", "BLOB"}) {
    const Affinity a = affinity::for_column(decl);
    Value stored = *affinity::apply_affinity(v, a, TextEncoding::Utf8);
    // Reading a REAL column gives a REAL even for a whole number: 42 stored in r comes back from
    // SQLite as 42.0. An integer left by the affinity step would differ in class, so this second
    // step runs for that column alone.
    if (a == Affinity::Real) stored = affinity::realify(std::move(stored));
    out.push_back(cell_of(stored));
  }
  return out;
}

template <class Bind>
std::vector<Cell> theirs_in_columns(Oracle& oracle, Bind bind) {
  // Emptying the table first leaves exactly one row for the SELECT below, which has neither WHERE
  // nor ORDER BY.
  oracle.exec("DELETE FROM t");
  // exec() cannot bind, so the INSERT goes through row(), and RETURNING 1 gives it a row to fetch.
  // Its result is dropped; a failed insert shows up as an empty SELECT and then in the size check
  // of compare_columns().
  oracle.row("INSERT INTO t VALUES(?1, ?1, ?1, ?1, ?1) RETURNING 1", bind);
  return oracle.row("SELECT i, r, n, x, b FROM t", [](oracle::Statement&) {});
}

void compare_columns(const std::string& input, const std::vector<Cell>& ours, const std::vector<Cell>& theirs) {
  static const char* kOps[] = {"integer column", "real column", "numeric column", "text column", "blob column"};
  // A fatal failure here leaves only this helper, so the caller goes on with its next input.
  ASSERT_EQ(theirs.size(), 5u);
  for (int i = 0; i < 5; ++i) compare(input, kOps[i], ours[static_cast<std::size_t>(i)], theirs[static_cast<std::size_t>(i)]);
}

// Sends text, then doubles, then integers through the same five columns, so that the affinity
// rules are tried on all three classes of input.
TEST(NumericDifferential, ColumnAffinityOfTextAndNumbers) {
  Oracle oracle;
  for (const std::string& input : tricky_inputs()) {
    auto theirs = theirs_in_columns(oracle, [&](oracle::Statement& s) { s.bind(1, Cell::of_text(input)); });
    compare_columns(input, ours_in_columns(text_value(input)), theirs);
  }
  // The limits sit on both sides of the int64 range: 9223372036854775808.0 is 2^63 and does not
  // fit, its negative does, and 9223372036854774784.0 is the next double below 2^63. The value
  // 2251799813685248.0 is 2^51.
  const double reals[] = {3.0, -3.0, 0.5, -0.0, 9223372036854775808.0, -9223372036854775808.0, 9007199254740992.0,
                          1e17, 1e300, 9223372036854774784.0, -9223372036854774784.0, 2251799813685248.0, 1e-300,
                          std::numeric_limits<double>::infinity(), 123456.75};
  for (double r : reals) {
    auto theirs = theirs_in_columns(oracle, [&](oracle::Statement& s) { s.bind(1, Cell::of_real(r)); });
    // The "real " prefix keeps these labels clear of the known differences. As text "1e17" is
    // excused in the integer column, but the double 1e17 arrives here as "real 1.0e+17" and has to
    // agree.
    compare_columns("real " + numeric::real_to_text(r), ours_in_columns(Value::real(r)), theirs);
  }
  // 9007199254740993 is 2^53 + 1, which no double can hold: the REAL column must round it to
  // 9007199254740992.0 while the INTEGER and NUMERIC columns keep it exact.
  const std::int64_t integers[] = {0, -1, 42, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                   9007199254740993};
  for (std::int64_t i : integers) {
    auto theirs = theirs_in_columns(oracle, [&](oracle::Statement& s) { s.bind(1, Cell::of_integer(i)); });
    compare_columns("integer " + std::to_string(i), ours_in_columns(Value::integer(i)), theirs);
  }
}

TEST(NumericDifferential, DeclaredTypeAffinity) {
  Oracle oracle;
  // Many names contain several type words, to pin which word wins: "FLOATING POINT" and "CHARINT"
  // both contain INT and are INTEGER, "BLOBCHAR" is TEXT, "REALBLOB" is BLOB. Names with no known
  // word, such as "string" or "DATE", end up NUMERIC.
  const char* names[] = {"INT", "INTEGER", "BIGINT", "POINT", "VARCHAR(10)", "FLOATING POINT", "DOUBLE", "DOUBLE PRECISION",
                         "DATE", "REAL", "FLOAT", "CHAR", "CLOB", "TEXT", "BLOB", "NUMERIC", "DECIMAL(10,5)", "BOOLEAN",
                         "CHARINT", "BLOBCHAR", "REALBLOB", "TEXTBLOB", "BLOBINT", "tinyint", "Nvarchar", "string", "x",
                         "INTERVAL", "REALCHAR", "FLOATCLOB", "DOUBLEBLOB", "BLOBREAL"};
  for (const char* name : names) {
    // The four probes tell all five affinities apart.
    const std::string sql = std::string("SELECT CAST('3.5' AS ") + name + "), CAST('12' AS " + name + "), CAST(12 AS " +
                            name + "), CAST(x'3132' AS " + name + ")";
    const auto theirs = oracle.row(sql, [](oracle::Statement&) {});
    ASSERT_EQ(theirs.size(), 4u) << name;
    const Affinity a = affinity::for_column(name);
    const ByteVec blob = {'1', '2'};
    // Same values and order as the SELECT list; the two bytes in blob are x'3132'. That probe
    // borrows them, so blob is declared first and lives as long as the array.
    const Value probes[] = {Value::borrowed_text("3.5"), Value::borrowed_text("12"), Value::integer(12), Value::borrowed_blob(blob)};
    for (int i = 0; i < 4; ++i) {
      const Cell ours = cell_of(*cast::cast_value(probes[i], a, TextEncoding::Utf8));
      EXPECT_EQ(ours, theirs[static_cast<std::size_t>(i)]) << name << " probe " << i << ": ours " << oracle::show(ours)
                                                          << ", SQLite " << oracle::show(theirs[static_cast<std::size_t>(i)]);
    }
  }
}

// Returns 40 chosen values followed by 3000 generated ones. The chosen ones stay in front because
// the printf test keeps only the start of the list.
std::vector<double> sample_doubles() {
  std::vector<double> v = {0.0, -0.0, 1.0, 0.1, 0.3, 100.0, 1e15, 1e16, 1e17, 1e100, 1.5e-7, 0.0001, 0.00001, 49.47,
                           1.0 / 3.0, 2.0 / 3.0, 9007199254740992.0, 9223372036854775808.0,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::infinity(), 5e-324, 1e-310, 123456789.125, 0.5, 2.5, 1e21, 1e22,
                           1e23, 4.35, 0.15, 1.005, 2.675, 1e-7, 123e-20, 0.1 + 0.2, 299792458.0, 6.02214076e23};
  // The seed is fixed so that a failing value turns up again on the next run; the rendering test
  // repeats it in its message.
  const std::uint64_t seed = 0x5EEDF00D;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 3000; ++i) {
    double r;
    switch (i % 3) {
      // Random bit patterns spread over the whole exponent range, subnormals included. A pattern
      // that is NaN or infinite is replaced by its upper 53 bits as an integer, which converts
      // exactly; SQLite would turn a bound NaN into NULL.
      case 0: {
        std::uint64_t bits = rng();
        std::memcpy(&r, &bits, sizeof r);
        if (!std::isfinite(r)) r = static_cast<double>(bits >> 11);
        break;
      }
      // Yields short decimals, such as 123456789 / 10^4 = 12345.6789. The remainder is cast to a
      // signed type before the subtraction, because unsigned arithmetic would wrap for the lower
      // half of the range.
      case 1: r = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) / std::pow(10.0, static_cast<double>(rng() % 12)); break;
      // A full 53-bit significand scaled by 2^-100 to 2^99, which gives values whose exact decimal
      // form is long.
      default: r = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100); break;
    }
    v.push_back(r);
  }
  return v;
}

TEST(NumericDifferential, RealRenderingAndRoundTrip) {
  Oracle oracle;
  int differences = 0;
  for (double r : sample_doubles()) {
    const auto theirs = oracle.row_real("SELECT CAST(?1 AS TEXT), CAST(?1 AS INTEGER)", r);
    ASSERT_EQ(theirs.size(), 2u);
    const std::string ours = numeric::real_to_text(r);
    // The counter is raised only when the texts differ, so it holds the true total while the
    // output stops after 20 messages. The check after the loop reports that total.
    if (theirs[0].bytes != ours && ++differences <= 20) ADD_FAILURE() << "real " << ours << " SQLite " << theirs[0].bytes;
    const Cell ours_int = cell_of(*cast::cast_value(Value::real(r), Affinity::Integer, TextEncoding::Utf8));
    EXPECT_EQ(ours_int, theirs[1]) << ours << ": ours " << oracle::show(ours_int) << ", SQLite " << oracle::show(theirs[1]);
    // The shown text reads back as the same double.
    if (std::isfinite(r)) {
      const numeric::AtofResult back = numeric::atof(ours);
      EXPECT_TRUE(back.complete) << ours;
      // Compares bits, which also tells the two zeros apart. Since -0.0 is shown without its sign,
      // +0.0 is the expected result for both.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value), std::bit_cast<std::uint64_t>(r == 0 ? 0.0 : r)) << ours;
    }
  }
  EXPECT_EQ(differences, 0) << "seed 0x5EEDF00D";
}

// Pairs a format string, which only SQLite reads, with a FloatFormat filled in by hand for
// render(). No format parser of the engine takes part, so the two halves of a row must be kept in
// step by hand.
TEST(NumericDifferential, PrintfConversions) {
  struct Format {
    const char* printf;
    fpdecode::FloatFormat format;
  };
  // A negative precision means none was given, which differs from an explicit 0: "%f" passes -1
  // and "%.0f" passes 0. The flag setters that follow are applied in the order listed.
  auto f = [](fpdecode::Conversion c, int precision, auto... flags) {
    fpdecode::FloatFormat out;
    out.conversion = c;
    if (precision >= 0) out.precision_given = true, out.precision = static_cast<std::uint64_t>(precision);
    (flags(out), ...);
    return out;
  };
  auto alt = [](fpdecode::FloatFormat& o) { o.alternate = true; };
  auto bang = [](fpdecode::FloatFormat& o) { o.alternate2 = true; };
  auto plus = [](fpdecode::FloatFormat& o) { o.plus_sign = true; };
  // The space flag has no field of its own; it is a plus sign printed with a blank as its
  // character.
  auto space = [](fpdecode::FloatFormat& o) { o.plus_sign = true, o.plus_char = ' '; };
  auto comma = [](fpdecode::FloatFormat& o) { o.thousands = true; };
  auto upper = [](fpdecode::FloatFormat& o) { o.upper_exponent = true; };
  auto zero = [](fpdecode::FloatFormat& o) { o.zero_pad = true; };
  using C = fpdecode::Conversion;
  // No row has a width, so padding is not exercised, not even in the rows with the 0 flag.
  // Precisions such as 20 and 25 ask for more digits than the 17 that identify a double.
  const Format formats[] = {
      {"%f", f(C::Fixed, -1)},          {"%.0f", f(C::Fixed, 0)},          {"%.2f", f(C::Fixed, 2)},
      {"%.20f", f(C::Fixed, 20)},       {"%#.0f", f(C::Fixed, 0, alt)},    {"%!.0f", f(C::Fixed, 0, bang)},
      {"%!.3f", f(C::Fixed, 3, bang)},  {"%#.2f", f(C::Fixed, 2, alt)},    {"%,.2f", f(C::Fixed, 2, comma)},
      {"%+f", f(C::Fixed, -1, plus)},   {"%e", f(C::Exponential, -1)},     {"%.3e", f(C::Exponential, 3)},
      {"%.0e", f(C::Exponential, 0)},   {"%#.0e", f(C::Exponential, 0, alt)}, {"%!e", f(C::Exponential, -1, bang)},
      {"%E", f(C::Exponential, -1, upper)}, {"%.25e", f(C::Exponential, 25)}, {"%g", f(C::General, -1)},
      {"%.0g", f(C::General, 0)},       {"%.2g", f(C::General, 2)},        {"%#g", f(C::General, -1, alt)},
      {"%!.15g", f(C::General, 15, bang)}, {"%!.17g", f(C::General, 17, bang)}, {"%.17g", f(C::General, 17)},
      {"%.20g", f(C::General, 20)},     {"%!.20g", f(C::General, 20, bang)}, {"% g", f(C::General, -1, space)},
      {"%G", f(C::General, -1, upper)}, {"%,g", f(C::General, -1, comma)}, {"%!g", f(C::General, -1, bang)},
      {"%0g", f(C::General, -1, zero)}, {"%0e", f(C::Exponential, -1, zero)}, {"%0.1f", f(C::Fixed, 1, zero)},
  };
  Oracle oracle;
  std::vector<double> values = sample_doubles();
  // Keeps the 40 chosen values and the first 560 generated ones. Were the sample ever shorter than
  // 600, resize would fill it up with 0.0 instead of cutting it.
  values.resize(600);
  int differences = 0;
  for (const Format& fmt : formats) {
    for (double r : values) {
      // Infinities pass this filter because of the isfinite test, so their printing is checked
      // with the fixed formats too.
      if (std::fabs(r) > 1e30 && std::isfinite(r) && fmt.format.conversion == C::Fixed) continue;  // long but valid; keeps the run short
      // The format is pasted into a quoted SQL literal, so a row must not contain a single quote.
      // The number itself is bound, which avoids a trip through decimal text.
      const auto theirs = oracle.row_real(std::string("SELECT printf('") + fmt.printf + "', ?1)", r);
      ASSERT_EQ(theirs.size(), 1u);
      const std::string ours = fpdecode::render(fmt.format, r);
      if (ours != theirs[0].bytes && ++differences <= 30) {
        ADD_FAILURE() << fmt.printf << " of " << numeric::real_to_text(r) << ": ours " << ours << ", SQLite " << theirs[0].bytes;
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

// Text affinity and casts in a UTF-16 database.
TEST(NumericDifferential, Utf16Database) {
  Oracle oracle("PRAGMA encoding='UTF-16le'");
  const char16_t* inputs[] = {u"12", u" 12 ", u"1.5", u"1e3", u"abc", u"1\u0132", u"\u0131\u0132", u"12\u00e9"};
  for (const char16_t* input : inputs) {
    std::size_t units = 0;
    while (input[units]) ++units;
    // The engine's copy is built byte by byte and is little-endian on any host, while SQLite gets
    // the array as it lies in memory, in host order. The length passed to SQLite is in bytes,
    // hence units * 2.
    ByteVec le;
    for (std::size_t i = 0; i < units; ++i) {
      le.push_back(static_cast<std::uint8_t>(input[i] & 0xFF));
      le.push_back(static_cast<std::uint8_t>(input[i] >> 8));
    }
    auto bind = [&](oracle::Statement& s) {
      s.bind_text16(1, std::string_view(reinterpret_cast<const char*>(input), units * 2));
    };
    // The label is made of numbers, for example "utf16 2 units starting 49" for u"12". No row of
    // the known differences has this form, so none is excused here.
    const std::string label = "utf16 " + std::to_string(units) + " units starting " + std::to_string(input[0]);
    const Value text = Value::borrowed_text(le, TextEncoding::Utf16Le);
    const auto casts = oracle.row("SELECT CAST(?1 AS INTEGER), CAST(?1 AS REAL), CAST(?1 AS NUMERIC), CAST(?1 AS BLOB)", bind);
    ASSERT_EQ(casts.size(), 4u);
    compare(label, "cast integer", cell_of(*cast::cast_value(text, Affinity::Integer, TextEncoding::Utf16Le)), casts[0]);
    compare(label, "cast real", cell_of(*cast::cast_value(text, Affinity::Real, TextEncoding::Utf16Le)), casts[1]);
    compare(label, "cast numeric", cell_of(*cast::cast_value(text, Affinity::Numeric, TextEncoding::Utf16Le)), casts[2]);
    compare(label, "cast blob", cell_of(*cast::cast_value(text, Affinity::Blob, TextEncoding::Utf16Le)), casts[3]);
    oracle.exec("DELETE FROM t");
    oracle.row("INSERT INTO t VALUES(?1, ?1, ?1, ?1, ?1) RETURNING 1", bind);
    // Only the numeric and the text column are read back, one that may convert the text and one
    // that must keep it.
    const auto stored = oracle.row("SELECT n, x FROM t", [](oracle::Statement&) {});
    ASSERT_EQ(stored.size(), 2u);
    compare(label, "numeric column", cell_of(*affinity::apply_affinity(text, Affinity::Numeric, TextEncoding::Utf16Le)), stored[0]);
    compare(label, "text column", cell_of(*affinity::apply_affinity(text, Affinity::Text, TextEncoding::Utf16Le)), stored[1]);
  }
  // A UTF-8 text cast to BLOB in a UTF-16 database yields UTF-16 bytes.
  const auto blob = oracle.row_text("SELECT CAST(?1 AS BLOB)", "h\xC3\xA9");
  ASSERT_EQ(blob.size(), 1u);
  // The value is tagged UTF-8 and only the last argument names UTF-16, so the conversion must
  // happen inside the cast. Both sides should hold the four bytes 68 00 E9 00.
  const Cell ours = cell_of(*cast::cast_value(Value::borrowed_text("h\xC3\xA9"), Affinity::Blob, TextEncoding::Utf16Le));
  EXPECT_EQ(ours, blob[0]);
}

}  // namespace
}  // namespace qv
