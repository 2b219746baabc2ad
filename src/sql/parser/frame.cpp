/*
 * Turns statement text into tokens on demand and hands them to the grammar functions, which all
 * work on one Parser object. Tokens move from the lexer into a small lookahead buffer, are peeked
 * at there and leave it through advance, while the nodes built from them collect in the parser's
 * arena. A depth counter shared by all nested calls bounds the recursion. The entry points check
 * the text length, run the dispatcher for one statement, settle where it ends and then move the
 * arena out to the caller. Classifying a statement and finding its semicolon need only a lexer and
 * build no tree.
 */
#include "sql/parser/frame.h"

#include <algorithm>
#include <limits>

#include "base/stack_room.h"

namespace qv::sql {
namespace {

constexpr std::string_view kCheckSubquery = "subqueries prohibited in CHECK constraints";

// An offset past the end becomes the text's length: 50 in a text of 10 bytes gives 10. The
// comparison is made in 64 bits, before the value is narrowed.
std::uint32_t clamp_offset(std::string_view text, std::uint64_t offset) {
  return Span::saturate(std::min<std::uint64_t>(offset, text.size()));
}

}  // namespace

// ---- ParameterMap ----------------------------------------------------------

std::optional<std::uint32_t> ParameterMap::index_of(std::string_view text) const {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Numbered parameters from 1 to 64 live in a bit mask and not in the name list, so a question
  // mark with one or two digits is looked up there first.
  if ((text.size() == 2 || text.size() == 3) && text[0] == '?' && digit(text[1]) &&
      (text.size() == 2 || digit(text[2]))) {
    std::uint32_t n = static_cast<std::uint32_t>(text[1] - '0');
    if (text.size() == 3) n = n * 10 + static_cast<std::uint32_t>(text[2] - '0');
    // Number n sits at bit n - 1, so ?12 tests bit 11. The range check comes first because 0 or a
    // number above 64 would make the shift invalid; such texts go on to the name list.
    if (n >= 1 && n <= 64 && ((numbered >> (n - 1)) & 1U) != 0) return n;
  }
  for (const auto& [name, index] : names) {
    if (name == text) return index;
  }
  return std::nullopt;
}

// The result is a copy in two parts: the stored names in their own order, then the numbered ones
// rising from ?1. It is not sorted by index as a whole.
std::vector<std::pair<std::string, std::uint32_t>> ParameterMap::all_names() const {
  std::vector<std::pair<std::string, std::uint32_t>> out = names;
  for (std::uint32_t n = 1; n <= 64; ++n) {
    if (((numbered >> (n - 1)) & 1U) != 0) out.emplace_back("?" + std::to_string(n), n);
  }
  return out;
}

// ---- Parser: construction ------------------------------------------------------

Parser::Parser(std::string_view text, std::uint64_t start, const Limits& limits)
    : Parser(text, start, limits, Ast(), false) {}

Parser::Parser(std::string_view text, std::uint64_t start, const Limits& limits, Ast arena)
    : Parser(text, start, limits, std::move(arena), true) {}

// The limits are kept by pointer, so they must outlive the parser. The depth limit is copied at
// this point, and a later change to it has no effect on this parser.
Parser::Parser(std::string_view text, std::uint64_t start, const Limits& limits, Ast&& arena, bool clear_arena)
    : ast_(std::move(arena)),
      text_(text),
      lexer_(Lexer::at(text, start)),
      limits_(&limits),
      depth_limit_(limits.get(Limit::ParserDepth)),
      last_end_(clamp_offset(text, start)) {
  // Only an arena handed in by a caller can hold earlier nodes; a fresh one skips the clearing.
  if (clear_arena) ast_.clear();
}

// ---- token operations ------------------------------------------------------

ParseResult<void> Parser::fill_to(std::size_t n) {
  // Reads until index n is buffered or the end has been reached: with one unread token and n = 1,
  // one more is lexed. Once End is in the buffer the lexer is not asked again.
  while (lookahead_.size() - head_ <= n && !end_buffered_) {
    auto token = lexer_.next_token();
    // Tokens buffered before the failure stay in place, so they can still be read and consumed.
    if (!token) return parse_fail(diagnostic::lex_failure(text_, token.error().offset, token.error().kind));
    if (token->kind == TokenKind::End) end_buffered_ = true;
    if (head_ == lookahead_.size()) {
      lookahead_.clear();
      head_ = 0;
    }
    lookahead_.push_back(*token);
  }
  return {};
}

ParseResult<Token> Parser::scan_ahead(std::size_t n) {
  QV_TRY_VOID(fill_to(n));
  // The size is tested again because fill_to may stop early at the end of the text. An index
  // beyond the buffered End then gets an End token made up at the text's length.
  if (lookahead_.size() - head_ > n) return lookahead_[head_ + n];
  return Token{Span::at(text_.size()), TokenKind::End, 0, Quote::Bare};
}

ParseResult<Token> Parser::expect_keyword(Keyword keyword) {
  QV_TRY(Token token, peek_nth(0));
  // The token is only peeked at until it matches, so on a mismatch it is still current and
  // unexpected reports exactly that token.
  if (!token.is_keyword(keyword)) return unexpected({keyword.text()});
  return advance();
}

ParseResult<Token> Parser::expect_punct(Punct punct) {
  QV_TRY(Token token, peek_nth(0));
  if (!token.is(punct)) return unexpected({punct_text(punct)});
  return advance();
}

ParseResult<bool> Parser::at_name() {
  QV_TRY(Token token, peek_nth(0));
  return token.may_serve_as_name();
}

ParseResult<NameToken> Parser::expect_name() {
  QV_TRY(Token token, peek_nth(0));
  // may_serve_as_name does not cover string literals, so they are let in separately.
  if (!token.may_serve_as_name() && token.kind != TokenKind::String) return unexpected({"a name"});
  QV_TRY_VOID(advance());
  return NameToken{intern_name_token(token), token.span};
}

ParseResult<QualifiedName> Parser::qualified_name() {
  QV_TRY(NameToken first, expect_name());
  QV_TRY(Token dot, peek_nth(0));
  if (dot.is(Punct::Dot)) {
    // A string literal serves as the second name as it does as the first;
    // anything else after the dot is the error.
    QV_TRY_VOID(advance());
    QV_TRY(NameToken second, expect_name());
    return QualifiedName{first.name, second.name, second.span};
  }
  return QualifiedName{std::nullopt, first.name, first.span};
}

std::unexpected<ParseError> Parser::unexpected(std::vector<std::string_view> expected) {
  auto token = peek_nth(0);
  // A token that cannot be scanned is reported as such, before any complaint about the grammar.
  if (!token) return std::unexpected(std::move(token).error());
  if (token->kind == TokenKind::End) return parse_fail(ParseError::incomplete(std::move(expected), token->span));
  return parse_fail(ParseError::syntax(token->text(text_), token->span));
}

NameId Parser::intern_name_token(const Token& token) {
  Quote quote = Quote::Bare;
  lexer::MaybeOwned text(token.text(text_));
  if (token.kind == TokenKind::Identifier) {
    quote = token.quote;
    text = lexer::identifier_text(text_, token);
  } else if (token.kind == TokenKind::String) {
    quote = Quote::Double;
    text = lexer::string_text(text_, token);
  }
  // Text that already owns its string gives it away; borrowed text is interned straight from its
  // view, without building a string first.
  if (text.is_owned()) return ast_.intern(std::move(text).into_string(), quote, token.span.start, token.span.end);
  return ast_.intern_bytes(text.view(), quote, token.span.start, token.span.end);
}

ParseResult<bool> Parser::peek_second_is_keyword(Keyword keyword) {
  QV_TRY(Token token, peek_nth(1));
  return token.is_keyword(keyword);
}

// ---- depth guard ---------------------------------------------------------------

Span Parser::error_position() const {
  if (has_lookahead()) return Span::at(lookahead_[head_].span.start);
  return Span::at(lexer_.position());
}

ParseResult<void> Parser::enter_depth() {
  // set_depth can give the counter any value, so it stops at the maximum and does not overflow.
  if (depth_ < std::numeric_limits<std::int64_t>::max()) ++depth_;
  // The stack left is checked beside the counter: a thread with a small stack
  // reaches its end before the limit does.
  if (depth_ > depth_limit_ || stack::exhausted()) {
    // On failure the counter stays raised, and guarded returns the error without calling
    // leave_depth.
    return parse_fail(ParseError::limit_exceeded(limit_text::kParserDepth, error_position()));
  }
  return {};
}

void Parser::leave_depth() {
  if (depth_ > std::numeric_limits<std::int64_t>::min()) --depth_;
}

ParseResult<void> Parser::forbid_check_subquery(std::uint64_t selects_before, Span span) {
  // The caller notes the count before parsing the CHECK expression. If it was 3 then and is 4 now,
  // a SELECT was begun inside, however deeply nested.
  if (selects_ == selects_before) return {};
  if (!check_subqueries_allowed_) return parse_fail(ParseError::message(std::string(kCheckSubquery), span));
  check_subquery_seen_ = true;
  return {};
}

// ---- statement dispatcher --------------------------------------------------------

ParseResult<ParsedStatement> Parser::parse_statement() {
  // The statement itself takes one level, so an expression directly inside it is parsed at depth
  // 2.
  return guarded([&]() -> ParseResult<ParsedStatement> {
    QV_TRY(Token token, peek_nth(0));
    // An empty statement succeeds with a default result, and its semicolon is left for the caller
    // to consume.
    if (token.kind == TokenKind::End || token.is(Punct::Semicolon)) return ParsedStatement{};
    if (token.kind == TokenKind::Keyword) {
      // The keyword is only peeked at, so each statement parser starts on it. Functions that serve
      // two keywords, such as parse_insert for INSERT and REPLACE, can therefore still tell which
      // one was written.
      switch (token.keyword().id()) {
        case Keyword::Alter: return parse_alter_table();
        case Keyword::Analyze: return parse_analyze();
        case Keyword::Attach: return parse_attach();
        case Keyword::Begin: return parse_begin();
        case Keyword::Commit:
        case Keyword::End: return parse_commit();
        case Keyword::Detach: return parse_detach();
        case Keyword::Explain: return parse_explain();
        case Keyword::Pragma: return parse_pragma();
        case Keyword::Reindex: return parse_reindex();
        case Keyword::Release: return parse_release();
        case Keyword::Rollback: return parse_rollback();
        case Keyword::Savepoint: return parse_savepoint();
        case Keyword::Vacuum: return parse_vacuum();
        case Keyword::Create: return parse_create();
        case Keyword::Drop: return parse_drop();
        case Keyword::Delete: return parse_delete();
        case Keyword::Insert:
        case Keyword::Replace: return parse_insert();
        case Keyword::Update: return parse_update();
        case Keyword::Select:
        case Keyword::Values: return parse_select_statement();
        case Keyword::With: return parse_with_statement();
        default: break;
      }
    }
    return unexpected({"a statement"});
  });
}

// ---- entry points ----------------------------------------------------------------

namespace parser {

ParseResult<StatementParse> parse_next_statement(std::string_view text, std::uint64_t start, const Limits& limits) {
  return parse_next_statement_into(text, start, limits, Ast());
}

ParseResult<StatementParse> parse_next_statement_into(std::string_view text, std::uint64_t start,
                                                      const Limits& limits, Ast arena) {
  // A start beyond the text counts as nothing left, where a plain subtraction would wrap around to
  // a huge length.
  const std::uint64_t rest = start >= text.size() ? 0 : text.size() - start;
  // All the remaining text is measured, not just the next statement: a start of 40 in 100 bytes
  // compares 60 with the limit. The length is capped before the cast so that it cannot turn
  // negative.
  if (limits.get(Limit::SqlLength) < static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         rest, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))) {
    return parse_fail(ParseError::limit_exceeded(limit_text::kSqlLength, Span::at(start)));
  }
  Parser parser(text, start, limits, std::move(arena));
  const std::uint32_t begin = clamp_offset(text, start);
  QV_TRY(ParsedStatement statement, parser.parse_statement());
  // The statement runs to the token after it when the statement parser looked
  // at that token already, else to the end of its last token.
  const std::uint32_t end = parser.has_lookahead() ? parser.error_position().start : parser.last_end();
  QV_TRY(Token after, parser.peek());
  std::uint32_t next = 0;
  if (after.is(Punct::Semicolon)) {
    QV_TRY_VOID(parser.advance());
    // The next call can start here: in "SELECT 1; SELECT 2" this gives 9.
    next = after.span.end;
  } else if (after.kind == TokenKind::End) {
    next = Span::saturate(text.size());
  } else {
    return parser.unexpected({";"});
  }
  ParameterMap parameters = parser.take_parameters();
  return StatementParse{std::move(parser).into_ast(), std::move(parameters), std::move(statement), next,
                        Span{begin, std::max(begin, end)}};
}

