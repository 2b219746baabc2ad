/*
 * Checks interior pages from three sides: reading back what a builder wrote, refusing pages whose
 * bytes were changed, and inserting into a finished page. Most tests start from build(), which
 * keeps the separators and child values beside the page image, so that InteriorRef's answers can
 * be compared with the inputs. Lookups are checked against a plain std::upper_bound over the same
 * separators, first on small fixed pages and then on seeded random ones. The damage tests copy a
 * good image, overwrite a field at its byte offset and compare the exact error code and text, so a
 * change to the layout or to a message has to be repeated here.
 */
#include "pool/interior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pool/page.h"

namespace qv::pool {
namespace {

// The span borrows the string's storage and copies nothing, so it holds only while that string is
// alive and unchanged.
ByteSpan as_bytes(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// What went into a page and what came out. There is one more child than there are keys, keys stay
// in the order given, and image stays empty if the build failed.
struct Built {
  std::vector<std::string> keys;
  std::vector<std::uint64_t> children;
  ByteVec image;
};

// The keys may be equal or falling: neither this helper nor the builder checks their order, and
// the tests of validate() rely on that. The spans are taken from b.keys because the parameter has
// been moved from by then.
Built build(std::vector<std::string> keys, std::uint64_t page_size = 8192, std::uint16_t level = 1) {
  Built b;
  b.keys = std::move(keys);
  std::vector<ByteSpan> seps;
  for (const auto& k : b.keys) seps.push_back(as_bytes(k));
  // The <= gives the extra rightmost child. Values are distinct, so a wrong child shows up at
  // once: four keys get 201, 203, 205, 207 and 209.
  for (std::size_t i = 0; i <= b.keys.size(); ++i) b.children.push_back(2 * (100 + i) + 1);
  auto builder = InteriorBuilder::make(page_size, 42, level).value();
  auto image = builder.build(seps, b.children);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
  // and the caller receives an empty image.
  EXPECT_TRUE(image) << (image ? "" : image.error().detail());
  if (image) b.image = std::move(*image);
  return b;
}

// The reference answer: how many separators are <= the key.
std::size_t bisect(const std::vector<std::string>& keys, const std::string& key) {
  // std::string compares bytes as unsigned and puts a prefix before its extensions, which is the
  // order expected of child_for. A key equal to a separator is counted, so with "b" and "d" the
  // key "b" gives 1.
  return std::upper_bound(keys.begin(), keys.end(), key) - keys.begin();
}

void expect_detail(const DbError& e, std::int32_t code, const std::string& detail) {
  EXPECT_EQ(e.extended_code, code);
  EXPECT_EQ(e.detail(), detail);
}

TEST(Interior, BuiltPageReadsBack) {
  // The explicit length keeps the zero byte inside the last key; without it the string would end
  // after "d".
  Built b = build({"apple", "banana", "cherry", std::string("d\0e", 3)});
  auto ref = InteriorRef::parse(b.image).value();
  EXPECT_EQ(ref.count(), 4u);
  EXPECT_EQ(ref.level(), 1);
  EXPECT_EQ(ref.key_columns(), 0);
  EXPECT_EQ(page::tree_of(b.image).value(), 42u);
  EXPECT_TRUE(ref.validate());
  // Slots are 16 bytes from offset 40, with the child in the last 8, so child i is at 48 + 16 × i.
  // The rightmost child has no slot and follows the directory at 40 + 16 × 4 = 104, only 8 past
  // the one before.
  EXPECT_EQ(ref.swip_offsets(), (std::vector<std::size_t>{48, 64, 80, 96, 104}));
  EXPECT_EQ(interior::swip_offsets_of(b.image).value(), ref.swip_offsets());
  for (std::size_t i = 0; i < 4; ++i) {
    auto key = ref.key(i).value();
    EXPECT_EQ(std::string(key.begin(), key.end()), b.keys[i]);
  }
  for (std::size_t i = 0; i <= 4; ++i) EXPECT_EQ(ref.swip(i).value(), b.children[i]);
  EXPECT_EQ(ref.rightmost().value(), b.children[4]);
  // Separator 0 ends at the page end; the heap starts at the last key placed.
  EXPECT_EQ(page::read_u32(b.image, 40).value(), 8192u - 5);
  EXPECT_EQ(ref.heap_start(), 8192u - 5 - 6 - 6 - 3);

  // 104 is the rightmost child's offset from the list above, so rewriting these bytes must change
  // rightmost().
  ASSERT_TRUE(interior::write_swip(b.image, 104, 8));
  EXPECT_EQ(InteriorRef::parse(b.image)->rightmost().value(), 8u);
  // Four separators have slots 0 to 3 and children 0 to 4, so 4 and 5 are the first indexes out of
  // range. They are reported as misuse, not corruption, since the page itself is sound.
  expect_detail(ref.key(4).error(), code::kMisuse, "interior slot 4 does not exist");
  expect_detail(ref.swip_offset(5).error(), code::kMisuse, "interior child 5 does not exist");
}

TEST(Interior, ChildForRoutesEqualKeysRight) {
  Built b = build({"b", "d"});
  auto ref = InteriorRef::parse(b.image).value();
  // A separator equal to the key sends it to the child on the right. "b" followed by a zero byte
  // sorts after "b" and before "d", so it also goes to child 1.
  const std::pair<std::string, std::size_t> cases[] = {
      {"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}, {"e", 2}, {std::string("b\0", 2), 1}, {"", 0}};
  for (const auto& [key, child] : cases) {
    auto r = ref.child_for(as_bytes(key)).value();
    EXPECT_EQ(r.index, child) << key;
    EXPECT_EQ(r.offset, interior::child_offset(child, 2));
    EXPECT_EQ(r.swip, b.children[child]);
  }
  // A page without separators still has one child, which sits at offset 40 where slot 0 would be.
  // Its heap is empty and so starts at the page end.
  Built empty = build({});
  auto none = InteriorRef::parse(empty.image).value();
  EXPECT_EQ(none.swip_offsets(), std::vector<std::size_t>{40});
  EXPECT_EQ(none.child_for(as_bytes("zzz")).value(), (ChildLookup{0, empty.children[0], 40}));
  EXPECT_EQ(none.heap_start(), 8192u);
}

TEST(Interior, ChildForAgreesWithBisection) {
  std::mt19937_64 rng(20240607);
  SCOPED_TRACE("seed 20240607");
  struct Shape {
    const char* name;
    std::size_t count;
    std::string common_prefix;
    std::size_t max_len;
  } shapes[] = {{"spread", 300, "", 12}, {"shared prefix", 200, "prefix__", 6}, {"short", 17, "", 3},
                {"skewed", 250, "", 9}};
  for (const auto& shape : shapes) {
    std::vector<std::string> keys;
    // Twice as many keys are made as separators are wanted: the even positions of the sorted list
    // become separators, and the odd ones remain as probes that fall between them.
    while (keys.size() < shape.count * 2) {
      std::string k = shape.common_prefix;
      const std::size_t len = 1 + rng() % shape.max_len;
      for (std::size_t i = 0; i < len; ++i) k.push_back(static_cast<char>(rng() % 256));
      // Three keys in four begin with the same byte, so most separators crowd at one end of the
      // range. Only this shape needs it, and k[0] exists because len is at least 1.
      if (std::string_view(shape.name) == "skewed" && keys.size() % 4 != 0) k[0] = '\x01';
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::string> seps;
    for (std::size_t i = 0; i < keys.size() && seps.size() < shape.count; i += 2) seps.push_back(keys[i]);
    // The larger page is needed for the worst case: 300 separators of 12 bytes take 48 + 300 × 16
    // + 300 × 12 = 8448 bytes, more than 8192.
    Built b = build(seps, 65536);
    auto ref = InteriorRef::parse(b.image).value();
    ASSERT_TRUE(ref.validate()) << shape.name;
    for (const auto& probe : keys) EXPECT_EQ(ref.child_for(as_bytes(probe))->index, bisect(seps, probe)) << shape.name;
    for (int i = 0; i < 500; ++i) {
      // Keeps anything from none to all of the shared prefix, so probes land before, among and
      // after the separators. The + 1 also keeps the modulus from being zero when the prefix is
      // empty.
      std::string probe = shape.common_prefix.substr(0, rng() % (shape.common_prefix.size() + 1));
      for (std::size_t j = rng() % 10; j > 0; --j) probe.push_back(static_cast<char>(rng() % 256));
      EXPECT_EQ(ref.child_for(as_bytes(probe))->index, bisect(seps, probe)) << shape.name;
    }
  }
}

// Eight bytes big-endian with the sign bit flipped: how a tree keyed by integers orders its separators.
std::string integer_key(std::int64_t v) {
  // With the sign bit flipped, -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, so
  // comparing unsigned bytes gives the signed order.
  const std::uint64_t u = static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(u >> (56 - 8 * i));
  return k;
}

// Separators of every fan-out from 1 up, in shapes that steer a guessed
// position well and badly: integers near zero and near either end of the
// range, spread evenly or bunched, keys sharing their first eight bytes or
// more and ending at varied lengths, keys that are prefixes of others, an
// empty key. Each separator, its neighbours and random keys are looked up.
TEST(Interior, ChildForAgreesWithBisectionOverEveryFanOut) {
  std::mt19937_64 rng(777);
  SCOPED_TRACE("seed 777");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto random_tail = [&](std::size_t most) {
    std::string s(rng() % (most + 1), '\0');
    // Three bytes in four come from just 0x00, 0x01 and 0xFF, which makes keys that share
    // beginnings or extend one another common.
    for (char& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : "\0\1\xff"[rng() % 3]);
    return s;
  };
  const auto shape_key = [&](int shape, std::size_t i) -> std::string {
    switch (shape) {
      // The only shape that uses i: an even spread from -300 in steps of 7 that crosses zero
      // between i = 42 (-6) and i = 43 (1).
      case 0: return integer_key(static_cast<std::int64_t>(i) * 7 - 300);
      case 1: return integer_key(kMax - static_cast<std::int64_t>(rng() % 4000));
      case 2: return integer_key(kMin + static_cast<std::int64_t>(rng() % 4000));
      case 3: return integer_key(static_cast<std::int64_t>(rng()));
      case 4: {  // bunched: most near one value, a few far away
        const std::int64_t v = rng() % 10 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 64);
        return integer_key(v) + (rng() % 2 ? integer_key(static_cast<std::int64_t>(rng())) : std::string());
      }
      // The fixed part is exactly eight bytes, so these keys differ only after their first eight.
      case 5: return "same8byt" + random_tail(12);
      default: return random_tail(10);
    }
  };
  for (int shape = 0; shape <= 6; ++shape) {
    // Goes up by one as far as 40, then by about a fifth: 40, 49, 59 and so on, to keep the run
    // short.
    for (std::size_t fan_out = 1; fan_out <= 700; fan_out += fan_out < 40 ? 1 : 1 + fan_out / 5) {
      std::vector<std::string> seps;
      for (std::size_t i = 0; seps.size() < fan_out && i < 40 * fan_out; ++i) seps.push_back(shape_key(shape, i));
      std::sort(seps.begin(), seps.end());
      // validate() demands strictly rising separators. Dropping duplicates can leave fewer than
      // fan_out, which is why the checks below use seps.size().
      seps.erase(std::unique(seps.begin(), seps.end()), seps.end());
      if (seps.size() > fan_out) seps.resize(fan_out);
      Built b = build(seps, 65536);
      auto ref = InteriorRef::parse(b.image).value();
      ASSERT_TRUE(ref.validate());
      std::vector<std::string> probes;
      for (const std::string& s : seps) {
        probes.push_back(s);
        // Appending a zero byte gives the smallest key greater than s, so it must take the same
        // child as s unless it is itself the next separator.
        probes.push_back(s + std::string(1, '\0'));
        if (!s.empty()) probes.push_back(s.substr(0, s.size() - 1));
        std::string below = s;
        // A last byte of zero cannot be lowered without wrapping to 0xFF and sorting above s, so
        // such a key is left as it is.
        if (!below.empty() && below.back() != 0) --below.back();
        probes.push_back(below);
      }
      // Indexes run to fan_out + 1, so the evenly spread shape is also probed past its last
      // separator.
      for (int i = 0; i < 60; ++i) probes.push_back(shape_key(shape, rng() % (fan_out + 2)));
      for (int i = 0; i < 20; ++i) probes.push_back(random_tail(10));
      probes.push_back(integer_key(kMin));
      probes.push_back(integer_key(kMax));
      probes.push_back("");
      for (const std::string& probe : probes) {
        const std::size_t want = bisect(seps, probe);
        const Result<ChildLookup> got = ref.child_for(as_bytes(probe));
        ASSERT_TRUE(got) << got.error().detail();
        ASSERT_EQ(*got, (ChildLookup{want, b.children[want], interior::child_offset(want, seps.size())}))
            << "shape " << shape << " fan-out " << seps.size();
      }
    }
  }
}

TEST(Interior, ParseRefusesDamagedDirectories) {
  Built good = build({"m"});
  // Each case changes its own copy, so good stays intact for the next one.
  auto with = [&](auto change) {
    ByteVec p = good.image;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    ByteVec page;
    std::string detail;
  } cases[] = {
      {"short", ByteVec(good.image.begin(), good.image.begin() + 47), "an interior page is shorter than its own header"},
      {"leaf", with([](ByteVec& p) { p[12] = 2; }), "page is not an interior page"},
      {"bad kind", with([](ByteVec& p) { p[12] = 9; }), "page kind 9 is not a kind"},
      {"too many slots", with([](ByteVec& p) { bytes::store_le(p.data() + 32, 2, 600); }),
       "an interior page claims 600 slots, which do not fit in 8192 bytes"},
      {"heap inside directory", with([](ByteVec& p) { bytes::store_le(p.data() + 36, 4, 63); }),
       "an interior page's heap starts at 63, outside 64..8192"},
      {"heap past page", with([](ByteVec& p) { bytes::store_le(p.data() + 36, 4, 8193); }),
       "an interior page's heap starts at 8193, outside 64..8192"},
  };
  // With one separator the directory ends at 40 + 16 + 8 = 64, hence the lower heap limit. The
  // 47-byte page is one byte short of the 48 that even a page without separators needs, and 600
  // slots would need 48 + 9600 bytes.
  for (const auto& c : cases) {
    auto r = InteriorRef::parse(c.page);
    ASSERT_FALSE(r) << c.name;
    expect_detail(r.error(), code::kCorrupt, c.detail);
  }
  // Both limits are inclusive. parse() does not compare the heap start with the keys: at 8192 it
  // lies above the one key, at 8191, and the page still parses.
  EXPECT_TRUE(InteriorRef::parse(with([](ByteVec& p) { bytes::store_le(p.data() + 36, 4, 64); })));
  EXPECT_TRUE(InteriorRef::parse(with([](ByteVec& p) { bytes::store_le(p.data() + 36, 4, 8192); })));
}

TEST(Interior, KeyAndOrderDamageIsReported) {
  Built b = build({"a", "b", "c"});
  ByteVec before_heap = b.image;
  bytes::store_le(before_heap.data() + 40 + 16, 4, 100);  // key 1 below the heap
  auto r1 = InteriorRef::parse(before_heap).value();
  expect_detail(r1.key(1).error(), code::kCorrupt, "interior key 1 starts at 100, before the heap");
  // parse() accepted this page; the bad offset comes to light only when key 1 is read, and
  // validate() and the lookup must then pass the failure on.
  EXPECT_FALSE(r1.validate());
  EXPECT_FALSE(r1.child_for(as_bytes("b")));

  ByteVec past_end = b.image;
  // The length is 4 bytes into a slot, so this is slot 2's, at 40 + 32 + 4. Key 2 starts at 8189,
  // and 8189 + 4 = 8193 is one past the page.
  bytes::store_le(past_end.data() + 44 + 32, 4, 4);  // key 2 sits three bytes before the end
  expect_detail(InteriorRef::parse(past_end)->key(2).error(), code::kCorrupt, "interior key 2 runs past the page");

  Built equal = build({"a", "a"});
  expect_detail(InteriorRef::parse(equal.image)->validate().error(), code::kCorrupt,
                "interior slot 1 does not follow the one before it");
  Built falling = build({"b", "a"});
  EXPECT_FALSE(InteriorRef::parse(falling.image)->validate());
}

TEST(Interior, SwipOffsetsOfAnyPage) {
  ByteVec leaf(8192);
  ASSERT_TRUE(page::write_common(leaf, PageKind::Leaf, 0, 1));
  // A leaf has no children to list, which is an empty answer and not an error.
  EXPECT_TRUE(interior::swip_offsets_of(leaf)->empty());
  // The slot count takes two bytes at offset 32, so a 33-byte page holds only half of it.
  ByteVec stub(33);
  stub[12] = 1;
  expect_detail(interior::swip_offsets_of(stub).error(), code::kCorrupt, "page ends before offset 32");
  Built b = build({"x"});
  bytes::store_le(b.image.data() + 32, 2, 1000);
  expect_detail(interior::swip_offsets_of(b.image).error(), code::kCorrupt,
                "an interior page claims more slots than it holds");
  // The kind is the byte at offset 12, so 12 bytes end just before it.
  expect_detail(interior::swip_offsets_of(ByteVec(12)).error(), code::kCorrupt, "page is too short to have a kind");
}

TEST(InteriorBuilder, RefusesWhatCannotBeBuilt) {
  expect_detail(InteriorBuilder::make(64, 1, 1).error(), code::kMisuse,
                "a page of 64 bytes cannot hold an interior page");
  expect_detail(InteriorBuilder::make(8192, 1, 0).error(), code::kMisuse, "an interior page is above level 0");
  auto builder = InteriorBuilder::make(128, 1, 2).value();
  const std::string k = "0123456789";
  const std::vector<ByteSpan> one = {as_bytes(k)};
  const std::uint64_t kids3[] = {1, 3, 5};
  expect_detail(builder.build(one, kids3).error(), code::kMisuse, "3 children need 2 separators, not 1");
  expect_detail(builder.build({}, {}).error(), code::kMisuse, "0 children need 0 separators, not 0");

  // 48 + 16 × 3 + 30 = 126 fits in 128; one more byte does not.
  const std::string k11 = "01234567890";
  // Three equal separators are accepted: fits() and build() look at sizes, not at order.
  std::vector<ByteSpan> three = {as_bytes(k), as_bytes(k), as_bytes(k)};
  EXPECT_TRUE(builder.fits(three));
  const std::uint64_t kids4[] = {1, 3, 5, 7};
  auto page = builder.build(three, kids4);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 128u);
  // The 30 key bytes are packed against the page end, 128 - 30 = 98, just above the directory's
  // end at 96.
  EXPECT_EQ(InteriorRef::parse(*page)->heap_start(), 98u);
  three[2] = as_bytes(k11 + "xx");
  EXPECT_FALSE(builder.fits(three));
  expect_detail(builder.build(three, kids4).error(), code::kMisuse, "the separators do not fit in one interior page");
}

// An insert into a built page gives the bytes a build of the longer lists gives.
TEST(InteriorBuilder, InsertGivesTheBuiltImage) {
  std::mt19937_64 rng(21);
  auto random_key = [&](std::size_t length) {
    std::string k(length, '\0');
    for (char& c : k) c = static_cast<char>(rng());
    return k;
  };
  for (const std::size_t n : {0u, 1u, 2u, 17u, 150u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(random_key(1 + rng() % 30));
    std::sort(keys.begin(), keys.end());
    const Built b = build(keys);
    // Size, tree and level must match the defaults of build(), because the headers are part of the
    // comparison below.
    auto builder = InteriorBuilder::make(8192, 42, 1).value();
    for (const std::size_t index : {std::size_t{0}, n / 2, n}) {
      // Even the largest case fits: 48 + 151 × 16 + 150 × 30 + 64 = 7028 bytes of 8192, so
      // insert() has no reason to decline.
      for (const std::size_t length : {0u, 1u, 9u, 64u}) {
        const std::string separator = random_key(length);
        const std::uint64_t right = 2 * 7777 + 1;
        // The separator goes in by position alone; being random, it need not sort between its
        // neighbours.
        auto inserted = builder.insert(b.image, index, as_bytes(separator), right);
        ASSERT_TRUE(inserted) << inserted.error().detail();
        // Two layers: the outer result carries errors, the inner one is empty when insert()
        // declines to make an image.
        ASSERT_TRUE(*inserted) << "n " << n << " index " << index;
        std::vector<std::string> longer = keys;
        longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(index), separator);
        std::vector<std::uint64_t> children = b.children;
        // The new child belongs to the right of its separator, hence index + 1. Inserting at 0
        // into children 201, 203, 205 gives 201, 15555, 203, 205.
        children.insert(children.begin() + static_cast<std::ptrdiff_t>(index + 1), right);
        std::vector<ByteSpan> seps;
        for (const auto& k : longer) seps.push_back(as_bytes(k));
        EXPECT_EQ(**inserted, builder.build(seps, children).value()) << "n " << n << " index " << index;
      }
    }
  }
}

// No image for a page that would overflow or lays its keys out otherwise.
TEST(InteriorBuilder, InsertRefusesFullAndForeignPages) {
  auto builder = InteriorBuilder::make(128, 42, 1).value();
  const std::string k = "0123456789";
  const std::string k11 = k + "a";
  const std::string k12 = k + "bc";
  const std::vector<ByteSpan> two = {as_bytes(k), as_bytes(k11)};
  const std::uint64_t kids[] = {1, 3, 5};
  const ByteVec page = builder.build(two, kids).value();
  // 48 + 16 × 3 + 21 + 10 = 127 fits; two bytes more do not.
  EXPECT_TRUE(builder.insert(page, 2, as_bytes(k), 7).value());
  EXPECT_FALSE(builder.insert(page, 2, as_bytes(k12), 7).value());
  // With two separators the last place to insert is 2. An index past it gives no image, not an
  // error.
  EXPECT_FALSE(builder.insert(page, 3, as_bytes(k), 7).value());
  // The second key moved one byte down: not how a build packs it.
  ByteVec moved = page;
  const std::size_t second = interior::kSlotsOffset + interior::kSlotSize;
  const std::uint64_t offset = bytes::load_le(moved.data() + second, 4);
  // The key moves from 107 to 106, leaving a one-byte gap before key 0 at 118. The ranges overlap,
  // so memmove is required.
  std::memmove(moved.data() + offset - 1, moved.data() + offset, 11);
  bytes::store_le(moved.data() + second, 4, offset - 1);
  // The heap start has to follow the key, or key 1 would lie before the heap and the page would
  // count as damaged.
  bytes::store_le(moved.data() + interior::kHeapStartOffset, 4, offset - 1);
  ASSERT_TRUE(InteriorRef::parse(moved));
  // The page parses, and the longer lists need only 48 + 48 + 31 = 127 bytes, so it is the layout
  // and not the space that makes insert() decline.
  EXPECT_FALSE(builder.insert(moved, 0, as_bytes(k), 7).value());
}

}  // namespace
}  // namespace qv::pool
