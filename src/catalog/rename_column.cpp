// Column renames: token scans for tables and indexes, and for views and
// triggers a resolution of every column reference against the FROM sources of
// its scope, so that only references that surely mean the renamed column of
// the altered table change.

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "catalog/alter_text.h"
#include "catalog/rename.h"
#include "catalog/span_edit.h"
#include "catalog/stored_parse.h"

namespace qv::rename {
namespace {

using alter_text::LexedSql;
using sql::Punct;
using sql::TokenKind;

// Equal bounds count as inside, so a span contains itself.
bool contains(sql::Span outer, sql::Span inner) { return outer.start <= inner.start && inner.end <= outer.end; }
// An inverted span has width 0; a plain subtraction would wrap to a huge unsigned number.
std::uint64_t width(sql::Span s) { return s.end >= s.start ? s.end - s.start : 0; }

// Finds column names by their neighbouring tokens, without a parse. It keeps references to the
// lexed text and the rename, so both must outlive it.
class ColumnScan {
 public:
  ColumnScan(const LexedSql& sql, const ColumnRename& rename) : sql_(sql), rename_(rename) {}

  // An index past the end answers false, so callers may probe neighbours without checking the
  // range. The token's name is compared with the lower-cased `old_column`.
  bool names_old(std::size_t i) const {
    return i < sql_.size() && sql_.tokens[i].may_serve_as_name() && alter_text::token_name(sql_, i) == rename_.old_column;
  }
  bool names_table(std::size_t i) const {
    return i < sql_.size() && sql_.tokens[i].may_serve_as_name() && alter_text::token_name(sql_, i) == rename_.table;
  }

  // REFERENCES tbl(cols): the old column inside the list when tbl is the
  // altered table. Answers the index to continue from.
  std::size_t foreign_key_columns(std::size_t at, std::vector<sql::Span>& out) const {
    std::size_t table = at + 1;
    // Skips a schema name, as in REFERENCES main.t(a).
    if (sql_.is_punct(table + 1, Punct::Dot)) table += 2;
    std::size_t next = table + 1;
    // REFERENCES t without a list names no column; scanning goes on right after the table.
    if (!sql_.is_punct(next, Punct::LParen)) return next;
    const bool ours = names_table(table);
    std::size_t i = next + 1;
    for (; i < sql_.size() && !sql_.is_punct(i, Punct::RParen); ++i) {
      if (ours && names_old(i)) out.push_back(sql_.tokens[i].span);
    }
    // One past the ")". For the tokens REFERENCES t ( a , b ) numbered from 0, the list is read
    // from 3, the ")" is 6 and the answer is 7.
    return i + 1;
  }

  // ( name, name ... ): the names right after "(" or "," up to the first ")".
  void name_list(std::size_t after, std::vector<sql::Span>& out, std::size_t limit) const {
    if (!sql_.is_punct(after + 1, Punct::LParen)) return;
    for (std::size_t i = after + 2; i < sql_.size() && i <= limit && !sql_.is_punct(i, Punct::RParen); ++i) {
      // Looking at the token before keeps out words that follow a name inside an entry, such as a
      // collation in (b COLLATE a).
      if ((sql_.is_punct(i - 1, Punct::LParen) || sql_.is_punct(i - 1, Punct::Comma)) && names_old(i)) {
        out.push_back(sql_.tokens[i].span);
      }
    }
  }

  // Every mention of the column in a table's or an index's own text.
  std::vector<sql::Span> column_references() const {
    std::vector<sql::Span> out;
    for (std::size_t i = 0; i < sql_.size();) {
      if (sql_.is_bare(i, "references")) {
        // Jumping past the list matters: in "x REFERENCES u(a)" the a belongs to u, and the
        // general test below would take it because it follows a parenthesis.
        i = foreign_key_columns(i, out);
        continue;
      }
      if (names_old(i) && taken_after(i)) out.push_back(sql_.tokens[i].span);
      ++i;
    }
    return out;
  }

