/*
 * Pins the log record codec: the bytes each kind encodes to, what decoding gives back, and which
 * damage it refuses. Bodies come from a fixed list or a seeded generator, are encoded by appending
 * to a vector or through a sink, and are held to fixed bytes or to a second encoder written field
 * by field here. The damage tests start from a well-formed record, change a few bytes and usually
 * reseal the checksum, so that decoding gets as far as the check under test. Sizes, buffer growth,
 * the end of a log, key lists and touched pages have small tests of their own, and no test depends
 * on state left by another.
 */
#include "wal/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/checksum.h"
#include "wal/writer.h"

namespace qv::wal {
namespace {

// The span leaves out the terminating zero and owns nothing; callers pass string literals, which
// outlive every use.
ByteSpan text(const char* s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }

// The whole message is compared, not just the code, because many different checks report kCorrupt
// and only the text tells which one fired. A failed ASSERT leaves this helper only; the calling
// test goes on.
void expect_corrupt(ByteSpan bytes, const std::string& detail) {
  auto r = Record::decode(bytes);
  ASSERT_FALSE(r) << detail;
  EXPECT_EQ(r.error().extended_code, code::kCorrupt);
  EXPECT_EQ(r.error().detail(), detail);
}

// Fixes up the checksum after a test changes bytes behind it.
void reseal(ByteVec& rec) {
  // Some tests declare more bytes than the vector holds, so the declared length is capped at the
  // real size to keep the checksum from reading past the end.
  const std::uint64_t length = std::min<std::uint64_t>(bytes::load_le(rec.data(), 4), rec.size());
  // Below 8 the unsigned subtraction on the next line would wrap around.
  if (length < 8) return;
  bytes::store_le(rec.data() + 4, 4, checksum::crc32(ByteSpan(rec).subspan(8, length - 8)));
}

// The four-iterator form also compares lengths, so a prefix does not pass as equal.
bool same_bytes(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A record body of every kind, in the order of their kinds' list below.
std::vector<RecordBody> one_of_each_kind(ByteSpan image, ByteSpan keys, ByteSpan note, std::uint32_t padding) {
  // There are 17 bodies for 16 variant alternatives: SplitImages comes twice, since its flag
  // selects between two stored kinds. Tests pair these entries by index with their own tables, so
  // a new entry needs a matching one at the same place in each.
  return {
      InsertRow{1, 2, text("row")},
      DeleteRow{1, 2, text("key")},
      DeleteRows{1, 2, keys},
      UpdateInPlace{1, 2, 7, text("key"), text("value")},
      CompactLeaf{1, 2, image, 99},
      SplitImages{1, 2, 3, 4, image, text("r"), {}, true},
      SplitImages{1, 2, 3, 4, {}, {}, image, false},
      SplitLeaf{1, 2, 3, 4, 5, 6, 7, 8, text("sep"), text("rows")},
      PageImage{9, image},
      BulkBuilt{{10, 11, 12}},
      PageWritten{13},
      PageFreed{14},
      Commit{15},
      Abort{},
      Checkpoint{4096, 0},
      Note{note},
      Padding{padding},
  };
}

TEST(LogRecord, EveryVariantRoundTrips) {
  const ByteVec image(100, 0x5A);
  // A key list opens with a 32-bit little-endian count, here 2, and each put_bytes then adds one
  // length-prefixed key. The count is not updated by adding keys.
  ByteVec keys = {2, 0, 0, 0};
  record::put_bytes(keys, text("k1"));
  record::put_bytes(keys, text("key2"));
  const std::vector<RecordBody> bodies = one_of_each_kind(image, keys, {}, 24);
  // SplitImages with the flag set is kind 6 and comes before the one without it, kind 5. Together
  // the entries use each number from 1 to 17 once.
  const std::uint8_t kinds[] = {1, 2, 17, 3, 4, 6, 5, 16, 7, 15, 8, 9, 10, 11, 12, 13, 14};
  ByteVec log;
  // Each record's lsn is the previous one plus its encoded length, so a record at offset n of the
  // buffer has lsn n + 8.
  std::uint64_t lsn = 8;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    Record r{bodies[i], lsn, 100 + i, 0};
    EXPECT_EQ(r.kind(), kinds[i]);
    auto length = r.encode(log);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length % 8, 0u);
    lsn += *length;
  }
  // Decode them back one after the other from the shared buffer.
  ByteSpan rest = log;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto decoded = Record::decode(rest);
    ASSERT_TRUE(decoded && *decoded) << i << (decoded ? "" : decoded.error().detail());
    const Record& r = **decoded;
    EXPECT_EQ(r.body.index(), bodies[i].index()) << i;
    EXPECT_EQ(r.kind(), kinds[i]);
    EXPECT_EQ(r.txn, 100 + i);
    ByteVec again;
    ASSERT_TRUE(r.encode(again));
    // Encoding the decoded record again and comparing bytes catches a field that decoding dropped
    // or mixed up, which the index and kind checks above would miss.
    EXPECT_TRUE(same_bytes(again, rest.first(r.length))) << i;
    rest = rest.subspan(r.length);
  }
  EXPECT_TRUE(rest.empty());
  // No bytes left is the normal end of a log: decode succeeds and returns an empty optional rather
  // than an error.
  EXPECT_FALSE(*Record::decode(rest));

