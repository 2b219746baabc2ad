#include "value/value.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/buffer.h"

namespace qv {

static_assert(sizeof(Value) == 24, "Value is copied in every operator: keep it small");
static_assert(sizeof(Bytes) == 16);

namespace {

// Blocks of one small size (header and bytes together at most kSmallBlock)
// that this thread freed, kept for its next small buffers: a short text
// result is made and freed per row, and the C library's allocator costs as
// much as the function that makes it. A thread keeps at most kKeptBlocks; a
// block freed on another thread goes to that thread's blocks (every block
// comes from malloc). Under the address sanitizer a kept block is poisoned
// until it is taken again, so a use after free is still seen.
constexpr std::size_t kSmallBlock = 40;
constexpr std::size_t kKeptBlocks = 64;

void poison(void* block) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, kSmallBlock);
#else
  (void)block;
#endif
}

void unpoison(void* block) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, kSmallBlock);
#else
  (void)block;
#endif
}

// Plain data, so that it stays readable while the thread's other objects end
// (their values may free blocks after the drain below).
struct KeptBlocks {
  void* blocks[kKeptBlocks];
  std::size_t count;
  bool registered;  // the drain at thread end is armed
  bool closed;      // the thread is ending: blocks go back to the C library
};
thread_local KeptBlocks t_kept{};

struct KeptBlocksDrain {
  ~KeptBlocksDrain() {
    KeptBlocks& kept = t_kept;
    kept.closed = true;
    while (kept.count != 0) {
      void* block = kept.blocks[--kept.count];
      unpoison(block);
      std::free(block);
    }
  }
};

void* take_small_block() noexcept {
  KeptBlocks& kept = t_kept;
  if (kept.count != 0) {
    void* block = kept.blocks[--kept.count];
    unpoison(block);
    return block;
  }
  return std::malloc(kSmallBlock);
}

void give_back_small_block(void* block) noexcept {
  KeptBlocks& kept = t_kept;
  if (kept.count < kKeptBlocks && !kept.closed) {
    if (!kept.registered) [[unlikely]] {
      kept.registered = true;
      thread_local KeptBlocksDrain drain;
      (void)drain;
    }
    poison(block);
    kept.blocks[kept.count++] = block;
    return;
  }
  std::free(block);
}

}  // namespace

// The bytes go straight into the shared block, counted as a fallible buffer.
Result<Bytes> Bytes::owned(ByteSpan bytes) {
  if (buffer::allocation_failpoint_armed()) [[unlikely]] QV_TRY_VOID(buffer::allocation_allowed());
  const std::size_t length = kHeaderSize + bytes.size();
  void* block = length <= kSmallBlock ? take_small_block() : std::malloc(length);
  if (block == nullptr) return fail(DbError::detailed(code::kNoMem, "cannot allocate a byte buffer"));
  buffer::count_allocation(bytes.size());
  auto* header = ::new (block) Header{};
  header->strong.store(1, std::memory_order_relaxed);
  header->weak.store(1, std::memory_order_relaxed);
  auto* data = static_cast<std::uint8_t*>(block) + kHeaderSize;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return Bytes(data, static_cast<std::uint64_t>(bytes.size()) | kSharedBit);
}

Result<Bytes> Bytes::into_owned() const& {
  if (is_shared()) return *this;
  return owned(span());
}

Result<Bytes> Bytes::into_owned() && {
  if (is_shared()) return std::move(*this);
  return owned(span());
}

std::uint32_t Bytes::strong_count() const noexcept {
  return is_shared() ? header()->strong.load(std::memory_order_acquire) : 0;
}

std::uint32_t Bytes::weak_count() const noexcept {
  return is_shared() ? header()->weak.load(std::memory_order_acquire) : 0;
}

// A sole owner (strong count 1, seen with acquire so every other owner's
// reads of the bytes happened before) frees the block without writing the
// counts: no one else holds a reference through which to raise them.
void Bytes::release_shared() noexcept {
  Header* h = header();
  if (h->strong.load(std::memory_order_acquire) != 1 && h->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // The strong references together hold one weak reference.
  if (h->weak.load(std::memory_order_acquire) != 1 && h->weak.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  h->~Header();
  if (kHeaderSize + size() <= kSmallBlock) {
    give_back_small_block(static_cast<void*>(h));
  } else {
    std::free(static_cast<void*>(h));
  }
}

Result<TextValue> TextValue::into_owned() const& {
  QV_TRY(Bytes owned, bytes_.into_owned());
  return TextValue(std::move(owned), encoding_);
}

Result<TextValue> TextValue::into_owned() && {
  QV_TRY(Bytes owned, std::move(bytes_).into_owned());
  return TextValue(std::move(owned), encoding_);
}

encoding::CowBytes TextValue::utf8_bytes() const { return encoding::to_utf8(bytes_.span(), encoding_); }

Result<TextValue> TextValue::to_encoding(TextEncoding target) const {
  const encoding::CowBytes converted = encoding::convert(bytes_.span(), encoding_, target);
  QV_TRY(Bytes owned, Bytes::owned(converted.span()));
  return TextValue(std::move(owned), target);
}

Result<BlobValue> BlobValue::into_owned() const& {
  QV_TRY(Bytes owned, bytes_.into_owned());
  return BlobValue(std::move(owned));
}

Result<BlobValue> BlobValue::into_owned() && {
  QV_TRY(Bytes owned, std::move(bytes_).into_owned());
  return BlobValue(std::move(owned));
}

Result<Value> Value::owned_text(ByteSpan bytes) {
  QV_TRY(Bytes owned, Bytes::owned(bytes));
  return text_bytes(std::move(owned), TextEncoding::Utf8);
}

Result<Value> Value::owned_blob(ByteSpan bytes) {
  QV_TRY(Bytes owned, Bytes::owned(bytes));
  return blob_bytes(std::move(owned));
}

Result<Value> Value::into_owned() const& {
  if (!is_borrowed()) return *this;
  QV_TRY(Bytes owned, Bytes::owned(bytes_.span()));
  return is_text() ? text_bytes(std::move(owned), encoding_) : blob_bytes(std::move(owned));
}

Result<Value> Value::into_owned() && {
  if (!is_borrowed()) return std::move(*this);
  return static_cast<const Value&>(*this).into_owned();
}

Result<MemValue> MemValue::into_owned() const {
  QV_TRY(Value owned, value.into_owned());
  return MemValue{std::move(owned), flags & ~kBorrowedFlag};
}

}  // namespace qv
