// The CREATE entry and CREATE TABLE: column definitions and their
// constraints, table constraints, foreign-key and conflict clauses, IF NOT
// EXISTS and indexed-column lists, which the other schema statements share.

#include "sql/parser/create_other.h"
#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

using grammar::equals_ignore_case;
using grammar::here;

// Decides, from one peeked token, whether table_columns reads a table constraint or a column
// definition. CONSTRAINT counts because a name may come before the constraint proper. A word
// listed here can therefore not open a column definition unless its token is something other than
// that keyword.
bool starts_table_constraint(const Token& t) {
  return t.is_keyword(Keyword::Constraint) || t.is_keyword(Keyword::Check) || t.is_keyword(Keyword::Foreign) ||
         t.is_keyword(Keyword::Primary) || t.is_keyword(Keyword::Unique);
}

// The declared type as stored: a leading quote or bracket is removed (with
// whatever follows the closing quote), and the six basic type words are
// spelled in capitals.
std::string normalise_type(std::string_view text) {
  std::string out;
  // Empty text gets a NUL as its first character, which matches no quote or bracket, so it takes
  // the plain branch and comes back empty without front() being called on an empty view.
  const char first = text.empty() ? '\0' : text.front();
  if (first == '"' || first == '\'' || first == '`') {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == first) {
        // A doubled quote stands for one quote character inside the name, and the extra step of i
        // skips its second half. The text "a""b" x yields a"b: the pair adds one quote, then the
        // lone quote after b ends the loop and x is dropped.
        if (i + 1 < text.size() && text[i + 1] == first) {
          out.push_back(first);
          ++i;
          continue;
        }
        break;
      }
      out.push_back(text[i]);
    }
  } else if (first == '[') {
    const std::size_t close = text.find(']', 1);
    // The length is close - 1 because the copy starts after the bracket. For [ab](3), close is 3,
    // so two characters are taken and the result is ab. With no closing bracket, everything after
    // the opening one is kept.
    out.assign(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    out.assign(text);
  }
  // The comparison runs on the unquoted text and covers the whole of it, so "int" in quotes
  // becomes INT, while int(10) matches none of the words and keeps its spelling.
  static constexpr std::string_view kBasic[] = {"INTEGER", "INT", "REAL", "TEXT", "BLOB", "ANY"};
  for (std::string_view basic : kBasic) {
    if (equals_ignore_case(out, basic)) return std::string(basic);
  }
  return out;
}

// Reads the parenthesised expression of a CHECK, for columns and tables alike. The SELECT count is
// taken before the expression is parsed and handed to forbid_check_subquery afterwards, so it has
// to be read ahead of parse_expr. That test comes after the closing parenthesis, so a syntax error
// inside the expression is reported first. The span of the first token is kept for it because the
// parser has moved on by then.
ParseResult<ExprId> check_expression(Parser& p) {
  QV_TRY_VOID(p.expect_punct(Punct::LParen));
  const std::uint64_t selects_before = p.selects();
  QV_TRY(Token first, p.peek());
  QV_TRY(ExprId expr, p.parse_expr());
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  QV_TRY_VOID(p.forbid_check_subquery(selects_before, first.span));
  return expr;
}

