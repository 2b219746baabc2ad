/*
 * Cuts a text into overlapping windows and serves them as the rows of a table-valued function. The
 * planner step records which hidden argument columns were given as bits, and the cursor's filter
 * uses those bits to pair the passed values with their meaning. Filter then decodes the text to
 * code points and computes all windows at once. Rows are encoded back to UTF-8 one at a time when
 * the chunk column is read, so positions count characters, not bytes.
 */
#include "ext/vtab/chunk.h"

#include "ext/vtab/argument_text.h"

#include <algorithm>

#include "scalar/json/convert.h"
#include "scalar/json/utf8.h"
#include "value/cast.h"
#include "value/numeric.h"

namespace qv::chunk {

namespace {

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Saturates instead of wrapping, so a huge size gives an end beyond the text and not a small
// number.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Windows come out in order and the last one ends at the end of the text. Each round moves the
// start forward by at least one character, which is what ends the loop. An empty text or a size of
// 0 gives no windows.
std::vector<Window> windows_of(const std::vector<char32_t>& c, std::uint64_t size, std::uint64_t overlap) {
  std::vector<Window> out;
  const std::uint64_t n = c.size();
  if (n == 0 || size == 0) return out;
  // The preferred cuts are sought only in about the last 30 percent of a window: size 250 gives
  // 250 - (60 + 15) = 175. Splitting size into hundreds and remainder keeps the multiplication
  // from overflowing.
  const std::uint64_t lo = size - (size / 100 * 30 + (size % 100) * 30 / 100);
  std::uint64_t s = 0;
  for (;;) {
    const std::uint64_t e = add(s, size);
    std::uint64_t cut = 0;
    if (e >= n) {
      cut = n;
    } else {
      bool found = false;
      const std::uint64_t from = add(add(s, lo), 1);
      // A paragraph break: two line feeds, cut after the second.
      for (std::uint64_t p = e - 1; p >= from && p >= 1 && !found; --p) {
        if (c[p - 1] == U'\n' && c[p] == U'\n') {
          cut = p + 1;
          found = true;
        }
        if (p == 0) break;
      }
      // A line end, or a sentence end followed by a space.
      for (std::uint64_t q = e; q >= from && q >= 1 && !found; --q) {
        if (c[q - 1] == U'\n') {
          cut = q;
          found = true;
        } else if ((c[q - 1] == U'.' || c[q - 1] == U'!' || c[q - 1] == U'?') && q < e && c[q] == U' ') {
          cut = q + 1;
          found = true;
        }
      }
      // White space.
      for (std::uint64_t q = e; q >= add(s, 2) && q >= 1 && !found; --q) {
        if (white(c[q - 1])) {
          cut = q;
          found = true;
        }
      }
      // One unbroken run fills the window, so it is cut at full size.
      if (!found) cut = e;
    }
    out.push_back({s, cut - s});
    if (cut >= n) break;
    if (overlap == 0) {
      s = cut;
      continue;
    }
    // The next start steps back by the overlap but stays at least one past the old start. That
    // also makes t at least 1, so c[t - 1] below is in range.
    std::uint64_t t = std::max(add(s, 1), overlap > cut ? 0 : cut - overlap);
    // A start inside a word moves on past that word and the white space after it. With size 10 and
    // overlap 5, "one two three four" is first cut at 8 and restarts at 4, on "two"; the next cut
    // is 14, where t = 9 lies inside "three" and runs on to 14, leaving no overlap.
    if (t < cut && !white(c[t - 1]) && !white(c[t])) {
      while (t < cut && !white(c[t])) ++t;
    }
    while (t < cut && white(c[t])) ++t;
    s = t >= cut ? cut : t;
  }
  return out;
}

}  // namespace qv::chunk

namespace qv::vtab {

namespace {

// The scalar values of well-formed UTF-8.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // The byte count is an upper bound, as each character takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, which relies on the input being repaired by
    // argument_text first. C3 A9 has length 2 and becomes (3 << 6) | 0x29 = 0xE9.
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The inverse of decode for one character: 0x20AC takes the three-byte branch and gives E2 82 AC.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

DbError argument_error(std::string sentence) {
  DbError e = DbError::with_text(code::kMisuse, sentence);
  e.context_mut().detail = std::move(sentence);
  e.context_mut().requirement = "a valid chunk_text argument";
  return e;
}

}  // namespace

Result<std::unique_ptr<VirtualTable>> ChunkTextModule::connect(const ModuleArguments&, bool) const {
  return std::unique_ptr<VirtualTable>(std::make_unique<ChunkTextTable>());
}

ChunkTextTable::ChunkTextTable() {
  using sql::DeclaredColumn;
  // The order matters: best_index and filter know the hidden columns by the numbers 4 to 7, and
  // the cursor's column method knows the visible ones as 0 to 3.
  declaration_.columns = {
      DeclaredColumn::typed(DeclaredColumn::visible("seq"), "INTEGER"),
      DeclaredColumn::typed(DeclaredColumn::visible("chunk"), "TEXT"),
      DeclaredColumn::typed(DeclaredColumn::visible("start"), "INTEGER"),
      DeclaredColumn::typed(DeclaredColumn::visible("length"), "INTEGER"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("text"), "TEXT"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("size"), "INTEGER"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("overlap"), "INTEGER"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("heading"), "TEXT"),
  };
}

Result<void> ChunkTextTable::best_index(IndexQuery& query) {
  std::int32_t bits = 0;
  // Going column by column claims the constraints in the order text, size, overlap, heading,
  // whatever order the query wrote them in. Filter takes its values in that same order. Text and
  // overlap alone give bits 1 | 4 = 5.
  for (std::int32_t column = 4; column <= 7; ++column) {
    for (std::size_t i = 0; i < query.constraints.size(); ++i) {
      const IndexConstraint& c = query.constraints[i];
      if (c.usable && c.op == ConstraintOp::Eq && c.column == column) {
        query.use_constraint(i, true);
        bits |= 1 << (column - 4);
        break;
      }
    }
  }
  query.index_number = bits;
  // Without a text there is nothing to cut, so that plan is priced out of consideration.
  query.estimated_cost = (bits & 1) != 0 ? 10.0 : 1e99;
  query.estimated_rows = 20;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> ChunkTextTable::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<ChunkTextCursor>());
}

Result<void> ChunkTextCursor::filter(ModuleHost&, const FilterRequest& request) {
  characters_.clear();
  windows_.clear();
  prefix_.clear();
  position_ = 0;
  const std::int32_t bits = request.index_number;
  std::size_t next = 0;
  // Each call that finds its bit set consumes one value, so the four calls below must stay in
  // column order. An absent argument gives null and consumes nothing.
  auto argument = [&](std::int32_t bit) -> const Value* {
    if ((bits & bit) == 0 || next >= request.arguments.size()) return nullptr;
    return &request.arguments[next++];
  };
  const Value* text = argument(1);
  const Value* size_arg = argument(2);
  const Value* overlap_arg = argument(4);
  const Value* heading = argument(8);
  // This comes before the checks on size and overlap, so a NULL text gives no rows even when those
  // are out of range.
  if (text == nullptr || text->is_null()) return {};
  const std::int64_t size = size_arg == nullptr || size_arg->is_null() ? 900 : cast::integer_value(*size_arg);
  const std::int64_t overlap =
      overlap_arg == nullptr || overlap_arg->is_null() ? 0 : cast::integer_value(*overlap_arg);
  if (size < 1) {
    return fail(argument_error("chunk_text: size must be at least 1, not " + std::to_string(size) +
                               ". It is the largest window in characters"));
  }
  if (overlap < 0) return fail(argument_error("chunk_text: overlap must be 0 or more, not " + std::to_string(overlap)));
  if (overlap >= size) {
    return fail(argument_error("chunk_text: overlap must be smaller than size, and " + std::to_string(overlap) +
                               " is not smaller than " + std::to_string(size) +
                               ". With no overlap smaller than the size a window could never advance"));
  }
  std::vector<char32_t> characters = decode(argument_text(*text));
  std::vector<chunk::Window> windows =
      chunk::windows_of(characters, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(overlap));
  if (heading != nullptr && !heading->is_null()) {
    std::string h = argument_text(*heading);
    // An empty heading adds no blank line. The prefix goes in front of every chunk but is not
    // counted in its start or length.
    if (!h.empty()) prefix_ = h + "\n\n";
  }
  characters_ = std::move(characters);
  windows_ = std::move(windows);
  return {};
}

Result<void> ChunkTextCursor::next() {
  if (position_ < SIZE_MAX) ++position_;
  return {};
}

// The hidden argument columns read back as NULL.
Result<Value> ChunkTextCursor::column(ModuleHost&, std::size_t index) {
  if (eof() || index > 3) return Value::null();
  const chunk::Window& w = windows_[position_];
  switch (index) {
    case 0: return Value::integer(static_cast<std::int64_t>(position_));
    case 1: {
      std::string out = prefix_;
      for (std::uint64_t i = w.start; i < w.start + w.length; ++i) encode(out, characters_[i]);
      return Value::owned_text(out);
    }
    case 2: return Value::integer(static_cast<std::int64_t>(w.start));
    default: return Value::integer(static_cast<std::int64_t>(w.length));
  }
}

}  // namespace qv::vtab
