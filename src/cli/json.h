#pragma once
// The JSON value of the front ends: command arguments, statement parameters,
// the cells of result rows, the extra fields of outputs and the JSON forms of
// outputs and errors. Objects keep their members in the order they were
// added, repeated names included; a lookup takes the first member of a name.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::cli {

class Json {
 public:
  enum class Tag : std::uint8_t { Null = 0, Bool = 1, Int = 2, Real = 3, Text = 4, Array = 5, Object = 6 };
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool v) { return Json(Store(std::in_place_index<1>, v)); }
  static Json integer(std::int64_t v) { return Json(Store(std::in_place_index<2>, v)); }
  static Json real(double v) { return Json(Store(std::in_place_index<3>, v)); }
  static Json text(std::string v) { return Json(Store(std::in_place_index<4>, std::move(v))); }
  static Json array(Array v = {}) { return Json(Store(std::in_place_index<5>, std::move(v))); }
  // An object of the members in the order given, the names copied.
  static Json object(Object members = {}) { return Json(Store(std::in_place_index<6>, std::move(members))); }
  static Json object(std::initializer_list<std::pair<std::string_view, Json>> members);

  // Reads exactly one value, white space allowed around it; the failure is a
  // sentence naming the character position.
  static std::expected<Json, std::string> parse(std::string_view text);

  Tag tag() const { return static_cast<Tag>(store_.index()); }
  bool is_null() const { return tag() == Tag::Null; }
  bool is_bool() const { return tag() == Tag::Bool; }
  bool is_int() const { return tag() == Tag::Int; }
  bool is_real() const { return tag() == Tag::Real; }
  bool is_text() const { return tag() == Tag::Text; }
  bool is_array() const { return tag() == Tag::Array; }
  bool is_object() const { return tag() == Tag::Object; }

  // Accessors; the caller checks the tag first.
  bool as_bool() const { return std::get<1>(store_); }
  std::int64_t as_int() const { return std::get<2>(store_); }
  double as_real() const { return std::get<3>(store_); }
  const std::string& as_text() const { return std::get<4>(store_); }
  const Array& as_array() const { return std::get<5>(store_); }
  Array& as_array() { return std::get<5>(store_); }
  const Object& as_object() const { return std::get<6>(store_); }
  Object& as_object() { return std::get<6>(store_); }

  // The first member of that name (bytes compared); none when this is no object.
  const Json* get(std::string_view name) const;
  // A deep copy.
  Json clone() const { return *this; }

  // Appends the compact text: no blanks, no line breaks.
  void write_compact(std::string& out) const;
  std::string compact() const {
    std::string out;
    write_compact(out);
    return out;
  }
  // Over several lines, two blanks of indentation per level.
  std::string write_pretty(std::size_t level = 0) const;
  void write_pretty_into(std::string& out, std::size_t level) const;
  // The diagnostic form: "Null", "Int(5)", "Array([Null, Bool(true)])".
  std::string debug() const;
  // The text under which a request id is remembered: 1, 1.0 and "1" share "1".
  std::string key_text() const;

  friend bool operator==(const Json&, const Json&) = default;

 private:
  using Store = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;
  explicit Json(Store store) : store_(std::move(store)) {}
  Store store_;
};

// The shortest digits that read back to the same double, in positional
// notation ("100000000000000000000", "0.0000001"); ".0" is not added.
std::string shortest_positional(double value);
// The shortest digits with at least one after the point, in exponent form at
// or above 1e16 and below 1e-4 ("1.0", "1e16", "1.5e-5").
std::string debug_digits(double value);

}  // namespace qv::cli
