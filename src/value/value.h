#pragma once
// SQL values: NULL, integer, real, text in one of three encodings, blob.
// Text and blob bytes are borrowed from memory the caller keeps alive, or
// owned in a shared, reference-counted, immutable buffer.

#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "value/encoding.h"

namespace qv {

// The storage classes in the order of Value's variants.
enum class StorageClass : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

// A byte string, borrowed (pointer and length into someone else's memory) or
// shared (an immutable heap block with atomic strong and weak counts).
// Copying a shared Bytes raises the strong count; nothing is copied.
class Bytes {
 public:
  Bytes() noexcept = default;
  static Bytes borrowed(ByteSpan bytes) noexcept { return Bytes(bytes.data(), bytes.size()); }
  // A new shared buffer holding a copy of the bytes.
  static Result<Bytes> owned(ByteSpan bytes);

  Bytes(const Bytes& other) noexcept : data_(other.data_), size_(other.size_) { retain(); }
  Bytes(Bytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Bytes& operator=(const Bytes& other) noexcept {
    if (this != &other) {
      other.retain();
      release();
      data_ = other.data_;
      size_ = other.size_;
    }
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Bytes() { release(); }

  // A shared Bytes comes back as it is (one more strong reference); a borrowed one is copied.
  Result<Bytes> into_owned() const&;
  Result<Bytes> into_owned() &&;

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(size_ & ~kSharedBit); }
  bool empty() const noexcept { return size() == 0; }
  ByteSpan span() const noexcept { return ByteSpan(data_, size()); }
  std::string_view view() const noexcept { return std::string_view(reinterpret_cast<const char*>(data_), size()); }

  bool is_shared() const noexcept { return (size_ & kSharedBit) != 0; }
  bool is_borrowed() const noexcept { return !is_shared(); }
  // The counts of the shared buffer (0 for borrowed bytes).
  std::uint32_t strong_count() const noexcept;
  std::uint32_t weak_count() const noexcept;
  bool same_buffer(const Bytes& other) const noexcept { return is_shared() && other.is_shared() && data_ == other.data_; }

 private:
  struct Header {
    std::atomic<std::uint32_t> strong;
    std::atomic<std::uint32_t> weak;
  };
  static constexpr std::uint64_t kSharedBit = std::uint64_t{1} << 63;
  static constexpr std::size_t kHeaderSize = sizeof(Header);

  Bytes(const std::uint8_t* data, std::uint64_t size) noexcept : data_(data), size_(size) {}
  Header* header() const noexcept {
    return reinterpret_cast<Header*>(const_cast<std::uint8_t*>(data_) - kHeaderSize);
  }
  void retain() const noexcept {
    if (is_shared()) header()->strong.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (is_shared()) release_shared();
  }
  void release_shared() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;  // top bit: shared
};

// Text bytes in their encoding; nothing guarantees they are well formed.
class TextValue {
 public:
  TextValue() = default;
  TextValue(Bytes bytes, TextEncoding encoding) : bytes_(std::move(bytes)), encoding_(encoding) {}

  const Bytes& bytes() const { return bytes_; }
  Bytes into_bytes() && { return std::move(bytes_); }
  TextEncoding encoding() const { return encoding_; }
  ByteSpan span() const { return bytes_.span(); }

  Result<TextValue> into_owned() const&;
  Result<TextValue> into_owned() &&;
  // The text as UTF-8: the own bytes borrowed when already UTF-8, else converted.
  encoding::CowBytes utf8_bytes() const;
  // A new owned text in the requested encoding.
  Result<TextValue> to_encoding(TextEncoding encoding) const;

 private:
  Bytes bytes_;
  TextEncoding encoding_ = TextEncoding::Utf8;
};

class BlobValue {
 public:
  BlobValue() = default;
  explicit BlobValue(Bytes bytes) : bytes_(std::move(bytes)) {}

  const Bytes& bytes() const { return bytes_; }
  Bytes into_bytes() && { return std::move(bytes_); }
  ByteSpan span() const { return bytes_.span(); }

  Result<BlobValue> into_owned() const&;
  Result<BlobValue> into_owned() &&;

