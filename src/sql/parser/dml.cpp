// INSERT (and REPLACE) with upserts, UPDATE and DELETE, the WITH statement
// entry, and the single statements of a trigger body.

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

// ORDER BY and LIMIT of UPDATE and DELETE, noting which clause came first.
template <class Record>
ParseResult<void> parse_order_and_limit(Parser& p, Record& record) {
  QV_TRY(Token t, p.peek());
  if (t.is_keyword(Keyword::Order)) {
    record.limited_at = std::pair{LimitClause::OrderBy, t.span};
    QV_TRY_VOID(p.advance());
    QV_TRY_VOID(p.expect_keyword(Keyword::By));
    QV_TRY(record.order_by, p.parse_order_by());
  } else if (t.is_keyword(Keyword::Limit)) {
    // LIMIT is noted but not consumed, because parse_limit below reads the keyword itself. That
    // call is made on every path, including the one where there is no clause at all.
    record.limited_at = std::pair{LimitClause::Limit, t.span};
  }
  QV_TRY(parser::LimitOffset limit, p.parse_limit());
  record.limit = limit.limit;
  record.offset = limit.offset;
  return {};
}

ParseResult<std::optional<ExprId>> optional_where(Parser& p) {
  QV_TRY(bool where, p.accept_keyword(Keyword::Where));
  if (!where) return std::optional<ExprId>();
  QV_TRY(ExprId e, p.parse_expr());
  return std::optional<ExprId>(e);
}

// Gives the table term that an UPDATE or DELETE works on, and null for other statements. The
// pointer refers to a term held by the parser's AST, not to a copy.
const FromTerm* target_term(const Parser& p, const ParsedStatement& s) {
  if (const Update* u = s.update()) return &p.ast().from_term(u->target);
  if (const Delete* d = s.del()) return &p.ast().from_term(d->target);
  return nullptr;
}

}  // namespace

ParseResult<ParsedStatement> Parser::parse_delete() {
  Delete del;
  QV_TRY(del.with, parse_with());
  QV_TRY_VOID(expect_keyword(Keyword::Delete));
  QV_TRY_VOID(expect_keyword(Keyword::From));
  QV_TRY(del.target, parse_from_term(JoinOperator::Comma, false));
  QV_TRY(del.filter, optional_where(*this));
  // RETURNING is read before ORDER BY and LIMIT, so those two are accepted only after it.
  // parse_update keeps the same order.
  QV_TRY(del.returning, parse_returning());
  QV_TRY_VOID(parse_order_and_limit(*this, del));
  return ParsedStatement(std::move(del));
}

ParseResult<ParsedStatement> Parser::parse_insert() {
  Insert insert;
  QV_TRY(insert.with, parse_with());
  QV_TRY(Token verb, peek());
  // REPLACE INTO is stored as an insert whose conflict action is Replace, the same as INSERT OR
  // REPLACE. The verb token is kept past the advance because OR is looked for after INSERT alone.
  if (verb.is_keyword(Keyword::Replace)) {
    insert.on_conflict = ConflictAction::Replace;
  } else if (!verb.is_keyword(Keyword::Insert)) {
    return unexpected({"INSERT", "REPLACE"});
  }
  QV_TRY_VOID(advance());
  if (verb.is_keyword(Keyword::Insert)) {
    QV_TRY(bool has_or, accept_keyword(Keyword::Or));
    if (has_or) {
      QV_TRY(ConflictAction action, parse_conflict_action());
      insert.on_conflict = action;
    }
  }
  QV_TRY_VOID(expect_keyword(Keyword::Into));
  QV_TRY(QualifiedName table, qualified_name());
  insert.database = table.schema;
  insert.table = table.name;
  QV_TRY(bool as, accept_keyword(Keyword::As));
  if (as) {
    QV_TRY(NameToken alias, expect_name());
    insert.alias = alias.name;
  }
  QV_TRY(bool columns, accept_punct(Punct::LParen));
  if (columns) {
    QV_TRY(insert.columns, grammar::name_list(*this));
    QV_TRY_VOID(expect_punct(Punct::RParen));
  }
  QV_TRY(bool defaults, accept_keyword(Keyword::Default));
  if (defaults) {
    QV_TRY_VOID(expect_keyword(Keyword::Values));
    insert.source.value = InsertSource::DefaultValues{};
  } else {
    QV_TRY(SelectId rows, parse_select());
    insert.source.value = InsertSource::Select{rows};
  }
  while (true) {
    QV_TRY(bool on, at_keyword(Keyword::On));
    if (!on) break;
    // Both words are checked before either is consumed, and parse_upsert then starts after
    // CONFLICT. Several ON CONFLICT clauses may follow one another, and they are stored in source
    // order.
    QV_TRY(bool conflict, peek_second_is_keyword(Keyword::Conflict));
    if (!conflict) break;
    QV_TRY_VOID(advance());
    QV_TRY_VOID(advance());
    QV_TRY(Upsert upsert, parse_upsert());
    insert.upserts.push_back(std::move(upsert));
  }
  QV_TRY(insert.returning, parse_returning());
  return ParsedStatement(std::move(insert));
}

