/*
 * Turns the text a user supplies into a raw key or a passphrase, and either of these into the
 * key-encryption key that wraps a file's data key. parse() trims white space only to recognise the
 * raw form, and text that does not fit it becomes a passphrase instead of an error.
 */
#include "vfs/crypt/key.h"

#include <cstring>

namespace qv {

namespace {

// Length of the Unicode White_Space character encoded at the start of s, or 0.
std::size_t space_at_start(ByteSpan s) {
  if (s.empty()) return 0;
  std::uint8_t c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) return 2;
  if (s.size() >= 3) {
    std::uint8_t b = s[1], d = s[2];
    if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;                  // U+1680
    // Takes in U+2000 to U+200A, U+2028, U+2029 and U+202F; the lower bound on d keeps out bytes
    // that cannot continue a UTF-8 sequence.
    if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) && d >= 0x80) return 3;
    if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;                  // U+205F
    if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;                  // U+3000
  }
  return 0;
}

// Length of the White_Space character that ends s, or 0.
std::size_t space_at_end(ByteSpan s) {
  for (std::size_t n : {1, 2, 3}) {
    // The last n bytes must be exactly one character: for C2 A0 at the end, n = 1 sees a lone A0
    // and finds nothing, then n = 2 matches.
    if (s.size() >= n && space_at_start(s.last(n)) == n) return n;
  }
  return 0;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

EncryptionKey EncryptionKey::parse(ByteSpan text) {
  ByteSpan t = text;
  while (std::size_t n = space_at_start(t)) t = t.subspan(n);
  while (std::size_t n = space_at_end(t)) t = t.first(t.size() - n);
  // x, two quotes and 64 digits make 67 bytes.
  if (t.size() == 67 && (t[0] == 'x' || t[0] == 'X') && t[1] == '\'' && t[66] == '\'') {
    std::array<std::uint8_t, 32> raw_bytes{};
    bool ok = true;
    for (std::size_t i = 0; i < 32 && ok; ++i) {
      int hi = hex_value(t[2 + 2 * i]), lo = hex_value(t[3 + 2 * i]);
      ok = hi >= 0 && lo >= 0;
      raw_bytes[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0xF));
    }
    if (ok) {
      EncryptionKey k = raw(raw_bytes);
      crypt::secure_zero(raw_bytes);
      return k;
    }
    crypt::secure_zero(raw_bytes);
  }
  // Passes the untrimmed text, so spaces around a passphrase are part of it.
  return passphrase(text);
}

EncryptionKey EncryptionKey::passphrase_with_iterations(ByteSpan bytes, std::uint32_t iterations) {
  return EncryptionKey(Kind::Passphrase, iterations == 0 ? 1 : iterations, bytes);
}

EncryptionKey EncryptionKey::raw(std::span<const std::uint8_t, 32> bytes) {
  return EncryptionKey(Kind::Raw, 0, bytes);
}

std::string EncryptionKey::debug() const {
  if (kind_ == Kind::Raw) return "EncryptionKey(raw)";
  return "EncryptionKey(passphrase, " + std::to_string(iterations_) + " iterations)";
}

// For a passphrase the count comes from the argument, not from iterations_, so a caller must pass
// the salt and count the key was wrapped with. A raw key ignores both.
crypt::SecretKey EncryptionKey::key_encryption_key(ByteSpan salt, std::uint32_t iterations) const {
  crypt::SecretKey kek;
  if (kind_ == Kind::Raw) {
    std::memcpy(kek.bytes_mut().data(), secret_.data(), crypt::kKeySize);
  } else {
    crypt::kdf::pbkdf2_sha256(secret_.bytes(), salt, iterations, kek.bytes_mut());
  }
  return kek;
}

}  // namespace qv
