/*
 * Converts index settings to and from the JSON stored with an index. Saving goes through
 * SavedConfig::from() and to_json(); loading goes through deserialize(), which parses a tree and
 * matches it against field tables, and then to_config(), which resolves the stored names. A new
 * setting has to be added to from(), to_json(), the field table and to_config() alike, or it is
 * lost on one of the two paths.
 */
#include "retrieval/persist/saved_config.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "retrieval/error.h"
#include "retrieval/persist/json_tree.h"
#include "retrieval/unicode.h"

namespace qv::retrieval::persist {

namespace {

// ---- writing ----

using Ordered = nlohmann::ordered_json;

// A 32-bit float as the double that its shortest decimal text reads as, so the
// writer's shortest double text is the shortest text of the float; null when
// it is not finite.
Ordered number(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  // Widening 0.1f directly would give 0.10000000149011612. Its shortest text is "0.1", which reads
  // back as the double 0.1 and is written as 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// ---- reading ----

DbError type_error(const JsonNode& n, std::string_view expected) {
  return error("invalid type: " + n.describe() + ", expected " + std::string(expected));
}

Result<std::uint64_t> read_u64(const JsonNode& n) {
  // Only an integer written without a minus sign passes: 5 is taken, while 5.0 and -1 are refused,
  // as is a number beyond 64 bits, which the parser delivers as a float.
  if (n.kind != JsonNode::Kind::Unsigned) return fail(type_error(n, "u64"));
  return n.unsigned_value;
}

Result<float> read_f32(const JsonNode& n) {
  // Whole numbers are accepted too, so a hand-written 60 reads the same as 60.0.
  switch (n.kind) {
    case JsonNode::Kind::Unsigned: return static_cast<float>(n.unsigned_value);
    case JsonNode::Kind::Integer: return static_cast<float>(n.integer_value);
    case JsonNode::Kind::Float: return static_cast<float>(n.float_value);
    default: return fail(type_error(n, "f32"));
  }
}

Result<bool> read_bool(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Bool) return fail(type_error(n, "a boolean"));
  return n.boolean;
}

Result<std::string> read_string(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::String) return fail(type_error(n, "a string"));
  return n.text;
}

// One member of a stored struct: its key, how it is read, and whether it has
// a default (it may then be left out).
template <class T>
struct Field {
  std::string_view key;
  std::function<Result<void>(const JsonNode&, T&)> read;
  bool defaulted = false;
};

// Reads a struct from either of two forms: an array whose values follow the order of the field
// table, or an object matched by key. `required` is the shortest array allowed and has to equal
// the number of fields without a default. Because an array can leave out only its tail, defaulted
// fields must stand last in the table. A field left out keeps the value it has in a fresh T.
template <class T>
Result<T> read_struct(const JsonNode& n, const std::vector<Field<T>>& fields, std::string_view name,
                      std::size_t required) {
  T out{};
  if (n.kind == JsonNode::Kind::Array) {
    if (n.items.size() > fields.size()) {
      return fail(error("invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array"));
    }
    // For SavedConfig, with 26 fields and 24 required, arrays of 24 to 26 values pass this length
    // check, and the last two fields keep their defaults when absent.
    if (n.items.size() < required) {
      return fail(error("invalid length " + std::to_string(n.items.size()) + ", expected struct " + std::string(name) +
                        " with " + std::to_string(fields.size()) + " elements"));
    }
    for (std::size_t i = 0; i < n.items.size(); ++i) QV_TRY_VOID(fields[i].read(n.items[i], out));
    return out;
  }
  if (n.kind != JsonNode::Kind::Object) return fail(type_error(n, "struct " + std::string(name)));
  // One flag per table entry serves both the duplicate check and the search for missing fields
  // below.
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const std::string& key = n.keys[m];
    const JsonNode& value = n.items[m];
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.key == key; });
    if (it == fields.end()) continue;  // a member of a later writer: skipped with its value
    const std::size_t i = static_cast<std::size_t>(it - fields.begin());
    // Only keys in the table are checked for duplicates; an unknown key may repeat, since it was
    // skipped before this point.
    if (seen[i]) return fail(error("duplicate field `" + key + "`"));
    seen[i] = true;
    QV_TRY_VOID(it->read(value, out));
  }
  // Runs after all members are read, so object order does not matter; the first missing field in
  // table order is the one reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].defaulted) return fail(error("missing field `" + std::string(fields[i].key) + "`"));
  }
  return out;
}

