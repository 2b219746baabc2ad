/*
 * Lays out one header slot and reads it back, and seals what it carries: the data key under the
 * key-encryption key, and the synced size and the older data keys under the data key. encode() and
 * decode() use no key; whether a piece is authentic shows when unwrap_key(), synced_note() or
 * older_keys() opens it. Fields bound as associated data must be final before a seal is made,
 * since changing one later makes that seal fail. Reading goes from newest() to unwrap_key(), whose
 * key then opens the mark and the older keys.
 */
#include "vfs/crypt/header.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"

namespace qv::crypt {

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) { bytes::store_le(p, 4, v); }
void put_u64(std::uint8_t* p, std::uint64_t v) { bytes::store_le(p, 8, v); }
std::uint32_t get_u32(const std::uint8_t* p) { return static_cast<std::uint32_t>(bytes::load_le(p, 4)); }

// The synced mark: its label, then nonce, sealed size and tag.
constexpr std::size_t kSyncedOffset = 192;
constexpr std::uint8_t kSyncedLabel[8] = {'Q', 'V', 'S', 'Y', 'N', 'C', 'E', 'D'};
// The same mark of a log segment whose successor has been begun.
constexpr std::uint8_t kFollowedLabel[8] = {'Q', 'V', 'S', 'Y', 'N', 'C', 'N', 'X'};
constexpr std::size_t kSyncedEnd = kSyncedOffset + 8 + 24 + 8 + 16;

// The older data keys: label, count, nonce, the sealed keys and the tag.
constexpr std::size_t kOlderOffset = 256;
constexpr std::uint8_t kOlderLabel[8] = {'Q', 'V', 'K', 'E', 'Y', 'S', '0', '1'};
constexpr std::size_t kOlderFixed = 8 + 4 + 24 + 16;
// (4096 - 256 - 52) / 32 rounds down to 118. With the wrapped key that makes the 119 of
// kMaxDataKeys, so the two limits must move together.
constexpr std::size_t kMaxOlderKeys = (kSlotSize - kOlderOffset - kOlderFixed) / 32;

std::array<std::uint8_t, 44> older_associated_data(const Header& h, std::uint32_t count) {
  std::array<std::uint8_t, 44> a{};
  std::memcpy(a.data(), kOlderLabel, 8);
  std::memcpy(a.data() + 8, h.key_id.data(), 16);
  std::memcpy(a.data() + 24, h.file_id.data(), 16);
  put_u32(a.data() + 40, count);
  return a;
}

const std::uint8_t* synced_label(bool followed) { return followed ? kFollowedLabel : kSyncedLabel; }

// The mark belongs to one file under one data key, whatever key wraps it;
// its label is sealed with it.
std::array<std::uint8_t, 40> synced_associated_data(const Header& h, bool followed) {
  std::array<std::uint8_t, 40> a{};
  std::memcpy(a.data(), synced_label(followed), 8);
  std::memcpy(a.data() + 8, h.key_id.data(), 16);
  std::memcpy(a.data() + 24, h.file_id.data(), 16);
  return a;
}
}  // namespace

// These 80 bytes are both the start of the slot, which encode() copies as they stand, and what the
// wrap tag covers. Moving a field here breaks decode() and the opening of keys already wrapped.
// The generation is left out, so it can be raised without wrapping the key again.
std::array<std::uint8_t, 80> Header::associated_data() const {
  std::array<std::uint8_t, 80> a{};
  std::memcpy(a.data(), kMagic, 8);
  put_u32(a.data() + 8, version);
  put_u32(a.data() + 12, version2);
  put_u32(a.data() + 16, key_kind);
  put_u32(a.data() + 20, iterations);
  put_u32(a.data() + 24, layout_code);
  put_u32(a.data() + 28, unit_payload);
  std::memcpy(a.data() + 32, salt.data(), 16);
  std::memcpy(a.data() + 48, key_id.data(), 16);
  std::memcpy(a.data() + 64, file_id.data(), 16);
  return a;
}

