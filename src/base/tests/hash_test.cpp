/*
 * Checks SHA-256, HMAC-SHA256 and PBKDF2 against published vectors and against OpenSSL as an
 * independent implementation. Random inputs come from generators with fixed seeds, so a failing
 * case repeats on the next run. The block compression kernels are compared with the portable one,
 * and on x86-64 the SHA-extension code also runs on a software model of its three instructions.
 * That model is in turn compared with the real instructions where the processor has them.
 */
#include "base/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/cpu.h"
#include "base/crypt/kdf.h"
#include "base/sha256_extensions.h"

namespace qv {
namespace {

// The span only borrows the characters, so the text must outlive it; the literals and named
// strings passed here do.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Each byte takes the low 8 bits of one draw, so changing a length shifts all later values taken
  // from the same generator.
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<std::uint8_t> openssl_sha256(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; without this check a failed call would leave 32 zero bytes to
  // be compared as if they were a digest.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

std::vector<std::uint8_t> openssl_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  // A non-null key pointer even for an empty key, which OpenSSL treats as "reuse".
  static const std::uint8_t kNone = 0;
  // The key length is passed apart from the pointer, so with an empty key the byte at kNone is
  // never used as key material.
  HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
       out.data(), &len);
  return out;
}

// n sets both the buffer size and the number of bytes derived, so the result can be compared whole
// with an output of the same length.
std::vector<std::uint8_t> openssl_pbkdf2(std::span<const std::uint8_t> pw, std::span<const std::uint8_t> salt,
                                         int iterations, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()), salt.data(),
                              static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(n),
                              out.data()),
            1);
  return out;
}

TEST(Sha256, KnownAnswers) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string_view input;
    std::string_view hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters go into the trace, which keeps the million-letter input out of
    // a failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(hash::sha256_hex(as_bytes(c.input)), c.hex);
    // The streaming object must give the same digest as the one-shot call, here with the whole
    // input in a single update.
    Sha256 h;
    h.update(as_bytes(c.input));
    EXPECT_EQ(h.hex(), c.hex);
  }
}

TEST(Sha256, PiecewiseMatchesOneShotAndOpenSsl) {
  std::mt19937 rng(20240611);
  const std::vector<std::uint8_t> data = random_bytes(rng, 1000);
  const hash::Sha256Digest whole = hash::sha256(data);
  EXPECT_EQ(std::vector<std::uint8_t>(whole.begin(), whole.end()), openssl_sha256(data));
  // The sizes lie below, at and above the 64-byte block, so a partial block is carried between
  // updates in different ways. 1000 bytes are 15 blocks and 40 bytes, so even 64-byte pieces end
  // with a partial block.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 7u}) {
    SCOPED_TRACE(piece);
    Sha256 h;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last piece is usually shorter: with 63-byte pieces the final one starts at 945 and has
      // 55 bytes. Without the min, subspan would run past the end of data.
      h.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(h.finish(), whole);
  }
  // Every length around the padding boundaries, in random cuts.
  for (std::size_t len = 0; len <= 300; ++len) {
    // SHA-256 padding adds one byte and an 8-byte length, so 55 message bytes still fit one block
    // while 56 need a second. The range up to 300 crosses that edge several times.
    const std::span<const std::uint8_t> msg(data.data(), len);
    Sha256 h;
    std::size_t at = 0;
    while (at < len) {
      // A draw of 0 makes an empty update, which must change nothing; the loop then simply draws
      // again.
      const std::size_t take = std::min<std::size_t>(rng() % 80, len - at);
      h.update(msg.subspan(at, take));
      at += take;
    }
    const hash::Sha256Digest got = h.finish();
    ASSERT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), openssl_sha256(msg)) << "length " << len;
  }
}

// A new kernel must be added here to be compared with the portable one, since the test below walks
// this array.
constexpr hash::Sha256Kernel kSha256Kernels[] = {hash::Sha256Kernel::Portable, hash::Sha256Kernel::Avx2,
                                                 hash::Sha256Kernel::ShaExtensions};

