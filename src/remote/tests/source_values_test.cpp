// Server texts into values by column kind, the kind tables, quoting and counts.

#include <gtest/gtest.h>

#include <cmath>

#include "base/hash.h"
#include "remote/mysql_connection.h"
#include "remote/source_values.h"
#include "remote/text_numbers.h"

namespace qv::remote {
namespace {

std::string show(const Value& value) {
  if (value.is_null()) return "NULL";
  if (value.is_integer()) return "I:" + std::to_string(value.as_integer());
  if (value.is_real()) return std::isnan(value.as_real()) ? "R:nan" : "R:" + std::to_string(value.as_real());
  if (value.is_text()) return "T:" + std::string(value.as_text().bytes().view());
  return "B:" + hash::to_hex(value.as_blob().span());
}

TEST(SourceValues, PostgresTextsByKind) {
  struct Case {
    ColumnKind kind;
    std::optional<std::string_view> text;
    std::string shown;
  };
  const Case cases[] = {
      {ColumnKind::Integer, std::nullopt, "NULL"},
      {ColumnKind::Blob, std::nullopt, "NULL"},
      {ColumnKind::Integer, " 42\u00a0", "I:42"},
      {ColumnKind::Integer, "+7", "I:7"},
      {ColumnKind::Integer, "9223372036854775807", "I:9223372036854775807"},
      {ColumnKind::Integer, " 9223372036854775808", "T: 9223372036854775808"},
      {ColumnKind::Integer, "1.5", "T:1.5"},
      {ColumnKind::Real, "NaN", "R:nan"},
      {ColumnKind::Real, "-Infinity", "R:-inf"},
      {ColumnKind::Real, " 2.5e1 ", "R:25.000000"},
      {ColumnKind::Real, ".5", "R:0.500000"},
      {ColumnKind::Real, "1e", "T:1e"},
      {ColumnKind::Real, "0x10", "T:0x10"},
      {ColumnKind::Boolean, "t", "I:1"},
      {ColumnKind::Boolean, " true ", "I:1"},
      {ColumnKind::Boolean, "f", "I:0"},
      {ColumnKind::Boolean, "yes", "I:0"},
      {ColumnKind::Blob, "\\xdeadbeef", "B:deadbeef"},
      {ColumnKind::Blob, "\\x", "B:"},
      {ColumnKind::Blob, "\\xABc", "B:ab"},
      {ColumnKind::Blob, "\\xzz", "B:5c787a7a"},
      {ColumnKind::Blob, "a\\\\b\\001\\+12\\9x", "B:615c62010a5c3978"},
      {ColumnKind::Numeric, "1.50", "R:1.500000"},
      {ColumnKind::Numeric, " -12.00 ", "I:-12"},
      {ColumnKind::Numeric, "0.000", "I:0"},
      {ColumnKind::Numeric, "123456789012345.6", "T:123456789012345.6"},
      {ColumnKind::Numeric, "NaN", "T:NaN"},
      {ColumnKind::Numeric, "$12.50", "T:$12.50"},
      {ColumnKind::Text, "bad \xff byte", "T:bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto value = pg_value(c.kind, c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(show(*value), c.shown);
  }
}

TEST(SourceValues, MysqlTextsByKind) {
  EXPECT_EQ(show(*mysql_value(ColumnKind::Integer, "-128")), "I:-128");
  EXPECT_EQ(show(*mysql_value(ColumnKind::Real, "1e308")), "R:" + std::to_string(1e308));
  EXPECT_EQ(show(*mysql_value(ColumnKind::Real, "not a number")), "T:not a number");
  EXPECT_EQ(show(*mysql_value(ColumnKind::Numeric, "12.50")), "R:12.500000");
  EXPECT_EQ(show(*mysql_value(ColumnKind::Blob, std::string_view("\0\xff", 2))), "B:00ff");
  EXPECT_EQ(show(*mysql_value(ColumnKind::Text, "")), "T:");
  EXPECT_EQ(show(*mysql_value(ColumnKind::Text, std::nullopt)), "NULL");
}

TEST(SourceValues, MysqlKinds) {
  const std::tuple<const char*, const char*, ColumnKind> cases[] = {
      {"int", "int(10) unsigned", ColumnKind::Integer},
      {"TINYINT", "tinyint(1)", ColumnKind::Integer},
      {"year", "year(4)", ColumnKind::Integer},
      {"bigint", "bigint(20)", ColumnKind::Integer},
      {"bigint", "bigint(20) UNSIGNED", ColumnKind::Integer},
      {"double", "double", ColumnKind::Real},
      {"decimal", "decimal(10,2)", ColumnKind::Numeric},
      {"decimal", "decimal(15,0) unsigned", ColumnKind::Numeric},
      {"decimal", "decimal(16,2)", ColumnKind::Text},
      {"bit", "bit(1)", ColumnKind::Blob},
      {"point", "point", ColumnKind::Blob},
      {"multipolygon", "multipolygon", ColumnKind::Text},
      {"json", "json", ColumnKind::Text},
      {"enum", "enum('a')", ColumnKind::Text},
      {"", "", ColumnKind::Text},
  };
  for (auto [data_type, column_type, kind] : cases) EXPECT_EQ(mysql_kind(data_type, column_type), kind) << data_type;
}

// Exact decimals as the numbers they mean, only where a 64-bit integer or a
// REAL holds them exactly.
TEST(SourceValues, ExactNumbers) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"9223372036854775807", "I:9223372036854775807"},
      {"-9223372036854775808", "I:-9223372036854775808"},
      {"9223372036854775808", "none"},
      {"18446744073709551615", "none"},
      {"1.5e3", "I:1500"},
      {"-0.0", "I:0"},
      {"1e20", "R:100000000000000000000.000000"},
      {"0.1", "R:0.100000"},
      {"999999999999999.9", "none"},
      {"1e-400", "none"},
      {"1e400", "none"},
      {".5", "R:0.500000"},
      {"5.", "I:5"},
      {"inf", "none"},
      {"1,5", "none"},
      {"", "none"},
  };
  for (auto [text, shown] : cases) {
    auto number = exact_number(text);
    EXPECT_EQ(number ? show(*number) : "none", shown) << text;
  }
  EXPECT_EQ(decimal_precision("numeric(30,10)"), 30u);
  EXPECT_EQ(decimal_precision("DECIMAL(7) unsigned"), 7u);
  EXPECT_EQ(decimal_precision("numeric"), std::nullopt);
  EXPECT_EQ(decimal_precision("integer"), std::nullopt);
}

TEST(SourceValues, QuotingAndCounts) {
  EXPECT_EQ(quote_identifier("a\"b", '"'), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier("a`b", '`'), "`a``b`");
  EXPECT_EQ(*count_answer("+12", "t"), 12u);
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>("-1"),
        std::optional<std::string_view>("18446744073709551616"), std::optional<std::string_view>("1 ")}) {
    auto count = count_answer(text, "orders");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(count.error().detail(), "count(*) on orders did not answer a number");
  }
}

}  // namespace
}  // namespace qv::remote
