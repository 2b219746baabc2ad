/*
 * Changes stored CREATE texts by finding byte positions in them and building a new string around
 * those positions, so untouched bytes keep their spelling, spacing and comments. Adding and
 * dropping a column take their cut points from the parse or from a walk over the tokens. Renaming
 * a table runs a small state machine over the lexed tokens, collects the spans that name the
 * table, and hands them to `span_edit::apply` as one batch of replacements. The remaining
 * functions list the names a text mentions and check that a text still parses as a CREATE
 * statement.
 */
#include "catalog/rename.h"

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "catalog/alter_text.h"
#include "catalog/span_edit.h"
#include "catalog/stored_parse.h"
#include "sql/bound/schema_info.h"
#include "sql/lexer.h"

namespace qv::rename {
namespace {

using alter_text::LexedSql;
using sql::Punct;
using sql::TokenKind;

// Returns a view into the argument's bytes, so the result lives no longer than the text behind it.
// A blank-only text gives an empty view.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The separator goes in front of the new text, so `at` must be the offset of the token that ends
// the preceding entry. With "CREATE TABLE t(a)", at 16 and " b INT " this gives "CREATE TABLE t(a,
// b INT)".
std::string inserted(std::string_view sql, std::size_t at, std::string_view definition) {
  std::string out(sql.substr(0, at));
  out += ", ";
  out += trimmed(definition);
  out += sql.substr(at);
  return out;
}

bool is_name_token(const sql::Token& t) { return t.may_serve_as_name(); }

}  // namespace

std::string quoted(std::string_view name) { return sql::catalog_view::quoted_name(name); }

// Needs no parse: it counts parentheses in the token stream, where those inside strings and
// comments do not show up. A lexer error ends the walk like the end of the text does.
Result<std::string> add_column(std::string_view sql, std::string_view definition) {
  sql::Lexer lexer = sql::Lexer::at(sql, 0);
  std::size_t depth = 0;
  bool seen_open = false;
  for (;;) {
    auto token = lexer.next_token();
    if (!token || token->is_end()) break;
    if (token->is(Punct::LParen)) {
      ++depth;
      seen_open = true;
    } else if (token->is(Punct::RParen)) {
      // Depth 1 here means the ")" pairs with the outermost "(". In "t(a CHECK(a>0))" the first
      // ")" is met at depth 2 and is passed over; the second is met at depth 1 and takes the
      // insertion.
      if (seen_open && depth < 2) return inserted(sql, token->span.start, definition);
      if (depth > 0) --depth;
    }
  }
  return fail(DbError::detailed(code::kCorrupt, "a CREATE TABLE with no column list"));
}

// Puts the new text at the comma that leads to the constraints: "t(a, b, UNIQUE(a))" plus "c"
// becomes "t(a, b, c, UNIQUE(a))". A text that fails to parse is no error here, as the parenthesis
// count of `add_column` takes over.
Result<std::string> add_column_definition(std::string_view sql, std::string_view definition) {
  auto parsed = load::parse_stored_sql(sql, "CREATE TABLE");
  if (parsed) {
    const auto* create = parsed->statement.as<sql::ParsedStatement::CreateTable>();
    const auto* body = create != nullptr ? std::get_if<sql::TableBody::Columns>(&create->body.value) : nullptr;
    if (body != nullptr && !body->columns.empty() && !body->constraints.empty()) {
      // Starting at the end of the last column keeps commas inside its definition, as in
      // DECIMAL(10,2), from being taken for the separator.
      sql::Lexer lexer = sql::Lexer::at(sql, body->columns.back().span.end);
      for (;;) {
        auto token = lexer.next_token();
        if (!token || token->is_end()) break;
        if (token->is(Punct::Comma)) return inserted(sql, token->span.start, definition);
      }
    }
  }
  return add_column(sql, definition);
}

Result<std::string> drop_column(std::string_view sql, std::uint32_t position) {
  QV_TRY(sql::StatementParse parsed, load::parse_stored_sql(sql, "CREATE TABLE"));
  const auto* create = parsed.statement.as<sql::ParsedStatement::CreateTable>();
  const auto* body = create != nullptr ? std::get_if<sql::TableBody::Columns>(&create->body.value) : nullptr;
  if (body == nullptr) return fail(load::schema_error(code::kCorrupt, "the schema SQL for this table is not a CREATE TABLE"));
  if (position >= body->columns.size()) {
    return fail(load::schema_error(code::kCorrupt, "the column to drop is not in the schema"));
  }
  const sql::Span column = body->columns[position].span;
  std::string out;
  // Cutting up to the start of the next column takes the comma along with whatever stands between
  // the two: dropping position 1 of "t(a, b, c)" leaves "t(a, c)".
  if (position + 1 < body->columns.size()) {
    out.append(sql.substr(0, column.start));
    out.append(sql.substr(body->columns[position + 1].span.start));
    return out;
  }
  // The last column: its separating comma is the token right before it (a
  // comma inside a comment there is not taken for it).
  std::size_t keep = column.start;
  // Start of the first token after the column. Comments and blanks between the column and that
  // token go with it; if no such token is found, copying resumes at the column's own end.
  std::optional<std::size_t> resume;
  sql::Lexer lexer = sql::Lexer::at(sql, 0);
  for (;;) {
    auto token = lexer.next_token();
    if (!token || token->is_end()) break;
    if (token->span.end <= column.start) {
      // Overwritten for each token ahead of the column, so the last one before it decides. In
      // "t(a, b)" that is the comma, and dropping b leaves "t(a)".
      keep = token->is(Punct::Comma) ? token->span.start : column.start;
    } else if (token->span.start >= column.end) {
      resume = token->span.start;
      break;
    }
  }
  out.append(sql.substr(0, keep));
  out.append(sql.substr(resume.value_or(column.end)));
  return out;
}

// `state` says what a name would mean if it came next; keywords and punctuation set it, and a name
// uses it up. Matching names are recorded with their kind first and filtered by the two flags at
// the end.
Result<std::string> rewrite_table(std::string_view text, std::string_view old_name, std::string_view new_name,
                                  bool foreign_key_targets, bool body_references) {
  enum class Statement { Other, Index, Trigger };
  enum class State { None, OwnName, ForeignKeyTarget, BodyReference };
  struct Occurrence {
    sql::Span span;
    State kind;
  };

  const std::string old = alter_text::folded(old_name);
  QV_TRY(LexedSql sql, alter_text::lex_schema_sql(text));
  const std::size_t n = sql.size();

  Statement statement = Statement::Other;
  // The kind of statement decides what ON means below. Looking at the first few tokens is enough
  // to get past words such as TEMP or UNIQUE, and stopping at VIEW or TABLE leaves it as Other.
  for (std::size_t i = 0; i < n && i < 6; ++i) {
    if (sql.is_bare(i, "view") || sql.is_bare(i, "table")) break;
    if (sql.is_bare(i, "index")) {
      statement = Statement::Index;
      break;
    }
    if (sql.is_bare(i, "trigger")) {
      statement = Statement::Trigger;
      break;
    }
  }

  State state = State::None;
  // One flag per open parenthesis, plus a bottom one that stays: whether a comma at that level
  // leads to another table of a FROM list. In "FROM a, b WHERE" the flag is true at the comma and
  // false again after WHERE.
  std::vector<bool> from_levels{false};
  bool on_seen = false;
  bool used_as_alias = false;
  std::vector<Occurrence> occurrences;
  std::vector<sql::Span> qualifiers;

  auto prev_is = [&](std::size_t i, std::string_view word) { return i > 0 && sql.is_bare(i - 1, word); };
  auto is_conflict_word = [&](std::size_t i) {
    return sql.is_bare(i, "abort") || sql.is_bare(i, "fail") || sql.is_bare(i, "ignore") ||
           sql.is_bare(i, "replace") || sql.is_bare(i, "rollback");
  };

  for (std::size_t i = 0; i < n; ++i) {
    const sql::Token& t = sql.tokens[i];
    if (t.kind == TokenKind::Keyword && !t.keyword().may_be_name()) {
      const std::string word = alter_text::folded(t.text(text));
      if (word == "on") {
        // The first ON outside parentheses in an index or trigger precedes the table it belongs
        // to. Later ones, such as join conditions in a trigger body, name no table.
        if (statement != Statement::Other && !on_seen && from_levels.size() == 1) {
          on_seen = true;
          state = State::OwnName;
        } else {
          state = State::None;
        }
      } else if (word == "or") {
        // In UPDATE OR REPLACE t the expectation set by UPDATE has to survive the OR.
        if (!prev_is(i, "update")) state = State::None;
      } else if (word == "table") {
        state = i < 6 ? State::OwnName : State::None;
      } else if (word == "exists") {
        // Takes the EXISTS of IF NOT EXISTS near the start; an EXISTS (SELECT ...) further on
        // expects no name.
        state = i < 10 && prev_is(i, "not") ? State::OwnName : State::None;
      } else if (word == "from") {
        from_levels.back() = true;
        state = State::BodyReference;
      } else if (word == "join" || word == "into" || word == "update") {
        state = State::BodyReference;
      } else if (word == "references") {
        state = State::ForeignKeyTarget;
      } else if (word == "set" || word == "group" || word == "limit" || word == "order" || word == "union" ||
                 word == "where" || word == "except" || word == "having" || word == "select" ||
                 word == "values" || word == "intersect" || word == "returning") {
        from_levels.back() = false;
        state = State::None;
      } else if (state != State::None && prev_is(i, "or") && is_conflict_word(i)) {
        // UPDATE OR ROLLBACK t: the table name still follows.
        state = State::BodyReference;
      } else {
        state = State::None;
      }
      continue;
    }
    if (t.kind == TokenKind::Punct) {
      if (t.is(Punct::LParen)) {
        // A parenthesis where a table is expected holds a join or a subquery. The state carries
        // over, so t is found in "FROM (t JOIN u)"; a SELECT inside clears it.
        if (state == State::BodyReference) {
          from_levels.push_back(true);
        } else {
          from_levels.push_back(false);
          state = State::None;
        }
      } else if (t.is(Punct::RParen)) {
        if (from_levels.size() > 1) from_levels.pop_back();
        state = State::None;
      } else if (t.is(Punct::Comma)) {
        state = from_levels.back() ? State::BodyReference : State::None;
      } else if (t.is(Punct::Semicolon)) {
        from_levels.assign(1, false);
        state = State::None;
      } else if (!t.is(Punct::Dot)) {
        state = State::None;
      }
      continue;
    }
    if (!is_name_token(t)) {
      state = State::None;
      continue;
    }
    const bool matches = alter_text::token_name(sql, i) == old;
    const bool before_dot = sql.is_punct(i + 1, Punct::Dot);
    if (state != State::None) {
      // The dot leaves the state alone, so in main.t the name after it is still judged as the
      // table.
      if (before_dot) continue;  // a schema name before the table's
      if (matches) occurrences.push_back({t.span, state});
      // A conflict word that may also serve as a name arrives here, not in the keyword branch, and
      // must not use up the expectation: in UPDATE OR REPLACE t the table is still to come.
      state = prev_is(i, "or") && is_conflict_word(i) ? State::BodyReference : State::None;
      continue;
    }
    // The excluded pseudo-table of an upsert is left alone: it names no table.
    if (matches && before_dot) {
      const bool after_qualified =
          i >= 1 && sql.is_punct(i - 1, Punct::Dot) && !(i >= 2 && is_name_token(sql.tokens[i - 2]));
      if (!after_qualified) qualifiers.push_back(t.span);
    }
    // An alias with AS, or one written right after its table ("FROM u t").
    if (matches && (prev_is(i, "as") || (!before_dot && i > 0 && sql.tokens[i - 1].kind == TokenKind::Identifier))) {
      used_as_alias = true;
    }
  }

  // Once the old name is an alias somewhere, t.a may mean that alias: in "SELECT t.a FROM u AS t"
  // the qualifier has to stay. The test covers the whole text, so one such alias keeps all
  // qualifiers as they are.
  if (!used_as_alias) {
    for (const sql::Span& q : qualifiers) occurrences.push_back({q, State::BodyReference});
  }
  // Qualifiers were appended after the table names, so the list is put back in text order.
  std::stable_sort(occurrences.begin(), occurrences.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.span.start < b.span.start; });
  const std::string replacement = quoted(new_name);
  std::vector<span_edit::Replacement> edits;
  for (const Occurrence& o : occurrences) {
    // The entry's own name passes both filters. Renaming t in "c(x REFERENCES t(a))" changes
    // nothing when `foreign_key_targets` is false.
    if (o.kind == State::ForeignKeyTarget && !foreign_key_targets) continue;
    if (o.kind == State::BodyReference && !body_references) continue;
    edits.push_back({o.span, replacement});
  }
  return span_edit::apply(text, edits);
}

