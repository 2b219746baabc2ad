/*
 * Computes SHA-1 and MD5 and converts bytes to and from base64, all in memory and without shared
 * state. Both digests take the same path: padded copies the message and extends it to whole
 * 64-byte blocks, each block is mixed into a small array of 32-bit words, and those words are
 * written out as bytes. They differ in byte order, big-endian for SHA-1 and little-endian for MD5,
 * in the length field, the block words and the result alike.
 */
#include "remote/digests.h"

#include <bit>
#include <cstring>

#include "base/hash.h"

namespace qv::remote {

namespace {

// The message padded to whole 64-byte blocks with its bit length at the end,
// big-endian for SHA-1 and little-endian for MD5.
std::vector<std::uint8_t> padded(std::span<const std::uint8_t> bytes, bool big_endian_length) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // The 0x80 byte is added even when the message already fills a block. 55 bytes become 56 with it
  // and need no zeros, giving one block; 56 bytes become 57, are filled up to 120 and take two
  // blocks.
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  for (int i = 0; i < 8; ++i) {
    int shift = big_endian_length ? (7 - i) * 8 : i * 8;
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  auto message = padded(bytes, true);
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &message[block + 4 * i];
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    // Stretches the 16 words of the block to 80, each made from four earlier ones, so the words
    // must be filled in rising order.
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      // Moves the oldest value first, so each variable is read before it is overwritten; t was
      // computed from all five old values.
      e = d, d = c, c = std::rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // Takes each word's high byte first: byte 5 is h[1] shifted right by 16.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  static constexpr std::uint32_t kSine[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  auto message = padded(bytes, false);
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &message[block + 4 * i];
      m[i] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      // Each group of 16 steps uses all 16 block words once, in its own order. Step 16 takes word
      // (5 * 16 + 1) % 16 = 1 and step 17 takes word 6.
      if (i < 16) {
        f = (b & c) | (~b & d), g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d), g = (7 * i) % 16;
      }
      // The old d is set aside because d is overwritten before a may take it; a itself is still
      // needed for the new b.
      std::uint32_t next = d;
      d = c, c = b;
      b = b + std::rotl(a + f + kSine[i] + m[g], static_cast<int>(kShift[i]));
      a = next;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  std::array<std::uint8_t, 16> out{};
  // Takes each word's low byte first: byte 5 is h[1] shifted right by 8.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

std::string md5_hex(std::string_view bytes) {
  auto digest = md5(byte_span(bytes));
  return hash::to_hex(digest);
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four 6-bit indexes; missing bytes count as zero and
    // their characters become =. The single byte 0x4D gives the indexes 19 and 16, so the result
    // is TQ==.
    std::uint32_t chunk = std::uint32_t{bytes[i]} << 16;
    std::size_t left = bytes.size() - i;
    if (left > 1) chunk |= std::uint32_t{bytes[i + 1]} << 8;
    if (left > 2) chunk |= bytes[i + 2];
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // bits gathers 6 per character and count says how many are not yet written out. For TQ== the two
  // characters give 12 bits with the value 1232; shifted right by 4 that is 77, or 0x4D, and the 4
  // bits left over are dropped.
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const char* at = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the text needs its
    // own test.
    if (c == '\0' || at == nullptr) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

}  // namespace qv::remote