// Binds a key to a member through a pointer to member, so read_struct() can fill any struct
// without knowing its fields. M is left open so that members of different integer types can share
// this helper.
template <class T, class M>
Field<T> u64_field(std::string_view key, M T::*member) {
  return {key, [member](const JsonNode& n, T& t) -> Result<void> {
            QV_TRY(t.*member, read_u64(n));
            return {};
          }};
}
template <class T>
Field<T> f32_field(std::string_view key, float T::*member) {
  return {key, [member](const JsonNode& n, T& t) -> Result<void> {
            QV_TRY(t.*member, read_f32(n));
            return {};
          }};
}
template <class T>
Field<T> bool_field(std::string_view key, bool T::*member, bool defaulted = false) {
  return {key,
          [member](const JsonNode& n, T& t) -> Result<void> {
            QV_TRY(t.*member, read_bool(n));
            return {};
          },
          defaulted};
}
template <class T>
Field<T> string_field(std::string_view key, std::string T::*member, bool defaulted = false) {
  return {key,
          [member](const JsonNode& n, T& t) -> Result<void> {
            QV_TRY(t.*member, read_string(n));
            return {};
          },
          defaulted};
}

// Built on first use and then shared. The order is part of the stored format, because the array
// form is matched by position.
const std::vector<Field<SavedFusion>>& fusion_fields() {
  static const std::vector<Field<SavedFusion>> f = {
      string_field("method", &SavedFusion::method),
      f32_field("vector_weight", &SavedFusion::vector_weight),
      f32_field("rrf_k", &SavedFusion::rrf_k),
  };
  return f;
}

// All seven entries are required, which is the count config_fields() passes when it reads this
// struct.
const std::vector<Field<SavedAdaptive>>& adaptive_fields() {
  static const std::vector<Field<SavedAdaptive>> f = {
      f32_field("base", &SavedAdaptive::base),
      f32_field("out_of_vocabulary_gain", &SavedAdaptive::out_of_vocabulary_gain),
      f32_field("identifier_gain", &SavedAdaptive::identifier_gain),
      f32_field("separation_gain", &SavedAdaptive::separation_gain),
      f32_field("coverage_gain", &SavedAdaptive::coverage_gain),
      f32_field("floor", &SavedAdaptive::floor),
      f32_field("ceiling", &SavedAdaptive::ceiling),
  };
  return f;
}

// The nested structs have their own readers, which call read_struct() with their own tables, so
// their errors name the inner struct and its fields. Only the last two entries have defaults; a
// new optional field belongs after them, and a new required one before them, together with a
// higher count in deserialize().
const std::vector<Field<SavedConfig>>& config_fields() {
  using C = SavedConfig;
  static const std::vector<Field<C>> f = {
      u64_field("dims", &C::dims),
      bool_field("quantized", &C::quantized),
      f32_field("oversample", &C::oversample),
      u64_field("candidates", &C::candidates),
      u64_field("per_doc_cap", &C::per_doc_cap),
      bool_field("lexical_prefix", &C::lexical_prefix),
      u64_field("hnsw_m", &C::hnsw_m),
      u64_field("hnsw_ef_construction", &C::hnsw_ef_construction),
      u64_field("hnsw_ef_search", &C::hnsw_ef_search),
      u64_field("hnsw_seed", &C::hnsw_seed),
      u64_field("hnsw_exhaustive_below", &C::hnsw_exhaustive_below),
      u64_field("hnsw_entry_points", &C::hnsw_entry_points),
      bool_field("hnsw_keep_pruned_connections", &C::hnsw_keep_pruned_connections),
      u64_field("hnsw_build_threads", &C::hnsw_build_threads),
      {"fusion",
       [](const JsonNode& n, C& c) -> Result<void> {
         // The 3 says that no fusion field may be missing, whichever method is stored.
         QV_TRY(c.fusion, read_struct(n, fusion_fields(), "SavedFusion", 3));
         return {};
       }},
      f32_field("lexical_coverage", &C::lexical_coverage),
      f32_field("lexical_proximity", &C::lexical_proximity),
      bool_field("lexical_tier", &C::lexical_tier),
      f32_field("lexical_phrase", &C::lexical_phrase),
      u64_field("lexical_rescore_depth", &C::lexical_rescore_depth),
      f32_field("lexical_heading_boost", &C::lexical_heading_boost),
      bool_field("adaptive_fusion", &C::adaptive_fusion),
      {"adaptive",
       [](const JsonNode& n, C& c) -> Result<void> {
         QV_TRY(c.adaptive, read_struct(n, adaptive_fields(), "SavedAdaptive", 7));
         return {};
       }},
      f32_field("mmr_lambda", &C::mmr_lambda),
      bool_field("resident_vectors", &C::resident_vectors, true),
      string_field("metric", &C::metric, true),
  };
  return f;
}

