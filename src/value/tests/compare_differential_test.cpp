// The order of values and the comparison operators against SQLite: a seeded
// random set of values sorted with ORDER BY x COLLATE ... and with
// compare_values, pairs compared with <, = and > as parameters and as columns
// of declared affinities, and the results set side by side.
//
// Deliberate differences from SQLite, kept out of the compared inputs:
// - The DECIMAL and UINT collations are ours; SQLite has them only as
//   loadable extensions, so they have no oracle here and are tested alone.
// - A NaN REAL orders as NULL and compares as NULL. SQLite never holds a NaN
//   (binding one stores NULL), so the NaNs below are bound as NULL to SQLite
//   and agree; this only matters for our own values, which may carry a NaN.
// - RTRIM drops the trailing spaces of both texts and then compares as BINARY,
//   as SQLite does; comparing the common part before looking at the spaces
//   would not be a total order.
// - compare_with_affinity sees two affinity codes. SQLite's rule for an
//   operand with no affinity at all (a literal or parameter) against a TEXT
//   column, where the operand is turned into text, is the caller's to apply;
//   so the affinity cases compare two columns, which always have an affinity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "value/affinity.h"
#include "value/compare.h"
#include "base/testing/sqlite_oracle.h"

namespace qv {
namespace {

// A value as generated: what we compare, and how SQLite is given it.
struct Sample {
  StorageClass kind;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text (UTF-8, or UTF-16LE when utf16) or blob
  bool utf16 = false;

  Value value() const {
    const ByteSpan span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    switch (kind) {
      case StorageClass::Null: return Value::null();
      case StorageClass::Integer: return Value::integer(integer);
      case StorageClass::Real: return Value::real(real);
      case StorageClass::Text: return Value::borrowed_text(span, utf16 ? TextEncoding::Utf16Le : TextEncoding::Utf8);
      case StorageClass::Blob: return Value::borrowed_blob(span);
    }
    return Value::null();
  }

  void bind(oracle::Statement& stmt, int index) const {
    switch (kind) {
      case StorageClass::Null: stmt.bind(index, oracle::Cell::null()); break;
      case StorageClass::Integer: stmt.bind(index, oracle::Cell::of_integer(integer)); break;
      case StorageClass::Real: stmt.bind(index, oracle::Cell::of_real(real)); break;
      case StorageClass::Text:
        if (utf16) {
          stmt.bind_text16(index, bytes);
        } else {
          stmt.bind(index, oracle::Cell::of_text(bytes));
        }
        break;
      case StorageClass::Blob: stmt.bind(index, oracle::Cell::of_blob(bytes)); break;
    }
  }
};

std::string utf8_to_utf16le(const std::string& s) {
  const auto out = encoding::from_utf8(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
                                       TextEncoding::Utf16Le);
  return std::string(reinterpret_cast<const char*>(out.span().data()), out.size());
}

Sample random_sample(std::mt19937_64& rng) {
  static const std::int64_t kIntegers[] = {0, 1, -1, 2, 9, 10, 127, -128, 9007199254740992, 9007199254740993,
                                           -9007199254740993, std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()};
  static const double kReals[] = {0.0, -0.0, 0.5, -0.5, 1.0, 9.0, 10.0, 9007199254740992.0, 9223372036854775808.0,
                                  -9223372036854775808.0, 9223372036854774784.0, 1e300, -1e300,
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), 5e-324};
  // Pieces of text chosen to meet the collations' edges: case, spaces and
  // control bytes at the end, digits, a NUL, two-byte letters.
  static const char* kPieces[] = {"a", "A", "b", "B", " ", "  ", "\x01", "\t", "0", "1", "9", "10",
                                  "\xC3\xA9", "\xC3\x89", "z", "Z", "_", "~"};
  Sample s;
  switch (rng() % 9) {
    case 0: s.kind = StorageClass::Null; break;
    case 1: s.kind = StorageClass::Integer, s.integer = kIntegers[rng() % std::size(kIntegers)]; break;
    case 2: s.kind = StorageClass::Integer, s.integer = static_cast<std::int64_t>(rng()) >> (rng() % 64); break;
    case 3: s.kind = StorageClass::Real, s.real = kReals[rng() % std::size(kReals)]; break;
    case 4:
      s.kind = StorageClass::Real;
      s.real = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())), -static_cast<int>(rng() % 80));
      break;
    case 5:
    case 6:
    case 7: {
      s.kind = StorageClass::Text;
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) s.bytes += kPieces[rng() % std::size(kPieces)];
      if (rng() % 8 == 0) s.bytes += std::string("\0a", 2);
      if (rng() % 5 == 0) s.utf16 = true, s.bytes = utf8_to_utf16le(s.bytes);
      break;
    }
    default: {
      s.kind = StorageClass::Blob;
      static const char kBlobBytes[] = {'\0', '\x01', 'A', 'a', ' ', '\xFF'};
      const std::size_t n = rng() % 4;
      for (std::size_t i = 0; i < n; ++i) s.bytes += kBlobBytes[rng() % std::size(kBlobBytes)];
      break;
    }
  }
  return s;
}

