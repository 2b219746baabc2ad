#pragma once
// XChaCha20-Poly1305 (32-byte key, 24-byte nonce) and the ChaCha20-Poly1305
// AEAD with a 12-byte nonce, both working in place on the caller's buffer.
//
//   crypt::Tag tag = crypt::aead::seal(key, nonce, associated, buffer);   // buffer now ciphertext
//   bool ok = crypt::aead::open(key, nonce, associated, buffer, tag);     // buffer plaintext again
//
// Nothing fails except authentication: open returns false on a wrong key,
// nonce, associated data, ciphertext or tag and then leaves the buffer
// holding the ciphertext, untouched. A nonce must never be reused under one
// key. No operation allocates.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypt/chacha.h"
#include "base/crypt/poly1305.h"

namespace qv::crypt::aead {

inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kIetfNonceSize = 12;

using KeyView = chacha::KeyView;
using XNonceView = std::span<const std::uint8_t, kXNonceSize>;
using IetfNonceView = std::span<const std::uint8_t, kIetfNonceSize>;
using TagView = std::span<const std::uint8_t, kTagSize>;

// Encrypts `data` in place and returns the tag over `associated` and the
// ciphertext. The subkey is HChaCha20(key, nonce[0..16)), the inner nonce four
// zero bytes then nonce[16..24).
Tag seal(KeyView key, XNonceView nonce, std::span<const std::uint8_t> associated, std::span<std::uint8_t> data);

// Checks `tag` against `associated` and the ciphertext in `data`; only when it
// matches decrypts `data` in place and returns true.
bool open(KeyView key, XNonceView nonce, std::span<const std::uint8_t> associated, std::span<std::uint8_t> data,
          TagView tag);

// The same with a 12-byte nonce and no subkey.
Tag seal_ietf(KeyView key, IetfNonceView nonce, std::span<const std::uint8_t> associated,
              std::span<std::uint8_t> data);
bool open_ietf(KeyView key, IetfNonceView nonce, std::span<const std::uint8_t> associated,
               std::span<std::uint8_t> data, TagView tag);

// True when the tags are equal; the time does not depend on where they differ.
bool tags_equal(TagView a, TagView b);

}  // namespace qv::crypt::aead