// Reads what follows DEFAULT. A parenthesised value may be any expression, while an
// unparenthesised one is a primary or a bare word. A bare word such as DEFAULT abc becomes the
// string literal abc and not a column reference.
ParseResult<ExprId> parse_default_value(Parser& p) {
  QV_TRY(Token t, p.peek());
  if (t.is(Punct::LParen)) {
    QV_TRY_VOID(p.advance());
    QV_TRY(ExprId e, p.parse_expr());
    QV_TRY_VOID(p.expect_punct(Punct::RParen));
    return e;
  }
  if (t.kind != TokenKind::Identifier && t.kind != TokenKind::Keyword) return p.parse_primary();
  QV_TRY(Token after, p.peek_nth(1));
  // A word directly followed by a parenthesis looks like a function call, which is accepted here
  // only inside parentheses of its own. The word is consumed first so that the error falls on the
  // parenthesis: DEFAULT f(1) fails at the parenthesis, DEFAULT (f(1)) goes through the branch
  // above.
  if (after.is(Punct::LParen) && !t.is_keyword(Keyword::Null)) {
    QV_TRY_VOID(p.advance());
    return p.unexpected({",", ")"});
  }
  // Keywords that cannot double as names are left to parse_primary. The ones that can are treated
  // like identifiers from here on.
  if (t.kind == TokenKind::Keyword && !t.keyword().may_fall_back()) return p.parse_primary();
  std::string text = lexer::identifier_text(p.text(), t).into_string();
  // TRUE and FALSE in any letter case must be caught before the string conversion, or DEFAULT true
  // would store the text true.
  if (equals_ignore_case(text, "true") || equals_ignore_case(text, "false")) return p.parse_primary();
  QV_TRY_VOID(p.advance());
  return p.ast().add_expr(Literal::with_bytes(Literal::Kind::String, std::move(text)), t.span);
}

// Reads the part from AS onwards, which is shared by the long form GENERATED ALWAYS AS (...) and
// the short form AS (...). The caller consumes GENERATED ALWAYS but leaves AS unread, since this
// function expects it.
ParseResult<ColumnConstraint> generated_column(Parser& p) {
  QV_TRY_VOID(p.expect_keyword(Keyword::As));
  QV_TRY_VOID(p.expect_punct(Punct::LParen));
  ColumnConstraint::Generated generated;
  QV_TRY(generated.expr, p.parse_expr());
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  QV_TRY(Token word, p.peek());
  // The storage word is optional. A token that cannot be a name is left unread for the next round
  // of the constraint loop, and writing VIRTUAL sets the same fields as writing nothing.
  if (word.may_serve_as_name()) {
    QV_TRY_VOID(p.advance());
    const std::string_view text = p.token_text(word);
    if (equals_ignore_case(text, "stored")) {
      generated.stored = true;
    } else if (!equals_ignore_case(text, "virtual")) {
      // Any other word, GENERATED included, is no storage kind; the stages
      // after the parse report it.
      generated.bad_storage = true;
    }
  }
  return ColumnConstraint{std::move(generated)};
}

// One column constraint, or none when the next token starts none.
ParseResult<std::optional<ColumnConstraint>> column_constraint(Parser& p) {
  using Result = std::optional<ColumnConstraint>;
  QV_TRY(Token t, p.peek());
  if (t.kind != TokenKind::Keyword) return Result();
  switch (t.keyword().id()) {
    case Keyword::Not: {
      // NOT is consumed only once NULL is known to follow. Otherwise it stays unread and the
      // column is treated as having no further constraint here.
      QV_TRY(bool not_null, p.peek_second_is_keyword(Keyword::Null));
      if (!not_null) return Result();
      QV_TRY_VOID(p.advance());
      QV_TRY_VOID(p.advance());
      QV_TRY(auto on_conflict, p.parse_conflict_clause());
      return Result(ColumnConstraint{ColumnConstraint::NotNull{on_conflict}});
    }
    case Keyword::Null:
      QV_TRY_VOID(p.advance());
      return Result(ColumnConstraint{ColumnConstraint::Null{}});
    case Keyword::Primary: {
      QV_TRY_VOID(p.advance());
      QV_TRY_VOID(p.expect_keyword(Keyword::Key));
      ColumnConstraint::PrimaryKey key;
      QV_TRY(bool asc, p.accept_keyword(Keyword::Asc));
      if (!asc) {
        QV_TRY(bool desc, p.accept_keyword(Keyword::Desc));
        if (desc) key.order = SortOrder::Descending;
      }
      // The order of the clauses is fixed: sort direction, then ON CONFLICT, then AUTOINCREMENT.
      // PRIMARY KEY DESC ON CONFLICT IGNORE AUTOINCREMENT is read in full, whereas AUTOINCREMENT
      // ahead of ON CONFLICT leaves the ON unread.
      QV_TRY(key.on_conflict, p.parse_conflict_clause());
      QV_TRY(key.autoincrement, p.accept_keyword(Keyword::Autoincrement));
      return Result(ColumnConstraint{key});
    }
    case Keyword::Unique: {
      QV_TRY_VOID(p.advance());
      QV_TRY(auto on_conflict, p.parse_conflict_clause());
      return Result(ColumnConstraint{ColumnConstraint::Unique{on_conflict}});
    }
    case Keyword::Check: {
      QV_TRY_VOID(p.advance());
      QV_TRY(ExprId expr, check_expression(p));
      return Result(ColumnConstraint{ColumnConstraint::Check{expr}});
    }
    case Keyword::Default: {
      QV_TRY_VOID(p.advance());
      QV_TRY(ExprId expr, parse_default_value(p));
      return Result(ColumnConstraint{ColumnConstraint::Default{expr}});
    }
    case Keyword::Collate: {
      QV_TRY_VOID(p.advance());
      QV_TRY(NameToken name, p.expect_name());
      return Result(ColumnConstraint{ColumnConstraint::Collate{name.name}});
    }
    case Keyword::References: {
      QV_TRY_VOID(p.advance());
      QV_TRY(ForeignKeyClause clause, p.parse_foreign_key_clause());
      return Result(ColumnConstraint{ColumnConstraint::References{std::move(clause)}});
    }
    case Keyword::Generated: {
      QV_TRY_VOID(p.advance());
      QV_TRY_VOID(p.expect_keyword(Keyword::Always));
      QV_TRY(ColumnConstraint generated, generated_column(p));
      return Result(std::move(generated));
    }
    case Keyword::As: {
      QV_TRY(ColumnConstraint generated, generated_column(p));
      return Result(std::move(generated));
    }
    default:
      return Result();
  }
}

