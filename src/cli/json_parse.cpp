// The reader of JSON texts: strict about structure, lenient on white space
// (the Unicode set) and on raw control characters inside strings. It walks
// the UTF-8 bytes and counts characters only when a message names a position.
#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "cli/json.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Arrays and objects are read by recursion, so this bounds the stack a text can use. The message
// in enter() spells the number out and has to change with it.
constexpr std::size_t kMaxDepth = 1000;

// A recursive descent over one text, used once. Each read method starts at at_, moves it past what
// it has read, and returns false after fail() has stored the message; callers pass that false
// straight up, so the first failure ends the read and read_all returns its message.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Json, std::string> read_all() {
    skip_white_space();
    Json value;
    if (!read_value(value)) return std::unexpected(std::move(error_));
    skip_white_space();
    // One value has been read in full, so anything left is an error: "1 x" gives "trailing input
    // at character 2".
    if (at_ < text_.size()) return std::unexpected("trailing input at character " + position(at_));
    return value;
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // Counts the characters before the byte, so positions start at 0 and a multi-byte character
  // counts once.
  std::string position(std::size_t byte) const { return std::to_string(text::char_count(text_.substr(0, byte))); }
  // Yields the whole UTF-8 character, so that a message does not quote half of one. Callers check
  // for the end of the text first.
  std::string_view char_at(std::size_t byte) const { return text_.substr(byte, text::decode_at(text_, byte).length); }
  void skip_white_space() {
    while (at_ < text_.size()) {
      const std::size_t length = text::white_space_at(text_, at_);
      if (length == 0) return;
      at_ += length;
    }
  }
  bool expect(char wanted) {
    if (at_ >= text_.size()) return fail(std::string("expected '") + wanted + "', found end of input");
    if (text_[at_] != wanted) {
      // Kept before at_ moves on, since the message names the place of the unexpected character
      // and not the one after it.
      const std::size_t where = at_;
      const std::string_view found = char_at(at_);
      at_ += found.size();
      return fail(std::string("expected '") + wanted + "' at character " + position(where) + ", found '" +
                  std::string(found) + "'");
    }
    ++at_;
    return true;
  }

  // Skips no white space itself; callers do that first. The first character alone decides the kind
  // of value, and out is assigned only on success.
  bool read_value(Json& out) {
    if (at_ >= text_.size()) return fail("unexpected end of input");
    const char c = text_[at_];
    switch (c) {
      case '[': return read_array(out);
      case '{': return read_object(out);
      case 't': return read_keyword("true", Json::boolean(true), out);
      case 'f': return read_keyword("false", Json::boolean(false), out);
      case 'n': return read_keyword("null", Json::null(), out);
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = Json::text(std::move(s));
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail("unexpected '" + std::string(char_at(at_)) + "' at character " + position(at_));
    }
  }

  // Compares letter by letter, so "trux" fails with "expected 'e' at character 3, found 'x'". What
  // follows the word is left to the caller: "truex" passes here and is then reported as trailing
  // input.
  bool read_keyword(std::string_view word, Json value, Json& out) {
    for (const char c : word)
      if (!expect(c)) return false;
    out = std::move(value);
    return true;
  }

  // Steps over the opening bracket and counts the level; 1000 open levels are accepted and the
  // next one fails. Only a successful end lowers depth_ again, which is enough because a failure
  // ends the whole read.
  bool enter() {
    if (depth_ >= kMaxDepth) return fail("nested more than 1000 deep at character " + position(at_));
    ++depth_;
    ++at_;
    return true;
  }

  bool read_array(Json& out) {
    if (!enter()) return false;
    Json::Array elements;
    skip_white_space();
    // The empty array is settled before the loop, because the loop demands a value after each
    // comma: "[1,]" fails with "unexpected ']' at character 3".
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
    } else {
      while (true) {
        skip_white_space();
        Json element;
        if (!read_value(element)) return false;
        elements.push_back(std::move(element));
        skip_white_space();
        if (at_ >= text_.size()) return fail("unterminated array");
        const std::size_t where = at_;
        const std::string_view next = char_at(at_);
        at_ += next.size();
        if (next == ",") continue;
        if (next == "]") break;
        return fail("expected ',' or ']' at character " + position(where) + ", found '" + std::string(next) + "'");
      }
    }
    --depth_;
    out = Json::array(std::move(elements));
    return true;
  }

  bool read_object(Json& out) {
    if (!enter()) return false;
    Json::Object members;
    skip_white_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
    } else {
      while (true) {
        skip_white_space();
        std::string name;
        // Names must be quoted strings, which read_string checks by its opening quote: {a:1} fails
        // with "expected '"' at character 1, found 'a'". A closing brace after a comma fails the
        // same way.
        if (!read_string(name)) return false;
        skip_white_space();
        if (!expect(':')) return false;
        skip_white_space();
        Json value;
        if (!read_value(value)) return false;
        members.emplace_back(std::move(name), std::move(value));
        skip_white_space();
        if (at_ >= text_.size()) return fail("unterminated object");
        const std::size_t where = at_;
        const std::string_view next = char_at(at_);
        at_ += next.size();
        if (next == ",") continue;
        if (next == "}") break;
        return fail("expected ',' or '}' at character " + position(where) + ", found '" + std::string(next) + "'");
      }
    }
    --depth_;
    out = Json::object(std::move(members));
    return true;
  }

  bool read_hex4(std::uint32_t& unit) {
    // Near the end of the text substr hands over fewer than four characters; at_ never exceeds the
    // size here, so it does not throw.
    const std::optional<std::uint32_t> read = json::escape_unit(text_.substr(at_, 4));
    if (!read) return fail("a \\u escape needs four hexadecimal digits");
    unit = *read;
    at_ += 4;
    return true;
  }

  // Appends the decoded content to out and leaves at_ after the closing quote. Scanning by bytes
  // is sound because the bytes of a multi-byte UTF-8 character are all 0x80 or above and cannot
  // look like a quote or backslash.
  bool read_string(std::string& out) {
    if (!expect('"')) return false;
    while (true) {
      // Copy the plain run at once.
      std::size_t run = at_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\') ++run;
      out.append(text_.substr(at_, run - at_));
      at_ = run;
      if (at_ >= text_.size()) return fail("unterminated string");
      if (text_[at_] == '"') {
        ++at_;
        return true;
      }
      ++at_;  // the backslash
      if (at_ >= text_.size()) return fail("unterminated escape");
      const char c = text_[at_];
      if (const std::optional<char> plain = json::unescape_letter(c)) {
        out += *plain;
        ++at_;
        continue;
      }
      switch (c) {
        case 'u': {
          ++at_;
          std::uint32_t unit = 0;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xdc00 && unit <= 0xdfff) {
            static constexpr char kDigits[] = "0123456789abcdef";
            std::string hex;
            for (int shift = 12; shift >= 0; shift -= 4) hex += kDigits[(unit >> shift) & 15];
            return fail("\\u" + hex + " is not a character");
          }
          if (unit >= 0xd800 && unit <= 0xdbff) {
            if (!expect('\\') || !expect('u')) return false;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return fail("a high surrogate was not followed by a low one");
            unit = json::surrogate_pair(unit, low);
          }
          text::append_utf8(out, unit);
          // read_hex4 has already moved past the digits, so the scan resumes with the next plain
          // run.
          continue;
        }
        default: return fail("unknown escape '\\" + std::string(char_at(at_)) + "'");
      }
    }
  }

  static bool digits_only(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  }

  // Accepts an optional '-', digits, an optional point with or without digits after it, and an
  // optional exponent that needs digits. "1." and "1.e5" pass, "1e" and "1-2" do not.
  static bool is_real_form(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
      const std::size_t start = i;
      while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
      return i - start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    const std::size_t whole = digits();
    std::size_t fraction = 0;
    bool point = false;
    if (i < token.size() && token[i] == '.') {
      point = true;
      ++i;
      fraction = digits();
    }
    // The whole part may be missing only in the form "-.5"; a lone "-" or "-." is refused.
    if (whole == 0 && !(point && fraction > 0 && token[0] == '-')) return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
      ++i;
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == token.size();
  }

  bool read_number(Json& out) {
    std::size_t end = at_ + 1;
    // Takes the entire run of number characters before judging it, so that a message quotes all of
    // "1-2" and not just a part.
    while (end < text_.size()) {
      const char c = text_[end];
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E') ++end;
      else break;
    }
    const std::string_view token = text_.substr(at_, end - at_);
    at_ = end;
    const std::string_view unsigned_part = token.front() == '-' ? token.substr(1) : token;
    if (digits_only(unsigned_part)) {
      std::int64_t value = 0;
      const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
      // Digits that do not fit 64 bits fall through to the real below: 9223372036854775807 stays
      // an Int, while 9223372036854775808 becomes a Real.
      if (result.ec == std::errc() && result.ptr == token.data() + token.size()) {
        out = Json::integer(value);
        return true;
      }
    } else if (!is_real_form(token)) {
      return fail("'" + std::string(token) + "' is not a number");
    }
    // strtod needs a terminating zero, which a view into the text does not have. A value too
    // large, such as 1e999, comes back as infinity and is kept as a Real.
    const std::string copy(token);
    out = Json::real(std::strtod(copy.c_str(), nullptr));
    return true;
  }

  std::string_view text_;
  // A byte offset, not a character count; position() converts it for messages.
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> Json::parse(std::string_view text) { return Reader(text).read_all(); }

}  // namespace qv::cli
