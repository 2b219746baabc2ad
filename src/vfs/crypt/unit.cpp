/*
 * Seals and opens the fixed-size units of an encrypted file and supplies the nonces and filler
 * they need. A unit is encrypted in place and described by a trailer stored after its payload;
 * opening reads the trailer first, rebuilds the same associated data from it and the unit's
 * position, and then checks the tag. The nonce counter and the failure count in Shared are atomic,
 * so threads can use them together.
 */
#include "vfs/crypt/unit.h"

#include <algorithm>
#include <cstring>

#include "vfs/os/platform.h"

namespace qv::crypt {

UnitLayout UnitLayout::single(std::uint32_t payload) {
  if (payload == kJournalPayload) return UnitLayout{Kind::Single, kJournalPayload, 4096};
  // The 64-byte trailer gets 512 bytes here, so footprints stay multiples of 512: a payload of
  // 4096 takes 4608. The journal payload instead fills 4096 exactly with its trailer, 4032 + 64.
  return UnitLayout{Kind::Single, payload, payload + 512};
}

std::optional<UnitLayout> UnitLayout::from_header(std::uint32_t code, std::uint32_t payload) {
  if (code == kLayoutDouble) {
    if (payload == kJournalPayload) return double_copy();
    return std::nullopt;
  }
  if (code != kLayoutSingle) return std::nullopt;
  if (payload == kJournalPayload) return single(payload);
  // Just powers of two pass: 4096 & 4095 is 0. 4032 is not one, hence its own test above.
  if (payload >= 512 && payload <= 65536 && (payload & (payload - 1)) == 0) return single(payload);
  return std::nullopt;
}

std::string UnitLayout::debug() const {
  if (kind == Kind::Double) return "Double";
  return "Single { unit: " + std::to_string(unit) + ", footprint: " + std::to_string(footprint) + " }";
}

std::array<std::uint8_t, kTrailerSize> Trailer::encode() const {
  std::array<std::uint8_t, kTrailerSize> t{};
  std::memcpy(t.data(), nonce.data(), 24);
  std::memcpy(t.data() + 24, tag.data(), 16);
  bytes::store_le(t.data() + 40, 8, generation);
  bytes::store_le(t.data() + 48, 4, length);
  bytes::store_le(t.data() + 52, 4, key_epoch);
  return t;
}

Trailer Trailer::decode(ByteSpan b) {
  Trailer t;
  if (b.size() >= 24) std::memcpy(t.nonce.data(), b.data(), 24);
  if (b.size() >= 40) std::memcpy(t.tag.data(), b.data() + 24, 16);
  if (b.size() >= 48) t.generation = bytes::load_le(b.data() + 40, 8);
  if (b.size() >= 52) t.length = static_cast<std::uint32_t>(bytes::load_le(b.data() + 48, 4));
  if (b.size() >= 56) t.key_epoch = static_cast<std::uint32_t>(bytes::load_le(b.data() + 52, 4));
  return t;
}

VfsResult<std::shared_ptr<Shared>> Shared::create() {
  auto s = std::make_shared<Shared>();
  QV_TRY_VOID(platform::system_randomness(s->prefix_));
  QV_TRY_VOID(platform::system_randomness(s->ephemeral_.bytes_mut()));
  return s;
}

// The random prefix sets this object's nonces apart from another's, and the atomic counter gives
// concurrent callers different values, so no nonce repeats until the 64-bit counter wraps.
Nonce24 Shared::nonce() {
  Nonce24 n{};
  std::memcpy(n.data(), prefix_.data(), 16);
  bytes::store_le(n.data() + 16, 8, counter_.fetch_add(1));
  return n;
}

void Shared::filler(MutByteSpan out) {
  if (platform::system_randomness(out)) return;
  // A failed read may have filled part of the buffer. Clearing it first means that sealing in
  // place leaves the bare key stream.
  std::fill(out.begin(), out.end(), 0);
  Nonce24 n = nonce();
  (void)aead::seal(ephemeral_.bytes(), n, {}, out);
}

void Shared::count_failure() {
  std::uint64_t cur = failures_.load();
  // Stops at UINT64_MAX rather than wrapping to 0. A failed exchange reloads cur, so the limit is
  // tested again on each try.
  while (cur != UINT64_MAX && !failures_.compare_exchange_weak(cur, cur + 1)) {
  }
}

namespace unit {

// Binding the file and the index means a unit copied from place 7 to place 8, or into another
// file, fails to open. seal() and open() must build these bytes alike.
std::array<std::uint8_t, 36> associated_data(const Id16& file_id, std::uint64_t index, std::uint64_t generation,
                                             std::uint32_t length) {
  std::array<std::uint8_t, 36> a{};
  std::memcpy(a.data(), file_id.data(), 16);
  bytes::store_le(a.data() + 16, 8, index);
  bytes::store_le(a.data() + 24, 8, generation);
  bytes::store_le(a.data() + 32, 4, length);
  return a;
}

std::array<std::uint8_t, kTrailerSize> seal(aead::KeyView data_key, const Id16& file_id, std::uint64_t index,
                                            std::uint64_t generation, std::uint32_t length, const Nonce24& nonce,
                                            MutByteSpan payload, std::uint32_t key_epoch) {
  auto ad = associated_data(file_id, index, generation, length);
  Trailer t;
  t.key_epoch = key_epoch;
  t.nonce = nonce;
  t.tag = aead::seal(data_key, nonce, ad, payload);
  t.generation = generation;
  t.length = length;
  return t.encode();
}

Opened open(aead::KeyView data_key, const Id16& file_id, std::uint64_t index, std::uint32_t payload,
            MutByteSpan copy) {
  Opened out;
  auto all_zero = [](ByteSpan b) { return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }); };
  bool present = copy.size() >= std::size_t{payload} + kTrailerSize;
  if (present) {
    ByteSpan trailer = ByteSpan(copy).subspan(payload, kTrailerSize);
    if (!all_zero(trailer)) {
      out.trailer = Trailer::decode(trailer);
      // The length is not yet authenticated here, so one beyond the payload is refused before the
      // tag is tried.
      if (out.trailer.length > payload) {
        out.kind = Opened::Kind::Failed;
        return out;
      }
      auto ad = associated_data(file_id, index, out.trailer.generation, out.trailer.length);
      bool ok = aead::open(data_key, out.trailer.nonce, ad, copy.first(payload), out.trailer.tag);
      out.kind = ok ? Opened::Kind::Plain : Opened::Kind::Failed;
      return out;
    }
  }
  ByteSpan body = ByteSpan(copy).first(std::min<std::size_t>(payload, copy.size()));
  // A copy cut off inside its payload counts as unwritten whatever bytes it holds, since the empty
  // body passes all_zero. With a whole payload but a missing or all-zero trailer, a single nonzero
  // payload byte makes it Failed.
  if (copy.size() < payload) body = ByteSpan();
  out.kind = all_zero(body) ? Opened::Kind::Unwritten : Opened::Kind::Failed;
  return out;
}

}  // namespace unit

}  // namespace qv::crypt
