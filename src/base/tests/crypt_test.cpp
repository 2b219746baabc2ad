/*
 * Checks the ciphers, authenticators, key derivation step and key holders under base/crypt.
 * Published vectors fix the absolute answers, while OpenSSL and libsodium serve as oracles for
 * random inputs. The tests build upwards: single ChaCha blocks, then streams, then Poly1305, then
 * the AEAD that joins them. Where several kernels exist, the ones the processor offers are run by
 * name against the portable code or libsodium. Random inputs come from generators with fixed
 * seeds, and failure messages carry the round or length needed to find the case again.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/cpu.h"
#include "base/crypt/aead.h"
#include "base/crypt/chacha.h"
#include "base/crypt/kdf.h"
#include "base/crypt/poly1305.h"
#include "base/hash.h"
#include "base/sha3.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Test vectors are written as hexadecimal text with spaces; the lenient
// decoder (tested below on its own) reads them.
Bytes hx(std::string_view text) { return crypt::hex_bytes(text); }

// Decodes into an array of exactly N bytes. A vector of the wrong length is reported as a failure,
// and the copy is bounded by the shorter size, with zeros in the rest, so a typing slip cannot
// read or write out of range.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  const Bytes b = hx(text);
  EXPECT_EQ(b.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The generator is shared by reference, so inputs depend on the order of draws: adding or moving
// one draw in a test changes the later inputs of that test.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array(std::mt19937& rng) {
  std::array<std::uint8_t, N> a;
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  return a;
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

const auto kKey00to1f = fixed<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const auto kKey80to9f = fixed<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kAeadAd = hx("50515253c0c1c2c3c4c5c6c7");

// Fixture for the tests that call libsodium, which has to be initialized before use. The suites
// below take it under other names through aliases.
class Sodium : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 if it has already run and -1 on failure, so a second
  // suite in the same process still passes.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// ---- ChaCha20 and HChaCha20 ----

TEST(ChaCha12, PublishedKeystreamOfTheZeroKeyAndIv) {
  // The published 12-round keystream of the all-zero 256-bit key and IV, the
  // first two blocks (counters 0 and 1): with a zero nonce the 32-bit counter
  // layout gives the blocks of the 64-bit one.
  const std::array<std::uint8_t, 32> zero_key{};
  const std::array<std::uint8_t, 12> zero_nonce{};
  EXPECT_EQ(hash::to_hex(crypt::chacha::block(zero_key, 0, zero_nonce, 12)),
            "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c793a629f2ca0"
            "de6919610be82f411326be");
  EXPECT_EQ(hash::to_hex(crypt::chacha::block(zero_key, 1, zero_nonce, 12)),
            "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b442258dcda14cf111c602b8971b8cc843e91e46ca90"
            "5151c02744a6b017e69316");
  // Twenty rounds stay the default.
  EXPECT_EQ(crypt::chacha::block(kKey00to1f, 1, zero_nonce), crypt::chacha::block(kKey00to1f, 1, zero_nonce, 20));
}

TEST(ChaCha20, KnownAnswers) {
  // RFC 8439 2.3.2: one block.
  const auto block = crypt::chacha::block(kKey00to1f, 1, fixed<12>("000000090000004a00000000"));
  EXPECT_EQ(hash::to_hex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de"
            "164eb9cbd083e8a2503c4e");
  // RFC 8439 2.4.2: 114 bytes, the last block partial.
  Bytes data = text_bytes(kSunscreen);
  // The cipher works in place and begins at counter 1. The 114 bytes are one whole block and 50
  // bytes of the next.
  crypt::chacha::apply(kKey00to1f, 1, fixed<12>("000000000000004a00000000"), data);
  EXPECT_EQ(hash::to_hex(data),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
            "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b"
            "8eedf2785e42874d");
  // HChaCha20 test vector of the XChaCha20 construction.
  const auto sub = crypt::chacha::hchacha20(kKey00to1f, fixed<16>("000000090000004a0000000031415927"));
  EXPECT_EQ(hash::to_hex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(ChaCha20, StreamUsesConsecutiveBlocksAndWraps) {
  const auto nonce = fixed<12>("0102030405060708090a0b0c");
  struct Case {
    std::uint32_t counter;
    // Length 65 from counter 7 needs block 7 and one byte of block 8. Length 128 from 0xffffffff
    // needs that block and then block 0.
    std::size_t length;
  } cases[] = {{7, 65}, {0xffffffffu, 128}, {0, 0}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes expected;
    for (std::uint32_t k = 0; expected.size() < c.length; ++k) {
      const auto b = crypt::chacha::block(kKey80to9f, c.counter + k, nonce);  // wraps past 2^32 - 1
      expected.insert(expected.end(), b.begin(), b.end());
    }
    // Whole blocks were appended, so the surplus of the last one is cut off: for length 65, 128
    // bytes become 65.
    expected.resize(c.length);
    // XOR with zeros leaves the bare keystream, which can be compared with the blocks directly.
    Bytes data(c.length, 0);
    crypt::chacha::apply(kKey80to9f, c.counter, nonce, data);
    EXPECT_EQ(data, expected);
  }
}

TEST(ChaCha20, StreamMatchesOpenSsl) {
  std::mt19937 rng(8439);
  for (int round = 0; round < 30; ++round) {
    const auto key = random_array<32>(rng);
    const auto nonce = random_array<12>(rng);
    // Counters below 1000 and at most 599 bytes, which is ten blocks, keep the counter far from
    // wrapping; the wrap is covered by the test above.
    const std::uint32_t counter = rng() % 1000;
    const Bytes plain = random_bytes(rng, rng() % 600);
    Bytes ours = plain;
    crypt::chacha::apply(key, counter, nonce, ours);

    // OpenSSL's IV is the 32-bit counter (little-endian) followed by the nonce.
    std::array<std::uint8_t, 16> iv{};
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    // The spare byte keeps the output pointer non-null when the plaintext is empty; the resize
    // below cuts the buffer to the length OpenSSL reports.
    Bytes theirs(plain.size() + 1);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    theirs.resize(static_cast<std::size_t>(len));
    ASSERT_EQ(ours, theirs) << "round " << round;
  }
}

// Every kernel the processor has gives the portable stream, for lengths
// around the block and vector sizes, misaligned buffers and counters that
// wrap inside a vector of blocks; bytes around the buffer stay as they were.
TEST(ChaCha20, EveryKernelGivesThePortableStream) {
  std::mt19937 rng(20);
  const auto key = random_array<32>(rng);
  const auto nonce = random_array<12>(rng);
  // The lengths sit on and beside multiples of the 64-byte block, such as 512 (8 blocks) and 1024
  // (16 blocks), where code that works on several blocks at once hands over to its tail.
  const std::size_t lengths[] = {0,   1,   63,  64,   65,   127,  128,  129,  200,  511,  512,  513,
                                 575, 640, 767, 1023, 1024, 1025, 1535, 1600, 2048, 4095, 8192, 8244};
  // From 0xfffffff9 the eighth block has counter 0, since 0xfffffff9 + 7 = 2^32, so the wrap falls
  // inside a group of eight. From 0xffffffff it falls after the first block.
  const std::uint32_t counters[] = {0, 1, 0xfffffff9u, 0xffffffffu};
  for (auto kernel : {crypt::chacha::Kernel::Avx2, crypt::chacha::Kernel::Avx512}) {
    // A kernel the processor lacks is passed over without a failure, so a pass on one machine
    // covers only the kernels found there.
    if (!crypt::chacha::kernel_available(kernel)) continue;
    for (std::size_t length : lengths) {
      for (std::size_t offset : {0u, 1u, 7u, 33u}) {
        // One counter is drawn for each length and offset, so the combinations are sampled rather
        // than run in full.
        const std::uint32_t counter = counters[rng() % std::size(counters)];
        // The buffer has offset bytes before the span and 40 after it. Both copies start equal and
        // are compared whole, so a write outside the span by the tested kernel shows up as a
        // difference.
        const Bytes original = random_bytes(rng, length + offset + 40);
        Bytes expected = original, got = original;
        const auto span_at = [&](Bytes& b) { return std::span(b).subspan(offset, length); };
        crypt::chacha::apply_with(crypt::chacha::Kernel::Portable, key, counter, nonce, span_at(expected));
        crypt::chacha::apply_with(kernel, key, counter, nonce, span_at(got));
        ASSERT_EQ(got, expected) << "kernel " << static_cast<int>(kernel) << " length " << length << " offset "
                                 << offset << " counter " << counter;
      }
    }
  }
}

TEST(Portable, SwitchLeavesOnlyThePortableKernels) {
  const char* forced = std::getenv("QV_PORTABLE_CRYPTO");
  // Unset, empty and "0" count as off. The test does not set the variable itself, so it checks
  // something only when the process is started with the switch on.
  if (forced == nullptr || std::string_view(forced).empty() || std::string_view(forced) == "0") {
    GTEST_SKIP() << "QV_PORTABLE_CRYPTO is not set";
  }
  EXPECT_EQ(crypt::chacha::chosen_kernel(), crypt::chacha::Kernel::Portable);
  EXPECT_EQ(crypt::poly1305::chosen_kernel(), crypt::Poly1305Kernel::Portable);
  EXPECT_EQ(hash::sha256_chosen_kernel(), hash::Sha256Kernel::Portable);
  EXPECT_EQ(sha3::keccak_chosen_kernel(), sha3::KeccakKernel::Portable);
  // The processor flags must read as absent too, not just the kernel choices, so that code which
  // consults them directly also stays on the portable path.
  EXPECT_FALSE(cpu::features().avx2 || cpu::features().sha || cpu::features().bmi1 || cpu::features().bmi2);
}

// ---- Poly1305 ----

using Poly1305Test = Sodium;

TEST_F(Poly1305Test, KnownAnswersIncludingReductionEdges) {
  // Numbers are little-endian, so r1 is r = 1 and r2 is r = 2. The key is r followed by s, 16
  // bytes each.
  const std::string r1 = "01" + std::string(30, '0');
  const std::string r2 = "02" + std::string(30, '0');
  const std::string zeros = std::string(32, '0');
  const std::string ffs = std::string(32, 'f');
  // Traced for r = 2, s = 0 and sixteen ff bytes: the block with its added top bit is 2^128 - 1 +
  // 2^128 = 2^129 - 1, doubled it is 2^130 - 2, and less 2^130 - 5 it is 3. The message starting
  // with fd gives 2^130 - 6, just below the modulus, so it must not be reduced; its low 128 bits
  // are fa ff .. ff.
  struct Case {
    std::string key;
    std::string message;
    std::string tag;
  } cases[] = {
      // RFC 8439 2.5.2.
      {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
       hash::to_hex(text_bytes("Cryptographic Forum Research Group")), "a8061dc1305136c6c22b8baf0c0127a9"},
      // RFC 8439 A.3 #5 to #9: sums that land on or just past 2^130 - 5.
      {r2 + zeros, ffs, "03" + std::string(30, '0')},
      {r2 + ffs, "02" + std::string(30, '0'), "03" + std::string(30, '0')},
      {r1 + zeros, ffs + "f0" + std::string(30, 'f') + "11" + std::string(30, '0'), "05" + std::string(30, '0')},
      {r1 + zeros, ffs + "fb" + repeat("fe", 15) + repeat("01", 16), zeros},
      {r2 + zeros, "fd" + std::string(30, 'f'), "fa" + std::string(30, 'f')},
      // An empty message leaves s.
      {r1 + "00112233445566778899aabbccddeeff", "", "00112233445566778899aabbccddeeff"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    const auto key = fixed<32>(c.key);
    const Bytes msg = hx(c.message);
    EXPECT_EQ(hash::to_hex(crypt::poly1305::tag(key, msg)), c.tag);
    std::array<std::uint8_t, 16> sodium_tag;
    // libsodium is held to the same literal, so a mistyped vector can be told from a wrong
    // implementation.
    crypto_onetimeauth_poly1305(sodium_tag.data(), msg.data(), msg.size(), key.data());
    EXPECT_EQ(hash::to_hex(sodium_tag), c.tag);
  }
}

TEST_F(Poly1305Test, PiecesMatchLibsodium) {
  std::mt19937 rng(1305);
  for (int round = 0; round < 200; ++round) {
    const auto key = random_array<32>(rng);
    const Bytes msg = random_bytes(rng, rng() % 300);
    crypt::Poly1305 mac(key);
    std::size_t at = 0;
    while (at < msg.size()) {
      // Pieces are 0 to 39 bytes, so updates can be empty, stay within a partial block, or
      // complete one block and start another.
      const std::size_t take = std::min<std::size_t>(rng() % 40, msg.size() - at);
      mac.update(std::span(msg).subspan(at, take));
      at += take;
    }
    std::array<std::uint8_t, 16> expected;
    crypto_onetimeauth_poly1305(expected.data(), msg.data(), msg.size(), key.data());
    ASSERT_EQ(mac.finish(), expected) << "round " << round << " length " << msg.size();
  }
}

// The largest clamped r and s with messages of 0xff bytes keep the limbs
// and their carries at their widest.
TEST_F(Poly1305Test, WidestLimbsMatchLibsodium) {
  std::array<std::uint8_t, 32> key;
  key.fill(0xff);
  const Bytes ffs(1200, 0xff);
  // Each length up to 70 is tried, then steps of 97, which shift the position within a block
  // because 97 is 1 modulo 16.
  for (std::size_t length = 0; length <= ffs.size(); length += length < 70 ? 1 : 97) {
    std::array<std::uint8_t, 16> expected;
    crypto_onetimeauth_poly1305(expected.data(), ffs.data(), length, key.data());
    ASSERT_EQ(crypt::poly1305::tag(key, std::span(ffs).first(length)), expected) << "length " << length;
  }
}

// Every kernel gives libsodium's tag for lengths around the vector run
// (16 blocks) and its groups of four, from misaligned buffers, with random
// and with widest (all 0xff) keys and messages, in one piece and in pieces.
TEST_F(Poly1305Test, EveryKernelMatchesLibsodium) {
  std::mt19937 rng(26);
  const std::size_t lengths[] = {0, 15, 16, 17, 63, 64, 65, 255, 256, 257, 271, 272, 319, 320, 1000, 4096, 8208};
  for (auto kernel : {crypt::Poly1305Kernel::Portable, crypt::Poly1305Kernel::Avx2}) {
    if (!crypt::poly1305::kernel_available(kernel)) continue;
    for (std::size_t length : lengths) {
      // Variant 0 has random data in small pieces, variant 1 random data in large pieces, and
      // variant 2 the 0xff key and message in small pieces.
      for (int variant = 0; variant < 3; ++variant) {
        const std::size_t offset = rng() % 16;
        std::array<std::uint8_t, 32> key = random_array<32>(rng);
        Bytes buffer = random_bytes(rng, length + offset);
        if (variant == 2) {
          key.fill(0xff);
          std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xff});
        }
        // The span starts offset bytes into the buffer and ends exactly at its end.
        const auto msg = std::span<const std::uint8_t>(buffer).subspan(offset, length);
        std::array<std::uint8_t, 16> expected;
        crypto_onetimeauth_poly1305(expected.data(), msg.data(), msg.size(), key.data());
        SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << " length " << length
                                        << " variant " << variant);
        ASSERT_EQ(crypt::poly1305::tag_with(kernel, key, msg), expected);
        crypt::Poly1305 mac(key, kernel);
        for (std::size_t at = 0; at < length;) {
          // Pieces of 300 to 499 bytes still hold 16 whole blocks (256 bytes) after topping up a
          // partial one, so a single update can enter the vector run. Pieces of 1 to 37 bytes are
          // too short for that and exercise the buffering. The minimum with what remains ends the
          // loop exactly at length.
          const std::size_t take = std::min<std::size_t>(variant == 1 ? 300 + rng() % 200 : 1 + rng() % 37, length - at);
          mac.update(msg.subspan(at, take));
          at += take;
        }
        ASSERT_EQ(mac.finish(), expected);
      }
    }
  }
}

TEST(Poly1305, PadToBlockZeroFillsOnlyAPartialBlock) {
  const auto key = fixed<32>("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const Bytes part = hx("0102030405");
  // The expected input is written out by hand: 5 bytes, 11 zeros, then aa, which makes 17 bytes. A
  // second pad that added a block of zeros would change the tag.
  Bytes padded = part;
  padded.resize(16, 0);
  padded.push_back(0xaa);

  crypt::Poly1305 a(key);
  a.update(part);
  a.pad_to_block();
  a.pad_to_block();  // nothing buffered now: no effect
  a.update(hx("aa"));
  EXPECT_EQ(a.finish(), crypt::poly1305::tag(key, padded));
}

// ---- AEAD ----

TEST(Aead, KnownAnswers) {
  // RFC 8439 2.8.2.
  Bytes data = text_bytes(kSunscreen);
  // Sealing encrypts the buffer in place and returns the tag separately, so the two are compared
  // on their own.
  const auto tag = crypt::aead::seal_ietf(kKey80to9f, fixed<12>("070000004041424344454647"), kAeadAd, data);
  EXPECT_EQ(hash::to_hex(data),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
            "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
            "d26586cec64b6116");
  EXPECT_EQ(hash::to_hex(tag), "1ae10b594f09e26a7e902ecbd0600691");

  // XChaCha20-Poly1305 test vector of the XChaCha20 construction.
  Bytes xdata = text_bytes(kSunscreen);
  const auto xtag =
      crypt::aead::seal(kKey80to9f, fixed<24>("404142434445464748494a4b4c4d4e4f5051525354555657"), kAeadAd, xdata);
  EXPECT_EQ(hash::to_hex(xdata),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
            "12f615c68b13b52e");
  EXPECT_EQ(hash::to_hex(xtag), "c0875924c1c7987947deafd8780acf49");
}

using AeadOracle = Sodium;

// libsodium declares its buffers non-null even when empty.
Bytes with_storage(Bytes v) {
  // Reserving one byte more than the size forces an allocation even for an empty vector, so data()
  // is not null. The return moves the vector and keeps that storage; a later copy of an empty one
  // need not have any.
  v.reserve(v.size() + 1);
  return v;
}

TEST_F(AeadOracle, BothVariantsMatchLibsodiumAndOpenBack) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 100; ++round) {
    const auto key = random_array<32>(rng);
    const auto xnonce = random_array<24>(rng);
    const auto nonce = random_array<12>(rng);
    // Associated data is empty in rounds divisible by 5 and the plaintext in those divisible by 7,
    // so rounds 0, 35 and 70 have both empty.
    const Bytes ad = with_storage(random_bytes(rng, round % 5 == 0 ? 0 : rng() % 40));
    const Bytes plain = with_storage(random_bytes(rng, round % 7 == 0 ? 0 : rng() % 9000));
    SCOPED_TRACE(testing::Message() << "round " << round << " ad " << ad.size() << " data " << plain.size());

    Bytes x = plain;
    const auto xtag = crypt::aead::seal(key, xnonce, ad, x);
    Bytes sx = with_storage(Bytes(plain.size()));
    std::array<std::uint8_t, 16> sxtag;
    // The null arguments are the optional tag length output and the secret nonce, which this
    // construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(sx.data(), sxtag.data(), nullptr, plain.data(), plain.size(),
                                                        ad.data(), ad.size(), nullptr, xnonce.data(), key.data());
    ASSERT_EQ(x, sx);
    ASSERT_EQ(xtag, sxtag);
    // Opening decrypts in place, so x turns from ciphertext back into plaintext and must not be
    // compared with sx after this line.
    ASSERT_TRUE(crypt::aead::open(key, xnonce, ad, x, xtag));
    ASSERT_EQ(x, plain);

    Bytes i = plain;
    const auto itag = crypt::aead::seal_ietf(key, nonce, ad, i);
    Bytes si = with_storage(Bytes(plain.size()));
    std::array<std::uint8_t, 16> sitag;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(si.data(), sitag.data(), nullptr, plain.data(), plain.size(),
                                                       ad.data(), ad.size(), nullptr, nonce.data(), key.data());
    ASSERT_EQ(i, si);
    ASSERT_EQ(itag, sitag);
    ASSERT_TRUE(crypt::aead::open_ietf(key, nonce, ad, i, itag));
    ASSERT_EQ(i, plain);
  }
}

// Any change to key, nonce, associated data, ciphertext or tag fails, and a
// failed open leaves the ciphertext exactly as it was.
TEST(Aead, TamperedInputsFailAndLeaveTheBuffer) {
  std::mt19937 rng(77);
  const auto key = random_array<32>(rng);
  const auto xnonce = random_array<24>(rng);
  const auto nonce = random_array<12>(rng);
  const Bytes ad = random_bytes(rng, 36);
  const Bytes plain = random_bytes(rng, 100);

  // Each value names one change to otherwise valid input. AdMissing drops the associated data
  // entirely, and DataLast reaches the partial second block, as 100 bytes are 64 + 36.
  enum class Part { Key, Nonce, NoncePrefix, Ad, Data, Tag, DataLast, AdMissing };
  for (bool extended : {true, false}) {
    Bytes sealed = plain;
    const crypt::Tag tag =
        extended ? crypt::aead::seal(key, xnonce, ad, sealed) : crypt::aead::seal_ietf(key, nonce, ad, sealed);
    for (Part part : {Part::Key, Part::Nonce, Part::NoncePrefix, Part::Ad, Part::Data, Part::Tag, Part::DataLast, Part::AdMissing}) {
      SCOPED_TRACE(testing::Message() << (extended ? "x " : "ietf ") << static_cast<int>(part));
      // Fresh copies for each part, so that exactly one thing differs from what was sealed and no
      // change carries over to the next case.
      auto k = key;
      auto xn = xnonce;
      auto n = nonce;
      Bytes a = ad;
      Bytes data = sealed;
      crypt::Tag t = tag;
      switch (part) {
        case Part::Key: k[5] ^= 1; break;
        // Both nonces are changed because only one of them is used, depending on the variant. The
        // last byte of the long nonce lies in the 8 bytes that go to the cipher itself, not into
        // the subkey.
        case Part::Nonce: xn[23] ^= 0x80, n[11] ^= 0x80; break;
        case Part::NoncePrefix: xn[0] ^= 1, n[0] ^= 1; break;  // the subkey's half of the long nonce
        case Part::Ad: a[0] ^= 1; break;
        case Part::Data: data[0] ^= 1; break;
        case Part::Tag: t[15] ^= 1; break;
        case Part::DataLast: data.back() ^= 0x40; break;
        case Part::AdMissing: a.clear(); break;
      }
      // Taken after the change, so for the data cases the buffer must keep the altered ciphertext,
      // not the sealed one.
      const Bytes before = data;
      const bool ok = extended ? crypt::aead::open(k, xn, a, data, t) : crypt::aead::open_ietf(k, n, a, data, t);
      EXPECT_FALSE(ok);
      EXPECT_EQ(data, before);
    }
  }
}

TEST(Aead, EmptyDataAndAssociatedDataStillAuthenticate) {
  const auto xnonce = fixed<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes empty;
  // With nothing to encrypt the tag still depends on the key and nonce, so opening must accept
  // this tag and refuse one with a single bit flipped.
  const crypt::Tag tag = crypt::aead::seal(kKey80to9f, xnonce, {}, empty);
  EXPECT_NE(tag, crypt::Tag{});
  EXPECT_TRUE(crypt::aead::open(kKey80to9f, xnonce, {}, empty, tag));
  crypt::Tag wrong = tag;
  wrong[0] ^= 1;
  EXPECT_FALSE(crypt::aead::open(kKey80to9f, xnonce, {}, empty, wrong));
}

TEST(Aead, TagsEqual) {
  const crypt::Tag a = fixed<16>("00112233445566778899aabbccddeeff");
  // One flipped bit in the first, a middle and the last byte, so a comparison that stops short of
  // 16 bytes would be caught.
  for (std::size_t at : {0u, 7u, 15u}) {
    crypt::Tag b = a;
    b[at] ^= 0x01;
    EXPECT_FALSE(crypt::aead::tags_equal(a, b)) << at;
  }
  EXPECT_TRUE(crypt::aead::tags_equal(a, a));
}

// ---- Key text and key holders ----

TEST(HexBytes, LenientDecoding) {
  const std::string key_text = "00112233445566778899aabbccddeeff 00112233445566778899AABBCCDDEEFF";
  // Decoding takes digits in pairs and stops at the first character that is neither a digit nor
  // skipped, keeping the pairs finished so far. So 00112 gives 00 11 and drops the lone 2, while
  // 0g11 breaks its first pair and gives nothing.
  struct Case {
    std::string text;
    std::string hex;  // what the bytes render as
  } cases[] = {
      {"0011 22\t33\n44\r55\f66", "00112233445566"},
      {"0g11", ""},
      {"00112", "0011"},
      {"0011zz22", "0011"},
      {"AbCdEf", "abcdef"},
      {"00\v11", "00"},  // a vertical tab is not skipped: it stops decoding
      {"", ""},
      {"7", ""},
      {"0 0", "00"},  // skipped characters may split a pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hash::to_hex(crypt::hex_bytes(c.text)), c.hex);
  }
  // The newline lands beside the space already in the text, so two skipped characters stand
  // between the halves. The halves differ only in letter case and must decode to the same 16
  // bytes.
  const Bytes key = crypt::hex_bytes(key_text.substr(0, 32) + "\n" + key_text.substr(32));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(std::equal(key.begin(), key.begin() + 16, key.begin() + 16));
}

TEST(SecretKey, NeverShowsItsBytesAndWipes) {
  // Both textual forms must give the fixed placeholder, so a key that ends up in a log or a test
  // message does not print its bytes, while bytes() still returns them intact.
  const crypt::SecretKey key(kKey80to9f);
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), "SecretKey(..)");
  EXPECT_EQ(key.debug_string(), "SecretKey(..)");
  EXPECT_TRUE(std::equal(key.bytes().begin(), key.bytes().end(), kKey80to9f.begin()));

  Bytes secret = hx("deadbeef");
  // Zeroing keeps the size, so four zero bytes remain to be checked; releasing must also give up
  // the storage, which is why the capacity is tested and not just the size.
  crypt::secure_zero(secret);
  EXPECT_EQ(secret, Bytes(4, 0));
  crypt::secure_release(secret);
  EXPECT_EQ(secret.capacity(), 0u);
}

}  // namespace
}  // namespace qv
