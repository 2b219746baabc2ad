// Arbitrary bytes through the SQL lexer: scanning always moves forward and
// ends at End, every token's span lies inside the text and in order, a failure
// repeats at the same offset, the illegal-token text of a failure lies inside
// the text, the unquoting helpers stay within their tokens, and the statement
// classifier answers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/lexer.h"
#include "sql/parse_error.h"
#include "sql/parser.h"

namespace {

using namespace qv::sql;

void check(bool ok) {
  if (!ok) std::abort();
}

void scan(std::string_view sql, std::uint64_t start) {
  Lexer lexer = Lexer::at(sql, start);
  std::uint32_t previous_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(start, sql.size()));
  for (std::size_t steps = 0; steps <= sql.size() + 1; ++steps) {
    auto token = lexer.next_token();
    if (!token) {
      const LexError error = token.error();
      check(error.offset >= previous_end && error.offset < sql.size());
      check(lexer.position() == error.offset);
      auto again = lexer.next_token();
      check(!again && again.error() == error);
      const std::string_view illegal = lexer::illegal_token_text(sql, error.offset, error.kind);
      check(illegal.data() >= sql.data() && illegal.data() + illegal.size() <= sql.data() + sql.size());
      check(!diagnostic::lex_failure(sql, error.offset, error.kind).message().empty());
      // Lexing may resume after the failing byte.
      lexer = Lexer::at(sql, error.offset + 1);
      previous_end = error.offset + 1;
      continue;
    }
    check(token->span.start >= previous_end && token->span.start <= token->span.end);
    check(token->span.end <= sql.size());
    if (token->kind == TokenKind::End) {
      check(token->span.start == sql.size());
      return;
    }
    check(token->span.end > token->span.start);
    previous_end = token->span.end;
    const std::string_view text = token->text(sql);
    switch (token->kind) {
      case TokenKind::String: check(lexer::string_text(sql, *token).view().size() <= text.size()); break;
      case TokenKind::Identifier: check(lexer::identifier_text(sql, *token).view().size() <= text.size()); break;
      case TokenKind::Blob: check(lexer::blob_bytes(sql, *token).size() * 2 + 3 == text.size()); break;
      case TokenKind::Keyword: check(keyword::lookup(text).has_value()); break;
      case TokenKind::Punct: check(token->code < kPunctCount); break;
      default: break;
    }
  }
  check(false);  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  scan(sql, 0);
  if (size > 0) scan(sql, data[0] % (size + 1));
  const auto cls = static_cast<std::uint8_t>(parser::classify_statement(sql));
  check(cls <= 6);
  const auto lc = lexer::line_and_column(sql, size);
  check(lc.line >= 1 && lc.column >= 1);
  return 0;
}