class Oracle {
 public:
  void exec(const std::string& sql) {
    const oracle::Status status = db_.execute(sql);
    ASSERT_TRUE(status.ok()) << status.message;
  }
  oracle::Statement prepare(const std::string& sql) {
    oracle::Statement stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.status().message;
    return stmt;
  }

 private:
  oracle::Database db_;
};

struct NamedCollation {
  const char* name;
  Collation collation;
};
const NamedCollation kCollations[] = {
    {"BINARY", Collation::Binary}, {"NOCASE", Collation::NoCase}, {"RTRIM", Collation::RTrim}};

// SQL's three-valued result of one comparison: 0, 1 or NULL (-1).
int sql_truth(const oracle::Cell& cell) {
  return cell.type == oracle::Type::Null ? -1 : static_cast<int>(cell.integer);
}

// The three truths of the statement's one row, or none when it gives no row.
std::vector<int> step_truths(oracle::Statement& stmt) {
  const std::optional<oracle::Row> row = stmt.next();
  stmt.reset();
  if (!row || row->size() != 3) return {};
  return {sql_truth((*row)[0]), sql_truth((*row)[1]), sql_truth((*row)[2])};
}

std::vector<int> truths(compare::SqlOrdering o) {
  if (o == compare::SqlOrdering::Null) return {-1, -1, -1};
  return {o == compare::SqlOrdering::Less, o == compare::SqlOrdering::Equal, o == compare::SqlOrdering::Greater};
}

TEST(CompareDifferential, OrderByMatchesUnderEachCollation) {
  const std::uint64_t seed = 0xC0113C7;
  std::cout << "order seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  std::vector<Sample> samples(600);
  for (auto& s : samples) s = random_sample(rng);

  Oracle oracle;
  oracle.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, x)");
  oracle::Statement insert = oracle.prepare("INSERT INTO t(id, x) VALUES (?1, ?2)");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    insert.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(i)));
    samples[i].bind(insert, 2);
    ASSERT_FALSE(insert.next());
    ASSERT_TRUE(insert.ok()) << insert.status();
    insert.reset();
  }

  for (const NamedCollation& c : kCollations) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> expected;
    oracle::Statement select = oracle.prepare(std::string("SELECT id FROM t ORDER BY x COLLATE ") + c.name + ", id");
    while (auto row = select.next()) expected.push_back(static_cast<std::size_t>((*row)[0].integer));

    std::vector<Value> values;
    for (const Sample& s : samples) values.push_back(s.value());
    std::vector<std::size_t> ours(samples.size());
    std::iota(ours.begin(), ours.end(), 0);
    std::stable_sort(ours.begin(), ours.end(), [&](std::size_t a, std::size_t b) {
      return compare::compare_values(values[a], values[b], c.collation) < 0;
    });
    ASSERT_EQ(ours.size(), expected.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i], expected[i]) << "position " << i;
    }
  }
}

