#include "value/value.h"

#include <cstdlib>
#include <cstring>

#include "base/buffer.h"

namespace qv {

static_assert(sizeof(Value) == 24, "Value is copied in every operator: keep it small");
static_assert(sizeof(Bytes) == 16);

// The bytes go straight into the shared block, counted as a fallible buffer.
Result<Bytes> Bytes::owned(ByteSpan bytes) {
  if (buffer::allocation_failpoint_armed()) [[unlikely]] QV_TRY_VOID(buffer::allocation_allowed());
  void* block = std::malloc(kHeaderSize + bytes.size());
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
  std::free(static_cast<void*>(h));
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
