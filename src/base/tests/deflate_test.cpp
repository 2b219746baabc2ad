#include "base/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// No bound on the output, for the tests of what a stream decodes to.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

Bytes from_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Text-like data: words from a small vocabulary, so that there is much to match.
Bytes words(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                       "page ", "record ", "log ", "checkpoint ", "\n", "0123456789 ", "SELECT "};
  std::mt19937 rng(seed);
  Bytes v;
  v.reserve(n + 16);
  while (v.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    v.insert(v.end(), w, w + std::char_traits<char>::length(w));
  }
  v.resize(n);
  return v;
}

// A named sample input.
struct Sample {
  std::string name;
  Bytes bytes;
};

std::vector<Sample> samples() {
  Bytes mixed = words(600000, 1);
  const Bytes noise = random_bytes(200000, 2);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.insert(mixed.end(), 300000, 0x5A);
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two bytes", {0x41, 0x42}},
      {"three equal", {7, 7, 7}},
      {"258 bytes", words(258, 3)},
      {"259 bytes", words(259, 4)},
      {"run of 100000", Bytes(100000, 0xAB)},
      {"random 100000", random_bytes(100000, 5)},
      {"text 300000", words(300000, 6)},
      {"mixed 1.1 MB", mixed},
  };
}

// --- zlib as the reference -------------------------------------------------