 private:
  Bytes bytes_;
};

// One SQL value: a tag and a union, 24 bytes, cheap to copy and move.
class Value {
 public:
  Value() noexcept {}
  static Value null() noexcept { return Value(); }
  static Value integer(std::int64_t v) noexcept {
    Value out;
    out.tag_ = StorageClass::Integer;
    out.integer_ = v;
    return out;
  }
  static Value real(double v) noexcept {
    Value out;
    out.tag_ = StorageClass::Real;
    out.real_ = v;
    return out;
  }
  static Value from_text(TextValue text) noexcept {
    Value out;
    out.tag_ = StorageClass::Text;
    out.encoding_ = text.encoding();
    ::new (&out.bytes_) Bytes(std::move(text).into_bytes());
    return out;
  }
  static Value from_blob(BlobValue blob) noexcept {
    Value out;
    out.tag_ = StorageClass::Blob;
    ::new (&out.bytes_) Bytes(std::move(blob).into_bytes());
    return out;
  }
  static Value text_bytes(Bytes bytes, TextEncoding encoding = TextEncoding::Utf8) noexcept {
    return from_text(TextValue(std::move(bytes), encoding));
  }
  static Value blob_bytes(Bytes bytes) noexcept { return from_blob(BlobValue(std::move(bytes))); }
  // Borrowed text or blob: valid only while the caller keeps the memory.
  static Value borrowed_text(ByteSpan bytes, TextEncoding encoding = TextEncoding::Utf8) noexcept {
    return text_bytes(Bytes::borrowed(bytes), encoding);
  }
  static Value borrowed_text(std::string_view text) noexcept {
    return borrowed_text(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  static Value borrowed_blob(ByteSpan bytes) noexcept { return blob_bytes(Bytes::borrowed(bytes)); }
  // UTF-8 text (taken without validation) and blobs owning a copy of the bytes.
  static Result<Value> owned_text(ByteSpan bytes);
  static Result<Value> owned_text(std::string_view text) {
    return owned_text(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  static Result<Value> owned_blob(ByteSpan bytes);

  Value(const Value& other) noexcept : tag_(other.tag_), encoding_(other.encoding_) { copy_payload(other); }
  Value(Value&& other) noexcept : tag_(other.tag_), encoding_(other.encoding_) { move_payload(std::move(other)); }
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      Value copy(other);
      destroy();
      tag_ = copy.tag_;
      encoding_ = copy.encoding_;
      move_payload(std::move(copy));
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy();
      tag_ = other.tag_;
      encoding_ = other.encoding_;
      move_payload(std::move(other));
    }
    return *this;
  }
  ~Value() { destroy(); }

  StorageClass storage_class() const noexcept { return tag_; }
  bool is_null() const noexcept { return tag_ == StorageClass::Null; }
  bool is_integer() const noexcept { return tag_ == StorageClass::Integer; }
  bool is_real() const noexcept { return tag_ == StorageClass::Real; }
  bool is_text() const noexcept { return tag_ == StorageClass::Text; }
  bool is_blob() const noexcept { return tag_ == StorageClass::Blob; }
  bool has_bytes() const noexcept { return tag_ == StorageClass::Text || tag_ == StorageClass::Blob; }

  // Accessors; the caller checks the storage class first.
  std::int64_t as_integer() const noexcept { return integer_; }
  double as_real() const noexcept { return real_; }
  const Bytes& bytes() const noexcept { return bytes_; }
  ByteSpan span() const noexcept { return bytes_.span(); }
  TextEncoding text_encoding() const noexcept { return encoding_; }
  TextValue as_text() const { return TextValue(bytes_, encoding_); }
  BlobValue as_blob() const { return BlobValue(bytes_); }

  // True when the value's text or blob bytes are borrowed.
  bool is_borrowed() const noexcept { return has_bytes() && bytes_.is_borrowed(); }
  // The value with its bytes owned; a value that owns already is shared, not copied.
  Result<Value> into_owned() const&;
  Result<Value> into_owned() &&;

 private:
  void copy_payload(const Value& other) noexcept {
    if (other.has_bytes()) {
      ::new (&bytes_) Bytes(other.bytes_);
    } else {
      raw_ = other.raw_;
    }
  }
  void move_payload(Value&& other) noexcept {
    if (other.has_bytes()) {
      ::new (&bytes_) Bytes(std::move(other.bytes_));
      other.bytes_.~Bytes();
      other.tag_ = StorageClass::Null;
      other.raw_ = Raw{};
    } else {
      raw_ = other.raw_;
    }
  }
  void destroy() noexcept {
    if (has_bytes()) {
      bytes_.~Bytes();
      raw_ = Raw{};
    }
    tag_ = StorageClass::Null;
  }

  // Both words are always initialized, whichever member is active.
  struct Raw {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };
  union {
    Raw raw_ = {};
    std::int64_t integer_;
    double real_;
    Bytes bytes_;
  };
  StorageClass tag_ = StorageClass::Null;
  TextEncoding encoding_ = TextEncoding::Utf8;
};

// A value with the flag word of a memory cell.
struct MemValue {
  // Set while the cell's bytes are borrowed; cleared when they are made owned.
  static constexpr std::uint64_t kBorrowedFlag = std::uint64_t{1} << 34;

  Value value;
  std::uint64_t flags = 0;

  Result<MemValue> into_owned() const;
};

}  // namespace qv