ParseResult<Upsert> Parser::parse_upsert() {
  Upsert upsert;
  QV_TRY(bool target, accept_punct(Punct::LParen));
  if (target) {
    QV_TRY(upsert.target, grammar::indexed_column_items(*this));
    QV_TRY_VOID(expect_punct(Punct::RParen));
    // This WHERE belongs to the conflict target and is looked for only when a target list was
    // given. The one after the assignments is a separate condition on the update, so ON CONFLICT
    // (a) WHERE b DO UPDATE SET c = 1 WHERE d puts b in target_filter and d in filter.
    QV_TRY(upsert.target_filter, optional_where(*this));
  }
  QV_TRY_VOID(expect_keyword(Keyword::Do));
  QV_TRY(bool nothing, accept_keyword(Keyword::Nothing));
  if (nothing) return upsert;
  QV_TRY_VOID(expect_keyword(Keyword::Update));
  QV_TRY_VOID(expect_keyword(Keyword::Set));
  QV_TRY(upsert.assignments, parse_assignments());
  QV_TRY(upsert.filter, optional_where(*this));
  // Set only on the path that has read DO UPDATE SET in full; DO NOTHING has returned earlier,
  // with no assignments.
  upsert.do_update = true;
  return upsert;
}

ParseResult<ParsedStatement> Parser::parse_update() {
  Update update;
  QV_TRY(update.with, parse_with());
  QV_TRY_VOID(expect_keyword(Keyword::Update));
  QV_TRY(bool has_or, accept_keyword(Keyword::Or));
  if (has_or) {
    QV_TRY(ConflictAction action, parse_conflict_action());
    update.on_conflict = action;
  }
  QV_TRY(update.target, parse_from_term(JoinOperator::Comma, false));
  QV_TRY_VOID(expect_keyword(Keyword::Set));
  QV_TRY(update.assignments, parse_assignments());
  QV_TRY(bool from, accept_keyword(Keyword::From));
  if (from) {
    QV_TRY(update.from, parse_from());
  }
  QV_TRY(update.filter, optional_where(*this));
  QV_TRY(update.returning, parse_returning());
  QV_TRY_VOID(parse_order_and_limit(*this, update));
  return ParsedStatement(std::move(update));
}

// Reads the list after SET for both UPDATE and upserts. Each item pairs one or more names with a
// single value: (a, b) = (1, 2), c = 3 gives two assignments, the first with two names. Whether
// the value has as many parts as there are names is not compared here.
ParseResult<std::vector<Assignment>> Parser::parse_assignments() {
  std::vector<Assignment> assignments;
  while (true) {
    std::vector<NameId> names;
    QV_TRY(bool row, accept_punct(Punct::LParen));
    if (row) {
      QV_TRY(names, grammar::name_list(*this));
      QV_TRY_VOID(expect_punct(Punct::RParen));
    } else {
      QV_TRY(NameToken name, expect_name());
      names.push_back(name.name);
    }
    QV_TRY_VOID(expect_punct(Punct::Eq));
    QV_TRY(ExprId value, parse_expr());
    assignments.emplace_back(std::move(names), value);
    QV_TRY(bool more, accept_punct(Punct::Comma));
    if (!more) break;
  }
  return assignments;
}

