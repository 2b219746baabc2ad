#include "sql/parse_error.h"

#include "sql/lexer.h"

namespace qv::sql {

namespace {

// The bytes a UTF-8 sequence at `i` spans: the whole sequence when it is valid
// (`valid` set), else its maximal invalid part (at least one byte).
std::size_t utf8_step(std::string_view bytes, std::size_t i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  valid = true;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  if (len == 0) {
    valid = false;
    return 1;
  }
  std::size_t k = 1;
  while (k < len && i + k < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    ++k;
  }
  valid = k == len;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for (std::size_t i = 0; i < bytes.size() && valid;) i += utf8_step(bytes, i, valid);
  return valid;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool valid = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_step(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

ParseError ParseError::syntax(std::string_view near_bytes, Span span) {
  return ParseError(Syntax{lossy_utf8(near_bytes)}, span);
}

namespace {

std::string_view lex_message(LexErrorKind kind) {
  switch (kind) {
    case LexErrorKind::UnterminatedQuote: return "unrecognized token: unterminated quoted name";
    case LexErrorKind::UnterminatedComment: return "unrecognized token: unterminated comment";
    case LexErrorKind::UnrecognisedByte: return "unrecognized token";
    case LexErrorKind::MalformedBlob: return "unrecognized token: malformed blob literal";
    case LexErrorKind::MalformedNumber: return "unrecognized token: malformed numeric literal";
    case LexErrorKind::MalformedParameter: return "unrecognized token: malformed parameter";
  }
  return "unrecognized token";
}

// Limit texts that are whole sentences and are shown without " exceeded".
bool is_sentence(std::string_view what) {
  return what == limit_text::kTooBig || what == limit_text::kResultColumns || what == limit_text::kCompoundTerms ||
         what == limit_text::kFunctionArguments;
}

struct MessageVisitor {
  std::string operator()(const ParseError::Lex& e) const { return std::string(lex_message(e.kind)); }
  std::string operator()(const ParseError::Syntax& e) const { return "near \"" + e.near + "\": syntax error"; }
  std::string operator()(const ParseError::Incomplete& e) const {
    std::string out = "incomplete input";
    const std::size_t n = e.expected.size();
    if (n == 0) return out;
    out += ", expected ";
    if (n == 1) {
      out += e.expected[0];
    } else if (n == 2) {
      out.append(e.expected[0]).append(" or ").append(e.expected[1]);
    } else {
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (i > 0) out += ", ";
        out += e.expected[i];
      }
      out.append(", or ").append(e.expected[n - 1]);
    }
    return out;
  }
  std::string operator()(const ParseError::Unsupported& e) const { return "unsupported: " + std::string(e.feature); }
  std::string operator()(const ParseError::Message& e) const { return e.text; }
  std::string operator()(const ParseError::UnsupportedDetail& e) const { return e.text; }
  std::string operator()(const ParseError::LimitExceeded& e) const {
    if (is_sentence(e.what)) return std::string(e.what);
    return std::string(e.what) + " exceeded";
  }
};

}  // namespace

std::string ParseError::message() const { return std::visit(MessageVisitor{}, payload()); }

DbError ParseError::to_db_error() && {
  const auto* limit = as<LimitExceeded>();
  const std::int32_t code = limit != nullptr && limit->what == limit_text::kTooBig ? code::kTooBig : code::kError;
  DbError error = DbError::with_text(code, message());
  if (const auto at = offset()) return std::move(error).with_sql_offset(*at);
  return error;
}

namespace diagnostic {

ParseError lex_failure(std::string_view sql, std::uint32_t offset, LexErrorKind kind) {
  if (kind == LexErrorKind::UnterminatedComment) return ParseError::lex(kind, Span::at(offset));
  std::string text = "unrecognized token: \"";
  text += lossy_utf8(lexer::illegal_token_text(sql, offset, kind));
  text += '"';
  return ParseError::message(std::move(text), Span::at(offset));
}

}  // namespace diagnostic
}  // namespace qv::sql