  auto list = record::key_list(keys).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(same_bytes(list[1], text("key2")));
}

// Two digits make one byte, so "38" gives 56. The bound i + 1 leaves out a last unpaired digit.
ByteVec from_hex(const std::string& hex) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Room for records at the end of a vector whose new bytes are set to 0xCC
// first, so that a byte the record leaves unwritten shows.
class FilledTail final : public RecordSink {
 public:
  // Keeps a reference, so the vector must outlive the sink.
  explicit FilledTail(ByteVec& out) : out_(out) {}
  // The pointer returned is good only until the vector next grows, so a record has to be written
  // before more room is asked for.
  std::uint8_t* room(std::uint64_t length) override {
    ++asked;
    // Room starts at the current end, which keeps bytes already in the vector in front of the
    // record.
    const std::size_t start = out_.size();
    out_.resize(start + length, 0xCC);
    return out_.data() + start;
  }
  // Lets tests check that a record asks for all its room in one call, and that a refused record
  // asks for none.
  int asked = 0;

 private:
  ByteVec& out_;
};

// The bytes each kind of record is stored as, lsn, transaction and durable
// point included, with payloads of odd sizes so the padding shows. Other
// processes and older builds read these bytes: they never change. The same
// bytes come out whether a record is appended to a vector or written into
// room holding other bytes (the log's own buffer).
TEST(LogRecord, StoredBytesOfEveryKind) {
  const ByteVec image(5, 0x5A);
  ByteVec keys = {2, 0, 0, 0};
  record::put_bytes(keys, text("k1"));
  record::put_bytes(keys, text("key2"));
  const std::vector<RecordBody> bodies = one_of_each_kind(image, keys, text("n"), 27);
  const char* const stored[] = {
      "380000002f5a7d4608070605040302000000f0e0d0c0b0a001080706050403020100000000000000020000000000000003000000726f7700",
      "3800000005a3d5b808170605040302000100f0e0d0c0b0a0020017060504030201000000000000000200000000000000030000006b657900",
      "48000000c0ccfdc108270605040302000200f0e0d0c0b0a01100000000000000010000000000000002000000000000001200000002000000020000006b31040000006b6579320000",
      "480000002fc1bb1208370605040302000300f0e0d0c0b0a003f03606050403020100000000000000020000000000000007000000030000006b65790500000076616c756500000000",
      "48000000311f258a08470605040302000400f0e0d0c0b0a004e846060504030201000000000000000200000000000000050000005a5a5a5a5a630000000000000000000000000000",
      "580000005af6a90308570605040302000500f0e0d0c0b0a006000000000000000100000000000000020000000000000003000000000000000400000000000000050000005a5a5a5a5a010000007200000000000000000000",
      "5800000041d1084e08670605040302000600f0e0d0c0b0a005d866060504030201000000000000000200000000000000030000000000000004000000000000000000000000000000050000005a5a5a5a5a00000000000000",
      "7000000092f962b208770605040302000700f0e0d0c0b0a010d07606050403020100000000000000020000000000000003000000000000000400000000000000050000000000000006000000000000000700000000000000080000000300000073657004000000726f77730000000000",
      "380000001fd93a7208870605040302000800f0e0d0c0b0a007000000000000000900000000000000050000005a5a5a5a5a00000000000000",
      "380000008933fbbd08970605040302000900f0e0d0c0b0a00fc09606050403020a000000000000000b000000000000000c00000000000000",
      "280000006e4d135608a70605040302000a00f0e0d0c0b0a008b8a606050403020d00000000000000",
      "28000000803a8daf08b70605040302000b00f0e0d0c0b0a009000000000000000e00000000000000",
      "28000000e50980e308c70605040302000c00f0e0d0c0b0a00aa8c606050403020f00000000000000",
      "20000000af467ee208d70605040302000d00f0e0d0c0b0a00ba0d60605040302",
      "30000000bc31ac9b08e70605040302000e00f0e0d0c0b0a00c0000000000000000100000000000000000000000000000",
      "2800000029721ec908f70605040302000f00f0e0d0c0b0a00d90f60605040302010000006e000000",
      "40000000efba941b08070705040302001000f0e0d0c0b0a00e880607050403020000000000000000000000000000000000000000000000000000000000000000"
  };
  // The loop indexes both lists with i, so a length mismatch must stop the test here.
  ASSERT_EQ(bodies.size(), std::size(stored));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The bytes of this lsn all differ, so a swapped or shifted byte cannot go unseen.
    const std::uint64_t lsn = 0x0002030405060708ull + i * 4096;
    // Every third record says a durable point too large for its seven bytes, stored as 0.
    const std::uint64_t durable = i % 3 == 2 ? (std::uint64_t{1} << 56) + i : lsn - 8 * i;
    const Record r{bodies[i], lsn, 0xA0B0C0D0E0F00000ull + i, durable};
    const ByteVec want = from_hex(stored[i]);
    // The leading byte shows that encode appends. It also shows that padding counts from the
    // record's start: the first record is 55 bytes unpadded, and 1 + 55 is already a multiple of
    // 8, yet it must still grow to 56.
    ByteVec appended = {0xEE};
    ASSERT_EQ(r.encode(appended).value(), want.size()) << i;
    EXPECT_TRUE(same_bytes(ByteSpan(appended).subspan(1), want)) << i;

    ASSERT_EQ(r.encoded_length().value(), want.size()) << i;
    ByteVec unset = {0xCC};
    FilledTail tail(unset);
    Record other = r;
    other.lsn = other.txn = other.durable = 1;  // encode_into takes the header fields it is given
    ASSERT_EQ(other.encode_into(tail, lsn, r.txn, durable).value(), want.size()) << i;
    // The room was filled with 0xCC, so this also proves that the padding bytes are written as
    // zeros and not merely left alone.
    EXPECT_TRUE(same_bytes(ByteSpan(unset).subspan(1), want)) << i;
    EXPECT_EQ(tail.asked, 1);
  }
}