// Trims white space by code point at both ends and returns a view into s, so the result must not
// outlive the text it came from.
std::string_view trim_white_space(std::string_view s) {
  auto white_at = [&](std::size_t i, std::size_t& next) {
    next = i;
    return unicode::is_white_space(unicode::next(s, next));
  };
  std::size_t start = 0, next = 0;
  while (start < s.size() && white_at(start, next)) start = next;
  // Scans forward only, since UTF-8 is decoded from the front, and moves `end` past each character
  // that is not white. For " l2 " start is 1, end goes to 2 and then 3, the last space leaves it
  // there, and the result is "l2". Text that is all white leaves end equal to start, giving an
  // empty view.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const bool white = white_at(i, next);
    i = next;
    if (!white) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

// The live form has a single parameter whose meaning depends on the method, while the saved form
// has a slot for each. Only the slot in use is filled: an RRF parameter of 60 goes to rrf_k, and
// vector_weight keeps its default.
SavedFusion SavedFusion::from(const rank::Fusion& f) {
  SavedFusion s;
  s.method = std::string(rank::method_name(f.method));
  if (f.is_rrf()) {
    s.rrf_k = f.parameter;
  } else {
    s.vector_weight = f.parameter;
  }
  return s;
}

// Copies the settings into a flat form, with the graph settings carrying an hnsw_ prefix. The
// metric and the fusion method are stored by name rather than by enum value, so renumbering an
// enum does not change what a saved index means.
SavedConfig SavedConfig::from(const index::IndexConfig& c) {
  SavedConfig s;
  s.dims = c.dims;
  s.quantized = c.quantized;
  s.oversample = c.oversample;
  s.candidates = c.candidates;
  s.per_doc_cap = c.per_doc_cap;
  s.lexical_prefix = c.lexical_prefix;
  s.hnsw_m = c.hnsw.m;
  s.hnsw_ef_construction = c.hnsw.ef_construction;
  s.hnsw_ef_search = c.hnsw.ef_search;
  s.hnsw_seed = c.hnsw.seed;
  s.hnsw_exhaustive_below = c.hnsw.exhaustive_below;
  s.hnsw_entry_points = c.hnsw.entry_points;
  s.hnsw_keep_pruned_connections = c.hnsw.keep_pruned_connections;
  s.hnsw_build_threads = c.hnsw.build_threads;
  s.fusion = SavedFusion::from(c.fusion);
  s.lexical_coverage = c.lexical_coverage;
  s.lexical_proximity = c.lexical_proximity;
  s.lexical_tier = c.lexical_tier;
  s.lexical_phrase = c.lexical_phrase;
  s.lexical_rescore_depth = c.lexical_rescore_depth;
  s.lexical_heading_boost = c.lexical_heading_boost;
  s.adaptive_fusion = c.adaptive_fusion;
  // Filled by position, so this order has to match the member order of SavedAdaptive. All seven
  // are floats, and a swapped pair would still compile.
  s.adaptive = {c.adaptive.base,          c.adaptive.out_of_vocabulary_gain, c.adaptive.identifier_gain,
                c.adaptive.separation_gain, c.adaptive.coverage_gain,      c.adaptive.floor,
                c.adaptive.ceiling};
  s.mmr_lambda = c.mmr_lambda;
  s.resident_vectors = c.resident_vectors;
  s.metric = std::string(distance::stored_name(c.metric));
  return s;
}

// Rebuilds the live settings. Only the two stored names can make it fail; the numbers and flags
// are copied as they are.
Result<index::IndexConfig> SavedConfig::to_config() const {
  index::IndexConfig c;
  const std::string_view m = trim_white_space(metric);
  // A blank metric counts as cosine, so a name of nothing but spaces is accepted. Matching is
  // exact after trimming: " l2 " is accepted and "L2" is not.
  if (m.empty() || m == "cosine") {
    c.metric = distance::Metric::Cosine;
  } else if (m == "l2") {
    c.metric = distance::Metric::L2;
  } else {
    return fail(error("the saved index names an unknown metric " + std::string(m)));
  }
  auto method = rank::method_from_name(fusion.method);
  if (!method) return fail(error("the saved index names an unknown fusion method " + fusion.method));
  // Picks the one parameter the method uses, the reverse of SavedFusion::from(); the other stored
  // value is dropped.
  c.fusion = {*method, *method == rank::FusionMethod::Rrf ? fusion.rrf_k : fusion.vector_weight};
  c.dims = dims;
  c.quantized = quantized;
  c.oversample = oversample;
  c.candidates = candidates;
  c.per_doc_cap = per_doc_cap;
  c.lexical_prefix = lexical_prefix;
  c.hnsw.m = hnsw_m;
  c.hnsw.ef_construction = hnsw_ef_construction;
  c.hnsw.ef_search = hnsw_ef_search;
  c.hnsw.seed = hnsw_seed;
  c.hnsw.exhaustive_below = hnsw_exhaustive_below;
  c.hnsw.entry_points = hnsw_entry_points;
  c.hnsw.keep_pruned_connections = hnsw_keep_pruned_connections;
  c.hnsw.build_threads = hnsw_build_threads;
  c.lexical_coverage = lexical_coverage;
  c.lexical_proximity = lexical_proximity;
  c.lexical_tier = lexical_tier;
  c.lexical_phrase = lexical_phrase;
  c.lexical_rescore_depth = lexical_rescore_depth;
  c.lexical_heading_boost = lexical_heading_boost;
  c.adaptive_fusion = adaptive_fusion;
  c.adaptive = {adaptive.base,           adaptive.out_of_vocabulary_gain, adaptive.identifier_gain,
                adaptive.separation_gain, adaptive.coverage_gain,         adaptive.floor,
                adaptive.ceiling};
  c.mmr_lambda = mmr_lambda;
  c.resident_vectors = resident_vectors;
  return c;
}

// Builds the object in the same order as the field tables; the ordered JSON type keeps insertion
// order, so equal settings give the same text. The output is compact, on one line. Floats go
// through number() to keep their short form, while integers and flags are stored directly.
std::string SavedConfig::to_json() const {
  Ordered j;
  j["dims"] = dims;
  j["quantized"] = quantized;
  j["oversample"] = number(oversample);
  j["candidates"] = candidates;
  j["per_doc_cap"] = per_doc_cap;
  j["lexical_prefix"] = lexical_prefix;
  j["hnsw_m"] = hnsw_m;
  j["hnsw_ef_construction"] = hnsw_ef_construction;
  j["hnsw_ef_search"] = hnsw_ef_search;
  j["hnsw_seed"] = hnsw_seed;
  j["hnsw_exhaustive_below"] = hnsw_exhaustive_below;
  j["hnsw_entry_points"] = hnsw_entry_points;
  j["hnsw_keep_pruned_connections"] = hnsw_keep_pruned_connections;
  j["hnsw_build_threads"] = hnsw_build_threads;
  // Both parameters are written whatever the method is, because the reader requires all three
  // members.
  Ordered f;
  f["method"] = fusion.method;
  f["vector_weight"] = number(fusion.vector_weight);
  f["rrf_k"] = number(fusion.rrf_k);
  j["fusion"] = std::move(f);
  j["lexical_coverage"] = number(lexical_coverage);
  j["lexical_proximity"] = number(lexical_proximity);
  j["lexical_tier"] = lexical_tier;
  j["lexical_phrase"] = number(lexical_phrase);
  j["lexical_rescore_depth"] = lexical_rescore_depth;
  j["lexical_heading_boost"] = number(lexical_heading_boost);
  j["adaptive_fusion"] = adaptive_fusion;
  Ordered a;
  a["base"] = number(adaptive.base);
  a["out_of_vocabulary_gain"] = number(adaptive.out_of_vocabulary_gain);
  a["identifier_gain"] = number(adaptive.identifier_gain);
  a["separation_gain"] = number(adaptive.separation_gain);
  a["coverage_gain"] = number(adaptive.coverage_gain);
  a["floor"] = number(adaptive.floor);
  a["ceiling"] = number(adaptive.ceiling);
  j["adaptive"] = std::move(a);
  j["mmr_lambda"] = number(mmr_lambda);
  j["resident_vectors"] = resident_vectors;
  j["metric"] = metric;
  // Invalid UTF-8 cannot occur (every text is checked on the way in); replace rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Syntax errors come from parse_json(), shape and type errors from read_struct(). Metric and
// fusion names are still plain text afterwards and are checked only in to_config().
Result<SavedConfig> SavedConfig::deserialize(std::string_view json) {
  QV_TRY(JsonNode root, parse_json(json));
  // 24 is the table's 26 fields less the two with defaults, resident_vectors and metric. It
  // matters only for the array form; an object is checked field by field.
  return read_struct(root, config_fields(), "SavedConfig", 24);
}

}  // namespace qv::retrieval::persist
