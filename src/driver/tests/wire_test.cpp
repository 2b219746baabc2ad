// Parameters read from JSON and rows written as JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "driver/wire.h"

namespace qv::driver::wire {
namespace {

using value::Value;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Value's equality compares kinds first and reals bit for bit, so these cases also pin that true
// reads as the integer 1, that "1." is a real because of its dot, and that NaN reads as the same
// NaN.
TEST(WireRead, ValuesOfEveryForm) {
  struct Case {
    std::string_view json;
    std::vector<Value> values;
  };
  // Leading zeros are accepted: -0009223372036854775808 is still the smallest 64-bit integer. Blob
  // digits may be of either case, and a raw tab inside a string is kept as it is.
  const Case cases[] = {
      {R"([1, 2.5, "x", null, true])",
       {Value::integer(1), Value::real(2.5), Value::text("x"), Value::null(), Value::integer(1)}},
      {" [ ] ", {}},
      {"[false,-0009223372036854775808]", {Value::integer(0), Value::integer(std::numeric_limits<std::int64_t>::min())}},
      {"[9223372036854775807]", {Value::integer(std::numeric_limits<std::int64_t>::max())}},
      {"[1e3, 1., -2.5E-1]", {Value::real(1000.0), Value::real(1.0), Value::real(-0.25)}},
      {R"([-Infinity, NaN, {"real":"Infinity"}, { "real" : "-Infinity" }])",
       {Value::real(-kInf), Value::real(kNaN), Value::real(kInf), Value::real(-kInf)}},
      {R"([{"blob":"00FFab"}, {"blob":""}])", {Value::blob(std::string("\x00\xFF\xAB", 3)), Value::blob("")}},
      {R"(["\ud83d\ude00", "a\"\\\/\b\f\n\r\t\u00e9", "raw	tab"])",
       {Value::text("\xF0\x9F\x98\x80"), Value::text("a\"\\/\b\f\n\r\t\xC3\xA9"), Value::text("raw\ttab")}},
  };
  for (const Case& c : cases) {
    auto read = params_from_json(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().message;
    EXPECT_EQ(*read, c.values) << c.json;
  }
}

// The byte in a message is the zero-based offset at which the reader stood when it gave up, which
// for some faults lies past the text at fault.
TEST(WireRead, FaultsNameTheirByte) {
  struct Case {
    std::string_view json;
    std::string message;
  };
  const auto at = [](int byte, std::string_view what) {
    return "the parameter JSON is not valid at byte " + std::to_string(byte) + ": " + std::string(what) + ".";
  };
  // In "[1.2.3]" the whole run of number characters, bytes 1 to 5, is taken before it is parsed,
  // so the fault names byte 6. The object cases name the byte after the closing brace for the same
  // reason: the content is judged once the object has been read.
  const Case cases[] = {
      {"[1,]", at(3, "expected a value")},
      {"[1 2]", at(3, "expected ','")},
      {"[] x", at(3, "there is text after the value")},
      {"[1.2.3]", at(6, "a number does not parse")},
      {"[1e]", at(3, "a number does not parse")},
      {R"([{"real":"1.5"}])", at(15, "a real object names no value")},
      {R"([{"blob":"abc"}])", at(15, "a blob is not hexadecimal")},
      {R"([{"blob":"zz"}])", at(14, "a blob is not hexadecimal")},
      {R"([{"other":"00"}])", at(15, "an object is a blob or a real")},
      {R"([{"blob":"00","x":1}])", at(13, "expected '}'")},
      {R"(["\ude00"])", at(8, "a \\u escape is a lone surrogate")},
      {R"(["\ud83d"])", at(8, "a surrogate has no second half")},
      {R"(["\ud83d\u0041"])", at(14, "a surrogate has no second half")},
      {R"(["\u12)", at(4, "a \\u escape is short")},
      {R"(["\u12g4"])", at(4, "a \\u escape is not hexadecimal")},
      {R"(["\q"])", at(3, "an escape is not one JSON has")},
      {"[\"\\", at(3, "a string ends in a backslash")},
      {"[\"abc", at(5, "a string is not closed")},
      {"[\"\xFF\"]", at(3, "a string is not UTF-8")},
      {"[[1]]", at(1, "expected a value")},
      {"[nul]", at(1, "expected a value")},
      {"", at(0, "expected '['")},
  };
  for (const Case& c : cases) {
    auto read = params_from_json(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
    EXPECT_EQ(read.error().status, Status::InvalidState);
    EXPECT_EQ(read.error().code, 0);
  }
  // The integer path has a single error for a run it cannot take whole. 9223372036854775808 is one
  // past the largest value, and "-" and "1-2" hold no dot or exponent, so they go the same way.
  for (std::string_view big : {"9223372036854775808", "-", "1-2"}) {
    auto read = params_from_json("[" + std::string(big) + "]");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, Status::TooBig);
    EXPECT_EQ(read.error().message, "the parameter " + std::string(big) + " does not fit in a 64-bit integer.");
  }
}

TEST(WireRead, ParameterRows) {
  EXPECT_EQ(param_rows_from_json(" [ ] ")->size(), 0u);
  auto rows = param_rows_from_json("[[1],[2,3]]");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<Value>>{{Value::integer(1)}, {Value::integer(2), Value::integer(3)}}));
  // Blanks are skipped before the comma is looked for, so the fault names the second inner bracket
  // at byte 5 and not the blank at byte 4.
  EXPECT_EQ(param_rows_from_json("[[1] [2]]").error().message,
            "the parameter JSON is not valid at byte 5: expected ','.");
  EXPECT_EQ(param_rows_from_json("[[1]] ]").error().message,
            "the parameter JSON is not valid at byte 6: there is text after the value.");
}