std::array<std::uint8_t, kSlotSize> Header::encode() const {
  std::array<std::uint8_t, kSlotSize> s{};
  auto ad = associated_data();
  std::memcpy(s.data(), ad.data(), ad.size());
  put_u64(s.data() + 80, generation);
  std::memcpy(s.data() + 88, wrap_nonce.data(), 24);
  std::memcpy(s.data() + 112, wrapped_key.data(), 32);
  std::memcpy(s.data() + 144, wrap_tag.data(), 16);
  // The checksum covers bytes 0 to 159 and sits at 160 to 191. The mark and the older keys lie
  // beyond it and rely on their own tags.
  auto digest = hash::sha256(ByteSpan(s.data(), 160));
  std::memcpy(s.data() + 160, digest.data(), 32);
  if (synced) {
    std::uint8_t* m = s.data() + kSyncedOffset;
    std::memcpy(m, synced_label(synced->followed), 8);
    std::memcpy(m + 8, synced->nonce.data(), 24);
    std::memcpy(m + 32, synced->sealed.data(), 8);
    std::memcpy(m + 40, synced->tag.data(), 16);
  }
  // These checks keep the copies inside the slot: 118 keys end at 256 + 52 + 118 * 32 = 4084,
  // while one more would end at 4116, past 4096.
  if (older && older->count <= kMaxOlderKeys && older->sealed.size() == std::size_t{older->count} * 32) {
    std::uint8_t* k = s.data() + kOlderOffset;
    std::memcpy(k, kOlderLabel, 8);
    put_u32(k + 8, older->count);
    std::memcpy(k + 12, older->nonce.data(), 24);
    std::memcpy(k + 36, older->sealed.data(), older->sealed.size());
    std::memcpy(k + 36 + older->sealed.size(), older->tag.data(), 16);
  }
  return s;
}

// Gives nothing for a different magic, a short or damaged slot, or a version other than 1. It
// needs no key, so a half-written slot is told apart early, but a slot it accepts is not yet
// authenticated.
std::optional<Header> Header::decode(ByteSpan b) {
  if (b.size() < 8 || std::memcmp(b.data(), kMagic, 8) != 0) return std::nullopt;
  if (b.size() < 160) return std::nullopt;
  std::array<std::uint8_t, 32> stored{};
  if (b.size() >= 192) std::memcpy(stored.data(), b.data() + 160, 32);
  auto digest = hash::sha256(b.first(160));
  if (!std::equal(digest.begin(), digest.end(), stored.begin())) return std::nullopt;
  Header h;
  const std::uint8_t* p = b.data();
  h.version = get_u32(p + 8);
  h.version2 = get_u32(p + 12);
  if (h.version != 1 || h.version2 != 1) return std::nullopt;
  h.key_kind = get_u32(p + 16);
  h.iterations = get_u32(p + 20);
  h.layout_code = get_u32(p + 24);
  h.unit_payload = get_u32(p + 28);
  std::memcpy(h.salt.data(), p + 32, 16);
  std::memcpy(h.key_id.data(), p + 48, 16);
  std::memcpy(h.file_id.data(), p + 64, 16);
  h.generation = bytes::load_le(p + 80, 8);
  std::memcpy(h.wrap_nonce.data(), p + 88, 24);
  std::memcpy(h.wrapped_key.data(), p + 112, 32);
  std::memcpy(h.wrap_tag.data(), p + 144, 16);
  // Which label was found goes into followed, and synced_note() rebuilds the associated data from
  // that, so a label swapped on disk makes the seal fail. Other bytes here leave synced absent.
  const bool followed = b.size() >= kSyncedEnd && std::memcmp(p + kSyncedOffset, kFollowedLabel, 8) == 0;
  if (b.size() >= kSyncedEnd && (followed || std::memcmp(p + kSyncedOffset, kSyncedLabel, 8) == 0)) {
    SyncedMark m;
    m.followed = followed;
    std::memcpy(m.nonce.data(), p + kSyncedOffset + 8, 24);
    std::memcpy(m.sealed.data(), p + kSyncedOffset + 32, 8);
    std::memcpy(m.tag.data(), p + kSyncedOffset + 40, 16);
    h.synced = m;
  }
  if (b.size() >= kOlderOffset + 12 && std::memcmp(p + kOlderOffset, kOlderLabel, 8) == 0) {
    // A count the slot cannot hold leaves the keys empty, and their seal
    // then fails.
    OlderKeys k;
    k.count = get_u32(p + kOlderOffset + 8);
    // Widened before multiplying: a count of 2^27 times 32 would wrap to 0 in 32 bits and look
    // like an empty list.
    const std::size_t n = std::size_t{k.count} * 32;
    if (k.count <= kMaxOlderKeys && b.size() >= kOlderOffset + kOlderFixed + n) {
      std::memcpy(k.nonce.data(), p + kOlderOffset + 12, 24);
      k.sealed.assign(p + kOlderOffset + 36, p + kOlderOffset + 36 + n);
      std::memcpy(k.tag.data(), p + kOlderOffset + 36 + n, 16);
    }
    h.older = std::move(k);
  }
  return h;
}

// Copies the data key into wrapped_key and seals it there in place. The salt, the ids, the layout
// and the other fields of associated_data() must be set first, since the tag covers them as they
// are now.
void Header::wrap(aead::KeyView kek, aead::KeyView data_key, aead::XNonceView nonce) {
  std::copy(nonce.begin(), nonce.end(), wrap_nonce.begin());
  std::copy(data_key.begin(), data_key.end(), wrapped_key.begin());
  auto ad = associated_data();
  auto tag = aead::seal(kek, wrap_nonce, ad, wrapped_key);
  std::copy(tag.begin(), tag.end(), wrap_tag.begin());
}

