// chunk_text through the test host: the documented windows, headings,
// argument errors, and the coverage and bounds every window list keeps.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "ext/testing/test_host.h"
#include "ext/vtab/chunk.h"

namespace qv::ext::testing {
namespace {

// The member order matters: the initializer of `table` uses `host` and `module`, so both must
// stand above it, and both outlive it on destruction.
struct Fixture {
  TestHost host;
  vtab::ChunkTextModule module;
  std::unique_ptr<vtab::VirtualTable> table = *host.eponymous(module);

  Result<ScanResult> run(std::vector<Value> args) { return call_function(host, *table, args); }
};

Value t(std::string_view s) { return *Value::owned_text(s); }
Value i(std::int64_t v) { return Value::integer(v); }

TEST(ChunkText, DocumentedWindows) {
  Fixture f;
  // The row number is not listed, because column 0 must equal the row's position; the loop reads
  // the chunk from column 1 and its start from column 2.
  struct Case {
    std::vector<Value> args;
    std::vector<std::pair<std::int64_t, std::string>> rows;  // start, chunk
  };
  // This text is passed without a size and must fit one window, while the 1000 accents below split
  // at 900, so together they pin the default size from both sides.
  const std::string short_text(900, 'x');
  // Size limits only the text: "Intro\n\none two " has 15 characters under a size of 8, and its
  // start ignores the heading. Overlap is an upper wish, not a promise: "abcdefghij" with 4 and 2
  // has no break to step back to, so the windows start at 0, 4 and 8. A NULL text gives no rows
  // even with size 0, so it is looked at before the size is checked.
  const Case cases[] = {
      {{t("Hello world. This is a test."), i(16)}, {{0, "Hello world. "}, {13, "This is a test."}}},
      {{t("Aaaa bbbb. Cccc dddd eeee"), i(12)}, {{0, "Aaaa bbbb. "}, {11, "Cccc dddd "}, {21, "eeee"}}},
      {{t(short_text)}, {{0, short_text}}},
      {{t("abcdefghij"), i(4), i(2)}, {{0, "abcd"}, {4, "efgh"}, {8, "ij"}}},
      {{t("one two three four"), i(8), i(4), t("Intro")},
       {{0, "Intro\n\none two "}, {4, "Intro\n\ntwo "}, {8, "Intro\n\nthree "}, {14, "Intro\n\nfour"}}},
      {{t("one two"), i(900), Value::null(), t("")}, {{0, "one two"}}},
      {{t("abcdefghijklmno\n\npq rs"), i(20)}, {{0, "abcdefghijklmno\n\n"}, {17, "pq rs"}}},
      {{t("para one\n\npara two is longer"), i(20)}, {{0, "para one\n\npara two "}, {19, "is longer"}}},
      {{Value::null()}, {}},
      {{t("")}, {}},
      {{Value::null(), i(0)}, {}},
      {{t("12345"), t("2")}, {{0, "12"}, {2, "34"}, {4, "5"}}},
      {{i(123456), i(3), Value::null()}, {{0, "123"}, {3, "456"}}},
  };
  for (const Case& c : cases) {
    auto got = f.run(c.args);
    ASSERT_TRUE(got) << got.error().to_string();
    // This must stop the test on a mismatch, since the loop below indexes the result by the
    // expected count.
    ASSERT_EQ(got->rows.size(), c.rows.size()) << c.rows.size();
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      EXPECT_EQ(got->rows[r][0].as_integer(), static_cast<std::int64_t>(r));
      EXPECT_EQ(got->rows[r][2].as_integer(), c.rows[r].first);
      EXPECT_EQ(got->rows[r][1].bytes().view(), c.rows[r].second);
      EXPECT_TRUE(got->rows[r][4].is_null());
    }
  }
  // Offsets count characters, not bytes.
  std::string accents;
  // Each step adds one character of two bytes, so counting the 2000 bytes would need three windows
  // of 900 instead of two.
  for (int k = 0; k < 1000; ++k) accents += "\xC3\xA9";
  auto wide = f.run({t(accents)});
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->rows.size(), 2u);
  EXPECT_EQ(wide->rows[1][2].as_integer(), 900);
  EXPECT_EQ(wide->rows[1][3].as_integer(), 100);
  // No text argument at all: no rows.
  auto none = f.host.scan(*f.table, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->plan.estimated_cost, 1e99);
}

TEST(ChunkText, ArgumentErrors) {
  Fixture f;
  // Each case is the nearest refused value: size 0 where 1 is the least, overlap -1 where 0 is the
  // least, and overlap 5 for size 5, where 4 would still pass.
  const std::pair<std::vector<Value>, std::string> cases[] = {
      {{t("x"), i(0)}, "chunk_text: size must be at least 1, not 0. It is the largest window in characters"},
      {{t("x"), i(5), i(-1)}, "chunk_text: overlap must be 0 or more, not -1"},
      {{t("x"), i(5), i(5)},
       "chunk_text: overlap must be smaller than size, and 5 is not smaller than 5. With no overlap smaller than the "
       "size a window could never advance"},
  };
  for (const auto& [args, message] : cases) {
    auto got = f.run(args);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(got.error().detail(), message);
    EXPECT_EQ(got.error().context_ptr()->requirement, "a valid chunk_text argument");
  }
}

TEST(ChunkText, WindowsCoverTheTextWithinTheirBounds) {
  // The seed differs on every run, so a failure can be replayed only by putting the printed number
  // here.
  const unsigned seed = std::random_device{}();
  std::printf("chunk seed %u\n", seed);
  std::mt19937 rng(seed);
  // Five of the eight characters are spaces, a newline or sentence ends, so short random texts are
  // full of places to break.
  const char32_t alphabet[] = {U'a', U'b', U' ', U'\n', U'.', U'!', U'\u00e9', U'\u3000'};
  for (int round = 0; round < 2000; ++round) {
    std::vector<char32_t> text(rng() % 300);
    for (char32_t& c : text) c = alphabet[rng() % std::size(alphabet)];
    const std::uint64_t size = 1 + rng() % 60;
    // The overlap stays below the size, as the argument check demands, because `windows_of` is
    // called here directly and not through the module.
    const std::uint64_t overlap = rng() % 2 == 0 ? 0 : rng() % size;
    const std::vector<chunk::Window> w = chunk::windows_of(text, size, overlap);
    if (text.empty()) {
      EXPECT_TRUE(w.empty());
      continue;
    }
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].start, 0u);
    EXPECT_EQ(w.back().start + w.back().length, text.size()) << "seed " << seed << " round " << round;
    for (std::size_t k = 0; k < w.size(); ++k) {
      ASSERT_GE(w[k].length, 1u);
      ASSERT_LE(w[k].length, size);
      if (k == 0) continue;
      const std::uint64_t prev_end = w[k - 1].start + w[k - 1].length;
      if (overlap == 0) {
        ASSERT_EQ(w[k].start, prev_end) << "seed " << seed << " round " << round;
      } else {
        // A start past the previous start proves progress, and one no later than the previous end
        // proves there is no gap. The exact overlap is left unchecked because a window may share
        // less than asked, as "abcdefghij" shows above.
        ASSERT_GT(w[k].start, w[k - 1].start);
        ASSERT_LE(w[k].start, prev_end);
      }
    }
  }
}

}  // namespace
}  // namespace qv::ext::testing
