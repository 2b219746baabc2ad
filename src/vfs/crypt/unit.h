#pragma once
// Sealed units of an encrypted file: the unit layouts, the 64-byte trailer,
// and the per-file-system nonce source and filler.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/crypt/aead.h"
#include "base/crypt/kdf.h"
#include "vfs/crypt/header.h"
#include "vfs/error.h"

namespace qv::crypt {

inline constexpr std::size_t kTrailerSize = 64;
inline constexpr std::uint32_t kJournalPayload = 4032;

struct UnitLayout {
  enum class Kind : std::uint8_t { Single, Double };
  Kind kind = Kind::Single;
  std::uint32_t unit = kJournalPayload;  // Single only
  std::uint32_t footprint = 4096;        // Single only

  static UnitLayout single(std::uint32_t payload);
  static UnitLayout double_copy() { return UnitLayout{Kind::Double, kJournalPayload, 8192}; }
  // The layout a header's code and payload name, or none for an unknown pair.
  static std::optional<UnitLayout> from_header(std::uint32_t code, std::uint32_t payload);

  std::uint32_t payload() const { return kind == Kind::Double ? kJournalPayload : unit; }
  std::uint64_t footprint_size() const { return kind == Kind::Double ? 8192 : footprint; }
  int copies() const { return kind == Kind::Double ? 2 : 1; }
  std::uint32_t code() const { return kind == Kind::Double ? kLayoutDouble : kLayoutSingle; }
  std::string debug() const;
  friend bool operator==(const UnitLayout&, const UnitLayout&) = default;
};

struct Trailer {
  Nonce24 nonce{};
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t generation = 0;
  std::uint32_t length = 0;
  // Which of the database's data keys sealed the unit (0 for the first, and
  // for every unit written before the first key change).
  std::uint32_t key_epoch = 0;

  std::array<std::uint8_t, kTrailerSize> encode() const;
  static Trailer decode(ByteSpan bytes);
};

// One per encrypting file system: the ephemeral key and nonce prefix (never
// stored), the nonce counter and the count of units that failed authentication.
class Shared {
 public:
  static VfsResult<std::shared_ptr<Shared>> create();
  Nonce24 nonce();
  // n bytes of filler: random bytes, or the ephemeral key's stream when the random source fails.
  void filler(MutByteSpan out);
  const SecretKey& ephemeral_key() const { return ephemeral_; }
  std::uint64_t failures() const { return failures_.load(); }
  void count_failure();

 private:
  SecretKey ephemeral_;
  std::array<std::uint8_t, 16> prefix_{};
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> failures_{0};
};

namespace unit {

std::array<std::uint8_t, 36> associated_data(const Id16& file_id, std::uint64_t index, std::uint64_t generation,
                                             std::uint32_t length);

// Encrypts the payload in place and returns the encoded trailer.
std::array<std::uint8_t, kTrailerSize> seal(aead::KeyView data_key, const Id16& file_id, std::uint64_t index,
                                            std::uint64_t generation, std::uint32_t length, const Nonce24& nonce,
                                            MutByteSpan payload, std::uint32_t key_epoch = 0);

struct Opened {
  enum class Kind : std::uint8_t { Plain, Unwritten, Failed };
  Kind kind = Kind::Unwritten;
  Trailer trailer;
};

// Opens one copy: `copy` holds P + 64 bytes (or fewer where the file ends); on
// success its first P bytes are decrypted in place.
Opened open(aead::KeyView data_key, const Id16& file_id, std::uint64_t index, std::uint32_t payload, MutByteSpan copy);

}  // namespace unit

}  // namespace qv::crypt