  // Only the REFERENCES lists that point at the altered table.
  std::vector<sql::Span> foreign_key_lists() const {
    std::vector<sql::Span> out;
    for (std::size_t i = 0; i < sql_.size();) {
      if (sql_.is_bare(i, "references")) {
        i = foreign_key_columns(i, out);
      } else {
        ++i;
      }
    }
    return out;
  }

  const LexedSql& sql() const { return sql_; }

 private:
  // Whether a name equal to the old column is a reference, judged by the
  // token before it.
  bool taken_after(std::size_t i) const {
    if (i == 0) return false;
    const sql::Token& before = sql_.tokens[i - 1];
    // A qualified name counts when its qualifier is the altered table.
    if (before.is(Punct::Dot)) return i >= 2 && names_table(i - 2);
    if (before.kind == TokenKind::Keyword) {
      // After these words comes an alias, a collation or the name of a schema object or
      // constraint, not a column. After other keywords, such as CHECK or AND, the name is taken.
      for (std::string_view word : {"as", "view", "index", "table", "exists", "collate", "trigger", "constraint"}) {
        if (sql_.is_bare(i - 1, word)) return false;
      }
      return true;
    }
    // A name right after an identifier is a type or similar: in "t(b a, a INT)" the first a is the
    // type of b and stays, while the second follows a comma and is taken.
    return before.kind != TokenKind::Identifier;
  }

  const LexedSql& sql_;
  const ColumnRename& rename_;
};

// One entry a column reference can resolve to: a FROM term, or the target or `excluded` of an
// INSERT.
struct Source {
  // What a qualifier is compared with: the alias if there is one, else the table name. Empty for a
  // subquery without an alias.
  std::string label;
  // The stored table behind the source; unset for a CTE, a table with arguments or a subquery,
  // which therefore never equals the altered table.
  std::optional<std::string> base;
  // Unset means the columns are unknown, which is not the same as an empty list: an unknown source
  // may supply any name.
  std::optional<std::vector<std::string>> columns;
  // Index into the resolver's `scopes_`.
  std::size_t scope = 0;
};

// Column references of a view or trigger, resolved against FROM sources.
class Resolver {
 public:
  Resolver(const sql::Ast& ast, const LexedSql& sql, const ColumnRename& rename)
      : ast_(ast), sql_(sql), rename_(rename) {}

  // Scopes are only appended, so the returned index stays valid.
  std::size_t add_scope(sql::Span span) {
    scopes_.push_back(span);
    return scopes_.size() - 1;
  }

  // The names go into one list for the whole text, without regard to where each CTE is visible.
  // They have to be in place before `collect_sources` looks at the FROM terms.
  void add_cte_names(const sql::With& with) {
    for (const auto& cte : with.ctes) ctes_.push_back(std::string(ast_.folded(cte.name)));
  }

  // The order of the three loops matters: a table name is checked against the CTE names, and a
  // term is filed under the smallest scope known at that moment. Scopes of trigger statements must
  // therefore be added before this call.
  void collect_sources() {
    for (const sql::Select& select : ast_.selects()) add_cte_names(select.with);
    for (const sql::SelectCore& core : ast_.cores()) add_scope(core.span);
    for (const sql::FromTerm& term : ast_.from_terms()) {
      const auto scope = innermost(term.span);
      if (!scope) continue;
      Source source;
      source.scope = *scope;
      if (const auto* table = std::get_if<sql::FromSource::Table>(&term.source.value)) {
        const std::string name(ast_.folded(table->name));
        source.label = term.alias ? std::string(ast_.folded(*term.alias)) : name;
        const bool is_cte = std::find(ctes_.begin(), ctes_.end(), name) != ctes_.end();
        // A name that is a CTE or takes arguments does not stand for a stored table, so its base
        // and columns stay unset even if a table has the same name.
        if (!is_cte && !table->arguments) {
          source.base = name;
          source.columns = columns_of(name);
        }
      } else if (std::holds_alternative<sql::FromSource::Subquery>(term.source.value)) {
        if (term.alias) source.label = std::string(ast_.folded(*term.alias));
      } else {
        continue;  // a parenthesized join: its members are sources
      }
      sources_.push_back(std::move(source));
    }
  }

