// Transaction control, PRAGMA, ATTACH and DETACH, VACUUM, ANALYZE, REINDEX and
// EXPLAIN.

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

// [TRANSACTION [name]], the name (a string too) being dropped.
ParseResult<void> optional_transaction(Parser& p) {
  QV_TRY(bool transaction, p.accept_keyword(Keyword::Transaction));
  if (!transaction) return {};
  QV_TRY(bool named, p.at_name());
  QV_TRY(Token next, p.peek());
  // expect_name takes a string as well as a name, but at_name alone does not cover the string
  // case, hence the separate token test. BEGIN TRANSACTION 'x' thus reads the string and discards
  // it.
  if (named || next.kind == TokenKind::String) QV_TRY_VOID(p.expect_name());
  return {};
}

// ANALYZE and REINDEX: [name | schema.name].
ParseResult<std::pair<std::optional<NameId>, std::optional<NameId>>> optional_target(Parser& p) {
  std::pair<std::optional<NameId>, std::optional<NameId>> target;
  QV_TRY(bool named, p.at_name());
  if (!named) return target;
  QV_TRY(QualifiedName name, p.qualified_name());
  target.first = name.schema;
  target.second = name.name;
  return target;
}

}  // namespace

ParseResult<ParsedStatement> Parser::parse_begin() {
  QV_TRY_VOID(expect_keyword(Keyword::Begin));
  ParsedStatement::Begin begin;
  QV_TRY(Token t, peek());
  if (t.is_keyword(Keyword::Deferred)) {
    begin.behaviour = TransactionBehaviour::Deferred;
  } else if (t.is_keyword(Keyword::Immediate)) {
    begin.behaviour = TransactionBehaviour::Immediate;
  } else if (t.is_keyword(Keyword::Exclusive)) {
    begin.behaviour = TransactionBehaviour::Exclusive;
  }
  // A bare BEGIN leaves behaviour unset, so nothing is consumed in that case. The three branches
  // above only peek, and this single advance takes the word they matched.
  if (begin.behaviour) QV_TRY_VOID(advance());
  QV_TRY_VOID(optional_transaction(*this));
  return ParsedStatement(begin);
}

// COMMIT and END are synonyms and give the same statement, so later stages cannot tell which was
// written.
ParseResult<ParsedStatement> Parser::parse_commit() {
  QV_TRY(Token t, advance());
  if (!t.is_keyword(Keyword::Commit) && !t.is_keyword(Keyword::End)) return unexpected({"COMMIT"});
  QV_TRY_VOID(optional_transaction(*this));
  return ParsedStatement(ParsedStatement::Commit{});
}

ParseResult<ParsedStatement> Parser::parse_rollback() {
  QV_TRY_VOID(expect_keyword(Keyword::Rollback));
  QV_TRY_VOID(optional_transaction(*this));
  ParsedStatement::Rollback rollback;
  QV_TRY(bool to, accept_keyword(Keyword::To));
  if (to) {
    // The word SAVEPOINT is optional, so its result is ignored: ROLLBACK TO a and ROLLBACK TO
    // SAVEPOINT a give the same statement. Without TO, savepoint stays unset and the whole
    // transaction is meant.
    QV_TRY_VOID(accept_keyword(Keyword::Savepoint));
    QV_TRY(NameToken name, expect_name());
    rollback.savepoint = name.name;
  }
  return ParsedStatement(rollback);
}

ParseResult<ParsedStatement> Parser::parse_savepoint() {
  QV_TRY_VOID(expect_keyword(Keyword::Savepoint));
  QV_TRY(NameToken name, expect_name());
  return ParsedStatement(ParsedStatement::Savepoint{name.name});
}

ParseResult<ParsedStatement> Parser::parse_release() {
  QV_TRY_VOID(expect_keyword(Keyword::Release));
  QV_TRY_VOID(accept_keyword(Keyword::Savepoint));
  QV_TRY(NameToken name, expect_name());
  return ParsedStatement(ParsedStatement::Release{name.name});
}