// Random chaining words and runs of blocks read from every offset of a
// buffer: each kernel the processor has must give the portable words.
template <class Compress>
void expect_portable_words(Compress compress, const char* what) {
  std::mt19937 rng(180);
  // The buffer covers the furthest read: 17 blocks from offset 15 end at byte 1103 of 1104.
  const std::vector<std::uint8_t> data = random_bytes(rng, 64 * 17 + 16);
  // A count of 0 must leave the chaining words as they were. The odd counts leave a block over for
  // a kernel that takes blocks in pairs.
  for (std::size_t count : {0u, 1u, 2u, 3u, 8u, 17u}) {
    for (std::size_t offset : {0u, 1u, 3u, 15u}) {
      hash::Sha256Words start;
      for (auto& w : start) w = static_cast<std::uint32_t>(rng());
      // Compression updates the words in place, so each side needs its own copy of the same start.
      hash::Sha256Words expected = start, got = start;
      hash::sha256_compress_blocks_with(hash::Sha256Kernel::Portable, expected, data.data() + offset, count);
      compress(got, data.data() + offset, count);
      ASSERT_EQ(got, expected) << what << ": " << count << " blocks at offset " << offset;
    }
  }
}

TEST(Sha256, EveryKernelGivesThePortableWords) {
  for (hash::Sha256Kernel kernel : kSha256Kernels) {
    // A kernel this processor lacks is skipped silently, so a pass here covers only the kernels
    // that the machine can run.
    if (!hash::sha256_kernel_available(kernel)) continue;
    expect_portable_words(
        [kernel](hash::Sha256Words& w, const std::uint8_t* p, std::size_t n) {
          hash::sha256_compress_blocks_with(kernel, w, p, n);
        },
        "kernel");
  }
}

#if defined(__x86_64__)
// SHA256RNDS2, SHA256MSG1 and SHA256MSG2 as the processor manuals define
// them, on 32-bit lanes (lane 0 the lowest), so the SHA-extension data flow
// is checked on processors without the extensions too.
struct ModelledShaInstructions {
  using Lanes = std::array<std::uint32_t, 4>;
  // The unaligned store and load are needed because an array of 32-bit words promises only 4-byte
  // alignment, not the 16 bytes of an __m128i.
  static Lanes lanes(__m128i v) {
    Lanes l;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.data()), v);
    return l;
  }
  static __m128i vec(const Lanes& l) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.data())); }
  // n must be from 1 to 31: a rotation by 0 would shift by 32, which is undefined for a 32-bit
  // value.
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  static std::uint32_t sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
  static std::uint32_t sigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

  // Runs two SHA-256 rounds. The state arrives split over two vectors with the first-named word in
  // the highest lane, so a is lane 3 of abef and h is lane 0 of cdgh. Only lanes 0 and 1 of wk are
  // used, each holding a message word with its round constant already added.
  static __m128i rnds2(__m128i cdgh, __m128i abef, __m128i wk) {
    const Lanes s1 = lanes(cdgh), s2 = lanes(abef), k = lanes(wk);
    std::uint32_t a = s2[3], b = s2[2], c = s1[3], d = s1[2], e = s2[1], f = s2[0], g = s1[1], h = s1[0];
    for (int i = 0; i < 2; ++i) {
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t = ch + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + k[i] + h;
      const std::uint32_t na = t + maj + (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22));
      const std::uint32_t ne = t + d;
      // The shift runs from h up to a so that each variable takes its neighbour's value before
      // that neighbour is overwritten. na and ne are computed first because they need the old
      // state.
      h = g, g = f, f = e, e = ne, d = c, c = b, b = a, a = na;
    }
    // Only the new a, b, e and f are returned. After two rounds the old a, b, e and f have become
    // c, d, g and h, so a caller can use its old abef vector as the next cdgh.
    return vec({f, e, b, a});
  }
  // The first half of the message schedule: each lane adds sigma0 of the following word. Lane 3
  // needs the word after its own vector, which is lane 0 of y.
  static __m128i msg1(__m128i x, __m128i y) {
    const Lanes w = lanes(x), v = lanes(y);
    return vec({w[0] + sigma0(w[1]), w[1] + sigma0(w[2]), w[2] + sigma0(w[3]), w[3] + sigma0(v[0])});
  }
  static __m128i msg2(__m128i x, __m128i y) {
    const Lanes w = lanes(x), v = lanes(y);
    // The upper two lanes depend on the lower two: word 18 needs sigma1 of word 16, and word 19
    // that of word 17. So w16 and w17 must be finished before the result is put together.
    const std::uint32_t w16 = w[0] + sigma1(v[2]);
    const std::uint32_t w17 = w[1] + sigma1(v[3]);
    return vec({w16, w17, w[2] + sigma1(w16), w[3] + sigma1(w17)});
  }
};

