/*
 * Reads a node of a parsed JSON tree as a record with a fixed list of fields. JsonRecord::open
 * matches an object's keys or an array's positions to that list and keeps one pointer per field;
 * the typed getters then take a field by its index and convert it through json_string, json_u64 or
 * json_bool. The record owns neither the nodes nor the field names, so both must outlive it.
 * Failures come back as Result errors.
 */
#include "models/model/json_record.h"

#include "base/json.h"
#include "models/error.h"

namespace qv::models::model {

namespace {

DbError invalid_type(const JsonNode& n, std::string_view expected) {
  return error("invalid type: " + n.describe() + ", expected " + std::string(expected));
}

}  // namespace

Result<std::string> json_string(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::String) return fail(invalid_type(n, "a string"));
  return n.text;
}

Result<std::uint64_t> json_u64(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::Unsigned) return n.unsigned_value;
  // A non-negative number held in the signed kind is accepted as well; -1 falls through to the
  // type error.
  if (n.kind == JsonNode::Kind::Integer && n.integer_value >= 0) return static_cast<std::uint64_t>(n.integer_value);
  return fail(invalid_type(n, "u64"));
}

Result<bool> json_bool(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Bool) return fail(invalid_type(n, "a boolean"));
  return n.boolean;
}

Result<JsonRecord> JsonRecord::open(const JsonNode& node, std::span<const std::string_view> fields,
                                    std::size_t min_elements, std::string_view expecting) {
  JsonRecord r;
  r.fields_ = fields;
  // One slot per field, whichever form the node has. A null pointer means absent, which the
  // duplicate check and the getters rely on.
  r.values_.assign(fields.size(), nullptr);
  if (node.kind == JsonNode::Kind::Object) {
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        // A key that matches no field is passed over without an error.
        if (node.keys[k] != fields[f]) continue;
        // A slot filled with a JSON null is still filled, so a second use of the key is refused
        // then too.
        if (r.values_[f]) return fail(error("duplicate field `" + std::string(fields[f]) + "`"));
        r.values_[f] = &node.items[k];
      }
    }
    return r;
  }
  if (node.kind == JsonNode::Kind::Array) {
    std::size_t n = node.items.size();
    // An array between the two limits leaves its trailing fields absent: with 18 fields and a
    // minimum of 7, seven elements fill slots 0 to 6 and the getters' fallbacks decide the rest.
    if (n < min_elements) {
      return fail(error("invalid length " + std::to_string(n) + ", expected " + std::string(expecting)));
    }
    if (n > fields.size()) {
      return fail(error("invalid length " + std::to_string(n) + ", expected fewer elements in array"));
    }
    for (std::size_t i = 0; i < n; ++i) r.values_[i] = &node.items[i];
    return r;
  }
  return fail(invalid_type(node, expecting));
}

Result<const JsonNode*> JsonRecord::required(std::size_t i) const {
  // A JSON null passes here, being present; the conversion that follows refuses it.
  if (!values_[i]) return fail(error("missing field `" + std::string(fields_[i]) + "`"));
  return values_[i];
}

Result<std::string> JsonRecord::string(std::size_t i, std::optional<std::string> fallback) const {
  // The fallback stands in for an absent field only. A present value of the wrong type, null
  // included, still fails.
  if (!values_[i] && fallback) return *fallback;
  QV_TRY(const JsonNode* n, required(i));
  return json_string(*n);
}

Result<std::uint64_t> JsonRecord::u64(std::size_t i, std::optional<std::uint64_t> fallback) const {
  if (!values_[i] && fallback) return *fallback;
  QV_TRY(const JsonNode* n, required(i));
  return json_u64(*n);
}

Result<bool> JsonRecord::boolean(std::size_t i, std::optional<bool> fallback) const {
  if (!values_[i] && fallback) return *fallback;
  QV_TRY(const JsonNode* n, required(i));
  return json_bool(*n);
}

Result<std::optional<std::string>> JsonRecord::nullable_string(std::size_t i) const {
  if (!values_[i] || values_[i]->kind == JsonNode::Kind::Null) return std::optional<std::string>();
  QV_TRY(std::string s, json_string(*values_[i]));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<std::uint64_t>> JsonRecord::nullable_u64(std::size_t i) const {
  if (!values_[i] || values_[i]->kind == JsonNode::Kind::Null) return std::optional<std::uint64_t>();
  QV_TRY(std::uint64_t v, json_u64(*values_[i]));
  return std::optional<std::uint64_t>(v);
}

// Gives the index rather than the text so that a caller can cast it to an enum declared in the
// same order. The match is exact, case included.
Result<std::size_t> JsonRecord::variant(std::size_t i, std::span<const std::string_view> variants,
                                        std::optional<std::size_t> fallback) const {
  if (!values_[i] && fallback) return *fallback;
  QV_TRY(const JsonNode* n, required(i));
  QV_TRY(std::string text, json_string(*n));
  for (std::size_t v = 0; v < variants.size(); ++v) {
    if (variants[v] == text) return v;
  }
  std::string expected = "one of ";
  for (std::size_t v = 0; v < variants.size(); ++v) {
    if (v) expected += ", ";
    expected += "`" + std::string(variants[v]) + "`";
  }
  return fail(error("unknown variant `" + text + "`, expected " + expected));
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      // The cast to unsigned char in the next test matters: where char is signed, the bytes of a
      // non-ASCII character are negative and would otherwise be escaped as control characters.
      if (c == '\\' || c == '"') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += json::escape(std::string_view(&c, 1));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace qv::models::model