// Reads one table constraint after the caller has taken any CONSTRAINT name. PRIMARY, UNIQUE and
// CHECK are tried in turn and FOREIGN is required last, so a name followed by any other word fails
// at that final expect_keyword.
ParseResult<TableConstraint> table_constraint(Parser& p) {
  QV_TRY(bool primary, p.accept_keyword(Keyword::Primary));
  if (primary) {
    QV_TRY_VOID(p.expect_keyword(Keyword::Key));
    QV_TRY_VOID(p.expect_punct(Punct::LParen));
    TableConstraint::PrimaryKey key;
    // The parentheses are handled here, and not through parse_indexed_column_list, because
    // AUTOINCREMENT sits inside them after the last column, as in PRIMARY KEY (a AUTOINCREMENT).
    QV_TRY(key.columns, grammar::indexed_column_items(p));
    QV_TRY(key.autoincrement, p.accept_keyword(Keyword::Autoincrement));
    QV_TRY_VOID(p.expect_punct(Punct::RParen));
    // AUTOINCREMENT after the closing parenthesis is refused here, with the tokens that may stand
    // there named in the error.
    QV_TRY(bool late, p.at_keyword(Keyword::Autoincrement));
    if (late) return p.unexpected({")", ",", "ON"});
    QV_TRY(key.on_conflict, p.parse_conflict_clause());
    return TableConstraint{std::move(key)};
  }
  QV_TRY(bool unique, p.accept_keyword(Keyword::Unique));
  if (unique) {
    TableConstraint::Unique u;
    QV_TRY(u.columns, p.parse_indexed_column_list());
    QV_TRY(u.on_conflict, p.parse_conflict_clause());
    return TableConstraint{std::move(u)};
  }
  QV_TRY(bool check, p.accept_keyword(Keyword::Check));
  if (check) {
    TableConstraint::Check c;
    QV_TRY(c.expr, check_expression(p));
    QV_TRY(c.on_conflict, p.parse_conflict_clause());
    return TableConstraint{c};
  }
  QV_TRY_VOID(p.expect_keyword(Keyword::Foreign));
  QV_TRY_VOID(p.expect_keyword(Keyword::Key));
  TableConstraint::ForeignKey fk;
  QV_TRY_VOID(p.expect_punct(Punct::LParen));
  QV_TRY(fk.columns, grammar::name_list(p));
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  QV_TRY_VOID(p.expect_keyword(Keyword::References));
  QV_TRY(fk.clause, p.parse_foreign_key_clause());
  return TableConstraint{std::move(fk)};
}