TEST(CompareDifferential, OperatorsOnParametersMatch) {
  const std::uint64_t seed = 0x0BE7A70;
  std::cout << "operator seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  Oracle oracle;
  for (const NamedCollation& c : kCollations) {
    SCOPED_TRACE(c.name);
    const std::string col = std::string(" COLLATE ") + c.name;
    oracle::Statement stmt = oracle.prepare("SELECT ?1 < ?2" + col + ", ?1 = ?2" + col + ", ?1 > ?2" + col);
    for (int round = 0; round < 1500; ++round) {
      const Sample a = random_sample(rng);
      const Sample b = round % 3 == 0 ? a : random_sample(rng);
      a.bind(stmt, 1);
      b.bind(stmt, 2);
      const std::vector<int> expected = step_truths(stmt);
      ASSERT_EQ(expected.size(), 3u) << stmt.status();
      ASSERT_EQ(truths(compare::compare_sql(a.value(), b.value(), c.collation)), expected) << "round " << round;
    }
  }
}

// Two columns of declared types: SQLite applies each column's affinity when
// storing and the comparison's affinity rule when comparing.
TEST(CompareDifferential, OperatorsOnColumnsWithAffinityMatch) {
  const std::uint64_t seed = 0xAFF1;
  std::cout << "affinity seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  struct Column {
    const char* type;
    Affinity affinity;
  } const columns[] = {{"TEXT", Affinity::Text}, {"NUMERIC", Affinity::Numeric}, {"INTEGER", Affinity::Integer},
                       {"REAL", Affinity::Real}, {"BLOB", Affinity::Blob}};
  // Numeric-looking text, so that the conversions have something to convert.
  const char* numeric_texts[] = {"10", " 9 ", "9.0", "1e3", "-0", "0x10", "12abc", "3.5", "9223372036854775808", ""};

  Oracle oracle;
  for (const Column& left : columns) {
    for (const Column& right : columns) {
      SCOPED_TRACE(std::string(left.type) + " against " + right.type);
      oracle.exec("DROP TABLE IF EXISTS p");
      oracle.exec(std::string("CREATE TABLE p(a ") + left.type + ", b " + right.type + ")");
      oracle::Statement insert = oracle.prepare("INSERT INTO p(a, b) VALUES (?1, ?2)");
      oracle::Statement select = oracle.prepare("SELECT a < b, a = b, a > b FROM p");
      for (int round = 0; round < 120; ++round) {
        Sample a = random_sample(rng);
        Sample b = random_sample(rng);
        if (rng() % 2) a = Sample{StorageClass::Text, 0, 0, numeric_texts[rng() % std::size(numeric_texts)]};
        if (rng() % 2) b = Sample{StorageClass::Text, 0, 0, numeric_texts[rng() % std::size(numeric_texts)]};
        if (a.kind == StorageClass::Real && std::isnan(a.real)) a.kind = StorageClass::Null;
        if (b.kind == StorageClass::Real && std::isnan(b.real)) b.kind = StorageClass::Null;
        oracle.exec("DELETE FROM p");
        a.bind(insert, 1);
        b.bind(insert, 2);
        ASSERT_FALSE(insert.next());
        ASSERT_TRUE(insert.ok()) << insert.status();
        insert.reset();
        const std::vector<int> expected = step_truths(select);
        ASSERT_EQ(expected.size(), 3u) << select.status();

        // Our side: the stored form under each column's affinity (a REAL
        // column reads its compactly stored integers back as REAL), then the
        // comparison with both affinities.
        auto stored = [](const Sample& s, Affinity affinity) {
          auto v = affinity::apply_affinity(s.value(), affinity, TextEncoding::Utf8);
          EXPECT_TRUE(v.has_value());
          return affinity == Affinity::Real ? affinity::realify(std::move(*v)) : std::move(*v);
        };
        Value x = stored(a, left.affinity);
        Value y = stored(b, right.affinity);
        ASSERT_EQ(truths(compare::compare_with_affinity(x, left.affinity, y, right.affinity, Collation::Binary)),
                  expected)
            << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace qv