  // The two sources an INSERT of a trigger body adds: excluded and its target.
  void add_insert_sources(std::size_t scope, const sql::Insert& insert) {
    const std::string target(ast_.folded(insert.table));
    const auto columns = columns_of(target);
    // Both sources have the target as base, so excluded.a resolves to the altered table when the
    // INSERT writes to it.
    sources_.push_back(Source{"excluded", target, columns, scope});
    const std::string label = insert.alias ? std::string(ast_.folded(*insert.alias)) : target;
    sources_.push_back(Source{label, target, columns, scope});
  }

  // Spans of the column names of every taken reference. `trigger_table` is
  // set for a trigger: new.x and old.x belong to it.
  std::vector<sql::Span> resolve(const std::optional<std::string>& trigger_table) const {
    std::vector<sql::Span> out;
    // Walks every expression of the parse, nested ones included, and keeps the column references
    // whose name is the old one.
    for (std::uint32_t k = 0; k < ast_.exprs().size(); ++k) {
      const sql::ExprId id(k);
      const auto* column = ast_.expr(id).as<sql::Expr::Column>();
      if (column == nullptr || ast_.folded(column->column) != rename_.old_column) continue;
      const sql::Span span = ast_.expr_span(id);
      bool taken = false;
      std::optional<std::string> qualifier;
      if (column->table) qualifier = std::string(ast_.folded(*column->table));
      // In a trigger, new and old are rows of its own table and stand in no FROM list, so they are
      // settled without a scope search. In a view they are ordinary qualifiers.
      if (trigger_table && qualifier && (*qualifier == "new" || *qualifier == "old")) {
        taken = *trigger_table == rename_.table;
      } else {
        taken = resolves_to_altered(span, qualifier);
      }
      if (!taken) continue;
      // The expression's span covers the qualifier too; for t.a only the a is to be replaced.
      if (auto name = last_name_token(span)) out.push_back(*name);
    }
    return out;
  }

 private:
  std::optional<std::vector<std::string>> columns_of(const std::string& table) const {
    for (const TableColumns& t : rename_.tables) {
      if (t.table == table) return t.columns;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> innermost(sql::Span span) const {
    std::optional<std::size_t> best;
    for (std::size_t s = 0; s < scopes_.size(); ++s) {
      if (!contains(scopes_[s], span)) continue;
      // On equal widths the earlier scope wins. `scopes_around` sorts stably and so puts the same
      // one first, which keeps sources and references in agreement.
      if (!best || width(scopes_[s]) < width(scopes_[*best])) best = s;
    }
    return best;
  }

  // The scopes that hold the span, innermost first. An expression outside
  // every core (ORDER BY or LIMIT of a compound) takes the first core of the
  // smallest SELECT around it.
  std::vector<std::size_t> scopes_around(sql::Span span) const {
    // `probe` stands in for the expression: taking a core's span makes that core and everything
    // around it the scopes to search.
    sql::Span probe = span;
    if (!innermost(span)) {
      std::optional<sql::Span> smallest;
      std::optional<sql::SelectCoreId> first;
      for (const sql::Select& select : ast_.selects()) {
        if (!contains(select.span, span)) continue;
        if (!smallest || width(select.span) < width(*smallest)) {
          smallest = select.span;
          first = select.first;
        }
      }
      if (first) probe = ast_.core(*first).span;
    }
    std::vector<std::size_t> out;
    for (std::size_t s = 0; s < scopes_.size(); ++s) {
      if (contains(scopes_[s], probe)) out.push_back(s);
    }
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return width(scopes_[a]) < width(scopes_[b]); });
    return out;
  }