TEST(Sha256, ShaExtensionDataFlowOnAModelOfTheInstructions) {
  // The model replaces just the three SHA instructions; the code around them still needs SSE4.1,
  // so without it the test is skipped.
  if (!cpu::detected().sse41) GTEST_SKIP() << "no SSE4.1";
  expect_portable_words(
      [](hash::Sha256Words& w, const std::uint8_t* p, std::size_t n) {
        // The template parameter supplies the instructions, so the same round and schedule code
        // runs here on the model.
        hash::sha256_blocks_sha_extensions<ModelledShaInstructions>(w.data(), p, n);
      },
      "modelled SHA extensions");
}

// Holds one result of each instruction so that a single call gives all three for comparison.
struct ShaResults {
  __m128i rnds2, msg1, msg2;
};

// Call this only after cpu::detected().sha has been found true, as the test below does; a
// processor without the extensions cannot execute these instructions.
QV_SHA_TARGET ShaResults sha_instructions(__m128i a, __m128i b, __m128i c) {
  return {_mm_sha256rnds2_epu32(a, b, c), _mm_sha256msg1_epu32(a, b), _mm_sha256msg2_epu32(a, b)};
}

// Where the processor has the extensions, the model must agree with them.
TEST(Sha256, ModelOfTheShaInstructionsMatchesTheProcessor) {
  if (!cpu::detected().sha) GTEST_SKIP() << "no SHA extensions";
  using M = ModelledShaInstructions;
  std::mt19937 rng(256);
  // Braced initialisers are evaluated from left to right, so the four draws fill lanes 0 to 3 in a
  // fixed order and the seed fully decides the vectors.
  auto random_vec = [&] { return M::vec({static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                                         static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())}); };
  for (int i = 0; i < 1000; ++i) {
    const __m128i a = random_vec(), b = random_vec(), c = random_vec();
    const auto real = sha_instructions(a, b, c);
    // Comparing lanes as arrays gives plain equality on all 128 bits, which __m128i does not offer
    // portably.
    ASSERT_EQ(M::lanes(real.rnds2), M::lanes(M::rnds2(a, b, c)));
    ASSERT_EQ(M::lanes(real.msg1), M::lanes(M::msg1(a, b)));
    ASSERT_EQ(M::lanes(real.msg2), M::lanes(M::msg2(a, b)));
  }
}
#endif

TEST(Sha256, FinishStartsAFreshMessage) {
  Sha256 h;
  h.update(as_bytes("something else entirely"));
  // The digest is dropped on purpose: what matters is that finish resets the state. If the first
  // message or its length lingered, the hash of "abc" below would differ.
  h.finish();
  h.update(as_bytes("abc"));
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, ToHex) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  // Each byte gives exactly two lowercase digits, so 0x0f must keep its leading zero.
  EXPECT_EQ(hash::to_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(hash::to_hex({}), "");
}

// RFC 4231 test cases 1 to 7 (case 5 compares the 128-bit truncation).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string_view hex;
  };
  std::vector<std::uint8_t> key4;
  // The key of case 4 is the bytes 1 to 25 in order.
  for (std::uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    const auto tag = crypt::kdf::hmac_sha256(c.key, as_bytes(c.data));
    // The tag is cut to the length of the expected text: 32 digits for the truncated case, all 64
    // for the others.
    EXPECT_EQ(hash::to_hex(tag).substr(0, c.hex.size()), c.hex);
  }
}