std::optional<SecretKey> Header::unwrap_key(aead::KeyView kek) const {
  SecretKey key;
  std::copy(wrapped_key.begin(), wrapped_key.end(), key.bytes_mut().begin());
  auto ad = associated_data();
  if (!aead::open(kek, wrap_nonce, ad, key.bytes_mut(), wrap_tag)) return std::nullopt;
  return key;
}

void Header::seal_synced(aead::KeyView data_key, aead::XNonceView nonce, std::uint64_t size, bool followed) {
  SyncedMark m;
  m.followed = followed;
  std::copy(nonce.begin(), nonce.end(), m.nonce.begin());
  put_u64(m.sealed.data(), size);
  const auto ad = synced_associated_data(*this, followed);
  const auto tag = aead::seal(data_key, m.nonce, ad, m.sealed);
  std::copy(tag.begin(), tag.end(), m.tag.begin());
  synced = m;
}

std::uint64_t Header::synced_size(aead::KeyView data_key) const { return synced_note(data_key).size; }

Header::SyncedNote Header::synced_note(aead::KeyView data_key) const {
  if (!synced) return {};
  // Opening decrypts in place, so it works on a copy and the stored mark stays sealed.
  std::array<std::uint8_t, 8> size = synced->sealed;
  const auto ad = synced_associated_data(*this, synced->followed);
  if (!aead::open(data_key, synced->nonce, ad, size, synced->tag)) return {};
  return SyncedNote{bytes::load_le(size.data(), 8), synced->followed};
}

void Header::seal_older_keys(aead::KeyView newest, aead::XNonceView nonce, std::span<const SecretKey> keys) {
  // No keys means no record at all, because older_keys() takes a stored count of 0 as a failure.
  if (keys.empty()) {
    older.reset();
    return;
  }
  OlderKeys k;
  k.count = static_cast<std::uint32_t>(keys.size());
  std::copy(nonce.begin(), nonce.end(), k.nonce.begin());
  // Reserving up front keeps the buffer from moving while it holds keys in the clear, which would
  // leave copies in freed memory.
  k.sealed.reserve(keys.size() * 32);
  for (const SecretKey& key : keys) k.sealed.insert(k.sealed.end(), key.bytes().begin(), key.bytes().end());
  const auto ad = older_associated_data(*this, k.count);
  const auto tag = aead::seal(newest, k.nonce, ad, k.sealed);
  std::copy(tag.begin(), tag.end(), k.tag.begin());
  older = std::move(k);
}

// Callers must tell an empty list, meaning the slot has no record, from nothing, meaning the
// record is malformed or does not open. A count too large for the slot ends as nothing: decode()
// left sealed empty, so the sizes disagree.
std::optional<std::vector<SecretKey>> Header::older_keys(aead::KeyView newest) const {
  std::vector<SecretKey> out;
  if (!older) return out;
  if (older->sealed.size() != std::size_t{older->count} * 32 || older->count == 0) return std::nullopt;
  ByteVec plain = older->sealed;
  const auto ad = older_associated_data(*this, older->count);
  if (!aead::open(newest, older->nonce, ad, plain, older->tag)) return std::nullopt;
  out.reserve(older->count);
  for (std::size_t i = 0; i < older->count; ++i)
    out.emplace_back(std::span<const std::uint8_t, kKeySize>(plain.data() + i * 32, kKeySize));
  std::fill(plain.begin(), plain.end(), 0);
  return out;
}

std::optional<Header::Chosen> Header::newest(ByteSpan b) {
  if (b.size() < kSlotSize) return std::nullopt;
  auto s0 = decode(b.first(kSlotSize));
  std::optional<Header> s1;
  if (b.size() >= kHeaderSize) s1 = decode(b.subspan(kSlotSize, kSlotSize));
  // A tie goes to slot 0. With generations 5 and 6 slot 1 is chosen; if slot 1 is damaged,
  // decode() has dropped it and slot 0 still serves.
  if (s0 && s1) return s1->generation > s0->generation ? Chosen{*s1, 1} : Chosen{*s0, 0};
  if (s0) return Chosen{*s0, 0};
  if (s1) return Chosen{*s1, 1};
  return std::nullopt;
}

bool header::starts_like_a_header(ByteSpan b) {
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) return true;
  // A short input is compared as far as it goes, so the four bytes "QVDC" count as a beginning.
  std::size_t n = std::min<std::size_t>(8, b.size());
  return std::memcmp(b.data(), kMagic, n) == 0;
}

}  // namespace qv::crypt
