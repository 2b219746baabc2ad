/*
 * Parses hexadecimal key text and derives keys with HMAC-SHA-256 and PBKDF2. Both derivations
 * reduce the key to one 64-byte block and XOR it with an inner and an outer pad. PBKDF2 uses the
 * full HMAC for the first step of each output block, then works on raw SHA-256 states to make the
 * repeated steps cheap. Buffers that hold key-derived values are wiped before return.
 */
#include "base/crypt/kdf.h"

#include <algorithm>

#include "base/bytes.h"

namespace qv::crypt {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool skipped_in_key_text(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

using Block = std::array<std::uint8_t, hash::kSha256BlockSize>;

// The key as an HMAC block: hashed when longer than a block, zero-padded.
void key_block(std::span<const std::uint8_t> key, Block& block) {
  block.fill(0);
  // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 32-byte digest
  // followed by 32 zeros.
  if (key.size() > block.size()) {
    hash::Sha256Digest digest = hash::sha256(key);
    std::copy(digest.begin(), digest.end(), block.begin());
    secure_zero(digest.data(), digest.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
}

void xor_block(const Block& in, std::uint8_t pad, Block& out) {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ pad);
}

// A fixed-width write the compiler turns into one byte swap and store.
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

}  // namespace

std::vector<std::uint8_t> hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Reserved once so that growing never leaves a copy of key bytes behind.
  out.reserve(text.size() / 2);
  int high = -1;
  for (char c : text) {
    // Whitespace is skipped even between the two digits of a byte, because high keeps its value.
    if (skipped_in_key_text(c)) continue;
    const int v = hex_value(c);
    // Parsing stops without an error at the first other character, and an unpaired digit is
    // dropped: "0a Fg12" gives the single byte 0x0a.
    if (v < 0) break;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

namespace kdf {

HmacTag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Block k0;
  Block pad;
  key_block(key, k0);

  Sha256 inner;
  xor_block(k0, kInnerPad, pad);
  inner.update(pad);
  inner.update(message);
  hash::Sha256Digest inner_digest = inner.finish();

  // The outer hash covers the inner digest, not the message, so its input is 96 bytes whatever the
  // message length.
  Sha256 outer;
  xor_block(k0, kOuterPad, pad);
  outer.update(pad);
  outer.update(inner_digest);
  HmacTag tag = outer.finish();

  secure_zero(k0.data(), k0.size());
  secure_zero(pad.data(), pad.size());
  secure_zero(inner_digest.data(), inner_digest.size());
  return tag;
}

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // Zero iterations give the same result as one.
  if (iterations == 0) iterations = 1;

  // The states after the inner and outer key pads, computed once per call.
  Block k0;
  Block pad;
  key_block(password, k0);
  // Both pads fill exactly one SHA-256 block, so their compression can be saved and copied. Each
  // later HMAC then costs two compressions instead of four.
  hash::Sha256Words inner_start = hash::kSha256Initial;
  hash::Sha256Words outer_start = hash::kSha256Initial;
  xor_block(k0, kInnerPad, pad);
  hash::sha256_compress(inner_start, pad.data());
  xor_block(k0, kOuterPad, pad);
  hash::sha256_compress(outer_start, pad.data());

  // A 32-byte previous result padded in place as the second block of a
  // 96-byte message (64 bytes of key pad before it).
  Block message{};
  // This is SHA-256 padding: a 0x80 byte after the 32 data bytes, zeros, then the message length
  // in bits, (64 + 32) * 8 = 768. The loop below rewrites only bytes 0 to 31, so the padding is
  // set once.
  message[32] = 0x80;
  bytes::store_be(message.data() + 56, 8, (hash::kSha256BlockSize + hash::kSha256DigestSize) * 8);

  std::vector<std::uint8_t> first(salt.size() + 4);
  std::copy(salt.begin(), salt.end(), first.begin());

  hash::Sha256Words acc{};
  hash::Sha256Words u{};
  std::size_t done = 0;
  // Block numbers start at 1 and follow the salt as four big-endian bytes. A 40-byte output takes
  // two blocks, all 32 bytes of the first and 8 of the second.
  for (std::uint32_t index = 1; done < out.size(); ++index) {
    bytes::store_be(first.data() + salt.size(), 4, index);
    // The first step goes through the general HMAC because the salt may have any length, while
    // later steps hash exactly 32 bytes.
    HmacTag u1 = hmac_sha256(password, first);
    std::copy(u1.begin(), u1.end(), message.begin());
    for (int w = 0; w < 8; ++w) acc[w] = static_cast<std::uint32_t>(bytes::load_be(u1.data() + 4 * w, 4));
    secure_zero(u1.data(), u1.size());

    // Starts at 1 because u1 was the first iteration. The inner digest replaces the message and
    // feeds the outer compression, whose result is both XORed into acc and left in message for the
    // next round.
    for (std::uint32_t round = 1; round < iterations; ++round) {
      u = inner_start;
      hash::sha256_compress(u, message.data());
      for (int w = 0; w < 8; ++w) store_be32(message.data() + 4 * w, u[w]);
      u = outer_start;
      hash::sha256_compress(u, message.data());
      for (int w = 0; w < 8; ++w) {
        store_be32(message.data() + 4 * w, u[w]);
        acc[w] ^= u[w];
      }
    }

    std::array<std::uint8_t, hash::kSha256DigestSize> block;
    for (int w = 0; w < 8; ++w) bytes::store_be(block.data() + 4 * w, 4, acc[w]);
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    secure_zero(block.data(), block.size());
  }

  secure_zero(k0.data(), k0.size());
  secure_zero(pad.data(), pad.size());
  secure_zero(inner_start.data(), sizeof inner_start);
  secure_zero(outer_start.data(), sizeof outer_start);
  secure_zero(message.data(), message.size());
  secure_zero(acc.data(), sizeof acc);
  secure_zero(u.data(), sizeof u);
}

}  // namespace kdf

}  // namespace qv::crypt
