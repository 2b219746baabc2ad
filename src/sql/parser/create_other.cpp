// CREATE INDEX (with an index method and its raw settings), CREATE VIEW,
// CREATE TRIGGER and CREATE VIRTUAL TABLE, and the raw argument capture that
// module arguments and index settings share.

#include "sql/parser/create_other.h"

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace grammar {
namespace {

// The text between two offsets without its leading and trailing blanks
// (space, tab, line feed, form feed, carriage return).
std::string trimmed(std::string_view sql, std::uint32_t start, std::uint32_t end) {
  // Guards the unsigned subtraction below, which would wrap if end were before start, and substr,
  // which throws when start is past the text. An end beyond the text needs no check, as substr
  // clamps the length.
  if (end <= start || start >= sql.size()) return {};
  std::string_view text = sql.substr(start, end - start);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// The clauses are accepted in one fixed order: ON table, USING method, columns, WITH (settings),
// WHERE. A WHERE written before WITH is therefore not taken as the filter followed by settings.
ParseResult<ParsedStatement> parse_create_index(Parser& p, bool unique) {
  ParsedStatement::CreateIndex index;
  index.unique = unique;
  QV_TRY_VOID(create_header(p, index));
  QV_TRY_VOID(p.expect_keyword(Keyword::On));
  QV_TRY(NameToken table, p.expect_name());
  index.table = table.name;
  QV_TRY(bool using_, p.accept_keyword(Keyword::Using));
  if (using_) {
    QV_TRY(NameToken method, p.expect_name());
    index.using_method = method.name;
  }
  QV_TRY(index.columns, p.parse_indexed_column_list());
  QV_TRY(bool settings, p.accept_keyword(Keyword::With));
  if (settings) {
    QV_TRY_VOID(p.expect_punct(Punct::LParen));
    // The capture stops in front of the closing parenthesis, which is why it is expected on the
    // next line. The settings stay raw text; nothing here interprets them.
    QV_TRY(index.settings, p.capture_arguments());
    QV_TRY_VOID(p.expect_punct(Punct::RParen));
  }
  QV_TRY(bool where, p.accept_keyword(Keyword::Where));
  if (where) {
    QV_TRY(ExprId filter, p.parse_expr());
    index.filter = filter;
  }
  return ParsedStatement(std::move(index));
}

ParseResult<ParsedStatement> parse_create_view(Parser& p, bool temporary) {
  ParsedStatement::CreateView view;
  view.temporary = temporary;
  QV_TRY_VOID(create_header(p, view));
  QV_TRY(bool columns, p.accept_punct(Punct::LParen));
  if (columns) {
    QV_TRY(view.columns, name_list(p));
    QV_TRY_VOID(p.expect_punct(Punct::RParen));
  }
  QV_TRY_VOID(p.expect_keyword(Keyword::As));
  QV_TRY(view.select, p.parse_select());
  return ParsedStatement(std::move(view));
}

ParseResult<ParsedStatement> parse_create_trigger(Parser& p, bool temporary) {
  ParsedStatement::CreateTrigger trigger;
  trigger.temporary = temporary;
  QV_TRY_VOID(create_header(p, trigger));

  // The time is optional. When no keyword matches, nothing is consumed, trigger.time keeps its
  // initial value and the same token is examined as the event.
  QV_TRY(Token time, p.peek());
  if (time.is_keyword(Keyword::Before)) {
    QV_TRY_VOID(p.advance());
    trigger.time = TriggerTime::Before;
  } else if (time.is_keyword(Keyword::After)) {
    QV_TRY_VOID(p.advance());
    trigger.time = TriggerTime::After;
  } else if (time.is_keyword(Keyword::Instead)) {
    QV_TRY_VOID(p.advance());
    QV_TRY_VOID(p.expect_keyword(Keyword::Of));
    trigger.time = TriggerTime::InsteadOf;
  }

  QV_TRY(Token event, p.peek());
  if (event.is_keyword(Keyword::Delete)) {
    QV_TRY_VOID(p.advance());
    trigger.event.value = TriggerEvent::Delete{};
  } else if (event.is_keyword(Keyword::Insert)) {
    QV_TRY_VOID(p.advance());
    trigger.event.value = TriggerEvent::Insert{};
  } else {
    // The last choice uses expect, so a token that is none of the three events fails here. Without
    // OF the column list keeps its initial value.
    QV_TRY_VOID(p.expect_keyword(Keyword::Update));
    TriggerEvent::Update update;
    QV_TRY(bool of, p.accept_keyword(Keyword::Of));
    if (of) {
      QV_TRY(update.columns, name_list(p));
    }
    trigger.event.value = std::move(update);
  }

  QV_TRY_VOID(p.expect_keyword(Keyword::On));
  QV_TRY(QualifiedName table, p.qualified_name());
  trigger.table_database = table.schema;
  trigger.table = table.name;
  QV_TRY(bool for_each, p.accept_keyword(Keyword::For));
  if (for_each) {
    QV_TRY_VOID(p.expect_keyword(Keyword::Each));
    QV_TRY_VOID(p.expect_keyword(Keyword::Row));
    trigger.for_each_row = true;
  }
  QV_TRY(bool when, p.accept_keyword(Keyword::When));
  if (when) {
    QV_TRY(ExprId condition, p.parse_expr());
    trigger.when = condition;
  }
  QV_TRY_VOID(p.expect_keyword(Keyword::Begin));
  // END is tested only where a statement could begin, so an END that closes a CASE is read as part
  // of its statement. Each statement needs its semicolon, the last one too: BEGIN SELECT 1; END
  // holds one statement, and BEGIN END is an error.
  while (true) {
    QV_TRY(bool end, p.at_keyword(Keyword::End));
    if (end) {
      if (trigger.body.empty()) return p.unexpected({"UPDATE", "INSERT", "DELETE", "SELECT"});
      QV_TRY_VOID(p.advance());
      break;
    }
    QV_TRY(ParsedStatement statement, p.parse_trigger_statement());
    trigger.body.push_back(std::move(statement));
    QV_TRY_VOID(p.expect_punct(Punct::Semicolon));
  }
  return ParsedStatement(std::move(trigger));
}

ParseResult<ParsedStatement> parse_create_virtual_table(Parser& p) {
  ParsedStatement::CreateVirtualTable table;
  QV_TRY_VOID(create_header(p, table));
  QV_TRY_VOID(p.expect_keyword(Keyword::Using));
  QV_TRY(NameToken module, p.expect_name());
  table.module = module.name;
  QV_TRY(bool open, p.accept_punct(Punct::LParen));
  if (open) {
    // An empty pair of parentheses is handled before the capture, which would otherwise return one
    // empty string. USING m and USING m() thus both leave the arguments untouched.
    QV_TRY(bool empty, p.accept_punct(Punct::RParen));
    if (!empty) {
      QV_TRY(table.arguments, p.capture_arguments());
      QV_TRY_VOID(p.expect_punct(Punct::RParen));
    }
  }
  return ParsedStatement(std::move(table));
}

}  // namespace grammar

// Splits raw text at the commas outside nested parentheses, using tokens only to find the cuts, so
// a comma inside a string literal does not split. The caller has consumed the opening parenthesis.
// From a, f(b, c), d) it returns "a", "f(b, c)" and "d".
ParseResult<std::vector<std::string>> Parser::capture_arguments() {
  std::vector<std::string> arguments;
  std::uint32_t start = grammar::here(*this);
  std::uint64_t depth = 0;
  while (true) {
    QV_TRY(Token t, peek());
    if (t.is_end()) return unexpected({")"});
    // Tested before advance(), so the closing parenthesis is left for the caller to consume.
    if (t.is(Punct::RParen) && depth == 0) {
      arguments.push_back(grammar::trimmed(text(), start, t.span.start));
      return arguments;
    }
    QV_TRY_VOID(advance());
    if (t.is(Punct::LParen)) {
      if (depth != UINT64_MAX) ++depth;
    } else if (t.is(Punct::RParen)) {
      // Cannot go below zero, because a closing parenthesis at depth 0 has already returned above.
      --depth;
    } else if (t.is(Punct::Comma) && depth == 0) {
      arguments.push_back(grammar::trimmed(text(), start, t.span.start));
      // The comma is already consumed, so the next argument starts behind it. Two commas in a row
      // produce an empty argument.
      start = grammar::here(*this);
    }
  }
}

}  // namespace qv::sql
