/*
 * Turns rows, vectors and the state table's lists into bytes or text and reads them back. The list
 * encoders append 64-bit words through put_u64, and the counted decoders walk the same words
 * through read_u64_at with one shared cursor, so the field order of each writer and its reader has
 * to change together. Row values go through value_text, and a vector given by a user is checked in
 * vector_of, while decode_row takes stored values as they are.
 */
#include "search/encoding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "scalar/json/utf8.h"
#include "search/error.h"
#include "value/vector.h"

namespace qv::search {

namespace {

// The 64-bit FNV-1a offset basis and prime. Digests are kept in the change log, so other constants
// would make new digests disagree with stored ones.
constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Continues the hash in h rather than starting one, so several calls in a row hash the
// concatenation of their bytes.
void fnv(std::uint64_t& h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

void fnv_u64(std::uint64_t& h, std::uint64_t v) {
  std::uint8_t b[8];
  bytes::store_le(b, 8, v);
  fnv(h, b, 8);
}

void put_u64(ByteVec& out, std::uint64_t v) {
  std::uint8_t b[8];
  bytes::store_le(b, 8, v);
  out.insert(out.end(), b, b + 8);
}

// Goes through int64 so that the sign fills the upper half: -1 is written as eight 0xff bytes, and
// narrow gets -1 back from the low four.
std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
std::int32_t narrow(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return real_text(v);
}

// Six words and then one for each dead id, so a segment with two dead ids takes 64 bytes. The
// count before the ids is what lets a reader find the next segment.
void put_segment(ByteVec& out, const Segment& s) {
  put_u64(out, s.generation);
  put_u64(out, widen(s.level));
  put_u64(out, s.from_seq);
  put_u64(out, s.to_seq);
  put_u64(out, s.chunks);
  put_u64(out, s.dead_ids.size());
  for (std::uint64_t id : s.dead_ids) put_u64(out, id);
}

void put_segments(ByteVec& out, const std::vector<Segment>& segments) {
  put_u64(out, segments.size());
  for (const Segment& s : segments) put_segment(out, s);
}

constexpr std::string_view kCorruptManifest = "a corrupt segment manifest";
constexpr std::string_view kCorruptState = "a corrupt merge state";
constexpr std::string_view kCorruptList = "a corrupt merge state list";

// Leaves the cursor just past the list, which lets a merge state be followed directly by another
// one.
Result<std::vector<Segment>> read_segments(ByteSpan bytes, std::size_t& at) {
  const std::string message = sentence(kCorruptManifest);
  QV_TRY(std::uint64_t count, read_u64_at(bytes, at, message));
  std::vector<Segment> out;
  // Nothing is reserved from the count, which comes from the bytes: a count larger than the data
  // ends in the corrupt-manifest error at the first missing word, not in a huge allocation.
  for (std::uint64_t i = 0; i < count; ++i) {
    Segment s;
    QV_TRY(s.generation, read_u64_at(bytes, at, message));
    QV_TRY(std::uint64_t level, read_u64_at(bytes, at, message));
    s.level = narrow(level);
    QV_TRY(s.from_seq, read_u64_at(bytes, at, message));
    QV_TRY(s.to_seq, read_u64_at(bytes, at, message));
    QV_TRY(s.chunks, read_u64_at(bytes, at, message));
    QV_TRY(std::uint64_t dead, read_u64_at(bytes, at, message));
    for (std::uint64_t d = 0; d < dead; ++d) {
      QV_TRY(std::uint64_t id, read_u64_at(bytes, at, message));
      s.dead_ids.push_back(id);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<MergeState> read_merge_state(ByteSpan bytes, std::size_t& at) {
  const std::string message = sentence(kCorruptState);
  MergeState m;
  QV_TRY(std::uint64_t level, read_u64_at(bytes, at, message));
  QV_TRY(std::uint64_t target, read_u64_at(bytes, at, message));
  QV_TRY(std::uint64_t next, read_u64_at(bytes, at, message));
  QV_TRY(m.accumulator, read_u64_at(bytes, at, message));
  m.level = narrow(level);
  m.target_level = narrow(target);
  // A stored value with the top bit set is negative as a signed number and is read as 0, meaning
  // that no input has been folded yet.
  m.next_input = static_cast<std::int64_t>(next) < 0 ? 0 : next;
  QV_TRY(m.inputs, read_segments(bytes, at));
  return m;
}

}  // namespace

std::uint64_t Row::digest() const {
  std::uint64_t h = kFnvStart;
  for (const std::string& c : columns) {
    // The length goes in before the bytes so that column borders count: without it the columns
    // "ab", "c" and "a", "bc" would hash alike.
    fnv_u64(h, c.size());
    fnv(h, reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
  }
  fnv_u64(h, vector.size());
  for (float f : vector) {
    std::uint8_t b[4];
    // Hashing the bits makes 0.0 and -0.0 give different digests, although operator== on the rows
    // calls them equal.
    bytes::store_le(b, 4, std::bit_cast<std::uint32_t>(f));
    fnv(h, b, 4);
  }
  return h;
}

std::string real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest fixed notation belongs to tiny doubles, about 330 characters with sign and leading
  // zeros, so to_chars cannot run out of room and its error code is not looked at.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Numbers become decimal text, with a real 1.0 giving "1", and the bytes of text and blobs pass
// through the UTF-8 repair.
std::optional<std::string> value_text(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null:
      return std::nullopt;
    case StorageClass::Integer:
      return std::to_string(value.as_integer());
    case StorageClass::Real:
      return real_text(value.as_real());
    case StorageClass::Text: {
      auto utf8 = value.as_text().utf8_bytes();
      const ByteSpan s = utf8.span();
      return json::utf8::repair(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
    case StorageClass::Blob: {
      const ByteSpan s = value.span();
      return json::utf8::repair(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
  }
  return std::nullopt;
}

Result<Row> row_from_values(std::span<const Value> values, std::size_t n, std::size_t width) {
  Row row;
  row.columns.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing value and a NULL both become the empty string, so the row has n columns whatever
    // was passed.
    row.columns.push_back(i < values.size() ? value_text(values[i]).value_or(std::string()) : std::string());
  }
  // With n = 2 the columns are values 0 and 1 and the vector is value 4; values 2 and 3 are not
  // read here. The size test comes first because it guards the index.
  if (n + 2 < values.size() && !values[n + 2].is_null()) {
    if (width == 0) return fail(error(code::kConstraint, sentence("this table was declared without a vector width")));
    QV_TRY(row.vector, store::vector_of(values[n + 2], width));
  }
  return row;
}

namespace store {

Row decode_row(std::span<const Value> values, std::size_t n) {
  Row row;
  row.columns.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Index 0 holds the id, so column i is at i + 1 and the vector follows the last column at n +
    // 1.
    row.columns.push_back(i + 1 < values.size() ? value_text(values[i + 1]).value_or(std::string()) : std::string());
  }
  if (n + 1 < values.size() && values[n + 1].is_blob()) row.vector = decode_vector(values[n + 1].span());
  return row;
}

Result<Value> encode_vector(std::span<const float> vector) {
  // The NULL written here is no blob, so decode_row leaves the vector empty when it reads the row
  // back.
  if (vector.empty()) return Value::null();
  const ByteVec bytes = vector::encode(vector);
  return Value::owned_blob(bytes);
}

std::vector<float> decode_vector(ByteSpan bytes) {
  // The division rounds down: 10 bytes give two floats and the last two bytes are ignored.
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bytes::load_le(bytes.data() + 4 * i, 4)));
  }
  return out;
}

Result<std::vector<float>> vector_of(const Value& value, std::size_t width) {
  std::vector<float> v;
  switch (value.storage_class()) {
    case StorageClass::Null:
      // NULL returns before the width check, so a row without a vector is accepted at any width.
      return v;
    case StorageClass::Text: {
      auto utf8 = value.as_text().utf8_bytes();
      // Text is tried as a JSON array first; text that does not parse as one is taken as raw float
      // bytes and still has to pass the width and finiteness checks below.
      if (auto json = vector::vector_from_json(utf8.span())) {
        v = std::move(*json);
      } else {
        v = decode_vector(value.span());
      }
      break;
    }
    case StorageClass::Blob:
      v = decode_vector(value.span());
      break;
    default:
      return fail(error(code::kError, sentence("a vector is a blob of little-endian 32-bit floats")));
  }
  if (v.size() != width) {
    return fail(error(code::kError, sentence("this index has " + std::to_string(width) + " dimensions, and the vector has " +
                                             std::to_string(v.size()))));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      return fail(error(code::kError, sentence("component " + std::to_string(i) + " of this vector is " + float_text(v[i]) +
                                               ", and a vector's components have to be finite numbers")));
    }
  }
  return v;
}

ByteVec encode_segments(const std::vector<Segment>& segments) {
  ByteVec out;
  put_segments(out, segments);
  return out;
}

Result<std::vector<Segment>> decode_segments(ByteSpan bytes) {
  std::size_t at = 0;
  return read_segments(bytes, at);
}

ByteVec encode_merge_state(const MergeState& state) {
  ByteVec out;
  put_u64(out, widen(state.level));
  put_u64(out, widen(state.target_level));
  put_u64(out, state.next_input);
  put_u64(out, state.accumulator);
  put_segments(out, state.inputs);
  return out;
}

Result<MergeState> decode_merge_state(ByteSpan bytes) {
  std::size_t at = 0;
  return read_merge_state(bytes, at);
}

// The states are laid end to end without lengths between them, since each one ends with a counted
// segment list. A state without inputs takes 40 bytes.
ByteVec encode_merge_states(const std::vector<MergeState>& states) {
  ByteVec out;
  put_u64(out, states.size());
  for (const MergeState& m : states) {
    const ByteVec one = encode_merge_state(m);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Result<std::vector<MergeState>> decode_merge_states(ByteSpan bytes) {
  std::size_t at = 0;
  QV_TRY(std::uint64_t count, read_u64_at(bytes, at, sentence(kCorruptList)));
  std::vector<MergeState> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_TRY(MergeState m, read_merge_state(bytes, at));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace store

// Three words an entry and no count in front; the decoder takes the number of entries from the
// length, so 48 bytes are two entries.
ByteVec encode_generation_directory(const std::vector<GenerationEntry>& entries) {
  ByteVec out;
  for (const GenerationEntry& e : entries) {
    put_u64(out, e.generation);
    put_u64(out, e.first_id);
    put_u64(out, e.count);
  }
  return out;
}

std::vector<GenerationEntry> decode_generation_directory(ByteSpan bytes) {
  std::vector<GenerationEntry> out(bytes.size() / 24);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 24 * i;
    out[i] = {bytes::load_le(p, 8), bytes::load_le(p + 8, 8), bytes::load_le(p + 16, 8)};
  }
  return out;
}

Result<std::uint64_t> read_u64_at(ByteSpan bytes, std::size_t& cursor, std::string_view message) {
  // The first test keeps the subtraction from wrapping, and comparing what is left avoids a cursor
  // + 8 that could overflow. On failure the cursor stays where it was.
  if (cursor > bytes.size() || bytes.size() - cursor < 8) return fail(error(code::kError, std::string(message)));
  const std::uint64_t v = bytes::load_le(bytes.data() + cursor, 8);
  cursor += 8;
  return v;
}

}  // namespace qv::search