TEST(HmacSha256, KeyLengthsAroundTheBlockMatchOpenSsl) {
  std::mt19937 rng(7);
  const std::vector<std::uint8_t> msg = random_bytes(rng, 150);
  // Keys shorter than the 64-byte block are filled with zeros and longer ones are hashed first, so
  // the lengths sit on both sides of 64.
  for (std::size_t key_len : {0u, 1u, 32u, 63u, 64u, 65u, 100u, 200u}) {
    SCOPED_TRACE(key_len);
    const std::vector<std::uint8_t> key = random_bytes(rng, key_len);
    // The inner hash reads a 64-byte key block before the message, so the padding edge stays
    // between 55 and 56 message bytes.
    for (std::size_t msg_len : {0u, 55u, 56u, 64u, 150u}) {
      const auto tag = crypt::kdf::hmac_sha256(key, std::span(msg).first(msg_len));
      EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), openssl_hmac(key, std::span(msg).first(msg_len)));
    }
  }
  // A 65-byte key is hashed first: it acts as the 32-byte key of its digest.
  const std::vector<std::uint8_t> long_key = random_bytes(rng, 65);
  const hash::Sha256Digest hashed = hash::sha256(long_key);
  EXPECT_EQ(crypt::kdf::hmac_sha256(long_key, msg), crypt::kdf::hmac_sha256(hashed, msg));
  // A 64-byte key is used as it is.
  const std::vector<std::uint8_t> block_key = random_bytes(rng, 64);
  EXPECT_NE(crypt::kdf::hmac_sha256(block_key, msg), crypt::kdf::hmac_sha256(hash::sha256(block_key), msg));
}

// The size of out tells pbkdf2_sha256 how many bytes to derive; the hex text has twice as many
// digits.
std::string pbkdf2_hex(std::string_view pw, std::string_view salt, std::uint32_t iterations, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  crypt::kdf::pbkdf2_sha256(as_bytes(pw), as_bytes(salt), iterations, out);
  return hash::to_hex(out);
}

TEST(Pbkdf2Sha256, KnownAnswers) {
  struct Case {
    std::string_view password;
    std::string_view salt;
    std::uint32_t iterations;
    std::size_t length;
    std::string_view hex;
  } cases[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30b"
       "d509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0"
       "78478f62b397f33c8d"},
      // The RFC 6070 inputs with HMAC-SHA256.
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  // The 64-byte rows need two 32-byte HMAC blocks, so they also check the block counter; the
  // 32-byte rows check the iteration chain alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    EXPECT_EQ(pbkdf2_hex(c.password, c.salt, c.iterations, c.length), c.hex);
  }
}

TEST(Pbkdf2Sha256, LengthsIterationsAndPasswordsMatchOpenSsl) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    const std::vector<std::uint8_t> pw = random_bytes(rng, rng() % 100);  // across the 64-byte block
    const std::vector<std::uint8_t> salt = random_bytes(rng, rng() % 40);
    // Adding 1 keeps the count and the length from being zero; both zero cases have their own test
    // below.
    const std::uint32_t iterations = 1 + rng() % 50;
    // Up to 100 bytes means as many as four 32-byte blocks, the last one often cut short.
    const std::size_t length = 1 + rng() % 100;
    std::vector<std::uint8_t> out(length);
    crypt::kdf::pbkdf2_sha256(pw, salt, iterations, out);
    ASSERT_EQ(out, openssl_pbkdf2(pw, salt, static_cast<int>(iterations), length))
        << "round " << round << " pw " << pw.size() << " iterations " << iterations << " length " << length;
  }
}

TEST(Pbkdf2Sha256, ZeroIterationsBlocksAndEmptyOutput) {
  // An iteration count of 0 acts as 1.
  EXPECT_EQ(pbkdf2_hex("pw", "salt", 0, 32), pbkdf2_hex("pw", "salt", 1, 32));
  // 40 bytes: block 1 and the first 8 bytes of block 2.
  EXPECT_EQ(pbkdf2_hex("pw", "salt", 3, 40), pbkdf2_hex("pw", "salt", 3, 64).substr(0, 80));
  // With an empty output span nothing may be written, so the first byte of the buffer behind it
  // must keep its value.
  std::uint8_t sentinel[4] = {1, 2, 3, 4};
  crypt::kdf::pbkdf2_sha256(as_bytes("pw"), as_bytes("salt"), 10, std::span(sentinel).first(0));
  EXPECT_EQ(sentinel[0], 1);
}

}  // namespace
}  // namespace qv
