#pragma once
// The one-line debug rendering: a formatter over a sink that may refuse a
// write, four builders over it, and the rendering of the plain kinds of
// value. Every type's text follows from its shape alone:
//
//   record              Name { field: value, other: value }
//   tuple               Name(value, value)       anonymous: (value, value)
//   unit variant, code  Name
//   list                [a, b]                   empty: []
//   map                 {key: value, key: value} empty: {}
//   optional            None, Some(value)
//   byte string         its bytes in decimal: [97, 98]
//   character text      "quoted", with \" \\ \t \r \n \0 and \u{7f} escapes
//   integer, truth      -12, true
//   double              shortest round-trip form: 0.1, 100.0, -0.0, 1e16,
//                       2.5e-5, NaN, inf, -inf
//
// A box or a shared handle renders as the value it holds. In this layer a
// std::string is a byte string and a std::string_view is character text.
//
// Rendering stops at the first write the sink refuses and returns that
// failure; what was written before it stays in the sink. The rendering of a
// type is an overload of `debug_render(value, formatter)` (sql/debug_print.h
// has those of the syntax, bound and catalog trees).

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sql/ast_ids.h"
#include "sql/functions/aggregate_function.h"
#include "sql/functions/datetime_function.h"
#include "sql/functions/json_function.h"
#include "sql/functions/math_function.h"
#include "sql/functions/scalar_function.h"
#include "sql/functions/window_function.h"
#include "sql/operators.h"
#include "value/affinity.h"
#include "value/collation.h"

namespace qv::sql {

// Where rendered text goes.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  // Takes the text, or refuses it with an error that the rendering returns.
  virtual Result<void> write(std::string_view text) = 0;
};

// A sink that keeps everything in a string and never refuses.
class StringSink final : public DebugSink {
 public:
  Result<void> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};

// The text sink the renderings write through. Once the sink has refused a
// write, every later write returns that same failure without reaching it.
class DebugFormatter {
 public:
  explicit DebugFormatter(DebugSink& sink) : sink_(sink) {}
  DebugFormatter(const DebugFormatter&) = delete;
  DebugFormatter& operator=(const DebugFormatter&) = delete;

  Result<void> write(std::string_view text) {
    if (!status_) return status_;
    status_ = sink_.write(text);
    return status_;
  }
  // The first refusal, or success.
  const Result<void>& status() const { return status_; }

 private:
  DebugSink& sink_;
  Result<void> status_;
};

// ---- the plain kinds of value -------------------------------------------------

template <std::same_as<bool> B>
Result<void> debug_render(B value, DebugFormatter& f) {
  return f.write(value ? "true" : "false");
}
Result<void> debug_render_integer(std::int64_t value, DebugFormatter& f);
Result<void> debug_render_unsigned(std::uint64_t value, DebugFormatter& f);
template <std::integral I>
  requires(!std::same_as<I, bool>)
Result<void> debug_render(I value, DebugFormatter& f) {
  if constexpr (std::is_signed_v<I>) {
    return debug_render_integer(value, f);
  } else {
    return debug_render_unsigned(value, f);
  }
}
Result<void> debug_render(double value, DebugFormatter& f);
// A byte string: [97, 98].
Result<void> debug_render(const std::string& bytes, DebugFormatter& f);
// Character text, quoted and escaped.
Result<void> debug_render(std::string_view text, DebugFormatter& f);

// The text of a double by the rule above ("0.1", "1e16", "-0.0", "NaN").
std::string debug_double_text(double value);

// Code values: the variant name.
Result<void> debug_render(Affinity affinity, DebugFormatter& f);
Result<void> debug_render(Collation collation, DebugFormatter& f);  // Custom(2)
Result<void> debug_render(UnaryOp op, DebugFormatter& f);
Result<void> debug_render(BinaryOp op, DebugFormatter& f);
Result<void> debug_render(ScalarFunction function, DebugFormatter& f);
Result<void> debug_render(JsonFunction function, DebugFormatter& f);
Result<void> debug_render(MathFunction function, DebugFormatter& f);
Result<void> debug_render(DateTimeFunction function, DebugFormatter& f);
Result<void> debug_render(AggregateFunction function, DebugFormatter& f);
Result<void> debug_render(WindowFunction function, DebugFormatter& f);
// Writes a code's name; a code outside its table shows its number.
Result<void> debug_render_code(std::string_view name, std::uint64_t code, DebugFormatter& f);

// Enumerations of this layer that have a `name_of`.
template <class E>
concept NamedCode = std::is_enum_v<E> && requires(E e) {
  { name_of(e) } -> std::convertible_to<std::string_view>;
};
template <NamedCode E>
Result<void> debug_render(E code, DebugFormatter& f) {
  return debug_render_code(name_of(code), static_cast<std::uint64_t>(code), f);
}

// An id of the syntax-tree arena: ExprId(7).
template <class Tag>
Result<void> debug_render(AstId<Tag> id, DebugFormatter& f);

// Shapes over other values; declared first so that each finds the others.
template <class T>
Result<void> debug_render(const std::optional<T>& value, DebugFormatter& f);
template <class T>
Result<void> debug_render(const std::vector<T>& list, DebugFormatter& f);
template <class A, class B>
Result<void> debug_render(const std::pair<A, B>& pair, DebugFormatter& f);
template <class K, class V, class... Rest>
Result<void> debug_render(const std::unordered_map<K, V, Rest...>& map, DebugFormatter& f);
template <class T>
Result<void> debug_render(const Box<T>& box, DebugFormatter& f);
template <class T>
Result<void> debug_render(const std::shared_ptr<T>& handle, DebugFormatter& f);