// A body of the kind `kind` (an index of RecordBody) with random fields,
// its byte strings cut from `pool`.
RecordBody random_body(std::size_t kind, std::mt19937_64& rng, ByteSpan pool) {
  // The fields below are drawn inside braces, which C++ evaluates left to right, so a given seed
  // gives the same records each time.
  auto u64 = [&] { return rng(); };
  auto u32 = [&] { return static_cast<std::uint32_t>(rng()); };
  auto span = [&] {
    // About one string in 16 may be nearly as long as the pool; the others stay under 300 bytes.
    // The pool must hold at least 300 bytes, or the modulus on the next line could be zero or
    // wrap.
    const std::size_t n = rng() % 16 == 0 ? rng() % pool.size() : rng() % 300;
    // The slice stays within the pool: with 1000 bytes and n = 299 the start is at most 700 and
    // the end at most 999.
    return pool.subspan(rng() % (pool.size() - n), n);
  };
  switch (kind) {
    case 0: return InsertRow{u64(), u64(), span()};
    case 1: return DeleteRow{u64(), u64(), span()};
    case 2: return DeleteRows{u64(), u64(), span()};
    case 3: return UpdateInPlace{u64(), u64(), u32(), span(), span()};
    case 4: return CompactLeaf{u64(), u64(), span(), u64()};
    case 5: return SplitImages{u64(), u64(), u64(), u64(), span(), span(), span(), rng() % 2 == 0};
    case 6: return SplitLeaf{u64(), u64(), u64(), u64(), u64(), u64(), u64(), u32(), span(), span()};
    case 7: return PageImage{u64(), span()};
    case 8: return BulkBuilt{{u64(), u64(), u64()}};
    case 9: return PageWritten{u64()};
    case 10: return PageFreed{u64()};
    case 11: return Commit{u64()};
    case 12: return Abort{};
    case 13: return Checkpoint{u64(), u64()};
    case 14: return Note{span()};
    // Any index past 14 lands here, so an alternative added to RecordBody would quietly become
    // Padding if the test below did not pin their number.
    default: return Padding{static_cast<std::uint32_t>(rng() % 1000)};
  }
}

