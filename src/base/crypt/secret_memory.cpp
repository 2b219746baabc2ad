#include "base/crypt/secret_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace qv::crypt {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::size_t>(got) : std::size_t{4096};
  }();
  return size;
}

std::size_t rounded_to_pages(std::size_t size) {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

// Fresh zeroed pages kept out of core dumps, locked when the limit allows.
std::uint8_t* map_secret_pages(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, length, MADV_DONTDUMP);
  // Without the lock the pages may reach swap; the limit on locked memory is
  // often small, so a refusal leaves them unlocked.
  (void)::mlock(p, length);
  return static_cast<std::uint8_t*>(p);
}

void unmap_secret_pages(std::uint8_t* p, std::size_t length) {
  ::explicit_bzero(p, length);
  (void)::munlock(p, length);
  (void)::munmap(p, length);
}

// The free slots of every secret page mapped so far. Pages are never given
// back, so a slot stays valid memory once freed (and zeroed).
struct SlotPool {
  std::mutex mutex;
  std::vector<std::uint8_t*> free;
};

SlotPool& slot_pool() {
  // Never destroyed: keys held by objects that outlive static destruction
  // still give their slots back.
  static SlotPool* pool = new SlotPool;
  return *pool;
}

}  // namespace

std::uint8_t* take_secret_slot() {
  SlotPool& pool = slot_pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  if (pool.free.empty()) {
    const std::size_t page = page_size();
    std::uint8_t* base = map_secret_pages(page);
    pool.free.reserve(pool.free.size() + page / kSecretSlotSize);
    for (std::size_t at = page; at >= kSecretSlotSize; at -= kSecretSlotSize)
      pool.free.push_back(base + at - kSecretSlotSize);
  }
  std::uint8_t* slot = pool.free.back();
  pool.free.pop_back();
  return slot;
}

void give_back_secret_slot(std::uint8_t* slot) {
  if (slot == nullptr) return;
  ::explicit_bzero(slot, kSecretSlotSize);
  SlotPool& pool = slot_pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  pool.free.push_back(slot);
}

SecretBytes::SecretBytes(std::size_t size) {
  if (size == 0) return;
  mapped_ = rounded_to_pages(size);
  data_ = map_secret_pages(mapped_);
  size_ = size;
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
  return out;
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(copy_of(other.bytes())) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) *this = copy_of(other.bytes());
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() {
  if (data_ != nullptr) unmap_secret_pages(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace qv::crypt