ParseResult<ExpressionParse> parse_expression(std::string_view text, const Limits& limits) {
  Parser parser(text, 0, limits);
  // parse_binary is called without the guard, so the depth it would have raised is set by hand,
  // and the check below stands in for the one in enter_depth.
  parser.set_depth(1);
  if (limits.get(Limit::ParserDepth) < 1) {
    return parse_fail(ParseError::limit_exceeded(limit_text::kParserDepth, parser.error_position()));
  }
  QV_TRY(ExprId root, parser.parse_binary(kLevelAny));
  QV_TRY(Token after, parser.peek());
  // The text must be one expression and nothing more, so even a trailing semicolon is an error.
  if (after.kind != TokenKind::End) return parser.unexpected({"end of expression"});
  return ExpressionParse{std::move(parser).into_ast(), root};
}

// The answer comes from keywords alone and does not mean that the statement parses. EXPLAIN counts
// as a read whatever follows it, because the second token is not examined.
StatementClass classify_statement(std::string_view text) {
  Lexer lexer = Lexer::at(text, 0);
  auto first = lexer.next_token();
  if (!first) return StatementClass::Other;
  if (first->kind == TokenKind::End || first->is(Punct::Semicolon)) return StatementClass::Empty;
  if (first->kind != TokenKind::Keyword) return StatementClass::Other;
  switch (first->keyword().id()) {
    case Keyword::Explain:
    case Keyword::Select:
    case Keyword::Values: return StatementClass::Read;
    case Keyword::Alter:
    case Keyword::Analyze:
    case Keyword::Attach:
    case Keyword::Create:
    case Keyword::Detach:
    case Keyword::Drop:
    case Keyword::Reindex:
    case Keyword::Vacuum: return StatementClass::SchemaChange;
    case Keyword::Begin:
    case Keyword::Commit:
    case Keyword::End:
    case Keyword::Release:
    case Keyword::Rollback:
    case Keyword::Savepoint: return StatementClass::TransactionControl;
    case Keyword::Delete:
    case Keyword::Insert:
    case Keyword::Replace:
    case Keyword::Update: return StatementClass::Write;
    case Keyword::Pragma: return StatementClass::Pragma;
    case Keyword::With: break;
    default: return StatementClass::Other;
  }
  // WITH: the first statement keyword outside every parenthesis decides.
  std::uint64_t depth = 0;
  // In WITH a AS (SELECT 1) DELETE FROM t the SELECT stands at depth 1 and is passed over, so
  // DELETE decides and the result is Write. Without such a keyword the loop ends at the end of the
  // text or at a token that cannot be scanned.
  while (true) {
    auto token = lexer.next_token();
    if (!token || token->kind == TokenKind::End) return StatementClass::Other;
    if (token->is(Punct::LParen)) {
      if (depth < std::numeric_limits<std::uint64_t>::max()) ++depth;
    } else if (token->is(Punct::RParen)) {
      // An unmatched closing parenthesis leaves the depth at 0, where a subtraction would wrap
      // around and hide every later keyword.
      if (depth > 0) --depth;
    } else if (depth == 0 && token->kind == TokenKind::Keyword) {
      switch (token->keyword().id()) {
        case Keyword::Delete:
        case Keyword::Insert:
        case Keyword::Replace:
        case Keyword::Update: return StatementClass::Write;
        case Keyword::Select:
        case Keyword::Values: return StatementClass::Read;
        default: break;
      }
    }
  }
}

// The search goes by tokens, so a semicolon inside a string literal is skipped: "SELECT ';' ; x"
// gives 11. Without a semicolon the result is the text's length, and an empty result means that a
// token could not be scanned before one was found.
std::optional<std::uint32_t> first_semicolon(std::string_view text) {
  Lexer lexer = Lexer::at(text, 0);
  while (true) {
    auto token = lexer.next_token();
    if (!token) return std::nullopt;
    if (token->kind == TokenKind::End) return Span::saturate(text.size());
    if (token->is(Punct::Semicolon)) return token->span.start;
  }
}

}  // namespace parser
}  // namespace qv::sql