// value_into writes onto the end of a string, so each value gets an empty one here.
std::string json_of(const Value& v) {
  std::string out;
  value_into(out, v);
  return out;
}

TEST(WireWrite, RealsTextsAndBlobs) {
  // The plain form ends between 1e15 and 1e16 at the top and between 0.0001 and 0.00001 at the
  // bottom. A whole real keeps ".0", or has an exponent, so that it reads back as a real and not
  // as an integer.
  const std::pair<double, std::string_view> reals[] = {
      {1e16, "1e16"},   {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00001, "1e-5"},
      {-0.0, "-0.0"},   {0.0, "0.0"},                 {1.5e-7, "1.5e-7"}, {123.25, "123.25"},
      {-2.5, "-2.5"},   {1.7976931348623157e308, "1.7976931348623157e308"}, {0.1, "0.1"},
      {kNaN, R"({"real":"NaN"})"}, {-kInf, R"({"real":"-Infinity"})"}};
  for (const auto& [v, text] : reals) EXPECT_EQ(json_of(Value::real(v)), text) << text;
  EXPECT_EQ(json_of(Value::integer(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json_of(Value::text("a\tb\x7F\xC3\xA9")), "\"a\\tb\\u007f\xC3\xA9\"");
  EXPECT_EQ(json_of(Value::blob(std::string("\x00\xFF", 2))), R"({"blob":"00ff"})");

  rows::Rows rows;
  rows.columns = {{"n", ""}};
  rows.rows = {{Value::integer(1)}, {Value::real(2.5)}};
  rows.total = 2;
  rows.tag = "SELECT 2";
  // 41999 nanoseconds come out as 41 microseconds: the rest is cut off, not rounded.
  rows.elapsed = std::chrono::nanoseconds(41999);
  EXPECT_EQ(rows_to_json(rows),
            R"({"columns":["n"],"types":[""],"rows":[[1],[2.5]],"total":2,"more":false,"affected":null,"elapsed_us":41,"tag":"SELECT 2"})");
}

// Random rows written as JSON and read back as parameter rows give the same values.
TEST(WireRoundTrip, RandomRows) {
  // The seed is printed, so a failing run can be repeated by setting QV_SEED to it; without the
  // variable every run uses the same seed.
  const char* env = std::getenv("QV_SEED");
  const std::uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 35;
  std::printf("QV_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // Edge values that random bits would hardly ever hit: the non-finite ones, negative zero, the
  // smallest subnormal, and the two magnitudes written with an exponent.
  const double specials[] = {kNaN, kInf, -kInf, -0.0, 1e16, 1e-5, 5e-324, 0.1, 1e300};
  rows::Rows rows;
  for (int r = 0; r < 200; ++r) {
    rows::Row row;
    for (int c = 0; c < 4; ++c) {
      switch (rng() % 6) {
        case 0: row.push_back(Value::null()); break;
        case 1: row.push_back(Value::integer(static_cast<std::int64_t>(rng()))); break;
        case 2: row.push_back(Value::real(specials[rng() % std::size(specials)])); break;
        // Clears the eleven exponent bits and puts in 0 to 2045. The exponent 2047, which stands
        // for infinity and NaN, cannot occur, so no NaN arises with payload bits that the JSON
        // form would lose.
        case 3: row.push_back(Value::real(std::bit_cast<double>((rng() & ~(0x7FFull << 52)) | ((rng() % 2046) << 52)))); break;
        case 4: {
          std::string s;
          for (int i = rng() % 8; i > 0; --i) s += static_cast<char>(rng() % 128);
          // ASCII followed by a two-byte character and a NUL is valid UTF-8 whatever was drawn, as
          // Value::text requires, and it covers control characters and an embedded NUL.
          row.push_back(Value::text(s + "\xC3\xA9" + std::string(1, '\0')));
          break;
        }
        default: {
          std::string b;
          for (int i = rng() % 8; i > 0; --i) b += static_cast<char>(rng() % 256);
          row.push_back(Value::blob(b));
        }
      }
    }
    rows.rows.push_back(std::move(row));
  }
  const std::string json = rows_to_json(rows);
  // The 7 is the length of "rows": with its quotes and colon, so the slice starts at the outer
  // bracket. A quote inside a text value is escaped, so no value can be mistaken for the key that
  // ends the slice.
  const std::size_t start = json.find("\"rows\":") + 7;
  const std::size_t end = json.find(",\"total\":");
  auto back = param_rows_from_json(std::string_view(json).substr(start, end - start));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, rows.rows);
}

}  // namespace
}  // namespace qv::driver::wire
