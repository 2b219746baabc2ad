// Declared type names (CAST targets and column types), kept exactly as written.

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

bool is_type_word(const Token& t) {
  return t.kind == TokenKind::Identifier || t.kind == TokenKind::String ||
         (t.kind == TokenKind::Keyword && t.keyword().may_fall_back());
}

// Keywords that end a type name after its first word.
bool ends_type_name(const Token& t) {
  if (t.kind != TokenKind::Keyword) return false;
  switch (t.keyword().id()) {
    case Keyword::As:
    case Keyword::Check:
    case Keyword::Collate:
    case Keyword::Constraint:
    case Keyword::Default:
    case Keyword::Generated:
    case Keyword::Not:
    case Keyword::Null:
    case Keyword::Primary:
    case Keyword::References:
    case Keyword::Unique:
      return true;
    default:
      return false;
  }
}

// A size: any number of signs, then an Integer or a Float.
ParseResult<void> signed_number(Parser& p) {
  while (true) {
    QV_TRY(Token t, p.peek());
    if (!t.is(Punct::Plus) && !t.is(Punct::Minus)) break;
    QV_TRY_VOID(p.advance());
  }
  QV_TRY(Token t, p.peek());
  if (t.kind != TokenKind::Integer && t.kind != TokenKind::Float) return p.unexpected({"a number"});
  QV_TRY_VOID(p.advance());
  return {};
}

}  // namespace

ParseResult<NameId> Parser::parse_type_name() {
  QV_TRY(Token first, peek());
  if (!is_type_word(first)) return unexpected({"a type name"});
  QV_TRY_VOID(advance());
  while (true) {
    QV_TRY(Token t, peek());
    if (!is_type_word(t) || ends_type_name(t)) break;
    QV_TRY_VOID(advance());
  }
  QV_TRY(bool size, accept_punct(Punct::LParen));
  if (size) {
    QV_TRY_VOID(signed_number(*this));
    QV_TRY(bool second, accept_punct(Punct::Comma));
    if (second) QV_TRY_VOID(signed_number(*this));
    QV_TRY_VOID(expect_punct(Punct::RParen));
  }
  const Span span = grammar::through_last(*this, first.span.start);
  return ast().intern_bytes(text().substr(span.start, span.end - span.start), Quote::Bare, span);
}

}  // namespace qv::sql
