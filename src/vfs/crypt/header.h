#pragma once
// The encrypted file's header: two 4096-byte slots beginning "QVDCRYPT", each
// carrying the file's data key wrapped under the key-encryption key.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/crypt/aead.h"
#include "base/crypt/kdf.h"

namespace qv::crypt {

inline constexpr std::uint8_t kMagic[8] = {'Q', 'V', 'D', 'C', 'R', 'Y', 'P', 'T'};
inline constexpr std::size_t kSlotSize = 4096;
inline constexpr std::size_t kHeaderSize = 2 * kSlotSize;
inline constexpr std::uint32_t kLayoutSingle = 1;
inline constexpr std::uint32_t kLayoutDouble = 2;

using Id16 = std::array<std::uint8_t, 16>;
using Nonce24 = std::array<std::uint8_t, 24>;

struct Header {
  std::uint32_t version = 1;
  std::uint32_t version2 = 1;
  std::uint32_t key_kind = 0;    // 1 passphrase, 0 raw key
  std::uint32_t iterations = 0;  // PBKDF2 count; 0 for a raw key
  std::uint32_t layout_code = kLayoutSingle;
  std::uint32_t unit_payload = 0;
  Id16 salt{};
  Id16 key_id{};
  Id16 file_id{};
  std::uint64_t generation = 1;
  Nonce24 wrap_nonce{};
  std::array<std::uint8_t, 32> wrapped_key{};
  std::array<std::uint8_t, 16> wrap_tag{};
  // How far the file's plaintext had been synced when the slot was written,
  // sealed under the data key (absent: not said). Kept after the checksum,
  // where readers that do not know it see zeros they ignore. A log segment
  // whose successor has been begun says so in the mark's label, which the
  // seal covers: everything it holds was synced then, and the next segment
  // exists.
  struct SyncedMark {
    Nonce24 nonce{};
    std::array<std::uint8_t, 8> sealed{};
    std::array<std::uint8_t, 16> tag{};
    bool followed = false;
    friend bool operator==(const SyncedMark&, const SyncedMark&) = default;
  };
  // What an authentic synced mark says; the default when there is none.
  struct SyncedNote {
    std::uint64_t size = 0;
    bool followed = false;
  };
  std::optional<SyncedMark> synced;
  // The data keys older than the wrapped one, oldest first, sealed under the
  // wrapped key (absent: none, the wrapped key is the only one). Kept after
  // the synced mark; a build that does not know them reads the wrapped key
  // alone.
  struct OlderKeys {
    std::uint32_t count = 0;
    Nonce24 nonce{};
    ByteVec sealed;
    std::array<std::uint8_t, 16> tag{};
    friend bool operator==(const OlderKeys&, const OlderKeys&) = default;
  };
  std::optional<OlderKeys> older;

  std::array<std::uint8_t, kSlotSize> encode() const;
  static std::optional<Header> decode(ByteSpan bytes);
  std::array<std::uint8_t, 80> associated_data() const;
  void wrap(aead::KeyView kek, aead::KeyView data_key, aead::XNonceView nonce);
  std::optional<SecretKey> unwrap_key(aead::KeyView kek) const;
  // Records that the plaintext is synced up to `size`, and with `followed`
  // that the log segment's successor has been begun.
  void seal_synced(aead::KeyView data_key, aead::XNonceView nonce, std::uint64_t size, bool followed = false);
  // The synced size the slot records: 0 when it says none or its seal fails.
  std::uint64_t synced_size(aead::KeyView data_key) const;
  // The synced size and whether a successor was begun: nothing said when the
  // slot has no mark or its seal fails.
  SyncedNote synced_note(aead::KeyView data_key) const;
  // Stores the keys older than `newest` (the wrapped one), sealed under it.
  void seal_older_keys(aead::KeyView newest, aead::XNonceView nonce, std::span<const SecretKey> keys);
  // The older keys, oldest first (none when the slot has none); nothing when
  // their seal fails.
  std::optional<std::vector<SecretKey>> older_keys(aead::KeyView newest) const;

  struct Chosen;
  // The valid slot with the greater generation among the first 8192 bytes of a file.
  static std::optional<Chosen> newest(ByteSpan first_bytes);

  friend bool operator==(const Header&, const Header&) = default;
};

struct Header::Chosen {
  Header header;
  int slot;
};

namespace header {
// True for all-zero bytes (or none), or when the bytes begin like the magic.
bool starts_like_a_header(ByteSpan bytes);
}  // namespace header

}  // namespace qv::crypt