ParseResult<ConflictAction> Parser::parse_conflict_action() {
  static constexpr std::pair<Keyword::Id, ConflictAction> kActions[] = {
      {Keyword::Rollback, ConflictAction::Rollback}, {Keyword::Abort, ConflictAction::Abort},
      {Keyword::Fail, ConflictAction::Fail},         {Keyword::Ignore, ConflictAction::Ignore},
      {Keyword::Replace, ConflictAction::Replace},
  };
  for (const auto& [keyword, action] : kActions) {
    // accept_keyword consumes the token only on a match, so trying the entries one after another
    // is harmless, and an unmatched token is still there for the error.
    QV_TRY(bool found, accept_keyword(keyword));
    if (found) return action;
  }
  return unexpected({"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"});
}

ParseResult<std::vector<ResultColumn>> Parser::parse_returning() {
  QV_TRY(bool returning, accept_keyword(Keyword::Returning));
  // An empty list means that no RETURNING was written; parse_trigger_statement relies on this to
  // detect the clause.
  if (!returning) return std::vector<ResultColumn>{};
  return parse_result_columns();
}

// Finds out which statement a WITH introduces by looking ahead, without consuming anything, and
// then calls its parser, which reads the WITH clause from the start. The scan begins at 1 because
// token 0 is WITH itself.
ParseResult<ParsedStatement> Parser::parse_with_statement() {
  std::uint64_t nesting = 0;
  for (std::size_t i = 1;; ++i) {
    QV_TRY(Token t, peek_nth(i));
    if (t.is_end()) return unexpected({"a statement"});
    if (t.is(Punct::LParen)) {
      if (nesting != UINT64_MAX) ++nesting;
      continue;
    }
    if (t.is(Punct::RParen)) {
      if (nesting > 0) --nesting;
      continue;
    }
    // Keywords inside parentheses belong to the table expressions and are skipped. In WITH c AS
    // (SELECT 1) DELETE FROM t, the SELECT is met at nesting 1 and passed over, while DELETE is
    // met at nesting 0 and decides.
    if (nesting != 0 || t.kind != TokenKind::Keyword) continue;
    switch (t.keyword().id()) {
      case Keyword::Delete: return parse_delete();
      case Keyword::Insert:
      case Keyword::Replace: return parse_insert();
      case Keyword::Update: return parse_update();
      case Keyword::Select:
      case Keyword::Values: return parse_select_statement();
      default: break;
    }
  }
}

ParseResult<ParsedStatement> Parser::parse_trigger_statement() {
  QV_TRY(Token t, peek());
  ParsedStatement statement;
  if (t.is_keyword(Keyword::Delete)) {
    QV_TRY(statement, parse_delete());
  } else if (t.is_keyword(Keyword::Insert) || t.is_keyword(Keyword::Replace)) {
    QV_TRY(statement, parse_insert());
  } else if (t.is_keyword(Keyword::Update)) {
    QV_TRY(statement, parse_update());
  } else if (t.is_keyword(Keyword::Select) || t.is_keyword(Keyword::Values) || t.is_keyword(Keyword::With)) {
    QV_TRY(statement, parse_select_statement());
  } else {
    return unexpected({"UPDATE", "INSERT", "DELETE", "SELECT"});
  }
  // The pointer stays null for a SELECT, which has no RETURNING to check. For the other kinds, the
  // clause is parsed normally first and refused afterwards, so a syntax error within it is
  // reported ahead of this message.
  const std::vector<ResultColumn>* returning = nullptr;
  if (const Insert* i = statement.insert()) returning = &i->returning;
  if (const Update* u = statement.update()) returning = &u->returning;
  if (const Delete* d = statement.del()) returning = &d->returning;
  if (returning != nullptr && !returning->empty()) {
    return parse_fail(ParseError::message("cannot use RETURNING in a trigger", Span{}));
  }
  // target_term gives null for INSERT and SELECT, so the hint check covers UPDATE and DELETE
  // alone. Within those, a target that is not a plain table source carries no hint and passes
  // through.
  if (const FromTerm* target = target_term(*this, statement)) {
    if (const auto* table = std::get_if<FromSource::Table>(&target->source.value)) {
      const auto hint = table->indexed_by.kind();
      if (hint != IndexHint::Kind::None) {
        const std::string_view clause = hint == IndexHint::Kind::IndexedBy ? "INDEXED BY" : "NOT INDEXED";
        return parse_fail(ParseError::message(
            "the " + std::string(clause) + " clause is not allowed on UPDATE or DELETE statements within triggers",
            Span{}));
      }
    }
  }
  return statement;
}

}  // namespace qv::sql