ParseResult<ParsedStatement> Parser::parse_pragma() {
  QV_TRY_VOID(expect_keyword(Keyword::Pragma));
  QV_TRY(QualifiedName name, qualified_name());
  ParsedStatement::Pragma pragma;
  pragma.database = name.schema;
  pragma.name = name.name;
  QV_TRY(bool equals, accept_punct(Punct::Eq));
  if (equals) {
    QV_TRY(ExprId value, parse_pragma_value());
    pragma.value.value = PragmaValue::Value{value};
    return ParsedStatement(pragma);
  }
  QV_TRY(bool open, accept_punct(Punct::LParen));
  if (open) {
    QV_TRY(bool named, at_name());
    QV_TRY(Token after, peek_nth(1));
    if (named && after.is(Punct::RParen)) {
      QV_TRY(NameToken argument, expect_name());
      pragma.value.value = PragmaValue::Name{argument.name};
    } else {
      QV_TRY(ExprId value, parse_pragma_value());
      pragma.value.value = PragmaValue::Value{value};
    }
    QV_TRY_VOID(expect_punct(Punct::RParen));
  }
  return ParsedStatement(pragma);
}

// The file, the schema and the key are all parsed as expressions, so the schema arrives as an
// ExprId and not as a NameId. The key is set only when KEY is present.
ParseResult<ParsedStatement> Parser::parse_attach() {
  QV_TRY_VOID(expect_keyword(Keyword::Attach));
  QV_TRY_VOID(accept_keyword(Keyword::Database));
  ParsedStatement::Attach attach;
  QV_TRY(attach.file, parse_expr());
  QV_TRY_VOID(expect_keyword(Keyword::As));
  QV_TRY(attach.schema, parse_expr());
  QV_TRY(bool key, accept_keyword(Keyword::Key));
  if (key) {
    QV_TRY(ExprId k, parse_expr());
    attach.key = k;
  }
  return ParsedStatement(attach);
}

ParseResult<ParsedStatement> Parser::parse_detach() {
  QV_TRY_VOID(expect_keyword(Keyword::Detach));
  QV_TRY_VOID(accept_keyword(Keyword::Database));
  QV_TRY(ExprId schema, parse_expr());
  return ParsedStatement(ParsedStatement::Detach{schema});
}

ParseResult<ParsedStatement> Parser::parse_vacuum() {
  QV_TRY_VOID(expect_keyword(Keyword::Vacuum));
  ParsedStatement::Vacuum vacuum;
  QV_TRY(bool named, at_name());
  QV_TRY(bool into_next, at_keyword(Keyword::Into));
  // INTO must be ruled out before a name is read, or VACUUM INTO 'f' could take INTO for the
  // database. VACUUM main INTO 'f' fills both fields, and plain VACUUM fills neither.
  if (named && !into_next) {
    QV_TRY(NameToken name, expect_name());
    vacuum.database = name.name;
  }
  QV_TRY(bool into, accept_keyword(Keyword::Into));
  if (into) {
    QV_TRY(ExprId file, parse_expr());
    vacuum.into = file;
  }
  return ParsedStatement(vacuum);
}

ParseResult<ParsedStatement> Parser::parse_analyze() {
  QV_TRY_VOID(expect_keyword(Keyword::Analyze));
  QV_TRY(auto target, optional_target(*this));
  return ParsedStatement(ParsedStatement::Analyze{target.first, target.second});
}

ParseResult<ParsedStatement> Parser::parse_reindex() {
  QV_TRY_VOID(expect_keyword(Keyword::Reindex));
  QV_TRY(auto target, optional_target(*this));
  return ParsedStatement(ParsedStatement::Reindex{target.first, target.second});
}

ParseResult<ParsedStatement> Parser::parse_explain() {
  QV_TRY_VOID(expect_keyword(Keyword::Explain));
  ParsedStatement::Explain explain;
  QV_TRY(explain.query_plan, accept_keyword(Keyword::Query));
  // QUERY commits the parser to the plan form, so PLAN must follow it.
  if (explain.query_plan) QV_TRY_VOID(expect_keyword(Keyword::Plan));
  QV_TRY(ParsedStatement inner, parse_statement());
  // parse_statement can succeed with an empty statement, which would leave EXPLAIN with nothing to
  // describe, so that result is turned into an error. The inner statement is boxed because a
  // ParsedStatement cannot hold another one by value.
  if (inner.kind() == ParsedStatement::Kind::Empty) return unexpected({"a statement to explain"});
  explain.inner = Box<ParsedStatement>(std::move(inner));
  return ParsedStatement(std::move(explain));
}

}  // namespace qv::sql
