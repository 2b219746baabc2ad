#include "scalar/json/parse.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scalar/json/render.h"
#include "scalar/json/utf8.h"

namespace qv::json::parse {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool starts_identifier(unsigned char c) { return is_alpha(c) || c == '_' || c == '$'; }
bool continues_identifier(unsigned char c) { return starts_identifier(c) || is_digit(c); }

// The first offset from `i` holding a byte a string's reader must look at:
// a quote of either kind, a backslash, a control character or a byte of a
// multi-byte character; the text's size when there is none. Sixteen bytes at
// a time where SSE2 is there (every x86-64), then eight, each test of the
// eight flagging the lowest byte that passes it exactly.
[[gnu::always_inline]] inline std::size_t plain_run_end(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
#if defined(__SSE2__)
  const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), bs = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    // As signed bytes, those below 0x20 are the control characters and every byte from 0x80 up.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmplt_epi8(v, space)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, in.data() + i, 8);
      const std::uint64_t hit = zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) |
                                zero_bytes(w ^ (ones * '\'')) | ((w - ones * 0x20) & ~w & highs) | (w & highs);
      if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      i += 8;
    }
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"' || c == '\\' || c == '\'' || c < 0x20 || c >= 0x80) return i;
    ++i;
  }
  return n;
}

}  // namespace

NumberScan scan_number(std::string_view in, std::size_t start) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const std::size_t n = in.size();
  std::size_t i = start;
  bool five = false;
  if (i < n && (at(i) == '-' || at(i) == '+')) {
    five = at(i) == '+';
    ++i;
  }
  if (i >= n) return {std::nullopt, i};
  if (at(i) == '0' && i + 1 < n && (at(i + 1) | 0x20) == 'x') {
    std::size_t j = i + 2;
    while (j < n && is_hex(at(j))) ++j;
    if (j == i + 2) return {std::nullopt, j};
    return {NodeKind::Int5, j};
  }
  const std::size_t int_start = i;
  while (i < n && is_digit(at(i))) ++i;
  const std::size_t int_digits = i - int_start;
  if (int_digits == 0 && (i >= n || at(i) != '.')) return {std::nullopt, i};
  if (int_digits >= 2 && at(int_start) == '0') return {std::nullopt, i};
  bool real = false;
  if (i < n && at(i) == '.') {
    real = true;
    ++i;
    const std::size_t frac_start = i;
    while (i < n && is_digit(at(i))) ++i;
    const std::size_t frac_digits = i - frac_start;
    if (int_digits == 0 && frac_digits == 0) return {std::nullopt, i};
    if (int_digits == 0 || frac_digits == 0) five = true;
  }
  if (i < n && (at(i) == 'e' || at(i) == 'E')) {
    real = true;
    ++i;
    if (i < n && (at(i) == '+' || at(i) == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < n && is_digit(at(i))) ++i;
    if (i == exp_start) return {std::nullopt, i};
  }
  return {real ? (five ? NodeKind::Float5 : NodeKind::Float) : (five ? NodeKind::Int5 : NodeKind::Int), i};
}

namespace {

class Reader {
 public:
  // With `emit`, check() writes the text there as compact strict JSON, as
  // rendering its tree would write it: strict JSON tokens are copied as they
  // stand, in runs; only white space, comments, JSON5 tokens and trailing
  // commas break a run.
  explicit Reader(std::string_view in, std::string* emit = nullptr) : in_(in), emit_(emit) {}
  // Building a tree: its nodes go to the arena; with `copy_texts`, so do
  // the texts they keep (else the input must be the arena's already).
  Reader(std::string_view in, Arena& arena, bool copy_texts) : in_(in), arena_(&arena), copy_texts_(copy_texts) {}

  // The checks of run() without keeping anything; the JSON5 flag on success.
  std::expected<bool, ParseFailure> check() {
    skip_space();
    if (!value(nullptr, nullptr, 0, false)) return std::unexpected(ParseFailure{failed_at_});
    skip_space();
    if (pos_ < in_.size()) return std::unexpected(ParseFailure{pos_ + 1});
    cut(in_.size(), in_.size());
    return json5_;
  }

