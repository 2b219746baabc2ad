#pragma once
// Memory for secrets, apart from the ordinary heap: pages mapped for secrets
// only, left out of core dumps (MADV_DONTDUMP) and locked in memory where the
// process's limit allows (kept unlocked otherwise), zeroed before they are
// given back. Keys of 32 bytes take slots of shared pages; longer secrets
// (passphrases, the text a key is read from) a mapping of their own.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::crypt {

inline constexpr std::size_t kSecretSlotSize = 32;

// A zeroed slot of kSecretSlotSize bytes on a secret page. Never fails but
// by std::bad_alloc, as the heap does.
std::uint8_t* take_secret_slot();
// Zeroes the slot and makes it free for the next taker; the page stays mapped.
void give_back_secret_slot(std::uint8_t* slot);

// A buffer of a fixed size on a mapping of its own, zeroed at first and
// zeroed and unmapped when destroyed. A copy is a new mapping.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Wipes the buffer and gives its mapping back; the buffer is then empty.
  void release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace qv::crypt
