/*
 * Edits stored CREATE TABLE text by token position. lex_schema_sql produces the tokens,
 * split_table_body cuts the column list into elements, and column_constraints cuts one column into
 * constraints, with indexes that refer to the same LexedSql throughout. The set and drop functions
 * run that chain, pick a token range and splice the source text around it through byte spans.
 * Ranges are inclusive at both ends, and each edit returns a new string, so its result has to be
 * lexed again before a further edit.
 */
#include "catalog/alter_text.h"

#include <algorithm>

#include "base/error.h"
#include "sql/bound/schema_info.h"
#include "sql/lexer.h"

namespace qv::alter_text {
namespace {

using sql::Punct;
using sql::TokenKind;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The ")" that closes the "(" at `open`, looking no further than `limit`.
std::optional<std::size_t> closing_paren(const LexedSql& sql, std::size_t open, std::size_t limit) {
  // Counting starts at the opening token itself, so depth is 1 after the first step and returns to
  // 0 at its partner; nested pairs cancel out in between.
  std::size_t depth = 0;
  for (std::size_t i = open; i <= limit && i < sql.size(); ++i) {
    if (sql.is_punct(i, Punct::LParen)) {
      ++depth;
    } else if (sql.is_punct(i, Punct::RParen)) {
      if (depth > 0) --depth;
      if (depth == 0) return i;
    }
  }
  return std::nullopt;
}

// The last token of an ON CONFLICT clause right after `at`, or `at` itself.
std::size_t past_on_conflict(const LexedSql& sql, std::size_t at, std::size_t limit) {
  // The clause is three tokens, ON, CONFLICT and the action word, and it counts only when the
  // third still lies within the limit.
  if (at + 3 <= limit && sql.is_bare(at + 1, "on") && sql.is_bare(at + 2, "conflict")) return at + 3;
  return at;
}

// The last token of the foreign-key clause that starts at REFERENCES.
std::size_t foreign_key_end(const LexedSql& sql, std::size_t at, std::size_t limit) {
  std::size_t last = at + 1;  // the parent table
  if (last + 1 <= limit && sql.is_punct(last + 1, Punct::LParen)) {
    last = closing_paren(sql, last + 1, limit).value_or(limit);
  }
  // The ON, MATCH and DEFERRABLE parts may come in any order and number, so the loop takes one
  // part per turn until a token starts none of them.
  for (;;) {
    const std::size_t next = last + 1;
    if (next > limit) break;
    if (sql.is_bare(next, "on") && (sql.is_bare(next + 1, "update") || sql.is_bare(next + 1, "delete"))) {
      last = next + 2;
      // CASCADE and RESTRICT are one word, but NO ACTION and SET NULL are two, so the end moves
      // one token further for those.
      if (sql.is_bare(last, "no") || sql.is_bare(last, "set")) ++last;
      continue;
    }
    std::size_t deferrable = 0;
    if (sql.is_bare(next, "not") && sql.is_bare(next + 1, "deferrable")) {
      deferrable = next + 1;
    } else if (sql.is_bare(next, "deferrable")) {
      deferrable = next;
    } else if (sql.is_bare(next, "match")) {
      last = next + 1;
      continue;
    } else {
      break;
    }
    last = deferrable;
    if (sql.is_bare(last + 1, "initially")) last += 2;
  }
  // This index may lie beyond the limit when the text stops in mid-clause; column_constraints
  // clamps it.
  return last;
}

// The end of a GENERATED ALWAYS AS (...) or AS (...) clause.
std::size_t generated_end(const LexedSql& sql, std::size_t at, std::size_t limit) {
  // Skips the words before the expression, such as GENERATED ALWAYS AS, by looking for the first
  // parenthesis. Without one the clause is just its keyword.
  for (std::size_t i = at; i <= limit; ++i) {
    if (!sql.is_punct(i, Punct::LParen)) continue;
    std::size_t last = closing_paren(sql, i, limit).value_or(limit);
    if (last + 1 <= limit && (sql.is_bare(last + 1, "virtual") || sql.is_bare(last + 1, "stored"))) ++last;
    return last;
  }
  return at;
}

}  // namespace

std::string_view LexedSql::token_text(std::size_t i) const { return i < tokens.size() ? tokens[i].text(text) : ""; }

// Only the token is lower-cased in the comparison, so the word passed in must already be lower
// case. An index past the end gives false, which lets callers look ahead without a bounds check.
bool LexedSql::is_bare(std::size_t i, std::string_view lower) const {
  if (i >= tokens.size()) return false;
  const sql::Token& t = tokens[i];
  // A quoted identifier is refused, so a name written as "check" is not mistaken for the keyword.
  if (t.kind != TokenKind::Keyword && !(t.kind == TokenKind::Identifier && t.quote == sql::Quote::Bare)) return false;
  const std::string_view word = t.text(text);
  if (word.size() != lower.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = word[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

bool LexedSql::is_punct(std::size_t i, sql::Punct punct) const { return i < tokens.size() && tokens[i].is(punct); }

Result<LexedSql> lex_schema_sql(std::string_view text) {
  // The result keeps a view of the text, not a copy, so the caller's text must outlive it.
  LexedSql out{text, {}};
  sql::Lexer lexer = sql::Lexer::at(text, 0);
  for (;;) {
    auto token = lexer.next_token();
    if (!token) {
      std::string detail = "schema SQL does not lex: LexError { offset: ";
      detail += std::to_string(token.error().offset);
      detail += ", kind: ";
      detail += sql::lex_error_kind_name(token.error().kind);
      detail += " }";
      return fail(DbError::detailed(code::kCorrupt, std::move(detail)));
    }
    if (token->is_end()) break;
    out.tokens.push_back(*token);
  }
  return out;
}

std::string folded(std::string_view text) { return sql::fold_name(text); }

std::optional<std::string> token_name(const LexedSql& sql, std::size_t i) {
  if (i >= sql.size()) return std::nullopt;
  const sql::Token& t = sql.tokens[i];
  if (t.kind == TokenKind::Identifier || t.kind == TokenKind::Keyword) {
    return folded(sql::lexer::identifier_text(sql.text, t).view());
  }
  if (t.kind == TokenKind::String) {
    const std::string_view raw = t.text(sql.text);
    return folded(raw.size() < 2 ? std::string_view{} : raw.substr(1, raw.size() - 2));
  }
  return std::nullopt;
}

// Works in two passes: the first finds the element borders, the second marks which elements are
// table constraints. Text without an opening parenthesis gives an empty list.
std::vector<BodyElement> split_table_body(const LexedSql& sql) {
  std::vector<BodyElement> elements;
  std::size_t open = 0;
  while (open < sql.size() && !sql.is_punct(open, Punct::LParen)) ++open;
  if (open == sql.size()) return elements;
  std::size_t depth = 0;
  std::size_t begin = open + 1;
  auto close = [&](std::size_t end) {  // the element of tokens [begin, end)
    // The end token is the comma or parenthesis itself, hence the minus one. An element with no
    // tokens is not recorded, but the start still moves on.
    if (end > begin) elements.push_back(BodyElement{begin, end - 1, false});
    begin = end + 1;
  };
  bool closed = false;
  for (std::size_t i = open + 1; i < sql.size() && !closed; ++i) {
    if (sql.is_punct(i, Punct::LParen)) {
      ++depth;
    } else if (sql.is_punct(i, Punct::RParen)) {
      // The outer parenthesis is not counted, so a closing one at depth 0 ends the column list. In
      // DECIMAL(10,2) the comma sits at depth 1 and does not split the column.
      if (depth == 0) {
        close(i);
        closed = true;
      } else {
        --depth;
      }
    } else if (depth == 0 && sql.is_punct(i, Punct::Comma)) {
      close(i);
    }
  }
  // An element still open when the text ends is dropped.
  auto is_constraint_word = [&](std::size_t i) {
    return sql.is_bare(i, "check") || sql.is_bare(i, "unique") || sql.is_bare(i, "foreign") ||
           sql.is_bare(i, "primary");
  };
  for (BodyElement& e : elements) {
    // A named constraint has its keyword two tokens on, after CONSTRAINT and the name. Requiring
    // that keyword tells it from a column that is merely called constraint.
    e.table_constraint = is_constraint_word(e.first) || (sql.is_bare(e.first, "constraint") && is_constraint_word(e.first + 2));
  }
  return elements;
}

std::optional<BodyElement> column_element(const std::vector<BodyElement>& elements, std::uint32_t n) {
  std::uint32_t seen = 0;
  for (const BodyElement& e : elements) {
    // Table constraints do not use up a number: column 1 counts definitions only, whatever stands
    // between them.
    if (e.table_constraint) continue;
    if (seen == n) return e;
    ++seen;
  }
  return std::nullopt;
}

// Scans the column from left to right and jumps past each constraint it recognises, so words
// inside a CHECK or DEFAULT expression are not read as constraints of their own.
std::vector<ColumnConstraint> column_constraints(const LexedSql& sql, const BodyElement& column) {
  std::vector<ColumnConstraint> out;
  const std::size_t limit = column.last;
  std::size_t depth = 0;
  // The column's name is skipped, since a name that is also a keyword would otherwise look like a
  // constraint.
  std::size_t i = column.first + 1;
  while (i <= limit) {
    // Parentheses met here belong to no recognised constraint, for example the length in
    // VARCHAR(10); what they enclose is passed over.
    if (sql.is_punct(i, Punct::LParen)) {
      ++depth;
      ++i;
      continue;
    }
    if (sql.is_punct(i, Punct::RParen)) {
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    const sql::Token& t = sql.tokens[i];
    const bool bare_word =
        t.kind == TokenKind::Keyword || (t.kind == TokenKind::Identifier && t.quote == sql::Quote::Bare);
    if (depth > 0 || !bare_word) {
      ++i;
      continue;
    }
    ColumnConstraint c;
    // The range starts at CONSTRAINT, so removing it takes the name away too.
    c.first = i;
    std::size_t kw = i;
    if (sql.is_bare(i, "constraint")) {
      c.name = i + 1;
      kw = i + 2;
    }
    std::optional<std::size_t> last;
    if (kw > limit) {
      // CONSTRAINT and its name end the column: nothing to record.
    } else if (sql.is_bare(kw, "not") && kw + 1 <= limit && sql.is_bare(kw + 1, "null")) {
      c.kind = ConstraintKind::NotNull;
      last = past_on_conflict(sql, kw + 1, limit);
    } else if (sql.is_bare(kw, "null")) {
      // A plain NULL keeps the kind Other but is still recorded, so a name given to it can be
      // found.
      last = kw;
    } else if (sql.is_bare(kw, "check")) {
      c.kind = ConstraintKind::Check;
      if (sql.is_punct(kw + 1, Punct::LParen)) {
        last = closing_paren(sql, kw + 1, limit).value_or(kw + 1);
      } else {
        last = kw;
      }
    } else if (sql.is_bare(kw, "unique")) {
      last = past_on_conflict(sql, kw, limit);
    } else if (sql.is_bare(kw, "collate")) {
      c.kind = ConstraintKind::Collate;
      last = kw + 1;
    } else if (sql.is_bare(kw, "default")) {
      c.kind = ConstraintKind::Default;
      if (sql.is_punct(kw + 1, Punct::LParen)) {
        last = closing_paren(sql, kw + 1, limit).value_or(limit);
      } else if (sql.is_punct(kw + 1, Punct::Plus) || sql.is_punct(kw + 1, Punct::Minus)) {
        last = kw + 2;
      } else {
        last = kw + 1;
      }
    } else if (sql.is_bare(kw, "primary")) {
      // Each optional part pushes the end along in grammar order: PRIMARY KEY DESC AUTOINCREMENT
      // ends at kw + 3.
      std::size_t end = kw + 1;  // KEY
      if (sql.is_bare(end + 1, "asc") || sql.is_bare(end + 1, "desc")) ++end;
      end = past_on_conflict(sql, end, limit);
      if (sql.is_bare(end + 1, "autoincrement")) ++end;
      last = end;
    } else if (sql.is_bare(kw, "generated") || sql.is_bare(kw, "as")) {
      last = generated_end(sql, kw, limit);
    } else if (sql.is_bare(kw, "references")) {
      last = foreign_key_end(sql, kw, limit);
    }
    if (!last) {
      ++i;  // a type word, KEY and the like
      continue;
    }
    // The branches may point past the column, so the end is held within it. It is also kept from
    // falling before the start, which guarantees that the scan moves forward.
    c.last = std::min(*last, limit);
    if (c.last < c.first) c.last = c.first;
    out.push_back(c);
    i = c.last + 1;
  }
  return out;
}

// Taking NOT NULL out of "a INT NOT NULL, b" keeps the text through INT and resumes at the comma,
// giving "a INT, b". With UNIQUE in place of the comma, the single space keeps the words apart.
std::string remove_tokens(const LexedSql& sql, std::size_t first, std::size_t last) {
  std::string out;
  if (first > 0) out.append(sql.text.substr(0, sql.tokens[first - 1].span.end));
  const std::size_t after = last + 1;
  if (!(sql.is_punct(after, Punct::Comma) || sql.is_punct(after, Punct::RParen))) out.push_back(' ');
  if (after < sql.size()) out.append(sql.text.substr(sql.tokens[after].span.start));
  return out;
}

std::string remove_element(const LexedSql& sql, const std::vector<BodyElement>& elements, std::size_t index) {
  const BodyElement& e = elements[index];
  std::string out;
  if (index + 1 < elements.size()) {
    // Cutting from this element's start to the next one's start removes the comma and the spacing
    // between them in one step.
    out.append(sql.text.substr(0, sql.tokens[e.first].span.start));
    out.append(sql.text.substr(sql.tokens[elements[index + 1].first].span.start));
    return out;
  }
  // The last element takes its separating comma with it; an only element
  // keeps the "(" before it.
  const std::size_t keep_through = index > 0 ? e.first - 2 : e.first - 1;
  // In "(a, CHECK (x))" the second element is dropped by keeping the text through a, two tokens
  // before CHECK, and resuming at the outer parenthesis, which gives "(a)".
  out.append(sql.text.substr(0, sql.tokens[keep_through].span.end));
  if (e.last + 1 < sql.size()) out.append(sql.text.substr(sql.tokens[e.last + 1].span.start));
  return out;
}

Result<std::optional<std::string>> set_not_null(std::string_view text, std::uint32_t column,
                                                std::string_view constraint) {
  QV_TRY(LexedSql sql, lex_schema_sql(text));
  const auto element = column_element(split_table_body(sql), column);
  if (!element) return std::optional<std::string>{};
  for (const ColumnConstraint& c : column_constraints(sql, *element)) {
    if (c.kind == ConstraintKind::NotNull) return std::optional<std::string>{};
  }
  // The insertion point is the start of the comma or parenthesis after the column: "a INT, b"
  // becomes "a INT NOT NULL, b".
  const std::size_t at = element->last + 1 < sql.size() ? sql.tokens[element->last + 1].span.start : text.size();
  std::string out(text.substr(0, at));
  out.push_back(' ');
  out.append(constraint);
  out.append(text.substr(at));
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> drop_not_null(std::string_view text, std::uint32_t column) {
  QV_TRY(LexedSql sql, lex_schema_sql(text));
  const auto element = column_element(split_table_body(sql), column);
  if (!element) return std::optional<std::string>{};
  for (const ColumnConstraint& c : column_constraints(sql, *element)) {
    if (c.kind == ConstraintKind::NotNull) return std::optional<std::string>(remove_tokens(sql, c.first, c.last));
  }
  return std::optional<std::string>{};
}

Result<DropOutcome> drop_constraint(std::string_view text, std::string_view name) {
  QV_TRY(LexedSql sql, lex_schema_sql(text));
  const std::vector<BodyElement> elements = split_table_body(sql);
  for (std::size_t k = 0; k < elements.size(); ++k) {
    const BodyElement& e = elements[k];
    if (e.table_constraint) {
      // A token that cannot be a name yields no value, which never equals the requested name. The
      // first match in text order decides the outcome, and the search stops there.
      if (!sql.is_bare(e.first, "constraint") || token_name(sql, e.first + 1) != name) continue;
      // Of the table constraints only CHECK can go; a match on a named key, unique or foreign-key
      // constraint is reported as not droppable.
      if (sql.is_bare(e.first + 2, "check")) return DropOutcome{DropOutcome::Kind::Edited, remove_element(sql, elements, k)};
      return DropOutcome{DropOutcome::Kind::NotDroppable, {}};
    }
    for (const ColumnConstraint& c : column_constraints(sql, e)) {
      if (!c.name || token_name(sql, *c.name) != name) continue;
      switch (c.kind) {
        case ConstraintKind::NotNull:
        case ConstraintKind::Check:
          return DropOutcome{DropOutcome::Kind::Edited, remove_tokens(sql, c.first, c.last)};
        case ConstraintKind::Default:
        case ConstraintKind::Collate: {
          // Only CONSTRAINT and the name are cut while the clause stays in force: "CONSTRAINT d
          // DEFAULT 5" becomes "DEFAULT 5". A recorded kind implies a keyword after the name, so
          // the token index is valid.
          std::string out(text.substr(0, sql.tokens[c.first].span.start));
          out.append(text.substr(sql.tokens[*c.name + 1].span.start));
          return DropOutcome{DropOutcome::Kind::Edited, std::move(out)};
        }
        case ConstraintKind::Other:
          return DropOutcome{DropOutcome::Kind::NotDroppable, {}};
      }
    }
  }
  return DropOutcome{DropOutcome::Kind::NotFound, {}};
}

Result<std::vector<std::string>> constraint_names(std::string_view text) {
  QV_TRY(LexedSql sql, lex_schema_sql(text));
  std::vector<std::string> names;
  for (const BodyElement& e : split_table_body(sql)) {
    if (e.table_constraint) {
      if (!sql.is_bare(e.first, "constraint")) continue;
      if (auto n = token_name(sql, e.first + 1)) names.push_back(std::move(*n));
      continue;
    }
    for (const ColumnConstraint& c : column_constraints(sql, e)) {
      if (!c.name) continue;
      if (auto n = token_name(sql, *c.name)) names.push_back(std::move(*n));
    }
  }
  return names;
}

std::string trimmed_span(std::string_view text, std::uint32_t start, std::uint32_t end) {
  // Testing both bounds first keeps the subtraction from wrapping and the substring within the
  // text.
  if (start > end || end > text.size()) return {};
  std::string_view s = text.substr(start, end - start);
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace qv::alter_text