// A record's bytes put together field by field, as the format lays them
// out, apart from the encoder: the reference the random records below are
// held to.
ByteVec reference_encoding(const Record& r) {
  ByteVec payload;
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto span = [&](ByteSpan b) {
    // The length goes first as 32 bits, so an empty string still takes four bytes.
    u32(static_cast<std::uint32_t>(b.size()));
    payload.insert(payload.end(), b.begin(), b.end());
  };
  // Zero is not a defined kind, so a body that no branch matches would not pass for a valid
  // record.
  std::uint8_t kind = 0;
  if (const auto* b = std::get_if<InsertRow>(&r.body)) {
    // The comma operators run left to right, so the order of the calls is the order of the fields
    // in the payload, here and in the branches below.
    kind = 1, u64(b->tree), u64(b->page), span(b->row);
  } else if (const auto* b = std::get_if<DeleteRow>(&r.body)) {
    kind = 2, u64(b->tree), u64(b->page), span(b->key);
  } else if (const auto* b = std::get_if<DeleteRows>(&r.body)) {
    kind = 17, u64(b->tree), u64(b->page), span(b->keys);
  } else if (const auto* b = std::get_if<UpdateInPlace>(&r.body)) {
    kind = 3, u64(b->tree), u64(b->page), u32(b->column), span(b->key), span(b->value);
  } else if (const auto* b = std::get_if<CompactLeaf>(&r.body)) {
    kind = 4, u64(b->tree), u64(b->page), span(b->image), u64(b->written_against);
  } else if (const auto* b = std::get_if<SplitImages>(&r.body)) {
    // The flag has no byte in the payload; the kind number alone carries it.
    kind = b->flag ? 6 : 5, u64(b->tree), u64(b->left), u64(b->right), u64(b->parent);
    span(b->left_image), span(b->right_image), span(b->parent_image);
  } else if (const auto* b = std::get_if<SplitLeaf>(&r.body)) {
    kind = 16, u64(b->tree), u64(b->left), u64(b->right), u64(b->parent), u64(b->right_sibling);
    u64(b->max_cts), u64(b->written_against), u32(b->kept_left), span(b->separator), span(b->right_rows);
  } else if (const auto* b = std::get_if<PageImage>(&r.body)) {
    kind = 7, u64(b->page), span(b->image);
  } else if (const auto* b = std::get_if<BulkBuilt>(&r.body)) {
    kind = 15, u64(b->values[0]), u64(b->values[1]), u64(b->values[2]);
  } else if (const auto* b = std::get_if<PageWritten>(&r.body)) {
    kind = 8, u64(b->page);
  } else if (const auto* b = std::get_if<PageFreed>(&r.body)) {
    kind = 9, u64(b->page);
  } else if (const auto* b = std::get_if<Commit>(&r.body)) {
    kind = 10, u64(b->value);
  } else if (std::holds_alternative<Abort>(r.body)) {
    kind = 11;
  } else if (const auto* b = std::get_if<Checkpoint>(&r.body)) {
    kind = 12, u64(b->redo_lsn), u64(b->reserved);
  } else if (const auto* b = std::get_if<Note>(&r.body)) {
    kind = 13, span(b->data);
  } else if (const auto* b = std::get_if<Padding>(&r.body)) {
    // The count is not stored, only that many zero bytes. A count of 27 gives 32 + 27 = 59 bytes,
    // which rounds up to 64.
    kind = 14, payload.resize(b->count, 0);
  }
  ByteVec out(record::kHeaderSize, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  // Rounds up to a multiple of 8 with zeros: 55 becomes 56, and 56 stays as it is.
  out.resize((out.size() + 7) / 8 * 8, 0);
  // The stored length covers header, payload and padding, so it is set after the rounding.
  bytes::store_le(out.data(), 4, out.size());
  bytes::store_le(out.data() + 8, 8, r.lsn);
  bytes::store_le(out.data() + 16, 8, r.txn);
  out[24] = kind;
  // The kind and the durable point share one 8-byte word, which leaves seven bytes for the point.
  // A value of 2^56 or more does not fit and is stored as 0 instead of being cut short.
  bytes::store_le(out.data() + 25, 7, r.durable < (std::uint64_t{1} << 56) ? r.durable : 0);
  // This must come last: the checksum covers everything from byte 8 on, including kind, durable
  // point and padding. The length and the checksum itself lie outside it.
  bytes::store_le(out.data() + 4, 4, checksum::crc32(ByteSpan(out).subspan(8)));
  return out;
}

// Records of every kind with random fields and byte strings of random
// lengths (some longer than the log's buffer) encode into a sink as the
// reference lays them out, header fields included, at the length
// encoded_length gives; encode appends the same bytes.
TEST(LogRecord, RandomRecordsOfEveryKindEncodeAsTheFormatLaysThemOut) {
  // The fixed seed makes a failing round come out the same on the next run.
  std::mt19937_64 rng(20270102);
  ByteVec pool(3 * writer::kBufferCapacity);
  for (std::uint8_t& b : pool) b = static_cast<std::uint8_t>(rng());
  // Stops the build when a kind is added, until random_body and reference_encoding have been
  // looked at too.
  static_assert(std::variant_size_v<RecordBody> == 16);
  for (int round = 0; round < 4000; ++round) {
    // Kinds take turns, so 4000 rounds give each of the 16 alternatives 250 records.
    const std::size_t kind = static_cast<std::size_t>(round) % std::variant_size_v<RecordBody>;
    // About half of the durable points are shifted below 2^56 and stored as they are; most of the
    // others are too large and are stored as 0.
    const Record r{random_body(kind, rng, pool), rng(), rng(), rng() >> (rng() % 2 == 0 ? 0 : 8)};
    const ByteVec want = reference_encoding(r);
    ByteVec once = {0xEE};
    FilledTail tail(once);
    ASSERT_EQ(r.encode_into(tail, r.lsn, r.txn, r.durable).value(), want.size()) << round;
    EXPECT_EQ(tail.asked, 1);
    ASSERT_TRUE(same_bytes(ByteSpan(once).subspan(1), want)) << "kind index " << kind << ", round " << round;
    EXPECT_EQ(r.encoded_length().value(), want.size());
    ByteVec appended;
    ASSERT_TRUE(r.encode(appended));
    ASSERT_TRUE(same_bytes(appended, want)) << round;
  }

  // Past the ceiling: MISUSE as encoded_length gives, and no room asked for.
  const ByteVec big(record::kMaxLength);
  ByteVec out;
  FilledTail tail(out);
  auto over = Record{PageImage{3, big}}.encode_into(tail, 8, 1, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().extended_code, code::kMisuse);
  EXPECT_EQ(over.error().detail(), (Record{PageImage{3, big}}.encoded_length().error().detail()));
  // The length is checked before the sink is asked, so a refused record leaves no gap in the log's
  // buffer.
  EXPECT_EQ(tail.asked, 0);
  EXPECT_TRUE(out.empty());
}

TEST(LogRecord, SizesAndTheCeiling) {
  ByteVec out;
  EXPECT_EQ((Record{Abort{}}.encode(out).value()), 32u);
  EXPECT_EQ((Record{Commit{1}}.encode(out).value()), 40u);
  const ByteVec page(8192, 1);
  // 32 + 8 + 4 + 8192 is 8236, padded to 8240.
  EXPECT_EQ((Record{PageImage{3, page}}.encode(out).value()), 8240u);
  EXPECT_EQ((Record{Padding{0}}.encode(out).value()), 32u);

  // PageImage overhead is 32 + 8 + 4: the largest image that fits is 4194304 - 44 - 4 (padding).
  const std::size_t before = out.size();
  // With the 44 bytes of overhead this comes to 4194300, which padding brings to exactly the
  // ceiling.
  ByteVec big(record::kMaxLength - 48);
  auto ok = Record{PageImage{3, big}}.encode(out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, record::kMaxLength);
  EXPECT_TRUE(*Record::decode(ByteSpan(out).subspan(before)));
  const std::size_t after = out.size();
  big.resize(big.size() + 5);  // 4194305 bytes before padding
  auto over = Record{PageImage{3, big}}.encode(out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().extended_code, code::kMisuse);
  // The message gives the padded length: 4194305 rounds up to 4194312.
  EXPECT_EQ(over.error().detail(), "a log record of 4194312 bytes is past the 4194304-byte ceiling");
  // A refused record must leave the buffer as it was, so the records already in it stay usable.
  EXPECT_EQ(out.size(), after);
  auto over_length = Record{PageImage{3, big}}.encoded_length();
  ASSERT_FALSE(over_length);
  EXPECT_EQ(over_length.error().detail(), over.error().detail());
}

// Records encoded one after another into one buffer grow it geometrically,
// not by one record's size at a time (which copied the whole buffer for each).
TEST(LogRecord, BufferGrowsGeometrically) {
  ByteVec out;
  std::size_t growths = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t capacity = out.capacity();
    ASSERT_TRUE(Record{Commit{static_cast<std::uint64_t>(i)}}.encode(out));
    if (out.capacity() != capacity) ++growths;
  }
  EXPECT_EQ(out.size(), 20000u * 40);
  // Doubling from 40 bytes passes the final 800000 after 15 steps (40 * 2^15 = 1310720), well
  // under the limit. Growing by one record at a time would count 20000.
  EXPECT_LE(growths, 24u);
}

