/*
 * Checks the SHA-3 code in three ways: published digests, OpenSSL's answers for the same bytes,
 * and agreement between its own permutation kernels. The one-shot functions are tried on whole
 * inputs, and the incremental hasher on messages cut at random places. The random data comes from
 * fixed seeds, so a failure can be repeated.
 */
#include "base/sha3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "base/hash.h"

namespace qv {
namespace {

// The span borrows the string's memory and must not outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sizes other than 224, 256 and 384 fall through to SHA3-512, so callers must pass one of the four
// real sizes.
const EVP_MD* openssl_sha3(std::size_t bits) {
  switch (bits) {
    case 224: return EVP_sha3_224();
    case 256: return EVP_sha3_256();
    case 384: return EVP_sha3_384();
    default: return EVP_sha3_512();
  }
}

std::vector<std::uint8_t> openssl_digest(std::span<const std::uint8_t> data, std::size_t bits) {
  std::vector<std::uint8_t> out(bits / 8);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, openssl_sha3(bits), nullptr), 1);
  return out;
}

TEST(Sha3, KnownAnswers) {
  struct Case {
    std::string_view input;
    std::size_t bits;
    std::string_view hex;
  } cases[] = {
      {"", 224, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
      {"", 256, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"", 384, "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
      {"", 512,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3"
       "e301758586281dcd26"},
      {"abc", 256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"abc", 512,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5"
       "a56592f8274eec53f0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const std::vector<std::uint8_t> digest = sha3::sha3(as_bytes(c.input), c.bits);
    EXPECT_EQ(digest.size(), c.bits / 8);
    EXPECT_EQ(hash::to_hex(digest), c.hex);
  }
  EXPECT_EQ(hash::to_hex(sha3::sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

// Every length up to a little over two blocks, at every size, fed in random
// pieces that straddle the rate; includes the one-free-byte padding (0x86).
TEST(Sha3, PiecesAndLengthsMatchOpenSsl) {
  // One generator supplies both the data and the cuts, so changing a loop bound also changes the
  // pieces of the cases that follow.
  std::mt19937 rng(3141);
  std::vector<std::uint8_t> data(320);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t bits : {224u, 256u, 384u, 512u}) {
    for (std::size_t len = 0; len <= data.size(); ++len) {
      const std::span<const std::uint8_t> msg(data.data(), len);
      Sha3 h(bits);
      std::size_t at = 0;
      while (at < len) {
        // A piece may be empty, which tries update() with no bytes; the loop then draws again.
        // Pieces go up to 199 bytes, more than the largest rate here, 144 bytes for 224 bits, so
        // one call can fill a block and go on into the next.
        const std::size_t take = std::min<std::size_t>(rng() % 200, len - at);
        h.update(msg.subspan(at, take));
        at += take;
      }
      ASSERT_EQ(h.finish(), openssl_digest(msg, bits)) << bits << " bits, length " << len;
    }
  }
}

TEST(Sha3, FinishStartsAFreshMessageAndOversizedOutputIsEmpty) {
  Sha3 h(256);
  // The rate is the 200-byte state less twice the digest: 200 - 2 * 32 = 136.
  EXPECT_EQ(h.rate(), 136u);
  h.update(as_bytes("discarded"));
  // The digest is dropped; the call is made to end the first message. The "abc" digest below comes
  // out right only if nothing of "discarded" remains.
  h.finish();
  h.update(as_bytes("abc"));
  EXPECT_EQ(hash::to_hex(h.finish()), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  // No rate is left at 800 bits and above: nothing to compute, nothing to crash.
  EXPECT_TRUE(sha3::sha3(as_bytes("abc"), 800).empty());
  // At 800 bits the rate would be 200 - 2 * 100 = 0, and at 4096 bits the subtraction would go
  // below zero.
  EXPECT_TRUE(sha3::sha3(as_bytes("abc"), 4096).empty());
}

// Each permutation kernel the processor has gives the portable lanes, from
// random states and from a state of all ones.
TEST(Sha3, EveryKeccakKernelGivesThePortableLanes) {
  std::mt19937_64 rng(1600);
  for (int round = 0; round < 50; ++round) {
    std::array<std::uint64_t, 25> start;
    for (auto& lane : start) lane = round == 0 ? ~std::uint64_t{0} : rng();
    std::array<std::uint64_t, 25> expected = start;
    sha3::keccak_f1600_with(sha3::KeccakKernel::Portable, expected);
    for (auto kernel : {sha3::KeccakKernel::Bmi}) {
      // A kernel the processor lacks is skipped, so on such a machine this test compares nothing.
      if (!sha3::keccak_kernel_available(kernel)) continue;
      std::array<std::uint64_t, 25> got = start;
      // The permutation works in place, so each kernel gets its own copy of the start state.
      sha3::keccak_f1600_with(kernel, got);
      ASSERT_EQ(got, expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace qv
