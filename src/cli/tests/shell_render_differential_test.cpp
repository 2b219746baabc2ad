// The quote and insert output modes against SQLite 3.53.2: every line they
// write of random values, read back by SQLite, gives the same storage class
// and value bit for bit. Texts hold no zero byte and only valid UTF-8 (the
// modes show a text up to its first zero byte, invalid bytes replaced).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>

#include "base/testing/sqlite_oracle.h"
#include "cli/render.h"
#include "cli/text.h"

namespace qv::cli {
namespace {

// Renders fixed edge values and random ones in quote and insert mode, lets SQLite evaluate or
// store the result, and compares what comes back with the expected cell. Each sample holds the
// same value twice, once for the renderer and once for the oracle. Text and blob values borrow
// their bytes from the Samples object, which must therefore outlive every use of its samples.
struct Sample {
  Value value;
  oracle::Cell cell;
};

class Samples {
 public:
  explicit Samples(std::uint64_t seed) : rng_(seed) {
    const double inf = std::numeric_limits<double>::infinity();
    // These are the reals most easily lost in decimal text: infinities, the sign of zero, whole
    // numbers at and beyond the 64-bit integer range, and the smallest and largest magnitudes.
    for (double v : {inf, -inf, -0.0, 0.0, 9223372036854775808.0, -9223372036854775808.0, 1e20, 0.1, 5e-324,
                     std::numeric_limits<double>::max()})
      real(v);
    for (std::int64_t v : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                           std::int64_t{0}, std::int64_t{-1}})
      integer(v);
    text("it's");
    text("a\tb\nc\x01\x1f\\ ' ''");
    text("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    text("");
    blob("");
    // The length is given because the first byte is zero, which would otherwise end the literal at
    // once.
    blob(std::string("\x00\xff\x0a", 3));
    for (int i = 0; i < 400; ++i) {
      double v = 0;
      const std::uint64_t bits = rng_();
      // Random bits taken as a double reach the whole range of exponents, which a uniform draw
      // would hardly do.
      std::memcpy(&v, &bits, sizeof v);
      // SQLite turns NaN into NULL, so it would have no real cell to compare with.
      if (!std::isnan(v)) real(v);
      integer(static_cast<std::int64_t>(rng_()));
      text(random_text());
      blob(random_bytes());
    }
  }
  const std::vector<Sample>& all() const { return samples_; }

 private:
  void real(double v) { samples_.push_back({Value::real(v), oracle::Cell::of_real(v)}); }
  void integer(std::int64_t v) { samples_.push_back({Value::integer(v), oracle::Cell::of_integer(v)}); }
  void text(std::string s) {
    // The string goes into the store first, since the value must point at the stored copy and not
    // at the parameter, which dies on return.
    store_.push_back(std::move(s));
    samples_.push_back({Value::borrowed_text(store_.back()), oracle::Cell::of_text(store_.back())});
  }
  void blob(std::string s) {
    store_.push_back(std::move(s));
    const std::string& bytes = store_.back();
    samples_.push_back(
        {Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
         oracle::Cell::of_blob(bytes)});
  }
  std::string random_text() {
    // The picks cover encodings of one to four bytes, quotes, and control characters, but no zero.
    static constexpr std::uint32_t kPicks[] = {'a', 'Z', ' ', '\'', '"', '\\', '\t', '\n', '\r', 0x01, 0x1b,
                                               0x7f, 0xe9, 0x20ac, 0x1f600, ';', ','};
    std::string out;
    const std::size_t length = rng_() % 12;
    for (std::size_t i = 0; i < length; ++i) text::append_utf8(out, kPicks[rng_() % std::size(kPicks)]);
    return out;
  }
  std::string random_bytes() {
    std::string out;
    const std::size_t length = rng_() % 10;
    for (std::size_t i = 0; i < length; ++i) out += static_cast<char>(rng_() & 0xFF);
    return out;
  }
  std::mt19937_64 rng_;
  // A deque keeps its elements in place as it grows. A vector would move the strings, and short
  // ones hold their bytes inside themselves, so borrowed values would dangle.
  std::deque<std::string> store_;
  std::vector<Sample> samples_;
};

TEST(ShellRenderDifferential, QuoteAndInsertLinesReadBackTheSameInSqlite) {
  const std::uint64_t seed = std::random_device{}();
  // The seed is new on each run, so a failure prints it to let the same samples be built again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Samples samples(seed);
  oracle::Database sqlite;
  // The table carries the name the insert lines write to by default. Its column has no declared
  // type, so SQLite stores each value without converting it.
  ASSERT_TRUE(sqlite.execute("CREATE TABLE tab(v)").ok());
  RenderSettings quote;
  quote.mode = OutputMode::Quote;
  RenderSettings insert;
  insert.mode = OutputMode::Insert;
  for (const Sample& sample : samples.all()) {
    const ResultRows rows{{sample.value}};
    const std::vector<std::string> quoted = render(quote, {"v"}, rows);
    ASSERT_EQ(quoted.size(), 1u);
    const oracle::QueryResult read = sqlite.query("SELECT " + quoted[0]);
    ASSERT_TRUE(read.status.ok()) << quoted[0] << ": " << read.status;
    EXPECT_EQ(read.rows.at(0).at(0), sample.cell) << quoted[0];

    const std::vector<std::string> inserted = render(insert, {"v"}, rows);
    ASSERT_EQ(inserted.size(), 1u);
    // The table is emptied first, so that row 0 below is the one just inserted.
    ASSERT_TRUE(sqlite.execute("DELETE FROM tab").ok());
    ASSERT_TRUE(sqlite.execute(inserted[0]).ok()) << inserted[0];
    const oracle::QueryResult stored = sqlite.query("SELECT v FROM tab");
    ASSERT_TRUE(stored.status.ok());
    EXPECT_EQ(stored.rows.at(0).at(0), sample.cell) << inserted[0];
  }
}

}  // namespace
}  // namespace qv::cli