TEST(LogRecord, EndOfRecords) {
  // One byte short of the 32-byte header counts as the end of the records, not as damage, whatever
  // the bytes hold.
  EXPECT_FALSE(*Record::decode(ByteVec(31, 0xFF)));
  ByteVec zero_length(64, 0xFF);
  // Only the length field is zeroed: a zero length ends the records even when other bytes follow
  // it.
  std::fill_n(zero_length.begin(), 4, 0);
  EXPECT_FALSE(*Record::decode(zero_length));
}

TEST(LogRecord, DamageIsRefused) {
  ByteVec good;
  // The payload is 8 + 8 + 4 + 7 + 7 = 34 bytes, so the record is 66 bytes padded to 72. The key's
  // length field starts at 32 + 20, after tree, page and column.
  ASSERT_TRUE((Record{UpdateInPlace{1, 2, 3, text("key"), text("val")}, 64, 5}.encode(good)));
  const std::uint32_t stored = bytes::load_le(good.data() + 4, 4);

  // Any byte from 8 on breaks the checksum.
  for (std::size_t at = 8; at < good.size(); ++at) {
    ByteVec bad = good;
    bad[at] ^= 0x10;
    auto r = Record::decode(bad);
    ASSERT_FALSE(r) << at;
    char want[80];
    std::snprintf(want, sizeof want, "a log record's checksum is 0x%08x and its bytes say 0x%08x", stored,
                  checksum::crc32(ByteSpan(bad).subspan(8)));
    // The checksum message is expected even where the flipped byte is the kind, the durable point
    // or padding, so the checksum has to be compared before those fields are judged.
    EXPECT_EQ(r.error().detail(), want) << at;
  }

  // Works on a fresh copy each time and reseals it, so each case meets its own check and not the
  // checksum's.
  auto with = [&](auto change) {
    ByteVec b = good;
    change(b);
    reseal(b);
    return b;
  };
  // 33 is not a multiple of 8, and the 24 below is a multiple but shorter than the header.
  expect_corrupt(with([](ByteVec& b) { b[0] = 33; }), "a log record declares 33 bytes, which is not a legal record length");
  expect_corrupt(with([](ByteVec& b) { b[0] = 24; }), "a log record declares 24 bytes, which is not a legal record length");
  expect_corrupt(with([](ByteVec& b) { bytes::store_le(b.data(), 4, record::kMaxLength + 8); }),
                 "a log record declares 4194312 bytes, which is not a legal record length");
  // 72 + 8 = 80 is a legal length, but the buffer holds only 72 bytes.
  expect_corrupt(with([](ByteVec& b) { b[0] += 8; }), "a log record declares more bytes than the segment holds");
  // The durable point starts at byte 25, so byte 27 is its third byte and a 1 there means 65536,
  // beyond the record's lsn of 64.
  expect_corrupt(with([](ByteVec& b) { b[27] = 1; }),
                 "a log record at lsn 64 says the log was durable to 65536, past the record itself");
  // Kinds 1 to 17 are defined, so these are the values just outside the range and the largest a
  // byte can hold.
  for (int kind : {0, 18, 255}) {
    expect_corrupt(with([&](ByteVec& b) { b[24] = static_cast<std::uint8_t>(kind); }),
                   "a log record has kind " + std::to_string(kind) + ", which this format does not define");
  }
  // A byte-string length past the payload, and padding bytes that are not zero.
  expect_corrupt(with([](ByteVec& b) { b[32 + 20] = 200; }), "a log record's payload ends before its fields do");
  ByteVec padded;
  ASSERT_TRUE((Record{Note{text("abc")}}.encode(padded)));  // 32 + 7, padded with one zero
  ByteVec dirty = padded;
  dirty.back() = 1;
  reseal(dirty);
  expect_corrupt(dirty, "a log record's padding is not zero");
  ByteVec pad;
  ASSERT_TRUE((Record{Padding{16}}.encode(pad)));
  // Byte 40 lies inside the Padding record's own payload, which must be zero just like the filler
  // after other records.
  pad[40] = 1;
  reseal(pad);
  expect_corrupt(pad, "a log record's padding is not zero");
  // A Commit record stretched to 56 bytes leaves 16 bytes unused.
  ByteVec stretched;
  ASSERT_TRUE((Record{Commit{1}}.encode(stretched)));
  // The added bytes are zero and the checksum is right, so only the amount left over, 56 - 32 - 8
  // = 16, gives the record away.
  stretched.resize(56, 0);
  bytes::store_le(stretched.data(), 4, 56);
  reseal(stretched);
  expect_corrupt(stretched, "a log record declares 56 bytes and its payload uses 8, which leaves 16 bytes of padding");
}

