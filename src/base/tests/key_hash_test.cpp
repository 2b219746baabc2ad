/*
 * Checks SipHash 2-4 and 1-3 against fixed vectors, and 2-4 also against libsodium, then the two
 * hashes built for table keys. key_hash takes no key and must give fixed values, while keyed_hash
 * depends on a SipKeys pair. KeyedHasher draws such a pair when constructed and serves as the
 * hasher of standard containers. The expected keyed values are rebuilt from siphash13 over
 * hand-framed bytes, so the SipHash checks carry the later ones.
 */
#include "base/key_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/siphash.h"

namespace qv::hash {
namespace {

// The reference key 00 01 ... 0f and messages 00 01 ... (n - 1).
constexpr SipKeys kReferenceKeys = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Gives the bytes 0, 1, 2 and so on; a NUL comes first in any non-empty result, so it must be
// handled with its length and not as a C string.
std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, ReferenceVectors) {
  const struct {
    std::size_t length;
    std::uint64_t sip24;
    std::uint64_t sip13;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL, 0xabac0158050fc4dcULL},  {1, 0x74f839c593dc67fdULL, 0xc9f49bf37d57ca93ULL},
      {7, 0xab0200f58b01d137ULL, 0xd3927d989bb11140ULL},  {8, 0x93f5f5799a932462ULL, 0x369095118d299a8eULL},
      {9, 0x9e0082df0ba9e4b0ULL, 0x25a48eb36c063de4ULL},  {15, 0xa129ca6149be45e5ULL, 0xd320d86d2a519956ULL},
      {63, 0x958a324ceb064572ULL, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash24(kReferenceKeys, counting(c.length)), c.sip24) << c.length;
    EXPECT_EQ(siphash13(kReferenceKeys, counting(c.length)), c.sip13) << c.length;
  }
}

TEST(SipHash, TwoFourMatchesLibsodiumShorthash) {
  // sodium_init returns 0 the first time, 1 if it was already done and -1 on failure, so both 0
  // and 1 are accepted.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(2024);
  // Lengths 0 to 40 are taken one by one to meet each tail size, then steps of 37 lead on to 299.
  for (std::size_t n = 0; n < 300; n += (n < 40 ? 1 : 37)) {
    std::uint8_t key[crypto_shorthash_KEYBYTES];
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    std::string message(n, '\0');
    for (auto& c : message) c = static_cast<char>(rng());
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key);
    std::uint64_t expected = 0, k0 = 0, k1 = 0;
    // Reads the 8 bytes as little-endian words: going down from index 7, byte 0 is shifted in last
    // and ends up lowest. The key's two halves become k0 and k1 in the same way.
    for (int i = 7; i >= 0; --i) {
      expected = (expected << 8) | out[i];
      k0 = (k0 << 8) | key[i];
      k1 = (k1 << 8) | key[8 + i];
    }
    EXPECT_EQ(siphash24({k0, k1}, message), expected) << n;
  }
}

TEST(SipHash, PiecesGiveTheWholeMessagesHash) {
  const std::string message = counting(40);
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    // second starts at cut, so the middle piece may be empty, as may the first and last. Pieces
    // that end inside an 8-byte word must be joined with the next write.
    for (std::size_t second = cut; second <= message.size(); second += 5) {
      SipHasher h(kReferenceKeys);
      h.write(std::string_view(message).substr(0, cut));
      h.write(std::string_view(message).substr(cut, second - cut));
      h.write(std::string_view(message).substr(second));
      EXPECT_EQ(h.finish(), siphash13(kReferenceKeys, message)) << cut << " " << second;
    }
  }
  // An integer is its 8 little-endian bytes, wherever it falls.
  SipHasher a(kReferenceKeys);
  // Three bytes are pending when the integer arrives, so it straddles a word boundary.
  a.write("abc");
  a.write_u64(0x0807060504030201ULL);
  EXPECT_EQ(a.finish(), siphash13(kReferenceKeys, "abc\x01\x02\x03\x04\x05\x06\x07\x08"));
  // finish leaves the hasher as it was.
  EXPECT_EQ(a.finish(), a.finish());
}