  // The tree goes to `out.root`, its storage to `out.arena`, the reader's arena.
  std::expected<void, ParseFailure> run(const JsonPath* path, Parsed& out) {
    skip_space();
    const PathStep* steps = path ? path->steps.data() : nullptr;
    const std::size_t count = path ? path->steps.size() : 0;
    if (!value(&out.root, steps, count, path != nullptr)) return std::unexpected(ParseFailure{failed_at_});
    skip_space();
    if (pos_ < in_.size()) return std::unexpected(ParseFailure{pos_ + 1});
    out.json5 = json5_;
    return {};
  }

 private:
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(in_[i]); }
  bool more() const { return pos_ < in_.size(); }

  // Records the 0-based offset of the byte at which reading stopped.
  bool fail(std::size_t offset) {
    failed_at_ = offset + 1;
    return false;
  }

  // Length of a JSON5 white-space character encoded at `i`, else 0.
  std::size_t unicode_space(std::size_t i) const {
    const std::size_t left = in_.size() - i;
    const unsigned char c = at(i);
    if (c == 0xC2) return left >= 2 && at(i + 1) == 0xA0 ? 2 : 0;
    if (left < 3) return 0;
    const unsigned char c1 = at(i + 1), c2 = at(i + 2);
    switch (c) {
      case 0xE1: return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
      case 0xE2:
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
      case 0xE3: return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
      case 0xEF: return c1 == 0xBB && c2 == 0xBF ? 3 : 0;
      default: return 0;
    }
  }