// A CompactLeaf payload that ends after its image still decodes, with written_against read as 0.
// The record is built by hand because encoding writes the stamp.
TEST(LogRecord, CompactLeafWithoutItsTrailingStamp) {
  ByteVec old(32, 0);
  ByteVec payload;
  for (std::uint64_t v : {std::uint64_t{4}, std::uint64_t{5}}) {
    const std::size_t at = payload.size();
    payload.resize(at + 8);
    bytes::store_le(payload.data() + at, 8, v);
  }
  record::put_bytes(payload, text("img"));  // 8 + 8 + 7 = 23 bytes, padded to 24
  old.insert(old.end(), payload.begin(), payload.end());
  old.resize(56, 0);
  bytes::store_le(old.data(), 4, 56);
  old[24] = 4;
  reseal(old);
  auto r = Record::decode(old).value();
  ASSERT_TRUE(r);
  const auto& leaf = std::get<CompactLeaf>(r->body);
  EXPECT_EQ(leaf.tree, 4u);
  EXPECT_EQ(leaf.page, 5u);
  EXPECT_EQ(leaf.written_against, 0u);
  EXPECT_TRUE(same_bytes(leaf.image, text("img")));
}

// The pages a record changes, and those of them it gives whole.
TEST(LogRecord, PagesTouched) {
  // One byte is enough: what matters in the cases below is whether an image is empty. An empty one
  // in CompactLeaf or SplitImages leaves its page among the changed but not among the whole, while
  // PageImage gives its page whole even when empty.
  const std::uint8_t bytes[1] = {1};
  const ByteSpan image(bytes);
  struct Case {
    RecordBody body;
    std::vector<std::uint64_t> pages, whole;
  } cases[] = {
      {InsertRow{1, 7, {}}, {7}, {}},
      {CompactLeaf{1, 8, {}, 0}, {8}, {}},
      {CompactLeaf{1, 8, image, 0}, {8}, {8}},
      {SplitImages{1, 2, 3, 4, image, image, {}, false}, {2, 3, 4}, {2, 3}},
      {SplitImages{1, 2, 3, 4, image, image, image, true}, {2, 3, 4}, {2, 3, 4}},
      {SplitLeaf{1, 5, 6, 7, 0, 0, 0, 0, {}, {}}, {5, 6, 7}, {6}},
      {PageImage{9, {}}, {9}, {9}},
      {PageFreed{10}, {}, {}},
      {PageWritten{11}, {}, {}},
      {Commit{1}, {}, {}},
      {UpdateInPlace{1, 12, 0, {}, {}}, {12}, {}},
  };
  // Only the first count entries of the array are compared; the rest are not part of the answer.
  auto list = [](const RecordPages& p) { return std::vector<std::uint64_t>(p.pages.begin(), p.pages.begin() + p.count); };
  for (const auto& c : cases) {
    EXPECT_EQ(list(Record{c.body}.pages()), c.pages);
    EXPECT_EQ(list(Record{c.body}.whole_pages()), c.whole);
  }
}

// The first case names 3 keys with 4 bytes left, though three length fields alone need 12. The
// others are a key of 9 bytes with one present, a stray byte after zero keys, and a list too short
// for its own count.
TEST(LogRecord, KeyListRefusals) {
  struct Case {
    ByteVec list;
    std::string detail;
  } cases[] = {
      {{3, 0, 0, 0, 0, 0, 0, 0}, "a key list names more keys than it holds"},
      {{1, 0, 0, 0, 9, 0, 0, 0, 'a'}, "a log record's payload ends before its fields do"},
      {{0, 0, 0, 0, 7}, "a key list has bytes after its last key"},
      {{1, 0}, "a log record's payload ends before its fields do"},
  };
  for (const auto& c : cases) {
    auto r = record::key_list(c.list);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  EXPECT_TRUE(record::key_list(ByteVec{0, 0, 0, 0})->empty());
  // Keys may be empty: two zero lengths after the count make two keys, not none.
  EXPECT_EQ(record::key_list(ByteVec{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})->size(), 2u);
}

}  // namespace
}  // namespace qv::wal
