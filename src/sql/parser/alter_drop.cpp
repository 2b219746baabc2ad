// DROP TABLE / INDEX / VIEW / TRIGGER and ALTER TABLE with its eight actions.
// The actions that add a clause carry the clause's byte offsets so that the
// schema code can edit the stored CREATE text.

#include "sql/parser/grammar_support.h"

namespace qv::sql {

// Tries the object keywords in table order and stops at the first match, so an object kind is
// added by adding a row. IF must be followed by EXISTS; IF alone is an error.
ParseResult<ParsedStatement> Parser::parse_drop() {
  QV_TRY_VOID(expect_keyword(Keyword::Drop));
  static constexpr std::pair<Keyword::Id, ObjectKind> kKinds[] = {
      {Keyword::Table, ObjectKind::Table},
      {Keyword::Index, ObjectKind::Index},
      {Keyword::View, ObjectKind::View},
      {Keyword::Trigger, ObjectKind::Trigger},
  };
  ParsedStatement::Drop drop;
  bool found = false;
  for (const auto& [keyword, kind] : kKinds) {
    QV_TRY(found, accept_keyword(keyword));
    if (found) {
      drop.kind = kind;
      break;
    }
  }
  // No row matched, so the error lists what could follow DROP. The list is written out separately
  // from kKinds and has to be kept in step with it.
  if (!found) return unexpected({"TABLE", "INDEX", "VIEW", "TRIGGER"});
  QV_TRY(bool has_if, accept_keyword(Keyword::If));
  if (has_if) {
    QV_TRY_VOID(expect_keyword(Keyword::Exists));
    drop.if_exists = true;
  }
  QV_TRY(QualifiedName name, qualified_name());
  drop.database = name.schema;
  drop.name = name.name;
  return ParsedStatement(drop);
}

// Each action keyword is tried in turn and its branch returns by itself, so the last line is
// reached only when none of the four follows the table name.
ParseResult<ParsedStatement> Parser::parse_alter_table() {
  QV_TRY_VOID(expect_keyword(Keyword::Alter));
  QV_TRY_VOID(expect_keyword(Keyword::Table));
  QV_TRY(QualifiedName table, qualified_name());
  ParsedStatement::AlterTable alter;
  alter.database = table.schema;
  alter.table = table.name;

  QV_TRY(bool rename, accept_keyword(Keyword::Rename));
  if (rename) {
    // TO directly after RENAME decides the meaning: RENAME TO b renames the table, while RENAME a
    // TO b and RENAME COLUMN a TO b rename a column.
    QV_TRY(bool to, accept_keyword(Keyword::To));
    if (to) {
      QV_TRY(NameToken name, expect_name());
      alter.action.value = AlterAction::RenameTo{name.name};
    } else {
      QV_TRY_VOID(accept_keyword(Keyword::Column));
      QV_TRY(NameToken from, expect_name());
      QV_TRY_VOID(expect_keyword(Keyword::To));
      QV_TRY(NameToken to_name, expect_name());
      alter.action.value = AlterAction::RenameColumn{from.name, to_name.name};
    }
    return ParsedStatement(std::move(alter));
  }
  QV_TRY(bool add, accept_keyword(Keyword::Add));
  if (add) {
    // Only looks at the token, because parse_add_check reads CONSTRAINT or CHECK itself after
    // noting where the clause starts.
    QV_TRY(Token t, peek());
    if (t.is_keyword(Keyword::Constraint) || t.is_keyword(Keyword::Check)) {
      QV_TRY(alter.action, parse_add_check());
    } else {
      QV_TRY_VOID(accept_keyword(Keyword::Column));
      QV_TRY(alter.action, parse_add_column());
    }
    return ParsedStatement(std::move(alter));
  }
  QV_TRY(bool drop, accept_keyword(Keyword::Drop));
  if (drop) {
    QV_TRY(bool constraint, accept_keyword(Keyword::Constraint));
    if (constraint) {
      QV_TRY(NameToken name, expect_name());
      alter.action.value = AlterAction::DropConstraint{name.name};
    } else {
      // COLUMN is optional: the accept result is dropped and only an error is passed on, so DROP c
      // and DROP COLUMN c give the same action.
      QV_TRY_VOID(accept_keyword(Keyword::Column));
      QV_TRY(NameToken name, expect_name());
      alter.action.value = AlterAction::DropColumn{name.name};
    }
    return ParsedStatement(std::move(alter));
  }
  QV_TRY(bool alter_column, accept_keyword(Keyword::Alter));
  if (alter_column) {
    QV_TRY(alter.action, parse_alter_column());
    return ParsedStatement(std::move(alter));
  }
  return unexpected({"RENAME", "ADD", "DROP", "ALTER"});
}

// Works through two flags held in the parser: one permits subqueries in CHECK, the other records
// that one was seen. Both are set up before parse_column_def runs and read or reset after it.
ParseResult<AlterAction> Parser::parse_add_column() {
  // A subquery in the new column's CHECK does not fail the parse: the message
  // travels with the definition for the code that runs the ALTER TABLE.
  set_check_subqueries_allowed(true);
  // Clears a mark left by an earlier parse, so that only a subquery in this column definition
  // counts.
  set_check_subquery_seen(false);
  auto column = parse_column_def();
  // Withdrawn before the result is examined, so a failed column definition does not leave the
  // permission on for whatever this parser reads next.
  set_check_subqueries_allowed(false);
  if (!column) return std::unexpected(std::move(column).error());
  if (check_subquery_seen()) {
    set_check_subquery_seen(false);
    column->deferred_failure = "subqueries prohibited in CHECK constraints";
  }
  return AlterAction{AlterAction::AddColumn{std::move(*column)}};
}

// Unlike a CHECK inside ADD COLUMN, a subquery here is checked at once and can fail the parse,
// with no deferred message.
ParseResult<AlterAction> Parser::parse_add_check() {
  AlterAction::AddCheck check;
  // Read before CONSTRAINT is accepted, so the recorded range covers the optional name as well as
  // the CHECK.
  check.start = grammar::here(*this);
  QV_TRY(bool named, accept_keyword(Keyword::Constraint));
  if (named) {
    QV_TRY(NameToken name, expect_name());
    check.name = name.name;
  }
  QV_TRY_VOID(expect_keyword(Keyword::Check));
  QV_TRY_VOID(expect_punct(Punct::LParen));
  // Has to be read before parse_expr, since forbid_check_subquery needs the value from before the
  // expression. The first token is peeked for the same call, to supply a span at the start of the
  // expression.
  const std::uint64_t selects_before = selects();
  QV_TRY(Token first, peek());
  QV_TRY(check.expr, parse_expr());
  QV_TRY_VOID(expect_punct(Punct::RParen));
  QV_TRY_VOID(forbid_check_subquery(selects_before, first.span));
  // The clause's value is not stored in the action; its text still lies between start and end.
  QV_TRY_VOID(parse_conflict_clause());
  // The next token is looked at before end is taken, so a token the lexer refuses right after the
  // clause fails the parse here.
  QV_TRY_VOID(peek());
  check.end = grammar::here(*this);
  return AlterAction{check};
}

// DROP NOT NULL needs just the column name, whereas SET NOT NULL also records the range of the
// added clause.
ParseResult<AlterAction> Parser::parse_alter_column() {
  QV_TRY_VOID(accept_keyword(Keyword::Column));
  QV_TRY(NameToken column, expect_name());
  QV_TRY(bool drop, accept_keyword(Keyword::Drop));
  if (drop) {
    QV_TRY_VOID(expect_keyword(Keyword::Not));
    QV_TRY_VOID(expect_keyword(Keyword::Null));
    return AlterAction{AlterAction::DropNotNull{column.name}};
  }
  QV_TRY_VOID(expect_keyword(Keyword::Set));
  AlterAction::SetNotNull set;
  set.column = column.name;
  // Taken after SET has been consumed, so the range begins with the NOT NULL constraint and leaves
  // SET out.
  set.start = grammar::here(*this);
  QV_TRY_VOID(expect_keyword(Keyword::Not));
  QV_TRY_VOID(expect_keyword(Keyword::Null));
  QV_TRY_VOID(parse_conflict_clause());
  QV_TRY_VOID(peek());
  set.end = grammar::here(*this);
  return AlterAction{set};
}

}  // namespace qv::sql
