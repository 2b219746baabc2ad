#pragma once
// The secret a user supplies for an encrypted database: a raw 256-bit key or a
// passphrase stretched with PBKDF2. Secret bytes live on a mapping of their own,
// out of core dumps, are wiped before release and never rendered.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/crypt/kdf.h"

namespace qv {

inline constexpr std::uint32_t kDefaultPbkdf2Iterations = 600000;
// No file we write asks for more, and no file we read may make us run more:
// a crafted header could otherwise cost billions of iterations.
inline constexpr std::uint32_t kMaxPbkdf2Iterations = 10000000;

class EncryptionKey {
 public:
  enum class Kind : std::uint8_t { Passphrase = 0, Raw = 1 };

  // A raw key for x'<64 hex digits>' (white space around it allowed), else the
  // whole text as a passphrase with the default iteration count. Never fails.
  static EncryptionKey parse(ByteSpan text);
  static EncryptionKey parse(std::string_view text) {
    return parse(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  static EncryptionKey passphrase(ByteSpan bytes) { return passphrase_with_iterations(bytes, kDefaultPbkdf2Iterations); }
  static EncryptionKey passphrase(std::string_view bytes) {
    return passphrase(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // An iteration count of 0 is taken as 1.
  static EncryptionKey passphrase_with_iterations(ByteSpan bytes, std::uint32_t iterations);
  static EncryptionKey passphrase_with_iterations(std::string_view bytes, std::uint32_t iterations) {
    return passphrase_with_iterations(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                      iterations);
  }
  static EncryptionKey raw(std::span<const std::uint8_t, 32> bytes);

  // A copy takes a mapping of its own; the secret is wiped when replaced or destroyed.
  EncryptionKey(const EncryptionKey& other) = default;
  EncryptionKey& operator=(const EncryptionKey& other) = default;
  EncryptionKey(EncryptionKey&& other) noexcept = default;
  EncryptionKey& operator=(EncryptionKey&& other) noexcept = default;
  ~EncryptionKey() = default;

  Kind kind() const { return kind_; }
  // The PBKDF2 iteration count of a passphrase; 0 for a raw key.
  std::uint32_t iterations() const { return kind_ == Kind::Raw ? 0 : iterations_; }
  // The header's key-kind field: 0 for a raw key, 1 for a passphrase.
  std::uint32_t header_kind() const { return kind_ == Kind::Raw ? 0 : 1; }
  // The passphrase bytes, or the 32 raw key bytes.
  ByteSpan secret() const { return secret_.bytes(); }
  std::string debug() const;

  // The key-encryption key: the raw bytes, or PBKDF2-HMAC-SHA256 of the passphrase.
  crypt::SecretKey key_encryption_key(ByteSpan salt, std::uint32_t iterations) const;

  friend bool operator==(const EncryptionKey& a, const EncryptionKey& b) {
    return a.kind_ == b.kind_ && a.iterations() == b.iterations() && std::ranges::equal(a.secret(), b.secret());
  }

 private:
  EncryptionKey(Kind kind, std::uint32_t iterations, ByteSpan secret)
      : kind_(kind), iterations_(iterations), secret_(crypt::SecretBytes::copy_of(secret)) {}

  Kind kind_;
  std::uint32_t iterations_;
  crypt::SecretBytes secret_;
};

}  // namespace qv