// A value that may be absent, held by pointer: None or Some(value). Boxes
// that stand for optional children render through it.
template <class T>
struct DebugOptional {
  const T* value = nullptr;
};
template <class T>
DebugOptional<T> optional_box(const Box<T>& box) {
  return DebugOptional<T>{box.get()};
}
template <class T>
Result<void> debug_render(DebugOptional<T> value, DebugFormatter& f);

// ---- builders -------------------------------------------------------------------

// Name { a: 1, b: 2 }; a record without fields is its name alone.
class DebugRecord {
 public:
  DebugRecord(DebugFormatter& f, std::string_view name) : f_(f), status_(f.write(name)) {}
  DebugRecord(const DebugRecord&) = delete;
  DebugRecord& operator=(const DebugRecord&) = delete;

  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    if (!status_) return *this;
    status_ = open_field(name);
    if (status_) status_ = debug_render(value, f_);
    return *this;
  }
  Result<void> finish() {
    if (status_ && any_) status_ = f_.write(" }");
    return status_;
  }

 private:
  Result<void> open_field(std::string_view name) {
    QV_TRY_VOID(f_.write(any_ ? ", " : " { "));
    any_ = true;
    QV_TRY_VOID(f_.write(name));
    return f_.write(": ");
  }

  DebugFormatter& f_;
  Result<void> status_;
  bool any_ = false;
};

// Name(a, b); with an empty name the anonymous tuple (a, b).
class DebugTuple {
 public:
  DebugTuple(DebugFormatter& f, std::string_view name) : f_(f) {
    if (!name.empty()) status_ = f_.write(name);
    if (status_) status_ = f_.write("(");
  }
  DebugTuple(const DebugTuple&) = delete;
  DebugTuple& operator=(const DebugTuple&) = delete;

  template <class T>
  DebugTuple& entry(const T& value) {
    if (!status_) return *this;
    if (any_) status_ = f_.write(", ");
    any_ = true;
    if (status_) status_ = debug_render(value, f_);
    return *this;
  }
  Result<void> finish() {
    if (status_) status_ = f_.write(")");
    return status_;
  }

 private:
  DebugFormatter& f_;
  Result<void> status_;
  bool any_ = false;
};

// [a, b] or, with entries of two parts, {k: v, k: v}.
class DebugList {
 public:
  explicit DebugList(DebugFormatter& f, bool map = false) : f_(f), map_(map), status_(f.write(map ? "{" : "[")) {}
  DebugList(const DebugList&) = delete;
  DebugList& operator=(const DebugList&) = delete;

  template <class T>
  DebugList& entry(const T& value) {
    if (separate()) status_ = debug_render(value, f_);
    return *this;
  }
  template <class K, class V>
  DebugList& entry(const K& key, const V& value) {
    if (separate()) status_ = debug_render(key, f_);
    if (status_) status_ = f_.write(": ");
    if (status_) status_ = debug_render(value, f_);
    return *this;
  }
  Result<void> finish() {
    if (status_) status_ = f_.write(map_ ? "}" : "]");
    return status_;
  }

 private:
  bool separate() {
    if (!status_) return false;
    if (any_) status_ = f_.write(", ");
    any_ = true;
    return status_.has_value();
  }

  DebugFormatter& f_;
  bool map_;
  Result<void> status_;
  bool any_ = false;
};

// ---- shapes ---------------------------------------------------------------------

template <class Tag>
Result<void> debug_render(AstId<Tag> id, DebugFormatter& f) {
  return DebugTuple(f, Tag::kName).entry(id.index).finish();
}

template <class T>
Result<void> debug_render(const std::optional<T>& value, DebugFormatter& f) {
  if (!value) return f.write("None");
  return DebugTuple(f, "Some").entry(*value).finish();
}

template <class T>
Result<void> debug_render(const std::vector<T>& list, DebugFormatter& f) {
  DebugList out(f);
  for (const T& item : list) out.entry(item);
  return out.finish();
}

template <class A, class B>
Result<void> debug_render(const std::pair<A, B>& pair, DebugFormatter& f) {
  return DebugTuple(f, "").entry(pair.first).entry(pair.second).finish();
}

// A map in the table's own order of entries.
template <class K, class V, class... Rest>
Result<void> debug_render(const std::unordered_map<K, V, Rest...>& map, DebugFormatter& f) {
  DebugList out(f, /*map=*/true);
  for (const auto& [key, value] : map) out.entry(key, value);
  return out.finish();
}

template <class T>
Result<void> debug_render(const Box<T>& box, DebugFormatter& f) {
  if (!box) return f.write("None");  // only a moved-from box is empty
  return debug_render(*box, f);
}

template <class T>
Result<void> debug_render(const std::shared_ptr<T>& handle, DebugFormatter& f) {
  if (!handle) return f.write("None");
  return debug_render(*handle, f);
}

template <class T>
Result<void> debug_render(DebugOptional<T> value, DebugFormatter& f) {
  if (value.value == nullptr) return f.write("None");
  return DebugTuple(f, "Some").entry(*value.value).finish();
}

}  // namespace qv::sql
