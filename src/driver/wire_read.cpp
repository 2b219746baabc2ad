// The JSON reader of parameters: one pass over the bytes, no backtracking.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/utf8.h"
#include "driver/wire.h"

namespace qv::driver::wire {
namespace {

using value::Value;

// A cursor over the text: at_ only moves forward, apart from one step back to name a bad escape,
// and fault() reports wherever it stands. Each method therefore has to leave at_ on the byte its
// error should name. The text is viewed, not copied, so it must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Outcome<std::vector<Value>> array() {
    skip_blank();
    QV_TRY_VOID(expect('['));
    std::vector<Value> out;
    skip_blank();
    // The empty array is settled before the loop, so a value is required after every comma: "[1,]"
    // fails at byte 3, where the bracket stands.
    if (peek() == ']') {
      ++at_;
      return out;
    }
    while (true) {
      QV_TRY(Value v, value());
      out.push_back(std::move(v));
      skip_blank();
      if (peek() == ']') {
        ++at_;
        return out;
      }
      QV_TRY_VOID(expect(','));
    }
  }

  // The same loop as array(), with a whole array as the element. A bare value such as "[1]" fails
  // at byte 1, where array() expects its opening bracket.
  Outcome<std::vector<std::vector<Value>>> rows() {
    skip_blank();
    QV_TRY_VOID(expect('['));
    std::vector<std::vector<Value>> out;
    skip_blank();
    if (peek() == ']') {
      ++at_;
      return out;
    }
    while (true) {
      QV_TRY(std::vector<Value> row, array());
      out.push_back(std::move(row));
      skip_blank();
      if (peek() == ']') {
        ++at_;
        return out;
      }
      QV_TRY_VOID(expect(','));
    }
  }

  Outcome<void> end() {
    skip_blank();
    if (at_ < text_.size()) return fault("there is text after the value");
    return {};
  }

