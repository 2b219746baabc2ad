#pragma once
// The one-byte codes of the JSON scalar functions. The binder assigns them from
// the function name and the scalar library dispatches on them; this header
// depends on nothing else so that both may include it.

#include <cstdint>
#include <string_view>

namespace qv::sql {

enum class JsonFunction : std::uint8_t {
  Json = 0,          // json
  Jsonb = 1,         // jsonb
  Array = 2,         // json_array
  ArrayB = 3,        // jsonb_array
  ArrayLength = 4,   // json_array_length
  ErrorPosition = 5, // json_error_position
  Extract = 6,       // json_extract
  ExtractB = 7,      // jsonb_extract
  Arrow = 8,         // ->
  ArrowShift = 9,    // ->>
  Insert = 10,       // json_insert
  InsertB = 11,      // jsonb_insert
  Object = 12,       // json_object
  ObjectB = 13,      // jsonb_object
  Patch = 14,        // json_patch
  PatchB = 15,       // jsonb_patch
  Pretty = 16,       // json_pretty
  Remove = 17,       // json_remove
  RemoveB = 18,      // jsonb_remove
  Replace = 19,      // json_replace
  ReplaceB = 20,     // jsonb_replace
  Set = 21,          // json_set
  SetB = 22,         // jsonb_set
  Type = 23,         // json_type
  Valid = 24,        // json_valid
  Quote = 25,        // json_quote
  ArrayInsert = 26,  // json_array_insert
  ArrayInsertB = 27, // jsonb_array_insert
  None = 28,         // not a JSON function
};

inline constexpr std::uint8_t kJsonFunctionCount = 28;

// The variant name of a code ("Json", "ArrayInsertB", "None" for the code that
// means no JSON function); empty outside the enumeration.
constexpr std::string_view json_function_name(JsonFunction function) {
  constexpr std::string_view kNames[kJsonFunctionCount + 1] = {
      "Json",    "Jsonb",    "Array",   "ArrayB",   "ArrayLength", "ErrorPosition", "Extract", "ExtractB",
      "Arrow",   "ArrowShift", "Insert", "InsertB", "Object",      "ObjectB",       "Patch",   "PatchB",
      "Pretty",  "Remove",   "RemoveB", "Replace",  "ReplaceB",    "Set",           "SetB",    "Type",
      "Valid",   "Quote",    "ArrayInsert", "ArrayInsertB", "None",
  };
  const auto code = static_cast<std::uint8_t>(function);
  return code <= kJsonFunctionCount ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
