#pragma once
// The statements applications send, run on this engine and on the SQLite
// oracle side by side with their parameters, compared row by row. Values the
// clock makes cannot be equal across two engines that read it at different
// instants, so they are compared by type and form: two timestamps of the same
// shape ("2024-05-01 12:00:00", with or without a fraction, a date or a time
// alone) within a few seconds of each other, two Unix times, or two Julian
// days, that close. Every other value must be equal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine::testing {

// Seconds two clock readings of one statement may lie apart.
inline constexpr double kClockSlack = 3;

// The seconds a timestamp text names (from a start of its own: only
// differences count), with its shape (its digits as '9'), or none when the
// text is no date, time, date and time, or Unix time of ten digits.
struct ClockText {
  std::string shape;
  double seconds = 0;
};

inline std::optional<ClockText> clock_text(std::string_view text) {
  ClockText out;
  for (char c : text) out.shape += (c >= '0' && c <= '9') ? '9' : c;
  static constexpr std::string_view kShapes[] = {
      "9999-99-99 99:99:99", "9999-99-99 99:99:99.999", "9999-99-99", "99:99:99", "99:99:99.999",
      "9999-99-99T99:99:99", "9999-99-99T99:99:99.999", "9999-99-99 99:99"};
  auto number = [&](std::size_t at, std::size_t length) {
    double v = 0;
    for (std::size_t i = at; i < at + length && i < text.size(); ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  if (out.shape == "9999999999") {  // strftime('%s', 'now')
    out.seconds = number(0, 10);
    return out;
  }
  bool known = false;
  for (std::string_view s : kShapes) known = known || out.shape == s;
  if (!known) return std::nullopt;
  const bool dated = out.shape.starts_with("9999-");
  std::size_t at = 0;
  if (dated) {
    // Days from the civil date (any consistent count will do: only differences matter).
    const double y = number(0, 4), m = number(5, 2), d = number(8, 2);
    out.seconds = ((y * 12 + m) * 31 + d) * 86400;
    at = 11;
  }
  if (text.size() > at + 4) {
    out.seconds += number(at, 2) * 3600 + number(at + 3, 2) * 60;
    if (text.size() >= at + 8) out.seconds += number(at + 6, 2);
    if (text.size() > at + 9) out.seconds += number(at + 9, 3) / 1000;
  }
  return out;
}

// Both cells are the same reading of the clock, a few seconds apart at most.
inline bool same_clock_reading(const oracle::Cell& a, const oracle::Cell& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case oracle::Type::Text: {
      const std::optional<ClockText> x = clock_text(a.bytes);
      const std::optional<ClockText> y = clock_text(b.bytes);
      // A day apart only across midnight: a date alone differs by one day at most.
      if (!x || !y || x->shape != y->shape) return false;
      const double slack = x->shape == "9999-99-99" ? 86400 : kClockSlack;
      return std::abs(x->seconds - y->seconds) <= slack ||
             std::abs(std::abs(x->seconds - y->seconds) - 86400) <= kClockSlack;  // a time alone across midnight
    }
    case oracle::Type::Integer:  // Unix seconds of this century
      return a.integer >= 946684800 && b.integer >= 946684800 &&
             static_cast<double>(std::llabs(a.integer - b.integer)) <= kClockSlack;
    case oracle::Type::Real:
      if (a.real >= 2451545 && a.real < 2488070 && b.real >= 2451545 && b.real < 2488070)  // Julian days
        return std::abs(a.real - b.real) * 86400 <= kClockSlack;
      return a.real >= 946684800 && b.real >= 946684800 && std::abs(a.real - b.real) <= kClockSlack;
    default: return false;
  }
}

inline bool same_row(const oracle::Row& a, const oracle::Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]) && !same_clock_reading(a[i], b[i])) return false;
  return true;
}

inline std::vector<oracle::Row> sorted_rows(std::vector<oracle::Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const oracle::Row& x, const oracle::Row& y) {
    return oracle::show(x) < oracle::show(y);
  });
  return rows;
}

inline Value value_of(const oracle::Cell& c) {
  switch (c.type) {
    case oracle::Type::Integer: return Value::integer(c.integer);
    case oracle::Type::Real: return Value::real(c.real);
    case oracle::Type::Text: return *Value::owned_text(c.bytes);
    case oracle::Type::Blob:
      return *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    case oracle::Type::Null: return Value::null();
  }
  return Value::null();
}

// One statement with its parameters on both sides: the same error (primary
// code and text), or the same rows, clock values compared by type and form.
// Rows are compared in order when the text orders them.
inline ::testing::AssertionResult same_with_clock(EnginePair& pair, const std::string& sql,
                                                  const std::vector<oracle::Cell>& params = {}) {
  const oracle::QueryResult theirs = pair.sqlite.query(sql, params);
  std::vector<Value> values;
  for (const oracle::Cell& c : params) values.push_back(value_of(c));
  Result<Outcome> mine = pair.connection.query_with(sql, std::move(values));
  if (!theirs.status.ok()) {
    if (mine) return ::testing::AssertionFailure() << "succeeded where SQLite failed: " << theirs.status;
    if ((mine.error().extended_code & 0xFF) != (theirs.status.code & 0xFF) ||
        std::string(mine.error().message()) != theirs.status.message)
      return ::testing::AssertionFailure() << "ours " << mine.error().to_string() << ", SQLite " << theirs.status;
    return ::testing::AssertionSuccess();
  }
  if (!mine) return ::testing::AssertionFailure() << "ours failed: " << mine.error().to_string();
  std::vector<oracle::Row> ours = cells_of(mine->rows);
  std::vector<oracle::Row> sqlite = theirs.rows;
  std::string upper;
  for (char c : sql) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper.find("ORDER BY") == std::string::npos) {
    ours = sorted_rows(std::move(ours));
    sqlite = sorted_rows(std::move(sqlite));
  }
  if (ours.size() != sqlite.size())
    return ::testing::AssertionFailure() << ours.size() << " rows in ours, " << sqlite.size() << " in SQLite"
                                         << (sqlite.empty() ? "" : ", SQLite's first " + oracle::show(sqlite[0]))
                                         << (ours.empty() ? "" : ", our first " + oracle::show(ours[0]));
  for (std::size_t r = 0; r < ours.size(); ++r)
    if (!same_row(ours[r], sqlite[r]))
      return ::testing::AssertionFailure() << "row " << r << ": ours " << oracle::show(ours[r]) << ", SQLite "
                                           << oracle::show(sqlite[r]);
  return ::testing::AssertionSuccess();
}

}  // namespace qv::engine::testing
