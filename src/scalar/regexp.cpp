#include "scalar/regexp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "value/encoding.h"

namespace qv::regexp {
namespace {

constexpr std::string_view kTooBig = "REGEXP pattern too big";

// Markers for the character before the first one read: nothing read at all,
// or a position that the prefix search skipped to.
constexpr std::uint32_t kStartMarker = 0xFFFFFFFFu;
constexpr std::uint32_t kSkippedMarker = 0xFFFFFFFEu;

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// One UTF-8 character at `pos`, advancing it; 0 at the end. Malformed input
// gives U+FFFD: a well-formed but overlong, surrogate or out-of-range sequence
// is consumed whole, any other bad start byte alone.
std::uint32_t read_char(ByteSpan s, std::size_t& pos) {
  if (pos >= s.size()) return 0;
  const std::uint8_t lead = s[pos];
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  std::uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++pos;
    return encoding::kReplacement;
  }
  if (s.size() - pos < length) {
    ++pos;
    return encoding::kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation(s[pos + k])) {
      ++pos;
      return encoding::kReplacement;
    }
    cp = (cp << 6) | (s[pos + k] & 0x3F);
  }
  pos += length;
  if (length == 2 && cp < 0x80) return encoding::kReplacement;
  if (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return encoding::kReplacement;
  if (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return encoding::kReplacement;
  return cp;
}

bool is_word(std::uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
bool is_space(std::uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Builds a program from a pattern. Groups are compiled with an explicit stack
// of open alternations, so deeply nested parentheses cannot exhaust the
// thread's stack.
class Compiler {
 public:
  explicit Compiler(ByteSpan pattern) : pattern_(pattern) {}

  std::optional<std::string_view> run();

  std::vector<Op> ops;
  std::vector<std::int64_t> args;

 private:
  // One open alternation: where it starts, the previous item of its current
  // sequence (-1 at the start of a sequence), the start of a group item in
  // progress and the Goto awaiting its target after a '|'.
  struct Frame {
    std::int64_t start = 0;
    std::int64_t previous = -1;
    std::int64_t group = 0;
    std::int64_t pending_goto = -1;
  };

  std::uint8_t peek() const { return pos_ < pattern_.size() ? pattern_[pos_] : 0; }
  std::int64_t count() const { return static_cast<std::int64_t>(ops.size()); }

  bool insert(std::int64_t at, Op op, std::int64_t arg) {
    if (ops.size() >= kMaxInstructions) return fail(kTooBig);
    ops.insert(ops.begin() + at, op);
    args.insert(args.begin() + at, arg);
    return true;
  }
  bool append(Op op, std::int64_t arg = 0) { return insert(count(), op, arg); }
  bool copy(std::int64_t from, std::int64_t n) {
    if (ops.size() + static_cast<std::size_t>(n) > kMaxInstructions - 1) return fail(kTooBig);
    const std::vector<Op> run_ops(ops.begin() + from, ops.begin() + from + n);
    const std::vector<std::int64_t> run_args(args.begin() + from, args.begin() + from + n);
    ops.insert(ops.end(), run_ops.begin(), run_ops.end());
    args.insert(args.end(), run_args.begin(), run_args.end());
    return true;
  }
  bool fail(std::string_view message) {
    error_ = message;
    return false;
  }

  std::optional<std::uint32_t> escaped();
  bool item(Frame& frame, std::uint32_t c, std::int64_t before);
  bool repetition(Frame& frame, std::int64_t before);
  bool char_class();
  std::optional<std::uint64_t> repeat_count();

  ByteSpan pattern_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

std::optional<std::uint32_t> Compiler::escaped() {
  if (pos_ >= pattern_.size()) return 0u;
  const std::uint8_t c = pattern_[pos_++];
  if (std::string_view("$()*+-.?[\\]^{|}").find(static_cast<char>(c)) != std::string_view::npos) return c;
  switch (c) {
    case 'a': return 7u;
    case 'f': return 12u;
    case 'n': return 10u;
    case 'r': return 13u;
    case 't': return 9u;
    case 'v': return 11u;
    case 'x':
    case 'u': {
      const std::size_t digits = c == 'x' ? 2 : 4;
      if (pattern_.size() - pos_ < digits) break;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const int h = hex_value(pattern_[pos_ + k]);
        if (h < 0) {
          fail("unknown \\ escape");
          return std::nullopt;
        }
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      pos_ += digits;
      return v;
    }
    default: break;
  }
  fail("unknown \\ escape");
  return std::nullopt;
}

std::optional<std::uint64_t> Compiler::repeat_count() {
  std::uint64_t v = 0;
  while (pos_ < pattern_.size() && is_digit(pattern_[pos_])) {
    v = std::min<std::uint64_t>(v * 10 + (pattern_[pos_] - '0'), 1000000000);
    ++pos_;
  }
  if (v > kMaxRepeat) {
    fail(kTooBig);
    return std::nullopt;
  }
  if (pos_ >= pattern_.size()) {
    fail("unmatched '{'");
    return std::nullopt;
  }
  return v;
}

bool Compiler::repetition(Frame& frame, std::int64_t before) {
  if (frame.previous < 0) return fail("'{m,n}' without operand");
  const std::optional<std::uint64_t> low = repeat_count();
  if (!low) return false;
  std::int64_t m = static_cast<std::int64_t>(*low);
  std::int64_t n = m;
  if (peek() == ',') {
    ++pos_;
    const std::optional<std::uint64_t> high = repeat_count();
    if (!high) return false;
    n = static_cast<std::int64_t>(*high);
  }
  if (peek() != '}') return fail("unmatched '{'");
  ++pos_;
  if (n != 0 && n < m) return fail("n less than m in '{m,n}'");
  std::int64_t p = frame.previous;
  const std::int64_t size = before - p;
  if (m == 0) {
    if (n == 0) return fail("both m and n are zero in '{m,n}'");
    if (!insert(p, Op::Fork, size + 1)) return false;
    ++p;
    --n;
  } else {
    for (std::int64_t k = 1; k < m; ++k) {
      if (!copy(p, size)) return false;
    }
  }
  for (std::int64_t k = m; k < n; ++k) {
    if (!append(Op::Fork, size + 1) || !copy(p, size)) return false;
  }
  if (n == 0 && m > 0) return append(Op::Fork, -size);
  return true;
}

bool Compiler::char_class() {
  const std::int64_t start = count();
  if (peek() == '^') {
    ++pos_;
    if (!append(Op::ClassExclude)) return false;
  } else if (!append(Op::ClassInclude)) {
    return false;
  }
  for (;;) {
    std::uint32_t c = read_char(pattern_, pos_);
    if (c == '[' && peek() == ':') return fail("POSIX character classes not supported");
    if (c == '\\') {
      const std::optional<std::uint32_t> e = escaped();
      if (!e) return false;
      c = *e;
    }
    if (c == 0) return fail("unclosed '['");
    if (peek() == '-') {
      if (!append(Op::ClassRange, c)) return false;
      ++pos_;
      std::uint32_t high = read_char(pattern_, pos_);
      if (high == '\\') {
        const std::optional<std::uint32_t> e = escaped();
        if (!e) return false;
        high = *e;
      }
      if (!append(Op::ClassRange, high)) return false;
    } else if (!append(Op::ClassValue, c)) {
      return false;
    }
    if (peek() == ']') break;
  }
  ++pos_;
  args[static_cast<std::size_t>(start)] = count() - start;
  return true;
}

// One item of a sequence other than a group; `before` is the instruction
// count before it.
bool Compiler::item(Frame& frame, std::uint32_t c, std::int64_t before) {
  const std::int64_t p = frame.previous;
  switch (c) {
    case '*':
      if (p < 0) return fail("'*' without operand");
      return insert(p, Op::Goto, before - p + 1) && append(Op::Fork, p - before);
    case '+':
      if (p < 0) return fail("'+' without operand");
      return append(Op::Fork, p - before);
    case '?':
      if (p < 0) return fail("'?' without operand");
      return insert(p, Op::Fork, before - p + 1);
    case '{': return repetition(frame, before);
    case '.':
      if (peek() == '*') {
        ++pos_;
        return append(Op::AnyStar);
      }
      return append(Op::Any);
    case '[': return char_class();
    case '\\': {
      const std::uint8_t next = peek();
      const std::string_view letters = "dDwWsSb";
      const std::size_t k = next == 0 ? std::string_view::npos : letters.find(static_cast<char>(next));
      if (k != std::string_view::npos) {
        ++pos_;
        constexpr Op kOps[] = {Op::Digit, Op::NotDigit, Op::Word, Op::NotWord, Op::Space, Op::NotSpace, Op::Boundary};
        return append(kOps[k]);
      }
      const std::optional<std::uint32_t> e = escaped();
      if (!e) return false;
      return append(Op::Match, *e);
    }
    case '^': return append(Op::AtStart);
    case '$': return append(Op::Match, 0);
    default: return append(Op::Match, c);
  }
}

std::optional<std::string_view> Compiler::run() {
  if (!append(Op::AnyStar)) return error_;
  std::vector<Frame> frames;
  frames.push_back(Frame{count(), -1, 0, -1});
  // A leading '^' anchors the first alternative only; like every '^' it is an
  // AtStart, but no operand for a repetition after it.
  bool leading_anchor = false;
  if (peek() == '^') {
    ++pos_;
    if (!append(Op::AtStart)) return error_;
    leading_anchor = true;
  }
  for (;;) {
    Frame& frame = frames.back();
    const std::uint8_t next = peek();
    if (next == 0 || next == '|' || next == ')') {
      // The current sequence ends here.
      if (frame.pending_goto >= 0) {
        args[static_cast<std::size_t>(frame.pending_goto)] = count() - frame.pending_goto;
        frame.pending_goto = -1;
      }
      if (next == '|') {
        if (!insert(frame.start, Op::Fork, count() + 2 - frame.start)) return error_;
        frame.pending_goto = count();
        if (!append(Op::Goto, 0)) return error_;
        ++pos_;
        frame.previous = -1;
        continue;
      }
      if (frames.size() == 1) break;
      if (next != ')') return "unmatched '('";
      ++pos_;
      frames.pop_back();
      frames.back().previous = frames.back().group;
      continue;
    }
    const std::int64_t before = count();
    const std::uint32_t c = read_char(pattern_, pos_);
    if (c == '(') {
      frame.group = before;
      frames.push_back(Frame{before, -1, 0, -1});
      continue;
    }
    if (!item(frame, c, before)) return error_;
    frames.back().previous = before;
  }
  if (pos_ < pattern_.size()) return "unrecognized character";
  if (!append(Op::Accept)) return error_;
  // With no top-level '|', an AtStart right after the AnyStar means every
  // match begins at the start of the text: both go, and matching stops as
  // soon as no thread is left instead of running to the end of the text.
  // Only the pattern's own leading '^' qualifies: a '^' opening a group may be
  // the operand of a repetition whose jump leads back to it.
  if (leading_anchor && ops[1] == Op::AtStart) {
    ops.erase(ops.begin(), ops.begin() + 2);
    args.erase(args.begin(), args.begin() + 2);
  }
  return std::nullopt;
}

// The first occurrence of a needle in the whole haystack, NUL bytes included.
std::optional<std::size_t> find_bytes(ByteSpan haystack, ByteSpan needle) {
  if (needle.size() > haystack.size()) return std::nullopt;
  const std::uint8_t* base = haystack.data();
  const std::size_t last = haystack.size() - needle.size();
  std::size_t at = 0;
  while (at <= last) {
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(base + at, needle[0], last - at + 1));
    if (hit == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(hit - base);
    if (std::memcmp(base + at + 1, needle.data() + 1, needle.size() - 1) == 0) return at;
    ++at;
  }
  return std::nullopt;
}

// An ordered set of instruction indices with constant-time membership. It
// never holds more indices than the program has instructions, so its room is
// taken once and adding never allocates. Membership is a stamp per index, so
// clearing is a new stamp rather than a pass over the members.
class IndexSet {
 public:
  explicit IndexSet(std::size_t capacity)
      : capacity_(capacity),
        stamps_(std::make_unique<std::uint32_t[]>(capacity)),
        items_(std::make_unique<std::uint32_t[]>(capacity)) {}
  void add(std::size_t x) {
    if (stamps_[x] == stamp_) return;
    stamps_[x] = stamp_;
    items_[size_++] = static_cast<std::uint32_t>(x);
  }
  void clear() {
    size_ = 0;
    if (++stamp_ != 0) return;
    // The stamps wrapped around: start them afresh.
    std::fill(stamps_.get(), stamps_.get() + capacity_, 0);
    stamp_ = 1;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::uint32_t operator[](std::size_t k) const { return items_[k]; }

 private:
  std::size_t capacity_;
  std::unique_ptr<std::uint32_t[]> stamps_;
  std::unique_ptr<std::uint32_t[]> items_;
  std::size_t size_ = 0;
  std::uint32_t stamp_ = 1;
};

}  // namespace

std::expected<Regexp, std::string_view> Regexp::compile(ByteSpan pattern) {
  // The pattern is text: a NUL byte ends it.
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(pattern.data(), 0, pattern.size()));
  if (nul != nullptr) pattern = pattern.first(static_cast<std::size_t>(nul - pattern.data()));
  Compiler compiler(pattern);
  if (const std::optional<std::string_view> error = compiler.run()) return std::unexpected(*error);
  Regexp out;
  out.ops_ = std::move(compiler.ops);
  out.args_ = std::move(compiler.args);
  if (out.ops_.front() == Op::AnyStar) {
    for (std::size_t i = 1; i < out.ops_.size() && out.ops_[i] == Op::Match && out.prefix_.size() < 10; ++i) {
      const std::int64_t cp = out.args_[i];
      if (cp <= 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
      encoding::push_utf8(out.prefix_, static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

bool Regexp::matches(ByteSpan text) const {
  std::uint64_t visits = 0;
  return matches(text, visits);
}

bool Regexp::matches(ByteSpan text, std::uint64_t& visits) const {
  // Counted in a local, which stays in a register, and added once at the end.
  std::uint64_t work = 0;
  const auto answer = [&](bool matched) {
    visits += work;
    return matched;
  };
  std::size_t pos = 0;
  std::uint32_t c = kStartMarker;
  if (!prefix_.empty()) {
    const std::optional<std::size_t> found = find_bytes(text, prefix_);
    if (!found) return false;
    pos = *found;
    c = kSkippedMarker;
  }
  IndexSet current(ops_.size());
  IndexSet next(ops_.size());
  next.add(0);
  while (c != 0 && !next.empty()) {
    const std::uint32_t previous = c;
    c = read_char(text, pos);
    std::swap(current, next);
    next.clear();
    for (std::size_t k = 0; k < current.size(); ++k) {
      const std::size_t x = current[k];
      const std::int64_t arg = args_[x];
      ++work;
      switch (ops_[x]) {
        case Op::Match:
          if (c == static_cast<std::uint64_t>(arg)) next.add(x + 1);
          break;
        case Op::Any:
          if (c != 0) next.add(x + 1);
          break;
        case Op::Word:
          if (is_word(c)) next.add(x + 1);
          break;
        case Op::NotWord:
          if (c != 0 && !is_word(c)) next.add(x + 1);
          break;
        case Op::Digit:
          if (is_digit(c)) next.add(x + 1);
          break;
        case Op::NotDigit:
          if (c != 0 && !is_digit(c)) next.add(x + 1);
          break;
        case Op::Space:
          if (is_space(c)) next.add(x + 1);
          break;
        case Op::NotSpace:
          if (c != 0 && !is_space(c)) next.add(x + 1);
          break;
        case Op::ClassInclude:
        case Op::ClassExclude: {
          const auto n = static_cast<std::size_t>(arg);
          bool member = false;
          for (std::size_t j = x + 1; j < x + n && !member; ++j) {
            ++work;
            if (ops_[j] == Op::ClassRange) {
              member = c >= static_cast<std::uint64_t>(args_[j]) && c <= static_cast<std::uint64_t>(args_[j + 1]);
              ++j;
            } else {
              member = c == static_cast<std::uint64_t>(args_[j]);
            }
          }
          const bool accepts = ops_[x] == Op::ClassInclude ? member : (c != 0 && !member);
          if (accepts) next.add(x + n);
          break;
        }
        case Op::AtStart:
          if (previous == kStartMarker) current.add(x + 1);
          break;
        case Op::Boundary:
          if (is_word(c) != is_word(previous)) current.add(x + 1);
          break;
        case Op::AnyStar:
          next.add(x);
          current.add(x + 1);
          break;
        case Op::Fork:
          current.add(static_cast<std::size_t>(static_cast<std::int64_t>(x) + arg));
          current.add(x + 1);
          break;
        case Op::Goto: current.add(static_cast<std::size_t>(static_cast<std::int64_t>(x) + arg)); break;
        case Op::Accept: return answer(true);
        case Op::ClassValue:
        case Op::ClassRange: break;
      }
    }
  }
  for (std::size_t k = 0; k < next.size(); ++k) {
    std::size_t x = next[k];
    while (ops_[x] == Op::Goto) x = static_cast<std::size_t>(static_cast<std::int64_t>(x) + args_[x]);
    if (ops_[x] == Op::Accept) return answer(true);
  }
  return answer(false);
}

}  // namespace qv::regexp