// Judges by the preceding token alone, so the answer is a list of candidates: in "JOIN u ON x = y"
// both u and x are listed. Names come in order of first appearance.
std::vector<std::string> referenced_tables(std::string_view text) {
  std::vector<std::string> out;
  sql::Lexer lexer = sql::Lexer::at(text, 0);
  std::string previous;
  for (;;) {
    auto token = lexer.next_token();
    if (!token || token->is_end()) break;
    if (token->kind == TokenKind::Identifier &&
        (previous == "from" || previous == "join" || previous == "into" || previous == "on" || previous == "update")) {
      std::string name = alter_text::folded(sql::lexer::identifier_text(text, *token).view());
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    // Kept as written, quotes included, so a quoted "from" does not count as the keyword.
    previous = alter_text::folded(token->text(text));
  }
  return out;
}

// Parses the first statement with the default limits and hands the text back unchanged. The
// parser's message is passed on inside the CORRUPT error.
Result<std::string> reparsed(std::string text) {
  const Limits limits = Limits::defaults();
  auto parsed = sql::parser::parse_next_statement(text, 0, limits);
  if (!parsed) {
    return fail(DbError::detailed(code::kCorrupt, "the rewritten schema does not parse: " + parsed.error().message()));
  }
  using Kind = sql::ParsedStatement::Kind;
  const Kind kind = parsed->statement.kind();
  if (kind != Kind::CreateTable && kind != Kind::CreateIndex && kind != Kind::CreateView && kind != Kind::CreateTrigger) {
    return fail(DbError::detailed(code::kCorrupt, "the rewritten schema is not a CREATE"));
  }
  return text;
}

}  // namespace qv::rename