  // Searches from the innermost scope outwards, as a correlated subquery may name a column of an
  // outer query. The first scope that can decide ends the search, even when the answer is no.
  bool resolves_to_altered(sql::Span span, const std::optional<std::string>& qualifier) const {
    for (std::size_t scope : scopes_around(span)) {
      if (qualifier) {
        for (const Source& s : sources_) {
          // An inner label hides an outer one. In "SELECT (SELECT t.a FROM u AS t) FROM t" the
          // inner t has base u, so t.a is left alone.
          if (s.scope == scope && s.label == *qualifier) return s.base == rename_.table;
        }
        continue;
      }
      const Source* listing = nullptr;
      std::size_t count = 0;
      bool unknown = false;
      for (const Source& s : sources_) {
        if (s.scope != scope) continue;
        if (!s.columns) {
          unknown = true;
        } else if (std::find(s.columns->begin(), s.columns->end(), rename_.old_column) != s.columns->end()) {
          listing = &s;
          ++count;
        }
      }
      // Exactly one source of this scope lists the column, so the reference is that source's.
      if (count == 1) return listing->base == rename_.table;
      // With several sources listing the name, or one whose columns are unknown, the reference
      // cannot be pinned down and is left as it is. If no source here has the name and all columns
      // are known, the next outer scope is tried.
      if (count > 1 || unknown) return false;
    }
    return false;
  }

  // Relies on the tokens being in text order: it can stop at the first one ending beyond the span.
  // For main.t.a it passes main and t and answers the span of a.
  std::optional<sql::Span> last_name_token(sql::Span span) const {
    std::optional<sql::Span> last;
    for (const sql::Token& t : sql_.tokens) {
      if (t.span.start < span.start) continue;
      if (t.span.end > span.end) break;
      if (t.kind == TokenKind::Identifier || t.kind == TokenKind::Keyword) last = t.span;
    }
    return last;
  }