  // Most tokens follow one another with nothing between them: that case is
  // decided here, in the caller, before the loop over spaces and comments.
  void skip_space() {
    if (more() && starts_token(at(pos_))) return;
    skip_space_run();
  }
  // A byte that cannot begin white space or a comment: one look in a table.
  static bool starts_token(unsigned char c) { return kStartsToken[c]; }
  static constexpr auto kStartsToken = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c) table[c] = c > ' ' && c != '/' && c < 0xC2;
    return table;
  }();

  void skip_space_run() {
    const std::size_t start = pos_;
    skip_space_bytes();
    if (pos_ > start) cut(start, pos_);
  }

  void skip_space_bytes() {
    while (more()) {
      const unsigned char c = at(pos_);
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < in_.size() && at(pos_ + 1) == '*') {
        json5_ = true;
        const std::size_t end = in_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? in_.size() : end + 2;
      } else if (c == '/' && pos_ + 1 < in_.size() && at(pos_ + 1) == '/') {
        json5_ = true;
        const std::size_t end = in_.find('\n', pos_ + 2);
        pos_ = end == std::string_view::npos ? in_.size() : end;
      } else if (c >= 0xC2) {
        const std::size_t n = unicode_space(pos_);
        if (n == 0) return;
        json5_ = true;
        pos_ += n;
      } else {
        return;
      }
    }
  }

  // `word` at the position, not followed by a letter, digit or '_'.
  bool word_at(std::size_t i, std::string_view word) const {
    if (in_.size() - i < word.size() || std::memcmp(in_.data() + i, word.data(), word.size()) != 0) return false;
    const std::size_t end = i + word.size();
    return end >= in_.size() || !(is_alpha(at(end)) || is_digit(at(end)) || at(end) == '_');
  }

  // The value's kind and text written into the node the caller made (fresh,
  // or a placeholder), without a temporary node.
  static void set(Node* out, NodeKind kind) {
    if (out) *out = Node(kind);
  }
  void set(Node* out, NodeKind kind, std::size_t start, std::size_t end) {
    if (out) *out = Node(kind, keep(in_.substr(start, end - start)));
  }
  // A text that is no part of the input (static storage).
  static void set_static(Node* out, NodeKind kind, std::string_view text) {
    if (out) *out = Node(kind, text);
  }
  // A text of the input as the tree keeps it.
  std::string_view keep(std::string_view text) { return copy_texts_ ? arena_->copy(text) : text; }

  // Emit mode: the input before `from` not yet written is copied; the bytes
  // up to `to` are not.
  void cut(std::size_t from, std::size_t to) {
    if (!emit_) return;
    emit_->append(in_.data() + copied_, from - copied_);
    copied_ = to;
  }
  // Emit mode: the token from `from` to `to` is written as its node renders.
  void rewrite_token(std::size_t from, std::size_t to, NodeKind kind, std::string_view text) {
    if (!emit_) return;
    cut(from, to);
    render::append_scalar(*emit_, kind, text);
  }

  // One value. `out` null: only checked (skip mode). `pruned`: only the
  // part on the way to the remaining `steps` is kept.
  bool value(Node* out, const PathStep* steps, std::size_t count, bool pruned) {
    if (!out) return skip();
    if (depth_ >= kMaxDepth) return fail(pos_);
    if (!more()) return fail(pos_);
    if (pruned && out) {
      const bool follow = count > 0 && (steps[0].kind == StepKind::Key || steps[0].kind == StepKind::Index);
      if (!follow) {
        pruned = false;
      } else {
        const unsigned char c = at(pos_);
        const bool fits = (steps[0].kind == StepKind::Index && c == '[') || (steps[0].kind == StepKind::Key && c == '{');
        if (!fits) {
          *out = Node::null();
          return value(nullptr, nullptr, 0, false);
        }
      }
    }
    const unsigned char c = at(pos_);
    if (c == '[') return array(out, steps, count, pruned);
    if (c == '{') return object(out, steps, count, pruned);
    return scalar(out, c);
  }

  // One value in skip mode: every check of value(), nothing kept. Nested
  // containers are walked with the closing bytes of the open ones, without
  // recursion; their elements and members are read as array() and object()
  // read them, so failures stop at the same byte.
  bool skip() {
    const int floor = depth_;
    for (;;) {
      if (depth_ >= kMaxDepth) return fail(pos_);
      if (!more()) return fail(pos_);
      const unsigned char c = at(pos_);
      if (c == '[' || c == '{') {
        const unsigned char close = c == '[' ? ']' : '}';
        closers_[depth_] = close;
        ++pos_;
        ++depth_;
        skip_space();
        if (more() && at(pos_) == close) {
          ++pos_;
          --depth_;
        } else {
          if (close == '}' && !quick_member_head(nullptr)) return false;
          continue;
        }
      } else if (!quick_scalar(nullptr, c)) {
        return false;
      }
      // After a value: close what the separators close, up to the next
      // element or member.
      for (;;) {
        if (depth_ == floor) return true;
        const unsigned char close = closers_[depth_ - 1];
        bool closed = false;
        if (!separator(close, closed)) return false;
        if (!closed) {
          if (close == '}' && !quick_member_head(nullptr)) return false;
          break;
        }
        --depth_;
      }
    }
  }

  // A value that is no container, starting with `c`.
  bool scalar(Node* out, unsigned char c) {
    switch (c) {
      case '"':
      case '\'':
        if (plain_string(out)) return true;
        return string(out);
      case 't':
        return word(out, "true", NodeKind::True);
      case 'f':
        return word(out, "false", NodeKind::False);
      case 'n':
        return word(out, "null", NodeKind::Null);
      case 'I':
        if (!word_at(pos_, "Infinity")) return fail(pos_);
        json5_ = true;
        set_static(out, NodeKind::Float, "9e999");
        rewrite_token(pos_, pos_ + 8, NodeKind::Float, "9e999");
        pos_ += 8;
        return true;
      case 'N':
        if (!word_at(pos_, "NaN")) return fail(pos_);
        json5_ = true;
        set(out, NodeKind::Null);
        rewrite_token(pos_, pos_ + 3, NodeKind::Null, {});
        pos_ += 3;
        return true;
      default:
        if (plain_number(out)) return true;
        return number(out);
    }
  }

  // A strict integer or decimal fraction (no exponent) read at once: it has
  // nothing to rewrite, and scan_number would read it to the same end and
  // give it the same kind. False, with nothing read, for any other number.
  [[gnu::always_inline]] bool plain_number(Node* out) {
    const std::size_t n = in_.size();
    std::size_t i = pos_;
    bool fraction_seen = false;
    if (at(i) == '-') ++i;
    const std::size_t first = i;
    while (i < n && is_digit(at(i))) ++i;
    if (i == first || (at(first) == '0' && i - first > 1)) return false;
    if (i < n && at(i) == '.') {
      const std::size_t fraction = ++i;
      while (i < n && is_digit(at(i))) ++i;
      if (i == fraction) return false;
      fraction_seen = true;
    }
    // A byte that would continue the number in another form sends it to the general reader.
    if (i < n && ((at(i) | 0x20) == 'e' || (at(i) | 0x20) == 'x' || at(i) == '.')) return false;
    set(out, fraction_seen ? NodeKind::Float : NodeKind::Int, pos_, i);
    pos_ = i;
    return true;
  }

  bool word(Node* out, std::string_view w, NodeKind kind) {
    if (!word_at(pos_, w)) return fail(pos_);
    set(out, kind);
    pos_ += w.size();
    return true;
  }

  bool number(Node* out) {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    const bool negative = at(i) == '-';
    if (negative || at(i) == '+') ++i;
    if (i > start) {
      if (word_at(i, "Infinity")) {
        json5_ = true;
        set_static(out, NodeKind::Float, negative ? "-9e999" : "9e999");
        rewrite_token(start, i + 8, NodeKind::Float, negative ? "-9e999" : "9e999");
        pos_ = i + 8;
        return true;
      }
      if (word_at(i, "NaN")) {
        json5_ = true;
        set(out, NodeKind::Null);
        rewrite_token(start, i + 3, NodeKind::Null, {});
        pos_ = i + 3;
        return true;
      }
    }
    const NumberScan scan = scan_number(in_, start);
    if (!scan.kind) return fail(scan.end);
    if (*scan.kind == NodeKind::Int5 || *scan.kind == NodeKind::Float5) {
      json5_ = true;
      rewrite_token(start, scan.end, *scan.kind, in_.substr(start, scan.end - start));
    }
    set(out, *scan.kind, start, scan.end);
    pos_ = scan.end;
    return true;
  }

  // A double-quoted string of plain bytes (no escape, control character or
  // multi-byte character) read at once: such a string has nothing to check
  // or rewrite, and is kept (into `out`, when given) as Text. False, with
  // nothing read, for any other string.
  [[gnu::always_inline]] bool plain_string(Node* out) {
    if (at(pos_) != '"') return false;
    const std::size_t i = plain_run_end(in_, pos_ + 1);
    if (i >= in_.size() || at(i) != '"') return false;
    set(out, NodeKind::Text, pos_ + 1, i);
    pos_ = i + 1;
    return true;
  }

  bool string(Node* out) {
    const unsigned char quote = at(pos_);
    const std::size_t start = pos_ + 1, n = in_.size();
    if (quote == '\'') json5_ = true;
    bool five = false, escaped = false, multibyte = false;
    std::size_t i = start;
    for (;;) {
      i = plain_run_end(in_, i);
      if (i >= n) return fail(n);
      const unsigned char c = at(i);
      if (c == quote) break;
      if (c >= 0x80) {
        multibyte = true;
        while (i < n && at(i) >= 0x80) ++i;
        continue;
      }
      if (c == '\\') {
        ++i;
        if (i >= n) return fail(n);
        switch (at(i)) {
          case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
            escaped = true;
            ++i;
            break;
          case 'u':
            for (std::size_t k = 1; k <= 4; ++k) {
              if (i + k >= n || !is_hex(at(i + k))) return fail(i + k);
            }
            escaped = true;
            i += 5;
            break;
          case '\'': case '0': case 'v': case '\n': case '\r':
            five = true;
            ++i;
            break;
          case 'x':
            for (std::size_t k = 1; k <= 2; ++k) {
              if (i + k >= n || !is_hex(at(i + k))) return fail(i + k);
            }
            five = true;
            i += 3;
            break;
          default:
            return fail(i);
        }
        continue;
      }
      if (c < 0x20 || (c == '"' && quote == '\'')) five = true;
      ++i;
    }
    const std::string_view content = in_.substr(start, i - start);
    if (out || emit_) {
      const std::size_t good = multibyte ? utf8::valid_prefix(content) : content.size();
      if (good != content.size()) return fail(start + good);
      const NodeKind kind = five ? NodeKind::Text5 : escaped ? NodeKind::TextJ : NodeKind::Text;
      set(out, kind, start, i);
      if (five || quote == '\'') rewrite_token(pos_, i + 1, kind, content);
    }
    if (five) json5_ = true;
    pos_ = i + 1;
    return true;
  }

  // Emit mode: a trailing comma is not written. White space after it has
  // already written everything before that space, the comma last.
  void drop_comma(std::size_t comma) {
    if (!emit_) return;
    if (copied_ > comma) {
      emit_->pop_back();
    } else {
      cut(comma, comma + 1);
    }
  }

  // After an element or member: ',' (a closing byte right after it is a
  // JSON5 trailing comma) or the closing byte. Sets `closed` when done.
  [[gnu::always_inline]] bool separator(unsigned char close, bool& closed) {
    // The compact case first: a comma right before the next element's first
    // byte, or the closing byte right after the value.
    const std::size_t p = pos_;
    if (p + 1 < in_.size() && at(p) == ',' && starts_token(at(p + 1)) && at(p + 1) != close) {
      pos_ = p + 1;
      return true;
    }
    if (p < in_.size() && at(p) == close) {
      pos_ = p + 1;
      closed = true;
      return true;
    }
    return spaced_separator(close, closed);
  }
  bool spaced_separator(unsigned char close, bool& closed) {
    skip_space();
    if (!more()) return fail(pos_);
    if (at(pos_) == ',') {
      const std::size_t comma = pos_++;
      skip_space();
      if (more() && at(pos_) == close) {
        json5_ = true;
        drop_comma(comma);
        ++pos_;
        closed = true;
      }
      return true;
    }
    if (at(pos_) == close) {
      ++pos_;
      closed = true;
      return true;
    }
    return fail(pos_);
  }

  bool array(Node* out, const PathStep* steps, std::size_t count, bool pruned) {
    if (out) *out = Node::array();
    ++pos_;
    ++depth_;
    skip_space();
    if (more() && at(pos_) == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    const std::uint64_t target = pruned ? steps[0].number : 0;
    const std::size_t mark = pending_.size();
    for (std::uint64_t index = 0;; ++index) {
      bool ok;
      if (out && !pruned) {
        ok = child_value();
      } else if (out && index < target) {
        pending_.emplace_back();
        ok = value(nullptr, nullptr, 0, false);
      } else if (out && index == target) {
        Node child;
        ok = value(&child, steps + 1, count - 1, true);
        pending_.push_back(child);
      } else {
        ok = value(nullptr, nullptr, 0, false);
      }
      if (!ok) return false;
      bool closed = false;
      if (!separator(']', closed)) return false;
      if (closed) break;
    }
    if (out) take_pending(*out, mark);
    --depth_;
    return true;
  }

  // The next element or member value, into the children's buffer: one that
  // is no container is read there in place; a container, whose children
  // grow the buffer meanwhile, is read beside it and moved in after.
  bool child_value() {
    if (more() && depth_ < kMaxDepth && at(pos_) != '[' && at(pos_) != '{') {
      return quick_scalar(&pending_.emplace_back(), at(pos_));
    }
    Node container;
    if (!value(&container, nullptr, 0, false)) return false;
    pending_.push_back(container);
    return true;
  }

  // Moves the children collected since `mark` side by side into the arena,
  // as the container's children.
  void take_pending(Node& container, std::size_t mark) {
    const std::span<const Node> children(pending_.data() + mark, pending_.size() - mark);
    container = Node::container(container.kind, arena_->copy_of(children));
    pending_.resize(mark);
  }

  bool key(Node* out) {
    if (!more()) return fail(pos_);
    const unsigned char c = at(pos_);
    if (c == '"' || c == '\'') return plain_string(out) || string(out);
    if (!starts_identifier(c)) return fail(pos_);
    const std::size_t start = pos_;
    while (more() && continues_identifier(at(pos_))) ++pos_;
    json5_ = true;
    set(out, NodeKind::Text, start, pos_);
    rewrite_token(start, pos_, NodeKind::Text, in_.substr(start, pos_ - start));
    return true;
  }

  // A member's key, the ':' and the spaces around it.
  bool member_head(Node* key_out) {
    if (!key(key_out)) return false;
    return after_key();
  }
  bool after_key() {
    skip_space();
    if (!more() || at(pos_) != ':') return fail(pos_);
    ++pos_;
    skip_space();
    return true;
  }

  // The most common tokens are read here, in the loops over elements and
  // members, without a call: a plain string, a plain number, a plain key
  // with ':' and the next value's first byte right after it. Anything else
  // takes the general way.
  [[gnu::always_inline]] bool quick_scalar(Node* out, unsigned char c) {
    if (c == '"' && plain_string(out)) return true;
    if (((c >= '0' && c <= '9') || c == '-') && plain_number(out)) return true;
    return scalar(out, c);
  }
  [[gnu::always_inline]] bool quick_member_head(Node* key_out) {
    if (!more() || !plain_string(key_out)) return member_head(key_out);
    if (pos_ + 1 < in_.size() && at(pos_) == ':' && starts_token(at(pos_ + 1))) {
      ++pos_;
      return true;
    }
    return after_key();
  }

  bool object(Node* out, const PathStep* steps, std::size_t count, bool pruned) {
    if (out) *out = Node::object();
    ++pos_;
    ++depth_;
    skip_space();
    if (more() && at(pos_) == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    bool matched = false;
    const std::size_t mark = pending_.size();
    for (;;) {
      bool ok;
      Node probe;
      if (out && !pruned) {
        // The key goes straight into the children's buffer: reading it grows nothing.
        if (!quick_member_head(&pending_.emplace_back())) return false;
        ok = child_value();
      } else if (!probe_head(out && !matched ? &probe : nullptr)) {
        return false;
      } else if (out && !matched && key_equals(probe, steps[0].text)) {
        matched = true;
        pending_.push_back(Node(probe.kind, keep(probe.text())));
        Node child;
        ok = value(&child, steps + 1, count - 1, true);
        pending_.push_back(child);
      } else {
        ok = value(nullptr, nullptr, 0, false);
      }
      if (!ok) return false;
      bool closed = false;
      if (!separator('}', closed)) return false;
      if (closed) break;
    }
    if (out) take_pending(*out, mark);
    --depth_;
    return true;
  }

  // A member's head whose key is only compared: its text stays a view of the input.
  bool probe_head(Node* key_out) {
    const bool copy = std::exchange(copy_texts_, false);
    const bool ok = member_head(key_out);
    copy_texts_ = copy;
    return ok;
  }

  std::string_view in_;
  std::string* emit_ = nullptr;
  Arena* arena_ = nullptr;  // building a tree: where its nodes go
  bool copy_texts_ = false;
  std::size_t copied_ = 0;  // emit mode: the input before it is written or left out
  unsigned char closers_[kMaxDepth];  // skip(): the closing byte of each open container by depth
  std::vector<Node> pending_;  // children of the open containers, innermost last
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool json5_ = false;
  std::uint64_t failed_at_ = 0;
};

}  // namespace

std::expected<Parsed, ParseFailure> parse(std::string_view text) {
  // The tree's texts are views of the arena's one copy of the input.
  Parsed out;
  const std::string_view own = out.arena.copy(text);
  const auto read = Reader(own, out.arena, false).run(nullptr, out);
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<Parsed, ParseFailure> parse_pruned(std::string_view text, const JsonPath& path) {
  // Few texts are kept: each is copied as it is read.
  Parsed out;
  const auto read = Reader(text, out.arena, true).run(&path, out);
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<bool, ParseFailure> check(std::string_view text) { return Reader(text).check(); }

std::expected<std::string, ParseFailure> rewrite(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto checked = Reader(text, &out).check();
  if (!checked) return std::unexpected(checked.error());
  return out;
}

}  // namespace qv::json::parse
