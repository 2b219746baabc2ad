// SHA-1, MD5 and base64 against libcrypto, and the SCRAM and md5 answers.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "base/crypt/kdf.h"
#include "base/hash.h"
#include "remote/digests.h"
#include "remote/pg_connection.h"

namespace qv::remote {
namespace {

TEST(Digests, MatchLibcryptoOnRandomInputs) {
  // The standard fixes the sequence mt19937 gives for a seed, so a failure can be repeated with
  // the same bytes.
  std::mt19937 random(20240229);
  std::printf("seed 20240229\n");
  // Lengths sit around the 64-byte blocks of both digests. Padding needs at least 9 bytes, so 55
  // bytes still fit one block and 56 need a second; 119 and 120 are the same edge one block later.
  // The lengths 0 to 3 cover each base64 remainder.
  for (std::size_t length : {0, 1, 2, 3, 55, 56, 63, 64, 65, 119, 120, 1000, 4099}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::uint8_t> input(length);
      for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
      std::uint8_t expected_sha1[20], expected_md5[16];
      EVP_Digest(input.data(), input.size(), expected_sha1, nullptr, EVP_sha1(), nullptr);
      EVP_Digest(input.data(), input.size(), expected_md5, nullptr, EVP_md5(), nullptr);
      auto got_sha1 = sha1(input);
      auto got_md5 = md5(input);
      EXPECT_TRUE(std::equal(got_sha1.begin(), got_sha1.end(), expected_sha1)) << length;
      EXPECT_TRUE(std::equal(got_md5.begin(), got_md5.end(), expected_md5)) << length;

      // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a final
      // NUL, hence the extra 1. For 55 bytes that is 4 * 19 + 1 = 77.
      std::string expected_base64(4 * ((length + 2) / 3) + 1, '\0');
      int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected_base64.data()), input.data(),
                                    static_cast<int>(input.size()));
      // The returned count leaves out the NUL, so this cuts it off before the comparison.
      expected_base64.resize(static_cast<std::size_t>(written));
      EXPECT_EQ(base64_encode(input), expected_base64);
      EXPECT_EQ(base64_decode(expected_base64), input);
    }
  }
}

TEST(Digests, Base64DecoderSkipsLineBreaksAndStopsAtPadding) {
  EXPECT_EQ(base64_decode("aGVs\r\nbG8="), std::vector<std::uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  // Decoding ends at the first padding sign, so the "!" after it, which is outside the alphabet,
  // does no harm.
  EXPECT_EQ(base64_decode("aGk=ignored!"), std::vector<std::uint8_t>({'h', 'i'}));
  // Only line breaks are skipped; a space makes the whole input invalid, as does the "-" of the
  // URL alphabet below.
  EXPECT_EQ(base64_decode("aG k="), std::nullopt);
  EXPECT_EQ(base64_decode("aG-k"), std::nullopt);
}

// RFC 7677's example exchange (user and password "user" and "pencil"), with
// this client's empty user name in its first message: the proof differs from
// the RFC's, the server signature is checked against the same keys.
TEST(Scram, MatchesTheRfcExampleKeys) {
  std::string nonce = "rOprNGfwEbeRWgbNEkqO";
  std::string server_first = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  auto proof = scram_client_final("pencil", nonce, server_first);
  ASSERT_TRUE(proof);
  // Compares only what precedes the proof, since the proof covers the client's own first message
  // and so cannot equal the published one.
  EXPECT_EQ(proof->client_final.substr(0, proof->client_final.find(",p=")),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  // The RFC's own AuthMessage uses n=user; with it the proof is the RFC's.
  std::string bare_with_user = "n=user,r=rOprNGfwEbeRWgbNEkqO";
  auto salted = std::array<std::uint8_t, 32>{};
  auto salt = base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  // Derives the salted password with the salt and the count of 4096 taken from server_first; both
  // keys below come from it.
  crypt::kdf::pbkdf2_sha256(byte_span("pencil"), *salt, 4096, salted);
  // The authentication message joins the client's first message, the server's first message and
  // the client's final message without its proof, with commas. One changed byte would change both
  // signatures.
  std::string auth = bare_with_user + "," + server_first + ",c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  auto client_key = crypt::kdf::hmac_sha256(salted, byte_span("Client Key"));
  auto signature = crypt::kdf::hmac_sha256(hash::sha256(client_key), byte_span(auth));
  std::array<std::uint8_t, 32> rfc_proof{};
  // The proof is the client key XORed with a signature made under the hash of that key. A server
  // that stores only the hash can undo the XOR, hash the result and compare.
  for (int i = 0; i < 32; ++i) rfc_proof[i] = client_key[i] ^ signature[i];
  EXPECT_EQ(base64_encode(rfc_proof), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  auto server_signature = crypt::kdf::hmac_sha256(crypt::kdf::hmac_sha256(salted, byte_span("Server Key")), byte_span(auth));
  EXPECT_EQ(base64_encode(server_signature), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST(Scram, RefusesChallengesItCannotAnswer) {
  // The client's nonce in these rows is "abc", so "abcX" extends it and "other" does not. The
  // count 4294967296 is 2^32, one more than 32 bits hold, and is reported as no count at all,
  // while 10000001 is read and then refused for being one past the limit.
  const std::pair<const char*, const char*> cases[] = {
      {"s=QSXCR+Q6sek8bf92,i=4096", "the SASL challenge carried no nonce"},
      {"r=other,s=QSXCR+Q6sek8bf92,i=4096", "the server's nonce does not extend the one this client sent"},
      {"r=abcX,i=4096", "the SASL challenge carried no readable salt"},
      {"r=abcX,s=Q!==,i=4096", "the SASL challenge carried no readable salt"},
      {"r=abcX,s=QSXCR+Q6sek8bf92", "the SASL challenge carried no iteration count"},
      {"r=abcX,s=QSXCR+Q6sek8bf92,i=-1", "the SASL challenge carried no iteration count"},
      {"r=abcX,s=QSXCR+Q6sek8bf92,i=4294967296", "the SASL challenge carried no iteration count"},
      {"r=abcX,s=QSXCR+Q6sek8bf92,i=10000001",
       "the SASL challenge asks for 10000001 iterations, past the 10000000 this client will run"},
  };
  for (auto [challenge, detail] : cases) {
    SCOPED_TRACE(challenge);
    auto proof = scram_client_final("secret", "abc", challenge);
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(proof.error().detail(), detail);
    // The password given to the function must not turn up in an error message that may be printed
    // or logged.
    EXPECT_EQ(std::string(proof.error().message()).find("secret"), std::string::npos);
  }
  EXPECT_TRUE(scram_client_final("secret", "abc", "r=abc,s=QSXCR+Q6sek8bf92,i=0"));
}

TEST(Md5Answer, IsMd5OfTheInnerDigestAndSalt) {
  const std::uint8_t salt[] = {1, 2, 3, 4};
  std::string answer = pg_md5_answer("pw", "alice", salt);
  // The inner digest is over the password followed by the user name, with nothing between them.
  std::string inner = md5_hex("pwalice");
  // The outer digest takes the inner one as 32 hexadecimal characters, not as 16 raw bytes,
  // followed by the 4 salt bytes.
  EXPECT_EQ(answer, "md5" + md5_hex(inner + std::string("\x01\x02\x03\x04", 4)));
  // The prefix "md5" and 32 hexadecimal digits make 35 characters.
  EXPECT_EQ(answer.size(), 35u);
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace qv::remote