  // The parse, the lexed text and the rename are borrowed and must outlive the resolver.
  const sql::Ast& ast_;
  const LexedSql& sql_;
  const ColumnRename& rename_;
  std::vector<sql::Span> scopes_;
  std::vector<Source> sources_;
  std::vector<std::string> ctes_;
};

// The token spans of a trigger's body statements: after the first BEGIN, up
// to the last token (END), cut at ";" outside parentheses.
std::vector<std::pair<std::size_t, std::size_t>> body_statements(const LexedSql& sql) {
  // Pairs of first and last token index, both inclusive. For BEGIN DELETE FROM u ; END, numbered
  // from 0, the result is the single pair (1, 3).
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  while (begin < sql.size() && !sql.is_bare(begin, "begin")) ++begin;
  if (begin + 1 >= sql.size()) return out;
  const std::size_t end = sql.size() - 1;  // END
  std::size_t first = begin + 1;
  std::size_t depth = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (sql.is_punct(i, Punct::LParen)) {
      ++depth;
    } else if (sql.is_punct(i, Punct::RParen)) {
      if (depth > 0) --depth;
    } else if (depth == 0 && sql.is_punct(i, Punct::Semicolon)) {
      // An empty stretch between two semicolons yields no pair.
      if (i > first) out.emplace_back(first, i - 1);
      first = i + 1;
    }
  }
  // A last statement without its semicolon still counts.
  if (end > first) out.emplace_back(first, end - 1);
  return out;
}

// Both indexes must be valid tokens; the span runs from the start of the first to the end of the
// last.
sql::Span token_span(const LexedSql& sql, std::size_t first, std::size_t last) {
  return sql::Span{sql.tokens[first].span.start, sql.tokens[last].span.end};
}

// The targets of SET assignments from the SET at `at`, within `last`.
void set_targets(const ColumnScan& scan, std::size_t at, std::size_t last, std::vector<sql::Span>& out) {
  const LexedSql& sql = scan.sql();
  std::size_t depth = 0;
  // True at the start and after each comma outside parentheses, so in "SET a = b, c = a" the
  // targets are a and c, while the a after "=" is an expression and is left to the resolver.
  bool expect_target = true;
  for (std::size_t i = at + 1; i <= last; ++i) {
    if (depth == 0) {
      // These words end the assignments, but only outside parentheses: a subquery on the
      // right-hand side has its own FROM and WHERE.
      for (std::string_view word : {"from", "where", "order", "limit", "returning"}) {
        if (sql.is_bare(i, word)) return;
      }
      if (sql.is_punct(i, Punct::Semicolon)) return;
    }
    if (sql.is_punct(i, Punct::LParen)) {
      if (depth == 0 && expect_target) {
        // (a, b) = (...): a parenthesized target list
        for (std::size_t k = i + 1; k <= last && !sql.is_punct(k, Punct::RParen); ++k) {
          // A name before a dot is a qualifier, not a target column.
          if (scan.names_old(k) && !sql.is_punct(k + 1, Punct::Dot)) out.push_back(sql.tokens[k].span);
        }
        expect_target = false;
      }
      ++depth;
      continue;
    }
    if (sql.is_punct(i, Punct::RParen)) {
      if (depth > 0) --depth;
      continue;
    }
    if (depth > 0) continue;
    if (sql.is_punct(i, Punct::Comma)) {
      expect_target = true;
      continue;
    }
    if (expect_target && sql.tokens[i].may_serve_as_name()) {
      if (scan.names_old(i) && !sql.is_punct(i + 1, Punct::Dot)) out.push_back(sql.tokens[i].span);
      expect_target = false;
      continue;
    }
    expect_target = false;
  }
}

std::vector<span_edit::Replacement> replacements(const LexedSql& sql, const std::vector<sql::Span>& spans,
                                                 const ColumnRename& rename) {
  std::vector<span_edit::Replacement> out;
  const std::string as_quoted = quoted(rename.new_column);
  for (const sql::Span& s : spans) {
    const char first = s.start < sql.text.size() ? sql.text[s.start] : '\0';
    // A name that was written in any of the four quote styles comes back in double quotes: [a]
    // becomes "b". A bare name is replaced by the new name as given, unless `always_quote` is set.
    const bool quote = rename.always_quote || first == '"' || first == '\'' || first == '[' || first == '`';
    out.push_back({s, quote ? as_quoted : rename.new_column});
  }
  return out;
}

// Gathers spans in two ways: the resolver covers column references in expressions, and token scans
// cover the places where columns stand as plain names: UPDATE OF, insert lists, conflict targets
// and SET targets.
Result<std::vector<sql::Span>> trigger_spans(const sql::StatementParse& parsed, const LexedSql& sql,
                                             const ColumnRename& rename) {
  const auto* trigger = parsed.statement.as<sql::ParsedStatement::CreateTrigger>();
  if (trigger == nullptr) {
    return fail(DbError::detailed(code::kCorrupt, "the schema SQL for this trigger is not a CREATE TRIGGER"));
  }
  const std::string own_table(parsed.ast.folded(trigger->table));
  const bool ours = own_table == rename.table;
  const ColumnScan scan(sql, rename);
  Resolver resolver(parsed.ast, sql, rename);
  const auto statements = body_statements(sql);
  // Token ranges and parsed statements are paired by position, which holds only if there are
  // equally many. Otherwise the steps that need the pairing are skipped.
  const bool matched = statements.size() == trigger->body.size();
  // The WITH of an INSERT, UPDATE or DELETE is added here because `collect_sources` reads only
  // those of the SELECTs.
  for (const sql::ParsedStatement& s : trigger->body) {
    if (const auto* insert = s.insert()) resolver.add_cte_names(insert->with);
    if (const auto* update = s.update()) resolver.add_cte_names(update->with);
    if (const auto* del = s.del()) resolver.add_cte_names(del->with);
  }
  std::vector<std::size_t> statement_scopes;
  if (matched) {
    // Gives each statement a scope of its own, so FROM terms and expressions outside any SELECT
    // core, such as those of an UPDATE, have a place to resolve in.
    for (const auto& [first, last] : statements) statement_scopes.push_back(resolver.add_scope(token_span(sql, first, last)));
  }
  resolver.collect_sources();
  if (matched) {
    for (std::size_t k = 0; k < trigger->body.size(); ++k) {
      if (const auto* insert = trigger->body[k].insert()) resolver.add_insert_sources(statement_scopes[k], *insert);
    }
  }
  std::vector<sql::Span> spans = resolver.resolve(own_table);
  if (ours) {
    // UPDATE OF a, b ON t
    for (std::size_t i = 0; i + 1 < sql.size(); ++i) {
      if (!(sql.is_bare(i, "update") && sql.is_bare(i + 1, "of"))) continue;
      for (std::size_t k = i + 2; k < sql.size() && !sql.is_bare(k, "on"); ++k) {
        if (scan.names_old(k)) spans.push_back(sql.tokens[k].span);
      }
      // The first UPDATE OF is the trigger's event; nothing after it is searched.
      break;
    }
  }
  // The column lists and SET targets of INSERT and UPDATE statements aimed at
  // the altered table name its columns whichever table the trigger is on.
  if (matched) {
    for (std::size_t k = 0; k < trigger->body.size(); ++k) {
      const sql::ParsedStatement& s = trigger->body[k];
      const sql::Insert* insert = s.insert();
      const sql::Update* update = s.update();
      // Stays empty for a DELETE or SELECT, so such a statement is skipped by the comparison
      // below.
      std::string target;
      if (insert != nullptr) {
        target = std::string(parsed.ast.folded(insert->table));
      } else if (update != nullptr) {
        const auto& source = parsed.ast.from_term(update->target).source.value;
        if (const auto* table = std::get_if<sql::FromSource::Table>(&source)) target = std::string(parsed.ast.folded(table->name));
      }
      if (target != rename.table) continue;
      const auto [first, last] = statements[k];
      for (std::size_t i = first; i <= last; ++i) {
        if (sql.is_bare(i, "conflict")) {
          scan.name_list(i, spans, last);
        } else if (insert != nullptr && sql.is_bare(i, "into")) {
          std::size_t at = i + 1;  // the table name
          if (sql.is_punct(at + 1, Punct::Dot)) at += 2;
          // Steps over an alias, so that `at` is the token just before a possible column list.
          // Without a "(" there, `name_list` adds nothing.
          if (sql.is_bare(at + 1, "as")) at += 2;
          scan.name_list(at, spans, last);
        } else if (sql.is_bare(i, "set")) {
          set_targets(scan, i, last, spans);
        }
      }
    }
  }
  // The scans and the resolver may report the same token. Sorting brings equal spans together so
  // that `unique` can drop the repeats, and no token is replaced twice.
  std::stable_sort(spans.begin(), spans.end(), [](sql::Span a, sql::Span b) { return a.start < b.start; });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

}  // namespace

// Views and triggers need the parse to tell which table a column comes from; tables and indexes
// have one table of their own, so a token scan serves. With no spans found, there is nothing to
// replace.
Result<std::string> rewrite_column(std::string_view text, EntryKind kind, std::string_view entry_table,
                                   bool is_altered_table, const ColumnRename& rename) {
  std::vector<sql::Span> spans;
  if (kind == EntryKind::View || kind == EntryKind::Trigger) {
    const bool view = kind == EntryKind::View;
    QV_TRY(sql::StatementParse parsed, load::parse_stored_sql(text, view ? "CREATE VIEW" : "CREATE TRIGGER"));
    QV_TRY(LexedSql sql, alter_text::lex_schema_sql(text));
    if (view) {
      Resolver resolver(parsed.ast, sql, rename);
      resolver.collect_sources();
      spans = resolver.resolve(std::nullopt);
    } else {
      QV_TRY(spans, trigger_spans(parsed, sql, rename));
    }
    return span_edit::apply(text, replacements(sql, spans, rename));
  }
  QV_TRY(LexedSql sql, alter_text::lex_schema_sql(text));
  const ColumnScan scan(sql, rename);
  if (kind == EntryKind::Index) {
    // An index on another table cannot mention the column, so its span list stays empty.
    if (entry_table == rename.table) spans = scan.column_references();
  } else {
    // Another table may have a column of the same name; only its REFERENCES lists aimed at the
    // altered table are touched.
    spans = is_altered_table ? scan.column_references() : scan.foreign_key_lists();
  }
  return span_edit::apply(text, replacements(sql, spans, rename));
}

}  // namespace qv::rename
