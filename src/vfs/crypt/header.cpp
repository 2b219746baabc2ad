#include "vfs/crypt/header.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"

namespace qv::crypt {

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) { bytes::store_le(p, 4, v); }
void put_u64(std::uint8_t* p, std::uint64_t v) { bytes::store_le(p, 8, v); }
std::uint32_t get_u32(const std::uint8_t* p) { return static_cast<std::uint32_t>(bytes::load_le(p, 4)); }
}  // namespace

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
  auto digest = hash::sha256(ByteSpan(s.data(), 160));
  std::memcpy(s.data() + 160, digest.data(), 32);
  return s;
}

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
  return h;
}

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

std::optional<Header::Chosen> Header::newest(ByteSpan b) {
  if (b.size() < kSlotSize) return std::nullopt;
  auto s0 = decode(b.first(kSlotSize));
  std::optional<Header> s1;
  if (b.size() >= kHeaderSize) s1 = decode(b.subspan(kSlotSize, kSlotSize));
  if (s0 && s1) return s1->generation > s0->generation ? Chosen{*s1, 1} : Chosen{*s0, 0};
  if (s0) return Chosen{*s0, 0};
  if (s1) return Chosen{*s1, 1};
  return std::nullopt;
}

bool header::starts_like_a_header(ByteSpan b) {
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) return true;
  std::size_t n = std::min<std::size_t>(8, b.size());
  return std::memcmp(b.data(), kMagic, n) == 0;
}

}  // namespace qv::crypt
