#pragma once
// Interned text values with dense 32-bit ids in first-seen order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::retrieval::store {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Dictionary {
 public:
  Dictionary() = default;
  // A dictionary over stored values, id = position; a text that occurs twice
  // maps to its later id.
  static Dictionary from_values(std::vector<std::string> values);

  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> get(std::string_view text) const;
  // The ids, ascending, of the values that contain the needle ignoring case;
  // an empty needle matches nothing.
  std::vector<std::uint32_t> find_containing(std::string_view needle) const;

  const std::vector<std::string>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  // The value of an id, or null when the id names none.
  const std::string* value(std::uint32_t id) const { return id < values_.size() ? &values_[id] : nullptr; }

 private:
  std::vector<std::string> values_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index_;
};

}  // namespace qv::retrieval::store
