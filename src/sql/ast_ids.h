#pragma once
// Ids of the syntax-tree arena: six distinct 32-bit index types, one for each
// list of an Ast. The n-th item added to a list gets index n.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::sql {

template <class Tag>
struct AstId {
  std::uint32_t index = 0;

  constexpr AstId() = default;
  constexpr explicit AstId(std::uint32_t i) : index(i) {}
  friend constexpr auto operator<=>(const AstId&, const AstId&) = default;
  friend constexpr bool operator==(const AstId&, const AstId&) = default;
  // "NameId(3)".
  std::string to_string() const { return std::string(Tag::kName) + "(" + std::to_string(index) + ")"; }
};

struct NameIdTag { static constexpr std::string_view kName = "NameId"; };
struct ExprIdTag { static constexpr std::string_view kName = "ExprId"; };
struct SelectIdTag { static constexpr std::string_view kName = "SelectId"; };
struct SelectCoreIdTag { static constexpr std::string_view kName = "SelectCoreId"; };
struct FromTermIdTag { static constexpr std::string_view kName = "FromTermId"; };
struct WindowIdTag { static constexpr std::string_view kName = "WindowId"; };

using NameId = AstId<NameIdTag>;
using ExprId = AstId<ExprIdTag>;
using SelectId = AstId<SelectIdTag>;
using SelectCoreId = AstId<SelectCoreIdTag>;
using FromTermId = AstId<FromTermIdTag>;
using WindowId = AstId<WindowIdTag>;

// An owned value behind a pointer that copies deeply and compares by content:
// the statement records that own a child record (an EXPLAIN's inner statement,
// INSERT, UPDATE and DELETE) hold it through a Box. A moved-from Box is empty;
// two empty boxes compare equal and an empty one never equals a full one.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit wrapping
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace qv::sql
