#pragma once
// Key material: wiping secrets, the 32-byte key holder on secret memory, lenient hexadecimal
// key text, HMAC-SHA256 and PBKDF2-HMAC-SHA256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypt/secret_memory.h"
#include "base/hash.h"

namespace qv::crypt {

// Overwrites n bytes at p with zeros in a way the optimiser may not drop,
// even when the memory is about to be freed or go out of scope.
inline void secure_zero(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // Tells the compiler the zeroed memory is read, so the store above stays.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

inline void secure_zero(std::span<std::uint8_t> bytes) { secure_zero(bytes.data(), bytes.size()); }

// Wipes a byte vector's contents and then releases its memory.
inline void secure_release(std::vector<std::uint8_t>& bytes) {
  secure_zero(bytes.data(), bytes.capacity());
  bytes.clear();
  bytes.shrink_to_fit();
}

inline constexpr std::size_t kKeySize = 32;

// A 32-byte key on a slot of a secret page (secret_memory.h): never on the
// ordinary heap or in a core dump. Its bytes are wiped when it is destroyed or
// overwritten; a copy takes a slot of its own. Its printed form is always
// "SecretKey(..)".
class SecretKey {
 public:
  SecretKey() : bytes_(take_secret_slot()) {}
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes) : SecretKey() {
    std::memcpy(bytes_, bytes.data(), kKeySize);
  }
  SecretKey(const SecretKey& other) : SecretKey(other.bytes()) {}
  SecretKey& operator=(const SecretKey& other) {
    if (this != &other) std::memcpy(bytes_, other.bytes_, kKeySize);
    return *this;
  }
  ~SecretKey() { give_back_secret_slot(bytes_); }

  std::span<const std::uint8_t, kKeySize> bytes() const { return std::span<const std::uint8_t, kKeySize>(bytes_, kKeySize); }
  std::span<std::uint8_t, kKeySize> bytes_mut() { return std::span<std::uint8_t, kKeySize>(bytes_, kKeySize); }

  std::string debug_string() const { return "SecretKey(..)"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretKey& key) { return os << key.debug_string(); }

 private:
  static_assert(kKeySize == kSecretSlotSize);
  std::uint8_t* bytes_;
};

// Decodes hexadecimal key text leniently and never fails: space, tab, line
// feed, form feed and carriage return are skipped; the rest is read in pairs
// of hexadecimal digits (either case) until the first pair that is not two
// digits; a last unpaired character is ignored. Returns the bytes decoded so
// far, possibly none. The result holds key bytes: the caller checks its
// length and wipes it (secure_release) when done.
std::vector<std::uint8_t> hex_bytes(std::string_view text);

namespace kdf {

inline constexpr std::size_t kHmacSize = 32;
using HmacTag = std::array<std::uint8_t, kHmacSize>;

// HMAC-SHA256 of the message under the key. A key longer than 64 bytes is
// replaced by its SHA-256 digest; a shorter one is padded with zeros.
HmacTag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Fills `out` with PBKDF2-HMAC-SHA256 of the password and salt. An iteration
// count of 0 is taken as 1; an empty `out` returns at once. Any output length
// is allowed: blocks of 32 bytes are concatenated, the last one cut short.
// Each iteration after the first costs two compression calls and allocates
// nothing.
void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out);

}  // namespace kdf

}  // namespace qv::crypt
