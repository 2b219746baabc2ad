/*
 * Encrypts or decrypts a buffer with ChaCha20 and authenticates it with Poly1305. The
 * 24-byte-nonce calls first derive a subkey and a 12-byte nonce, then share seal_with and
 * open_with with the 12-byte-nonce calls. The tag covers ciphertext, so sealing encrypts before
 * computing it and opening checks it before decrypting.
 */
#include "base/crypt/aead.h"

#include <array>

#include "base/bytes.h"
#include "base/crypt/kdf.h"

namespace qv::crypt::aead {

namespace {

// The tag over associated data and ciphertext, each zero-padded to 16 bytes,
// then both lengths as little-endian 64-bit numbers. The one-time key is the
// first half of keystream block 0.
Tag compute_tag(KeyView key, chacha::NonceView nonce, std::span<const std::uint8_t> associated,
                std::span<const std::uint8_t> ciphertext) {
  chacha::Block block0 = chacha::block(key, 0, nonce);
  // The wipe on the next line relies on the constructor having taken in the key rather than
  // keeping the span.
  Poly1305 mac(std::span<const std::uint8_t, kPolyKeySize>(block0.data(), kPolyKeySize));
  secure_zero(block0.data(), block0.size());
  mac.update(associated);
  mac.pad_to_block();
  mac.update(ciphertext);
  mac.pad_to_block();
  // The lengths keep the boundary between the two inputs unambiguous once padded: 12 associated
  // and 100 ciphertext bytes are authenticated as 16 + 112 + 16 = 144 bytes.
  std::array<std::uint8_t, 16> lengths;
  bytes::store_le(lengths.data(), 8, associated.size());
  bytes::store_le(lengths.data() + 8, 8, ciphertext.size());
  mac.update(lengths);
  return mac.finish();
}

Tag seal_with(KeyView key, chacha::NonceView nonce, std::span<const std::uint8_t> associated,
              std::span<std::uint8_t> data) {
  // Data starts at block 1 because block 0 supplies the Poly1305 key; sharing a block would expose
  // that key through known plaintext.
  chacha::apply(key, 1, nonce, data);
  return compute_tag(key, nonce, associated, data);
}

bool open_with(KeyView key, chacha::NonceView nonce, std::span<const std::uint8_t> associated,
               std::span<std::uint8_t> data, TagView tag) {
  const Tag expected = compute_tag(key, nonce, associated, data);
  if (!tags_equal(expected, tag)) return false;
  chacha::apply(key, 1, nonce, data);
  return true;
}

// The subkey and inner nonce of the 24-byte-nonce variant.
struct Derived {
  std::array<std::uint8_t, chacha::kKeySize> subkey;
  std::array<std::uint8_t, chacha::kNonceSize> nonce{};
  Derived(KeyView key, XNonceView xnonce)
      : subkey(chacha::hchacha20(key, xnonce.first<chacha::kHChaChaInputSize>())) {
    // Nonce bytes 16 to 23 land in bytes 4 to 11, and the first four stay zero from the
    // initializer.
    std::copy(xnonce.begin() + 16, xnonce.end(), nonce.begin() + 4);
  }
  // Copying is deleted so that the destructor wipes the one subkey this type holds.
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;
  ~Derived() { secure_zero(subkey.data(), subkey.size()); }
};

}  // namespace

Tag seal(KeyView key, XNonceView nonce, std::span<const std::uint8_t> associated, std::span<std::uint8_t> data) {
  const Derived d(key, nonce);
  return seal_with(d.subkey, d.nonce, associated, data);
}

bool open(KeyView key, XNonceView nonce, std::span<const std::uint8_t> associated, std::span<std::uint8_t> data,
          TagView tag) {
  const Derived d(key, nonce);
  return open_with(d.subkey, d.nonce, associated, data, tag);
}

Tag seal_ietf(KeyView key, IetfNonceView nonce, std::span<const std::uint8_t> associated,
              std::span<std::uint8_t> data) {
  return seal_with(key, nonce, associated, data);
}

bool open_ietf(KeyView key, IetfNonceView nonce, std::span<const std::uint8_t> associated,
               std::span<std::uint8_t> data, TagView tag) {
  return open_with(key, nonce, associated, data, tag);
}

bool tags_equal(TagView a, TagView b) {
  std::uint8_t diff = 0;
  // Differences are gathered over the full tag with no early exit, which keeps the time
  // independent of the first mismatch.
  for (std::size_t i = 0; i < kTagSize; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace qv::crypt::aead