 private:
  // The end of the text is -1. The cast keeps a byte such as 0xFF at 255, so it cannot be taken
  // for the end.
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  void skip_blank() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  std::unexpected<error::Error> fault(std::string_view what) const {
    return std::unexpected(error::Error::of(
        Status::InvalidState,
        "the parameter JSON is not valid at byte " + std::to_string(at_) + ": " + std::string(what) + "."));
  }
  // Blanks before the character are skipped even on failure, so the fault names the first byte
  // that is not blank. The unexpected byte itself is not consumed.
  Outcome<void> expect(char c) {
    skip_blank();
    if (peek() != static_cast<unsigned char>(c)) return fault(std::string("expected '") + c + "'");
    ++at_;
    return {};
  }
  // Moves past the word only on a full match, so a failed try leaves the cursor where the next
  // attempt or the fault needs it. What follows is not looked at: in "[nullx]" the x fails later,
  // where a comma is expected.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  Outcome<Value> value() {
    skip_blank();
    // The first byte picks the form. A word that does not match breaks out to the common fault
    // with at_ still on its first letter, so "[nul]" names byte 1.
    switch (peek()) {
      case '"': {
        QV_TRY(std::string s, string());
        return Value::text(std::move(s));
      }
      case 'n':
        if (word("null")) return Value::null();
        break;
      case 't':
        if (word("true")) return Value::integer(1);
        break;
      case 'f':
        if (word("false")) return Value::integer(0);
        break;
      case 'N':
        if (word("NaN")) return Value::real(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (word("Infinity")) return Value::real(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Tried before number(), whose run of characters would stop after the minus sign.
        if (word("-Infinity")) return Value::real(-std::numeric_limits<double>::infinity());
        return number();
      case '{':
        return object();
      default:
        if (peek() >= '0' && peek() <= '9') return number();
        break;
    }
    return fault("expected a value");
  }

  // Takes the longest run of number characters first and then chooses: with a dot or an exponent
  // it is a real, otherwise a 64-bit integer. So 1e3 is the real 1000.0 even though it is whole.
  Outcome<Value> number() {
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[at_]) != std::string_view::npos) ++at_;
    const std::string_view run = text_.substr(start, at_ - start);
    if (run.find_first_of(".eE") != std::string_view::npos) {
      std::string_view body = run;
      if (!body.empty() && body.front() == '+') body.remove_prefix(1);
      bool digit = false;
      for (char c : body.substr(0, body.find_first_of("eE")))
        if (c >= '0' && c <= '9') digit = true;
      double v = 0;
      const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
      // from_chars stops at the first character it cannot use and still succeeds, as after "1.2"
      // in "1.2.3", so the end must be compared too.
      if (!digit || end != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
          (!body.empty() && body.front() == '+'))
        return fault("a number does not parse");
      // from_chars leaves v untouched when out of range. strtod then gives the nearest thing:
      // infinity for 1e999, zero for 1e-999. It needs a terminated string, hence the copy.
      if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(body).c_str(), nullptr);
      return Value::real(v);
    }
    std::int64_t v = 0;
    // Parsed straight into an integer, without passing through a double, so values beyond 2^53
    // stay exact.
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
    if (run.empty() || ec != std::errc() || end != run.data() + run.size())
      return std::unexpected(error::Error::of(
          Status::TooBig, "the parameter " + std::string(run) + " does not fit in a 64-bit integer."));
    return Value::integer(v);
  }

  Outcome<std::uint32_t> unit() {
    if (text_.size() - at_ < 4) return fault("a \\u escape is short");
    const std::optional<std::uint32_t> u = json::escape_unit(text_.substr(at_, 4));
    if (!u) return fault("a \\u escape is not hexadecimal");
    at_ += 4;
    return *u;
  }

  Outcome<std::string> string() {
    QV_TRY_VOID(expect('"'));
    std::string out;
    while (true) {
      // Everything up to the next quote or backslash is copied as one piece, raw control
      // characters included.
      const std::size_t stop = text_.find_first_of("\"\\", at_);
      if (stop == std::string_view::npos) {
        at_ = text_.size();
        return fault("a string is not closed");
      }
      out.append(text_.substr(at_, stop - at_));
      at_ = stop;
      if (text_[at_] == '"') {
        // Checked on the decoded string before the closing quote is passed, so the fault names
        // that quote and not the bad byte: byte 3 for a single 0xFF in an array.
        if (!utf8::well_formed(out)) return fault("a string is not UTF-8");
        ++at_;
        return out;
      }
      ++at_;  // the backslash
      if (at_ >= text_.size()) return fault("a string ends in a backslash");
      const char e = text_[at_++];
      if (const std::optional<char> plain = json::unescape_letter(e)) {
        out += *plain;
        continue;
      }
      switch (e) {
        case 'u': {
          QV_TRY(std::uint32_t high, unit());
          // A low half is legal only straight after a high one, where it is read below, so meeting
          // it first is a fault.
          if (high >= 0xDC00 && high <= 0xDFFF) return fault("a \\u escape is a lone surrogate");
          if (high >= 0xD800 && high <= 0xDBFF) {
            if (!word("\\u")) return fault("a surrogate has no second half");
            QV_TRY(std::uint32_t low, unit());
            if (low < 0xDC00 || low > 0xDFFF) return fault("a surrogate has no second half");
            // The halves d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
            // appended as four UTF-8 bytes.
            utf8::append(out, json::surrogate_pair(high, low));
          } else {
            utf8::append(out, high);
          }
          break;
        }
        default:
          // Steps back onto the letter after the backslash so that the fault names it.
          --at_;
          return fault("an escape is not one JSON has");
      }
    }
  }

  // Takes exactly one key with a string value. The closing brace is consumed before the key is
  // judged, so an unknown key or bad content is reported at the byte after the object, while a
  // second key fails at its comma.
  Outcome<Value> object() {
    QV_TRY_VOID(expect('{'));
    QV_TRY(std::string key, string());
    QV_TRY_VOID(expect(':'));
    QV_TRY(std::string body, string());
    QV_TRY_VOID(expect('}'));
    if (key == "blob") {
      // With an even length every pair below is complete: "00FFab" gives 3 bytes, and an empty
      // body gives an empty blob.
      if (body.size() % 2) return fault("a blob is not hexadecimal");
      std::string bytes(body.size() / 2, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(body.data() + 2 * i, body.data() + 2 * i + 2, v, 16);
        // A pair such as "0g" parses as 0 and stops after one digit, so the end has to be checked
        // as well as the error code.
        if (ec != std::errc() || end != body.data() + 2 * i + 2) return fault("a blob is not hexadecimal");
        bytes[i] = static_cast<char>(v);
      }
      return Value::blob(std::move(bytes));
    }
    // Only the three non-finite names are taken here; a finite number in this form, such as "1.5",
    // is a fault because it is written as a plain number.
    if (key == "real") {
      if (body == "NaN") return Value::real(std::numeric_limits<double>::quiet_NaN());
      if (body == "Infinity") return Value::real(std::numeric_limits<double>::infinity());
      if (body == "-Infinity") return Value::real(-std::numeric_limits<double>::infinity());
      return fault("a real object names no value");
    }
    return fault("an object is a blob or a real");
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// end() runs after the array so that the whole text must be used up; without it "[] x" would pass
// as an empty list.
Outcome<std::vector<Value>> params_from_json(std::string_view text) {
  Reader reader(text);
  QV_TRY(std::vector<Value> out, reader.array());
  QV_TRY_VOID(reader.end());
  return out;
}

Outcome<std::vector<std::vector<Value>>> param_rows_from_json(std::string_view text) {
  Reader reader(text);
  QV_TRY(std::vector<std::vector<Value>> out, reader.rows());
  QV_TRY_VOID(reader.end());
  return out;
}

}  // namespace qv::driver::wire