TEST(KeyHash, Vectors) {
  const struct {
    std::string key;
    std::uint64_t hash;
  } cases[] = {
      {"", 0x974101c964ba25d5ULL},
      {"abc", 0x6230935d9593d046ULL},
      {counting(7), 0xef754028808c60adULL},   // the tail alone
      {counting(8), 0x08b5504cfeee4e8fULL},   // one word
      {counting(9), 0x2c854fbcd30ed699ULL},   // a word and a tail
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_hash(c.key), c.hash) << c.key.size();
    // The same bytes must hash alike whether given as a string or as a byte span.
    const std::vector<std::uint8_t> bytes(c.key.begin(), c.key.end());
    EXPECT_EQ(key_hash(std::span<const std::uint8_t>(bytes)), c.hash);
  }
}

TEST(KeyedHash, LengthPrefixedBytesAndLittleEndianIntegers) {
  const SipKeys keys = {11, 22};
  for (std::size_t n : {0, 1, 7, 8, 9, 31}) {
    const std::string key = counting(n);
    // Builds the expected framing by hand: the length as 8 little-endian bytes, then the key. For
    // n = 31 that is 0x1f, seven zero bytes and the 31 key bytes.
    std::string framed(8, '\0');
    for (int i = 0; i < 8; ++i) framed[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    EXPECT_EQ(keyed_hash(keys, key), siphash13(keys, framed + key)) << n;
  }
  // An integer is hashed as its 8 bytes with no length in front.
  EXPECT_EQ(keyed_hash(keys, std::uint64_t{0x0102030405060708ULL}),
            siphash13(keys, "\x08\x07\x06\x05\x04\x03\x02\x01"));
  // The length prefix keeps an integer key apart from its 8 bytes as a string.
  EXPECT_NE(keyed_hash(keys, std::uint64_t{0}), keyed_hash(keys, std::string(8, '\0')));
  // Other keys, other hashes.
  EXPECT_NE(keyed_hash(keys, "abc"), keyed_hash(SipKeys{11, 23}, "abc"));
}

TEST(KeyedHash, TablesAndThreadsGetTheirOwnKeys) {
  std::set<SipKeys> seen;
  // insert reports false for a pair already present, so a repeated key fails the test.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(table_keys()).second);
  // Another thread draws from a source seeded on its own.
  std::vector<SipKeys> other;
  // join comes before other is read, so the two threads never touch it at once.
  std::thread([&other] {
    for (int i = 0; i < 100; ++i) other.push_back(table_keys());
  }).join();
  for (const auto& k : other) EXPECT_TRUE(seen.insert(k).second);

  KeyedHasher a, b;
  EXPECT_NE(a.keys(), b.keys());
  EXPECT_NE(a("row"), b("row"));
  EXPECT_EQ(a("row"), static_cast<std::size_t>(keyed_hash(a.keys(), "row")));
  // The signed value is hashed by its 64-bit pattern, and -1 has all bits set.
  EXPECT_EQ(a(std::int64_t{-1}), a(std::uint64_t{UINT64_MAX}));
  // A copied table keeps its keys.
  const KeyedHasher c = a;
  EXPECT_EQ(c.keys(), a.keys());
}

TEST(KeyedHash, HashesTheKeysOfAStandardSet) {
  // Lookup by string_view needs both the hasher and the equality to accept other types, hence
  // std::equal_to<>. It also relies on a view and a string with the same text hashing alike.
  std::unordered_set<std::string, KeyedHasher, std::equal_to<>> set;
  for (int i = 0; i < 500; ++i) set.insert("key " + std::to_string(i));
  EXPECT_EQ(set.size(), 500U);
  EXPECT_TRUE(set.contains(std::string_view("key 499")));  // looked up without a std::string
  EXPECT_FALSE(set.contains(std::string_view("key 500")));
  std::unordered_set<std::int64_t, KeyedHasher> rowids = {-5, 0, 7};
  EXPECT_TRUE(rowids.contains(-5));
}

}  // namespace
}  // namespace qv::hash