// Reads the parenthesised body and then the table options. The table name serves the error text
// alone, so create_header must have filled it in before the call.
ParseResult<TableBody::Columns> table_columns(Parser& p, NameId table) {
  TableBody::Columns body;
  const std::int64_t column_limit = grammar::limit_of(p, Limit::Column);
  QV_TRY_VOID(p.expect_punct(Punct::LParen));
  while (true) {
    QV_TRY(Token t, p.peek());
    if (starts_table_constraint(t)) {
      std::optional<NameId> name;
      QV_TRY(bool named, p.accept_keyword(Keyword::Constraint));
      if (named) {
        QV_TRY(NameToken n, p.expect_name());
        name = n.name;
      }
      QV_TRY(TableConstraint constraint, table_constraint(p));
      body.constraints.emplace_back(name, std::move(constraint));
    } else {
      // The count is taken before the new column is added, so exactly column_limit columns pass.
      // With a limit of 3 the fourth column sees before equal to 3 and fails, after its whole
      // definition has been parsed, so a syntax error in it is reported first.
      const auto before = static_cast<std::int64_t>(body.columns.size());
      QV_TRY(ColumnDef column, p.parse_column_def());
      body.columns.push_back(std::move(column));
      if (before >= column_limit) {
        return parse_fail(ParseError::message("too many columns on " + lossy_utf8(p.ast().text(table)),
                                              p.error_position()));
      }
    }
    QV_TRY(bool more, p.accept_punct(Punct::Comma));
    if (!more) break;
  }
  QV_TRY_VOID(p.expect_punct(Punct::RParen));

  while (true) {
    QV_TRY(bool without, p.accept_keyword(Keyword::Without));
    if (without) {
      QV_TRY(NameToken name, p.expect_name());
      const std::string_view text = p.ast().text(name.name);
      if (!equals_ignore_case(text, "rowid")) return parse_fail(ParseError::syntax(text, name.span));
      body.without_rowid = true;
    } else {
      QV_TRY(bool at_name, p.at_name());
      if (!at_name) break;
      QV_TRY(Token t, p.peek());
      // STRICT is matched by its text, not as a keyword. The token is peeked and compared before
      // it is consumed, so another word is left unread for whoever parses what follows the table.
      if (!equals_ignore_case(p.token_text(t), "strict")) break;
      QV_TRY_VOID(p.advance());
      body.strict = true;
    }
    QV_TRY(bool more, p.accept_punct(Punct::Comma));
    if (!more) break;
  }
  return body;
}

}  // namespace

// Reads CREATE and the kind keywords, then hands over to the parser for that kind, which starts at
// the first token after them. CREATE TABLE is completed here, either from a SELECT or from a
// column list. The table options are read by table_columns, so the AS SELECT form takes none.
ParseResult<ParsedStatement> Parser::parse_create() {
  QV_TRY_VOID(expect_keyword(Keyword::Create));
  QV_TRY(bool temporary, accept_keyword(Keyword::Temp));
  if (!temporary) {
    QV_TRY(temporary, accept_keyword(Keyword::Temporary));
  }
  QV_TRY(bool table, accept_keyword(Keyword::Table));
  if (table) {
    ParsedStatement::CreateTable create;
    create.temporary = temporary;
    QV_TRY_VOID(grammar::create_header(*this, create));
    QV_TRY(bool as, accept_keyword(Keyword::As));
    if (as) {
      QV_TRY(SelectId select, parse_select());
      create.body.value = TableBody::AsSelect{select};
    } else {
      QV_TRY(auto columns, table_columns(*this, create.name));
      create.body.value = std::move(columns);
    }
    return ParsedStatement(std::move(create));
  }
  QV_TRY(Token t, peek());
  // Both words are tested by peeking first, because UNIQUE is optional but INDEX is required once
  // UNIQUE has been seen.
  if (t.is_keyword(Keyword::Unique) || t.is_keyword(Keyword::Index)) {
    QV_TRY(bool unique, accept_keyword(Keyword::Unique));
    QV_TRY_VOID(expect_keyword(Keyword::Index));
    return grammar::parse_create_index(*this, unique);
  }
  QV_TRY(bool view, accept_keyword(Keyword::View));
  if (view) return grammar::parse_create_view(*this, temporary);
  QV_TRY(bool trigger, accept_keyword(Keyword::Trigger));
  if (trigger) return grammar::parse_create_trigger(*this, temporary);
  QV_TRY(bool virtual_, accept_keyword(Keyword::Virtual));
  if (virtual_) {
    QV_TRY_VOID(expect_keyword(Keyword::Table));
    return grammar::parse_create_virtual_table(*this);
  }
  return unexpected({"TABLE", "INDEX", "VIEW", "TRIGGER", "VIRTUAL"});
}

ParseResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef column;
  const std::uint32_t start = here(*this);
  QV_TRY(NameToken name, expect_name());
  column.name = name.name;
  QV_TRY(Token t, peek());
  // The type is optional, and a keyword starts one only if it may double as a name. In a PRIMARY
  // KEY, a PRIMARY that may not fall back leaves declared_type untouched and goes on to the
  // constraint loop.
  if (t.kind == TokenKind::Identifier || t.kind == TokenKind::String ||
      (t.kind == TokenKind::Keyword && t.keyword().may_fall_back())) {
    QV_TRY(NameId type, parse_type_name());
    column.declared_type = normalise_type(ast().text(type));
  }
  while (true) {
    std::optional<NameId> constraint_name;
    QV_TRY(bool named, accept_keyword(Keyword::Constraint));
    if (named) {
      QV_TRY(NameToken n, expect_name());
      constraint_name = n.name;
    }
    QV_TRY(auto constraint, column_constraint(*this));
    if (constraint) {
      column.constraints.emplace_back(constraint_name, std::move(*constraint));
    } else if (!named) {
      break;
    }
  }
  column.span = grammar::up_to_here(*this, start);
  return column;
}

ParseResult<bool> Parser::parse_if_not_exists() {
  QV_TRY(bool has_if, accept_keyword(Keyword::If));
  if (!has_if) return false;
  QV_TRY_VOID(expect_keyword(Keyword::Not));
  QV_TRY_VOID(expect_keyword(Keyword::Exists));
  return true;
}

ParseResult<std::optional<ConflictAction>> Parser::parse_conflict_clause() {
  QV_TRY(bool on, at_keyword(Keyword::On));
  if (!on) return std::optional<ConflictAction>();
  // ON alone is not proof of a conflict clause, so both words are checked before either is
  // consumed. When the second is not CONFLICT, the ON remains for the caller and the result is
  // empty, not an error.
  QV_TRY(bool conflict, peek_second_is_keyword(Keyword::Conflict));
  if (!conflict) return std::optional<ConflictAction>();
  QV_TRY_VOID(advance());
  QV_TRY_VOID(advance());
  QV_TRY(ConflictAction action, parse_conflict_action());
  return std::optional<ConflictAction>(action);
}

ParseResult<IndexedColumn> Parser::parse_indexed_column() {
  IndexedColumn column;
  QV_TRY(column.expr, parse_expr());
  QV_TRY(bool asc, accept_keyword(Keyword::Asc));
  if (!asc) {
    QV_TRY(bool desc, accept_keyword(Keyword::Desc));
    if (desc) column.order = SortOrder::Descending;
  }
  QV_TRY(bool nulls, accept_keyword(Keyword::Nulls));
  if (nulls) {
    QV_TRY(bool first, accept_keyword(Keyword::First));
    // Once NULLS has been read, FIRST or LAST must follow. Without NULLS the field keeps its
    // initial value, so later stages can apply their own default.
    if (!first) QV_TRY_VOID(expect_keyword(Keyword::Last));
    column.nulls = first ? NullsOrder::First : NullsOrder::Last;
  }
  return column;
}