// A raw (window_bits < 0) or zlib stream from zlib; flush_every > 0 ends a
// block with Z_SYNC_FLUSH (an empty stored block) after every that many bytes.
Bytes zlib_deflate(const Bytes& in, int level, int strategy, int window_bits, std::size_t flush_every = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, in.size()) + 64 + (flush_every ? 16 * (in.size() / flush_every + 1) : 0));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t pos = 0;
  do {
    const std::size_t chunk = flush_every ? std::min(flush_every, in.size() - pos) : in.size() - pos;
    z.next_in = const_cast<Bytef*>(in.data() + pos);
    z.avail_in = static_cast<uInt>(chunk);
    pos += chunk;
    const int flush = pos == in.size() ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = ::deflate(&z, flush);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    EXPECT_NE(z.avail_out, 0u) << "output buffer too small";
  } while (pos < in.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's decoding of a raw stream, or nothing when zlib refuses it (with
// zlib's reason in `refusal`, when given).
std::optional<Bytes> zlib_inflate_raw(const Bytes& in, std::string* refusal = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  Bytes out;
  std::uint8_t buf[65536];
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  if (refusal) *refusal = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// --- hand-written streams --------------------------------------------------

class StreamWriter {
 public:
  StreamWriter& bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
    return *this;
  }
  // A Huffman code, most significant bit first.
  StreamWriter& code(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) put((value >> i) & 1);
    return *this;
  }
  StreamWriter& bytes(std::initializer_list<std::uint8_t> b) {
    bit_ = 0;
    out_.insert(out_.end(), b);
    return *this;
  }
  Bytes done() const { return out_; }

 private:
  void put(unsigned bit) {
    if (bit_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(bit << bit_);
    bit_ = (bit_ + 1) % 8;
  }
  Bytes out_;
  unsigned bit_ = 0;
};

// Header of a dynamic block whose literal/length code has only 256 and 257
// (one bit each) and whose distance code has only symbol `distance_symbol`
// (one bit). Code-length codes: 0, 1, 17 and 18, two bits each.
StreamWriter dynamic_two_symbol_block(unsigned distance_symbol) {
  StreamWriter w;
  w.bits(1, 1).bits(2, 2);                           // final, dynamic
  w.bits(258 - 257, 5).bits(distance_symbol, 5).bits(18 - 4, 4);  // HLIT, HDIST (= symbol + 1), HCLEN
  // Code-length code lengths in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
  const unsigned cl[18] = {0, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (unsigned l : cl) w.bits(l, 3);
  // Canonical codes: 0 -> 00, 1 -> 01, 17 -> 10, 18 -> 11.
  w.code(3, 2).bits(138 - 11, 7).code(3, 2).bits(118 - 11, 7);  // 256 zero lengths
  w.code(1, 2).code(1, 2);                                        // 256 and 257: length 1
  for (unsigned left = distance_symbol; left > 0;) {             // zero lengths before the distance symbol
    const unsigned run = std::min(left, 138u);
    if (run >= 11) {
      w.code(3, 2).bits(run - 11, 7);
      left -= run;
    } else {
      w.code(0, 2);
      left -= 1;
    }
  }
  w.code(1, 2);  // the distance symbol: length 1
  return w;
}

// Canonical Huffman codes of a length set (RFC 1951 3.2.2); 0 for unused symbols.
std::vector<std::uint32_t> canonical_codes(const std::vector<unsigned>& lengths) {
  std::uint32_t count[16] = {}, next[16] = {};
  for (unsigned l : lengths) ++count[l];
  count[0] = 0;
  for (unsigned bits = 1, code = 0; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// A final dynamic block header with these literal/length and distance code
// lengths, written with a code-length code that gives 0 to 15 four bits each.
StreamWriter dynamic_block(const std::vector<unsigned>& literals, const std::vector<unsigned>& distances) {
  StreamWriter w;
  w.bits(1, 1).bits(2, 2).bits(static_cast<std::uint32_t>(literals.size() - 257), 5);
  w.bits(static_cast<std::uint32_t>(distances.size() - 1), 5).bits(19 - 4, 4);
  for (unsigned i = 0; i < 19; ++i) w.bits(i < 3 ? 0 : 4, 3);  // 16, 17, 18 unused
  for (unsigned l : literals) w.code(l, 4);
  for (unsigned l : distances) w.code(l, 4);
  return w;
}

// A stream that must fail, and the detail it must fail with.
struct FailureCase {
  std::string name;
  Bytes stream;
  std::string_view detail;
};

void expect_detail(const Result<Bytes>& r, std::string_view detail, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().extended_code, 11) << what;
  EXPECT_EQ(r.error().detail(), detail) << what;
  EXPECT_EQ(r.error().to_string(), "database disk image is malformed") << what;
}

// --- encoder ---------------------------------------------------------------

TEST(Deflate, EmptyInputIsTwoBytes) {
  EXPECT_EQ(deflate::deflate({}), (Bytes{0x03, 0x00}));
  auto r = deflate::inflate(Bytes{0x03, 0x00}, kNoLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(Deflate, RoundTripsAndZlibReadsTheOutput) {
  for (const Sample& s : samples()) {
    const Bytes packed = deflate::deflate(s.bytes);
    ASSERT_FALSE(packed.empty()) << s.name;
    EXPECT_EQ(packed[0] & 0x07, 0x03) << s.name << ": one final fixed-Huffman block";
    auto ours = deflate::inflate(packed, kNoLimit);
    ASSERT_TRUE(ours.has_value()) << s.name << ": " << ours.error().detail();
    EXPECT_TRUE(*ours == s.bytes) << s.name;
    auto theirs = zlib_inflate_raw(packed);
    ASSERT_TRUE(theirs.has_value()) << s.name;
    EXPECT_TRUE(*theirs == s.bytes) << s.name;
  }
}

TEST(Deflate, WritesGreedyMatchesPreferringTheNearest) {
  auto literal = [](StreamWriter& w, char c) { w.code(0x30 + static_cast<unsigned char>(c), 8); };
  // "abcabcabc": three literals, then one match of 6 at distance 3 (symbol 260, distance code 2).
  StreamWriter w1;
  w1.bits(1, 1).bits(1, 2);
  for (char c : std::string_view("abc")) literal(w1, c);
  w1.code(260 - 256, 7).code(2, 5).code(0, 7);
  EXPECT_EQ(deflate::deflate(from_text("abcabcabc")), w1.done());
  // "abcXabcYabc": the last "abc" matches both earlier copies by 3 bytes; the nearer (distance 4) wins.
  StreamWriter w2;
  w2.bits(1, 1).bits(1, 2);
  for (char c : std::string_view("abcX")) literal(w2, c);
  w2.code(1, 7).code(3, 5);  // length 3, distance 4
  literal(w2, 'Y');
  w2.code(1, 7).code(3, 5).code(0, 7);
  EXPECT_EQ(deflate::deflate(from_text("abcXabcYabc")), w2.done());
}

// A copy of random bytes at each distance whose code or extra bits change,
// for lengths at each length code's edges: zlib and our decoder read back
// the matches written for them.
TEST(Deflate, EveryLengthAndDistanceCodeEdgeRoundTrips) {
  const std::size_t distances[] = {1,   2,   3,    4,    5,    6,    7,    8,    9,     12,    13,    16,   17,
                                   24,  25,  32,   33,   64,   65,   128,  129,  192,   193,   256,   257,  384,
                                   385, 512, 513,  768,  769,  1024, 1025, 2048, 2049,  4096,  4097,  8192, 8193,
                                   12288, 12289, 16384, 16385, 24576, 24577, 32768};
  const std::size_t lengths[] = {3, 4, 10, 11, 12, 18, 19, 34, 35, 66, 67, 130, 131, 257, 258, 259, 600};
  std::uint32_t seed = 40;
  for (std::size_t distance : distances) {
    for (std::size_t length : lengths) {
      Bytes in = random_bytes(distance, ++seed);
      for (std::size_t i = 0; i < length; ++i) in.push_back(in[in.size() - distance]);
      const Bytes packed = deflate::deflate(in);
      auto theirs = zlib_inflate_raw(packed);
      ASSERT_TRUE(theirs.has_value()) << "distance " << distance << " length " << length;
      ASSERT_TRUE(*theirs == in) << "distance " << distance << " length " << length;
      auto ours = deflate::inflate(packed, kNoLimit);
      ASSERT_TRUE(ours.has_value() && *ours == in) << "distance " << distance << " length " << length;
    }
  }
}

TEST(Deflate, MatchesShrinkRepetitiveInput) {
  // 100000 equal bytes: one literal, then matches of 258 at distance 1 (about 13 bits each).
  EXPECT_LT(deflate::deflate(Bytes(100000, 0xAB)).size(), 700u);
  // Random input cannot shrink; fixed codes cost at most 9 bits a byte.
  const Bytes noise = random_bytes(50000, 9);
  EXPECT_LE(deflate::deflate(noise).size(), noise.size() * 9 / 8 + 3);
}

TEST(Deflate, MatchesReachExactlyTheWindowAndNoFurther) {
  // A block repeated at distance 32768 can be matched; one at 32769 cannot.
  // zlib's decoder refuses distances beyond its 32 KiB window.
  for (std::size_t gap : {32768u - 1000u, 32769u - 1000u}) {
    Bytes in = random_bytes(1000, 21);
    const Bytes filler = random_bytes(gap, 22);
    in.insert(in.end(), filler.begin(), filler.end());
    Bytes control = in;  // the same, with an unrelated last block
    in.insert(in.end(), in.begin(), in.begin() + 1000);
    const Bytes tail = random_bytes(1000, 23);
    control.insert(control.end(), tail.begin(), tail.end());
    const Bytes packed = deflate::deflate(in);
    auto theirs = zlib_inflate_raw(packed);
    ASSERT_TRUE(theirs.has_value()) << "gap " << gap;
    EXPECT_TRUE(*theirs == in) << "gap " << gap;
    const bool matched = packed.size() + 500 < deflate::deflate(control).size();
    EXPECT_EQ(matched, gap + 1000 == 32768) << "gap " << gap << " size " << packed.size();
  }
}

// --- decoder against zlib's encoder ---------------------------------------

TEST(Inflate, ReadsZlibAtEveryLevelAndStrategy) {
  struct Setting {
    int level;
    int strategy;
  };
  std::vector<Setting> settings;
  for (int level = 0; level <= 9; ++level) settings.push_back({level, Z_DEFAULT_STRATEGY});
  for (int strategy : {Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) settings.push_back({6, strategy});
  for (const Sample& s : samples()) {
    for (const Setting& st : settings) {
      const std::string what = s.name + " level " + std::to_string(st.level) + " strategy " + std::to_string(st.strategy);
      auto raw = deflate::inflate(zlib_deflate(s.bytes, st.level, st.strategy, -15), kNoLimit);
      ASSERT_TRUE(raw.has_value()) << what << ": " << raw.error().detail();
      EXPECT_TRUE(*raw == s.bytes) << what;
      auto framed = deflate::zlib_decompress(zlib_deflate(s.bytes, st.level, st.strategy, 15), kNoLimit);
      ASSERT_TRUE(framed.has_value()) << what << ": " << framed.error().detail();
      EXPECT_TRUE(*framed == s.bytes) << what;
    }
  }
}

TEST(Inflate, ReadsManyBlocksWithEmptyStoredBlocksBetween) {
  // Z_SYNC_FLUSH closes a block and adds a stored block of length 0 every 1000 bytes.
  const Bytes in = words(50000, 12);
  for (int level : {0, 1, 9}) {
    auto r = deflate::inflate(zlib_deflate(in, level, Z_DEFAULT_STRATEGY, -15, 1000), kNoLimit);
    ASSERT_TRUE(r.has_value()) << "level " << level << ": " << r.error().detail();
    EXPECT_TRUE(*r == in) << "level " << level;
  }
}

TEST(Inflate, HandWrittenValidStreams) {
  struct Case {
    std::string name;
    Bytes stream;
    std::string output;
  };
  const Case cases[] = {
      {"stored block of length 0", {0x01, 0x00, 0x00, 0xFF, 0xFF}, ""},
      {"stored then fixed", StreamWriter().bits(0, 1).bits(0, 2).bytes({2, 0, 0xFD, 0xFF, 'a', 'b'})
                                .bits(1, 1).bits(1, 2).code(0x30 + 'c', 8).code(0, 7).done(), "abc"},
      // 'a', then length 5 (symbol 259) at distance 1: an overlapping copy.
      {"overlapping match", StreamWriter().bits(1, 1).bits(1, 2).code(0x30 + 'a', 8).code(3, 7).code(0, 5)
                                .code(0, 7).done(), "aaaaaa"},
      // Length 258 as symbol 284 with extra 31 is also valid: 227 + 31.
      {"length 258 through symbol 284", StreamWriter().bits(1, 1).bits(1, 2).code(0x30 + 'z', 8)
                                            .code(0xC0 + 4, 8).bits(31, 5).code(0, 5).code(0, 7).done(),
       std::string(259, 'z')},
      {"bytes after the final block are ignored", {0x03, 0x00, 0xFF, 0x07}, ""},
  };
  for (const Case& c : cases) {
    auto r = deflate::inflate(c.stream, kNoLimit);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().detail();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.output) << c.name;
  }
  auto counted = deflate::inflate_counted(Bytes{0x03, 0x00, 0xFF, 0x07}, kNoLimit);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->consumed, 2u);
}

TEST(Inflate, DamagedStreamsGiveTheirDetail) {
  const FailureCase cases[] = {
      {"empty input", {}, "deflate: the stream ends inside a code"},
      {"stored length contradicted", {0x01, 0x05, 0x00, 0xFA, 0xF0, 1, 2, 3, 4, 5},
       "deflate: a stored block's length is contradicted"},
      {"stored length fields cut", {0x01, 0x05, 0x00, 0xFA}, "deflate: the stream ends inside a stored block"},
      {"stored data cut", {0x01, 0x05, 0x00, 0xFA, 0xFF, 1, 2}, "deflate: the stream ends inside a stored block"},
      {"block type 3", {0x07}, "deflate: a block type that does not exist"},
      {"no final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}, "deflate: the stream ends inside a code"},
      {"cut inside a code", StreamWriter().bits(1, 1).bits(1, 2).code(0x30 + 'a', 8).code(0x30, 3).done(),
       "deflate: the stream ends inside a code"},
      // A 9-bit literal, then symbol 284 with 5 extra bits of which only 4 padding bits exist.
      {"cut inside extra bits", StreamWriter().bits(1, 1).bits(1, 2).code(0x190, 9).code(0xC4, 8).done(),
       "deflate: the stream ends inside a code"},
      {"distance 1 at the start", StreamWriter().bits(1, 1).bits(1, 2).code(1, 7).code(0, 5).code(0, 7).done(),
       "deflate: a match reaches before the output"},
      {"distance past the output", StreamWriter().bits(1, 1).bits(1, 2).code(0x30, 8).code(1, 7).code(1, 5)
                                       .code(0, 7).done(), "deflate: a match reaches before the output"},
      {"length symbol 286", StreamWriter().bits(1, 1).bits(1, 2).code(0xC0 + 6, 8).code(0, 8).done(),
       "deflate: a length code that does not exist"},
      {"length symbol 287", StreamWriter().bits(1, 1).bits(1, 2).code(0xC0 + 7, 8).code(0, 8).done(),
       "deflate: a length code that does not exist"},
      // The fixed distance code has 30 five-bit codes; 11111 leads nowhere.
      {"unassigned fixed distance code", StreamWriter().bits(1, 1).bits(1, 2).code(0x30, 8).code(1, 7)
                                             .code(0x7FFF, 15).code(0, 8).done(), "deflate: a code longer than fifteen bits"},
      {"dynamic distance symbol 30", dynamic_two_symbol_block(30).code(1, 1).code(0, 1).done(),
       "deflate: a distance code that does not exist"},
      {"dynamic distance symbol 31", dynamic_two_symbol_block(31).code(1, 1).code(0, 1).done(),
       "deflate: a distance code that does not exist"},
      // Code-length codes 16 and 0 of one bit each; the first length is a repeat.
      {"repeat with nothing before", StreamWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4)
                                         .bits(1, 3).bits(0, 3).bits(0, 3).bits(1, 3).code(1, 1).bits(0, 2).done(),
       "deflate: a repeat with nothing to repeat"},
      {"dynamic header cut", StreamWriter().bits(1, 1).bits(2, 2).bits(0, 5).done(),
       "deflate: the stream ends inside a code"},
  };
  for (const FailureCase& c : cases) expect_detail(deflate::inflate(c.stream, kNoLimit), c.detail, c.name);

  // The dynamic header the distance cases use is itself sound: ended at once, it is an empty block.
  auto sane = deflate::inflate(dynamic_two_symbol_block(0).code(0, 1).done(), kNoLimit);
  ASSERT_TRUE(sane.has_value()) << sane.error().detail();
  EXPECT_TRUE(sane->empty());
}

TEST(Inflate, RefusesCodeSetsThatAreNoPrefixCode) {
  auto lengths = [](std::size_t n, std::initializer_list<std::pair<unsigned, unsigned>> set) {
    std::vector<unsigned> v(n, 0);
    for (auto [symbol, length] : set) v[symbol] = length;
    return v;
  };
  // Literal/length codes for 'A' and the end of the block, one bit each.
  const std::vector<unsigned> a_and_end = lengths(257, {{'A', 1}, {256, 1}});
  struct Case {
    std::string name;
    std::vector<unsigned> literals, distances;
    bool sound;
  };
  const Case cases[] = {
      {"literals over-subscribed", lengths(258, {{'A', 1}, {256, 1}, {257, 1}}), {0}, false},
      {"literals incomplete", lengths(257, {{'A', 2}, {'B', 2}, {256, 2}}), {0}, false},
      {"literals: only one code, of one bit", lengths(257, {{256, 1}}), {0}, true},
      {"literals: only one code, of two bits", lengths(257, {{256, 2}}), {0}, false},
      {"distances over-subscribed", a_and_end, {1, 1, 1}, false},
      {"distances incomplete", a_and_end, {2, 2}, false},
      {"distances: only one code, of one bit", a_and_end, {0, 1}, true},
      {"distances: none at all", a_and_end, {0}, true},
      {"distances complete", a_and_end, {1, 2, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWriter w = dynamic_block(c.literals, c.distances);
    // The body: 'A' when the code has it, then the end of the block.
    const std::vector<std::uint32_t> codes = canonical_codes(c.literals);
    const bool has_a = c.literals['A'] != 0;
    if (has_a) w.code(codes['A'], c.literals['A']);
    w.code(codes[256], c.literals[256]);
    const Bytes stream = w.done();
    const auto theirs = zlib_inflate_raw(stream);
    EXPECT_EQ(theirs.has_value(), c.sound) << "zlib";
    if (c.sound) {
      auto ours = deflate::inflate(stream, kNoLimit);
      ASSERT_TRUE(ours.has_value()) << ours.error().detail();
      EXPECT_EQ(std::string(ours->begin(), ours->end()), has_a ? "A" : "");
    } else {
      expect_detail(deflate::inflate(stream, kNoLimit), "deflate: a code with no symbol", c.name);
    }
  }

  // The code-length code itself: one code of one bit, and three of one bit.
  for (const unsigned extra : {0u, 2u}) {
    StreamWriter w;
    w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(18 - 4, 4);
    for (unsigned i = 0; i < 18; ++i) w.bits(i == 3 || (extra && (i == 4 || i == 5)) ? 1 : 0, 3);
    w.bits(0, 16);
    expect_detail(deflate::inflate(w.done(), kNoLimit), "deflate: a code with no symbol",
                  extra ? "code-length code over-subscribed" : "code-length code incomplete");
  }

  // A repeat that runs past the last length is still taken, its surplus dropped
  // (zlib refuses it). Code-length codes 0, 1, 17, 18 of two bits each: 256
  // zero lengths, the end of the block of one bit, then 11 zeros for the one
  // distance length.
  StreamWriter w;
  w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(18 - 4, 4);
  for (unsigned i = 0; i < 18; ++i) w.bits(i == 1 || i == 2 || i == 3 || i == 17 ? 2 : 0, 3);
  w.code(3, 2).bits(138 - 11, 7).code(3, 2).bits(118 - 11, 7).code(1, 2).code(3, 2).bits(0, 7);
  w.code(0, 1);
  auto past_end = deflate::inflate(w.done(), kNoLimit);
  ASSERT_TRUE(past_end.has_value()) << past_end.error().detail();
  EXPECT_TRUE(past_end->empty());
  std::string refusal;
  EXPECT_FALSE(zlib_inflate_raw(w.done(), &refusal).has_value());
  EXPECT_EQ(refusal, "invalid bit length repeat");
}

TEST(Inflate, OutputStopsAtTheLimit) {
  struct Stream {
    std::string name;
    Bytes stream;
    std::size_t size;
  };
  const Bytes text = words(100000, 31);
  const Stream streams[] = {
      {"stored blocks", zlib_deflate(random_bytes(100000, 32), 0, Z_DEFAULT_STRATEGY, -15), 100000},
      {"fixed literals and matches", deflate::deflate(text), text.size()},
      {"dynamic blocks", zlib_deflate(text, 9, Z_DEFAULT_STRATEGY, -15), text.size()},
      {"long runs", zlib_deflate(Bytes(300000, 7), 9, Z_DEFAULT_STRATEGY, -15), 300000},
      {"empty", deflate::deflate({}), 0},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    auto exact = deflate::inflate(s.stream, s.size);
    ASSERT_TRUE(exact.has_value()) << exact.error().detail();
    EXPECT_EQ(exact->size(), s.size);
    for (const std::size_t limit : {s.size - 1, s.size / 2, std::size_t{0}}) {
      if (s.size == 0) break;
      auto cut = deflate::inflate(s.stream, limit);
      ASSERT_FALSE(cut.has_value()) << limit;
      EXPECT_EQ(cut.error().extended_code, 18);
      EXPECT_EQ(cut.error().to_string(), "string or blob too big");
      EXPECT_EQ(cut.error().detail(), "deflate: the output would be larger than the limit of " + std::to_string(limit) + " bytes");
    }
  }
  // A stream of 13 bits per 258 bytes (matches at distance 1) that would
  // expand to 64 MiB stops at its limit.
  StreamWriter bomb;
  bomb.bits(1, 1).bits(1, 2).code(0x30, 8);
  for (std::size_t made = 1; made + 258 <= std::size_t{64} << 20; made += 258) bomb.code(0xC5, 8).code(0, 5);
  bomb.code(0, 7);
  auto stopped = deflate::inflate(bomb.done(), std::size_t{1} << 20);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().extended_code, 18);

  // zlib streams carry the limit through.
  const Bytes framed = deflate::zlib_compress(text);
  EXPECT_TRUE(deflate::zlib_decompress(framed, text.size()).has_value());
  auto framed_cut = deflate::zlib_decompress(framed, text.size() - 1);
  ASSERT_FALSE(framed_cut.has_value());
  EXPECT_EQ(framed_cut.error().extended_code, 18);
}

TEST(Inflate, EveryTruncationFailsAsCut) {
  const std::set<std::string_view> cut = {"deflate: the stream ends inside a code",
                                          "deflate: the stream ends inside a stored block"};
  const Bytes in = words(3000, 13);
  for (int level : {0, 6}) {
    const Bytes full = zlib_deflate(in, level, Z_DEFAULT_STRATEGY, -15);
    for (std::size_t n = 0; n < full.size(); ++n) {
      auto r = deflate::inflate(std::span<const std::uint8_t>(full.data(), n), kNoLimit);
      ASSERT_FALSE(r.has_value()) << "level " << level << " length " << n;
      EXPECT_TRUE(cut.contains(r.error().detail())) << "level " << level << " length " << n << ": " << r.error().detail();
    }
  }
}

TEST(Inflate, DecodesWhatZlibDecodesFromDamagedStreams) {
  // Random damage to valid streams: whenever zlib still decodes the stream,
  // the result must be the same; whenever zlib refuses it, so must we (with a
  // code-11 error), except for what the decoder takes on purpose:
  // - a code-length repeat that runs past the last length (zlib: "invalid bit
  //   length repeat"; a repeat with nothing before it is refused by both);
  // - 287 or 288 literal/length and 31 or 32 distance codes (zlib: "too many
  //   length or distance symbols"): only their symbols are refused, when read.
  // Every fourth round damages only the first 40 bytes of the dynamic
  // stream, its block header, where the code sets lie.
  const std::uint32_t seed = 20240601;
  std::mt19937 rng(seed);
  const Bytes dynamic = zlib_deflate(words(4000, 14), 9, Z_DEFAULT_STRATEGY, -15);
  const Bytes sources[] = {dynamic, zlib_deflate(words(4000, 15), 6, Z_FIXED, -15),
                           zlib_deflate(random_bytes(300, 16), 0, Z_DEFAULT_STRATEGY, -15), dynamic};
  const std::set<std::string> taken_on_purpose = {"invalid bit length repeat", "too many length or distance symbols"};
  std::size_t agreed = 0, refused = 0;
  for (int round = 0; round < 8000; ++round) {
    Bytes damaged = sources[round % 4];
    const std::size_t span = round % 4 == 3 ? 40 : damaged.size();
    for (int k = 0, flips = 1 + static_cast<int>(rng() % 3); k < flips; ++k) {
      damaged[rng() % span] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    auto ours = deflate::inflate(damaged, kNoLimit);
    std::string refusal;
    auto theirs = zlib_inflate_raw(damaged, &refusal);
    if (theirs.has_value()) {
      ASSERT_TRUE(ours.has_value()) << "seed " << seed << " round " << round << ": " << ours.error().detail();
      ASSERT_TRUE(*ours == *theirs) << "seed " << seed << " round " << round;
      ++agreed;
    } else if (!ours.has_value()) {
      ASSERT_EQ(ours.error().extended_code, 11) << "round " << round;
      ASSERT_FALSE(ours.error().detail().empty()) << "round " << round;
      ++refused;
    } else {
      ASSERT_TRUE(taken_on_purpose.contains(refusal))
          << "seed " << seed << " round " << round << ": decoded what zlib refuses (" << refusal << ")";
    }
  }
  EXPECT_GT(agreed, 0u);
  EXPECT_GT(refused, 0u);
}

// --- zlib framing -----------------------------------------------------------

TEST(Zlib, CompressFramesWithHeaderAndAdler) {
  for (const Sample& s : samples()) {
    const Bytes z = deflate::zlib_compress(s.bytes);
    ASSERT_GE(z.size(), 8u) << s.name;
    EXPECT_EQ(z[0], 0x78) << s.name;
    EXPECT_EQ(z[1], 0x9C) << s.name;
    const std::uint32_t adler = static_cast<std::uint32_t>(adler32(1, s.bytes.data(), static_cast<uInt>(s.bytes.size())));
    const std::size_t e = z.size();
    EXPECT_EQ(std::uint32_t(z[e - 4]) << 24 | std::uint32_t(z[e - 3]) << 16 | std::uint32_t(z[e - 2]) << 8 | z[e - 1], adler)
        << s.name;
    auto back = deflate::zlib_decompress(z, kNoLimit);
    ASSERT_TRUE(back.has_value()) << s.name << ": " << back.error().detail();
    EXPECT_TRUE(*back == s.bytes) << s.name;
    Bytes theirs(s.bytes.size() + 1);
    uLongf theirs_size = theirs.size();
    ASSERT_EQ(uncompress(theirs.data(), &theirs_size, z.data(), z.size()), Z_OK) << s.name;
    EXPECT_TRUE(Bytes(theirs.begin(), theirs.begin() + theirs_size) == s.bytes) << s.name;
  }
  EXPECT_EQ(deflate::zlib_compress({}), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Zlib, DecompressChecksHeaderAndChecksum) {
  const Bytes good = deflate::zlib_compress(from_text("hello, hello, hello"));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes wrong_sum = good;
  wrong_sum.back() ^= 1;
  Bytes body_damaged = good;
  body_damaged[3] ^= 0x04;  // the last bit of the first literal's code: 'h' becomes 'i'
  const FailureCase cases[] = {
      {"empty", {}, "zlib: the stream is too short to have a header"},
      {"one byte", {0x78}, "zlib: the stream is too short to have a header"},
      {"header only", {0x78, 0x9C}, "deflate: the stream ends inside a code"},
      {"check bits", {0x78, 0x9D}, "zlib: the header check bits are wrong"},
      {"method 9", {0x79, 0x9C}, "zlib: the compression method is not deflate"},
      {"preset dictionary", {0x78, 0xBB, 0x03, 0x00, 0, 0, 0, 1}, "zlib: a preset dictionary is not supported"},
      {"trailing byte", trailing, "zlib: the checksum does not match the data"},
      {"wrong checksum", wrong_sum, "zlib: the checksum does not match the data"},
      {"damaged body", body_damaged, "zlib: the checksum does not match the data"},
      // A stream cut before or inside its checksum is not a whole stream.
      {"checksum missing", {0x78, 0x9C, 0x03, 0x00}, "zlib: the checksum does not match the data"},
      {"checksum cut", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x01}, "zlib: the checksum does not match the data"},
  };
  for (const FailureCase& c : cases) expect_detail(deflate::zlib_decompress(c.stream, kNoLimit), c.detail, c.name);

  // The window-size bits are not checked: CMF 0x08 (a 256-byte window) with FLG 0x1D.
  Bytes small_window = good;
  small_window[0] = 0x08;
  small_window[1] = 0x1D;
  auto r = deflate::zlib_decompress(small_window, kNoLimit);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(std::string(r->begin(), r->end()), "hello, hello, hello");
}

}  // namespace
}  // namespace qv