ParseResult<std::vector<IndexedColumn>> Parser::parse_indexed_column_list() {
  QV_TRY_VOID(expect_punct(Punct::LParen));
  QV_TRY(auto columns, grammar::indexed_column_items(*this));
  QV_TRY_VOID(expect_punct(Punct::RParen));
  return columns;
}

// Reads everything after REFERENCES for both column and table constraints: the parent table, an
// optional column list, any number of ON and MATCH items, then the deferral words. The items are
// kept in source order, and a repeated ON DELETE is stored twice, not merged.
ParseResult<ForeignKeyClause> Parser::parse_foreign_key_clause() {
  ForeignKeyClause clause;
  QV_TRY(NameToken table, expect_name());
  clause.table = table.name;
  QV_TRY(bool columns, accept_punct(Punct::LParen));
  if (columns) {
    QV_TRY(clause.columns, grammar::name_list(*this));
    QV_TRY_VOID(expect_punct(Punct::RParen));
  }
  while (true) {
    QV_TRY(Token t, peek());
    if (t.is_keyword(Keyword::On)) {
      QV_TRY_VOID(advance());
      QV_TRY(bool on_delete, accept_keyword(Keyword::Delete));
      if (!on_delete) QV_TRY_VOID(expect_keyword(Keyword::Update));
      ForeignKeyAction action;
      QV_TRY(bool set, accept_keyword(Keyword::Set));
      if (set) {
        QV_TRY(bool null, accept_keyword(Keyword::Null));
        if (!null) QV_TRY_VOID(expect_keyword(Keyword::Default));
        action = null ? ForeignKeyAction::SetNull : ForeignKeyAction::SetDefault;
      } else {
        QV_TRY(bool cascade, accept_keyword(Keyword::Cascade));
        // RESTRICT is looked for only when CASCADE was not found. Trying both regardless would
        // swallow a RESTRICT standing directly after CASCADE.
        QV_TRY(bool restrict_, cascade ? ParseResult<bool>(false) : accept_keyword(Keyword::Restrict));
        if (cascade) {
          action = ForeignKeyAction::Cascade;
        } else if (restrict_) {
          action = ForeignKeyAction::Restrict;
        } else {
          QV_TRY_VOID(expect_keyword(Keyword::No));
          QV_TRY_VOID(expect_keyword(Keyword::Action));
          action = ForeignKeyAction::NoAction;
        }
      }
      if (on_delete) {
        clause.actions.push_back(ForeignKeyClauseItem{ForeignKeyClauseItem::OnDelete{action}});
      } else {
        clause.actions.push_back(ForeignKeyClauseItem{ForeignKeyClauseItem::OnUpdate{action}});
      }
    } else if (t.is_keyword(Keyword::Match)) {
      QV_TRY_VOID(advance());
      QV_TRY(NameToken name, expect_name());
      clause.actions.push_back(ForeignKeyClauseItem{ForeignKeyClauseItem::Match{name.name}});
    } else {
      break;
    }
  }
  QV_TRY(bool is_not, at_keyword(Keyword::Not));
  bool not_deferrable = false;
  if (is_not) {
    // A NOT here may belong to the column instead, as in REFERENCES t NOT NULL. Looking at the
    // second token leaves that NOT unread, so column_constraint can pick it up in its next round.
    QV_TRY(not_deferrable, peek_second_is_keyword(Keyword::Deferrable));
  }
  if (not_deferrable) {
    QV_TRY_VOID(advance());
    QV_TRY_VOID(advance());
    clause.deferrable = false;
  } else {
    QV_TRY(bool deferrable, accept_keyword(Keyword::Deferrable));
    if (deferrable) clause.deferrable = true;
  }
  if (clause.deferrable) {
    QV_TRY(bool initially, accept_keyword(Keyword::Initially));
    if (initially) {
      QV_TRY(bool deferred, accept_keyword(Keyword::Deferred));
      // INITIALLY needs DEFERRED or IMMEDIATE after it; the first stores true and the second
      // false.
      if (!deferred) QV_TRY_VOID(expect_keyword(Keyword::Immediate));
      clause.initially_deferred = deferred;
    }
  }
  return clause;
}

}  // namespace qv::sql
