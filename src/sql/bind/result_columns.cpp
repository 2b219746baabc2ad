// Result columns, star expansion and the resolution of column references.

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"

namespace qv::sql {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool listed(const std::vector<ColumnNumber>& list, ColumnNumber column) {
  return std::find(list.begin(), list.end(), column) != list.end();
}

// Views, subqueries and WITHOUT ROWID tables have no rowid, so for them the rowid words resolve
// only to a real column of that name.
bool has_rowid(const TableInfo& table) {
  return table.kind != TableKind::View && table.kind != TableKind::Subquery && !table.without_rowid;
}

bool is_rowid_word(std::string_view folded) { return folded == "rowid" || folded == "oid" || folded == "_rowid_"; }

// The columns a reference or a star collects over one scope: the first plain
// match, and the merged columns of RIGHT and FULL joins.
struct Matches {
  // The first unsuppressed match. It marks where a merged column appears in a star and, unlike
  // `match`, is never replaced.
  std::optional<std::pair<SourceId, ColumnNumber>> first_plain;
  // The column a reference resolves to. A RIGHT join can move it to a later source.
  std::optional<std::pair<SourceId, ColumnNumber>> match;
  // The columns to coalesce in source order. Callers use it only when it holds more than one
  // entry; otherwise `match` decides.
  std::vector<std::pair<SourceId, ColumnNumber>> merged;

  // Gives false when a second plain match makes the reference ambiguous.
  bool add(const BoundSource& source, ColumnNumber column, bool qualified) {
    const std::pair<SourceId, ColumnNumber> found{source.id, column};
    // A suppressed column is the later copy of a USING or NATURAL column. An unqualified reference
    // treats both copies as one, while `t2.x` names its own copy and takes the plain path below.
    if (!qualified && listed(source.suppressed, column)) {
      switch (source.join) {
        case JoinKind::Right:
          // In a RIGHT join the right row is always present and the left one may be all NULL, so
          // the right column replaces whatever was found before.
          merged.clear();
          match = found;
          return true;
        case JoinKind::Full:
          // In a FULL join either side may be missing, so the value must come from the first one
          // that is not NULL. For `t1 FULL JOIN t2 USING (x)` the list becomes t1.x, t2.x. The
          // earlier match is put in only once, when the list starts.
          if (merged.empty() && match) merged.push_back(*match);
          merged.push_back(found);
          return true;
        default:
          // For the other joins the earlier column already holds the right value, so the
          // suppressed copy is ignored.
          return true;
      }
    }
    if (match) return false;
    match = found;
    if (!first_plain) first_plain = found;
    return true;
  }
};

}  // namespace

// Gives the declared type of a plain column reference and an empty string for any other
// expression. A rowid reference takes the type of the column that aliases the rowid, if the table
// has one.
std::string Binding::declared_type_of(const BoundExpr& expr) const {
  std::optional<std::pair<SourceId, ColumnNumber>> at;
  if (const auto* c = expr.as<BoundExpr::Column>()) at = {c->source, c->column};
  if (const auto* g = expr.as<BoundExpr::Generated>()) at = {g->source, g->column};
  if (const auto* r = expr.as<BoundExpr::Rowid>(); r != nullptr && r->source < lists.sources.size()) {
    if (const auto alias = lists.sources[r->source].table->rowid_alias) at = {r->source, *alias};
  }
  if (!at || at->first >= lists.sources.size()) return {};
  const TableInfo& table = *lists.sources[at->first].table;
  return at->second < table.columns.size() ? table.columns[at->second].declared_type : std::string();
}

// Follows the same mapping as `declared_type_of`, but yields database, table and column names. A
// rowid without an alias column has no origin, and `bind_result_columns` relies on that to name it
// `rowid`.
std::optional<ColumnOrigin> Binding::column_origin(const BoundExpr& expr) const {
  SourceId source = 0;
  ColumnNumber column = 0;
  if (const auto* c = expr.as<BoundExpr::Column>()) {
    source = c->source;
    column = c->column;
  } else if (const auto* g = expr.as<BoundExpr::Generated>()) {
    source = g->source;
    column = g->column;
  } else if (const auto* r = expr.as<BoundExpr::Rowid>()) {
    if (r->source >= lists.sources.size() || !lists.sources[r->source].table->rowid_alias) return std::nullopt;
    source = r->source;
    column = *lists.sources[r->source].table->rowid_alias;
  } else {
    return std::nullopt;
  }
  if (source >= lists.sources.size()) return std::nullopt;
  const TableInfo& table = *lists.sources[source].table;
  if (column >= table.columns.size()) return std::nullopt;
  return ColumnOrigin{std::string(catalog_->database_name(table.database)), table.name, table.columns[column].name};
}

ParseResult<std::vector<BoundResultColumn>> Binding::bind_result_columns(const std::vector<ResultColumn>& terms) {
  std::vector<BoundResultColumn> out;
  out.reserve(terms.size());  // a star may add more; the written terms take one allocation
  for (const ResultColumn& term : terms) {
    const Expr& written = ast_->expr(term.expr);
    if (const auto* star = written.as<Expr::Star>()) {
      // A star expands only the innermost scope; sources of enclosing queries are never included.
      const std::vector<SourceId> scope = lists.scopes.empty() ? std::vector<SourceId>{} : lists.scopes.back();
      const std::string qualifier = star->table ? std::string(ast_->folded(*star->table)) : std::string();
      const std::string shown = star->table ? std::string(ast_->text(*star->table)) : std::string("*");
      if (scope.empty()) {
        if (!star->table) return parse_fail(ParseError::message("no tables specified", Span{}));
        return parse_fail(ParseError::message("no such table: " + shown, term.span));
      }
      bool matched = false;
      for (SourceId id : scope) {
        const BoundSource& source = lists.sources[id];
        const TableInfo& table = *source.table;
        // The columns of a parenthesised join that carry the qualifier.
        std::optional<std::vector<std::uint16_t>> restricted;
        if (star->table) {
          const auto nested = std::find_if(nested_columns.begin(), nested_columns.end(),
                                           [&](const auto& entry) { return entry.first == id; });
          bool by_nested = false;
          if (nested != nested_columns.end()) {
            std::vector<std::uint16_t> positions;
            // A source that stands for a parenthesised join carries columns of several tables. For
            // `t2.*` over `(t1 JOIN t2)` only the positions whose qualifier is `t2` are kept; if
            // there are none, the source's own alias is compared instead.
            for (const NestedColumn& column : nested->second) {
              if (column.qualifier == qualifier) positions.push_back(column.position);
            }
            if (!positions.empty()) {
              restricted = std::move(positions);
              by_nested = true;
            }
          }
          if (!by_nested && !equals_ignoring_case(source.alias, qualifier)) continue;
        }
        matched = true;
        // Subqueries without a name all carry this alias, so two of them would clash in the check
        // below without being the same table.
        const bool unnamed_subquery = table.kind == TableKind::Subquery && source.alias == "subquery";
        for (ColumnNumber c = 0; c < table.columns.size(); ++c) {
          const ColumnInfo& info = table.columns[c];
          if (info.hidden) continue;
          // The bare star shows a merged column once, at its first source. `t2.*` asks for every
          // column of t2 and keeps it.
          if (!star->table && listed(source.suppressed, c)) continue;
          if (restricted && std::find(restricted->begin(), restricted->end(), c) == restricted->end()) continue;
          if (!unnamed_subquery) {
            for (SourceId other_id : scope) {
              if (other_id == id) continue;
              const BoundSource& other = lists.sources[other_id];
              // Two sources with the same alias in the same database cannot be told apart, so
              // `SELECT * FROM t, t` fails with a message such as "ambiguous column name:
              // main.t.a".
              if (!equals_ignoring_case(other.alias, source.alias) || other.table->database != table.database) continue;
              bool merged_away = false;
              // A column merged by USING or NATURAL is exempt, as one copy stands for both. Only
              // other sources' suppressed lists are searched, so in `t JOIN t USING (a)` the first
              // `a` passes, but a further column `b` is still ambiguous.
              for (SourceId any : scope) {
                const BoundSource& s = lists.sources[any];
                if (any == id) continue;
                for (ColumnNumber p : s.suppressed) {
                  if (p < s.table->columns.size() && equals_ignoring_case(s.table->columns[p].name, info.name)) {
                    merged_away = true;
                  }
                }
              }
              if (!merged_away) {
                const std::string database = table.kind == TableKind::Subquery
                                                 ? std::string("*")
                                                 : std::string(catalog_->database_name(table.database));
                return parse_fail(ParseError::message(
                    "ambiguous column name: " + database + "." + source.alias + "." + info.name, term.span));
              }
            }
          }
          AuthVerdict verdict = AuthVerdict::Allow;
          if (!allows_everything()) {
            AuthRequest request{AuthRequest::Read{std::string(catalog_->database_name(table.database)), table.name,
                                                  info.name}};
            QV_TRY(verdict, authorize(request, term.span));
          }
          BoundResultColumn result;
          // Name, type and origin are set before the verdict is looked at, so an ignored column
          // keeps its place and heading and only its value becomes NULL.
          result.name = info.name;
          result.declared_type = info.declared_type;
          if (table.kind != TableKind::Subquery) {
            result.origin = ColumnOrigin{std::string(catalog_->database_name(table.database)), table.name, info.name};
          }
          if (verdict == AuthVerdict::Ignore) {
            result.expr = BoundExpr::Null{};
          } else {
            Matches matches;
            for (SourceId any : scope) {
              const BoundSource& s = lists.sources[any];
              // The result of `add` is dropped on purpose: two tables in a star may share a column
              // name without being ambiguous, and the first plain match is kept. Passing false
              // applies the rules for suppressed columns.
              if (const auto position = s.table->column_position(info.folded)) matches.add(s, *position, false);
            }
            const std::pair<SourceId, ColumnNumber> self{id, c};
            // The merged column of a USING or NATURAL join shows at its first
            // source's place with the value the join gives it.
            std::pair<SourceId, ColumnNumber> shown_column = self;
            // Only the column standing at the first match takes the merged value. With `t1 FULL
            // JOIN t2 USING (x)`, x at t1's place becomes the coalesce of t1.x and t2.x.
            if (matches.first_plain == self && matches.merged.size() > 1) {
              QV_TRY(result.expr, coalesce_columns(matches.merged, term.span));
            } else {
              // After a RIGHT join `match` points at the right-hand table, so t1's place shows
              // t2.x. For an ordinary column both are equal and nothing changes.
              if (matches.first_plain == self && matches.match) shown_column = *matches.match;
              note_correlation(shown_column.first);
              QV_TRY(result.expr, build_column(shown_column.first, shown_column.second, term.span));
            }
          }
          out.push_back(std::move(result));
          // Tested after each added column, so a star over wide tables stops as soon as it passes
          // the limit.
          if (out.size() > column_limit)
            return parse_fail(ParseError::limit_exceeded(limit_text::kResultColumns, Span::at(term.span.start)));
        }
      }
      // The scope has sources but none answers to the qualifier. A bare star matches every source
      // and does not get here.
      if (!matched) return parse_fail(ParseError::message("no such table: " + shown, term.span));
      continue;
    }

    QV_TRY(auto expr, bind_expr(term.expr));
    BoundResultColumn result;
    std::optional<ColumnOrigin> origin = column_origin(expr);
    // An alias comes first, then the table's own spelling of the column, then the rowid's name,
    // then the column as written, and last the text of the expression. The order matters because a
    // rowid reference may also have an origin or be written as a column.
    if (term.alias) {
      result.name = std::string(ast_->text(*term.alias));
    } else if (origin && (expr.kind() == BoundExpr::Kind::Column || expr.kind() == BoundExpr::Kind::Generated)) {
      result.name = origin->column;
    } else if (expr.kind() == BoundExpr::Kind::Rowid) {
      result.name = origin ? origin->column : std::string("rowid");
    } else if (const auto* column = written.as<Expr::Column>()) {
      // Reached when a written column bound to something else, for example to NULL after an Ignore
      // verdict or to the expression behind a named result.
      result.name = std::string(ast_->text(column->column));
    } else {
      const Span from = ast_->expr_span(term.expr);
      // The heading is the query's own text from the start of the expression to the end of the
      // term, less trailing blanks. A span that does not lie inside the SQL leaves the name empty.
      if (from.start <= term.span.end && term.span.end <= sql.size()) {
        std::string_view text(sql.data() + from.start, term.span.end - from.start);
        while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
        result.name = std::string(text);
      }
    }
    if (origin) {
      result.origin = std::move(origin);
      result.declared_type = declared_type_of(expr);
    }
    // The written spelling names a subquery column in place of the declared
    // one; an alias always names it.
    ExprId inner = term.expr;
    while (const auto* collate = ast_->expr(inner).as<Expr::Collate>()) inner = collate->operand;
    // COLLATE wrappers have been peeled off, so `A COLLATE nocase` is treated like `A`.
    if (const auto* column = ast_->expr(inner).as<Expr::Column>(); column != nullptr && !term.alias) {
      const std::string_view text = ast_->text(column->column);
      // For `SELECT A` over a column declared as `a`, the name is `a` and `written` is `A`. When
      // the two agree, `written` stays unset.
      if (text != result.name) result.written = std::string(text);
    }
    result.expr = std::move(expr);
    out.push_back(std::move(result));
  }
  // Besides an empty list, this covers stars over sources whose columns are all hidden.
  if (out.empty()) return parse_fail(ParseError::unsupported("a SELECT must have result columns", Span{}));
  return out;
}

// Searches in a fixed order: the upsert and trigger rows, the scopes from inner to outer, then,
// for unqualified names, the named results and the result aliases. The first place that knows the
// name wins, so reordering the steps changes what existing queries mean.
ParseResult<BoundExpr> Binding::resolve_column(std::optional<NameId> database, std::optional<NameId> table,
                                               NameId column, Span span) {
  const std::string_view folded = ast_->folded(column);
  const std::optional<std::string_view> table_folded =
      table ? std::optional<std::string_view>(ast_->folded(*table)) : std::nullopt;
  // The name as written, for messages only; all comparisons use the folded forms.
  std::string dotted;
  if (database) dotted.append(ast_->text(*database)).push_back('.');
  if (table) dotted.append(ast_->text(*table)).push_back('.');
  dotted.append(ast_->text(column));
  auto no_such_column = [&] { return parse_fail(ParseError::message("no such column: " + dotted, span)); };
  // A column of a row known by its table's description only (excluded, old,
  // new). It keeps the column's collation but compares under no affinity.
  auto pseudo_row_column = [&](const TableInfo& target, SourceId row) -> ParseResult<BoundExpr> {
    if (const auto position = target.column_position(folded)) {
      // The column that aliases the rowid is read as the rowid itself, not as an ordinary column.
      // An empty `rowid_alias` never equals a found position.
      if (target.rowid_alias == position) return BoundExpr{BoundExpr::Rowid{row}};
      const ColumnInfo& info = target.columns[*position];
      // A generated column that is not stored has no value in the row, so its expression is bound
      // against that row instead.
      if (info.generated && !info.stored) return bind_table_generated_column(target, row, *position);
      BoundExpr::Column ref;
      ref.source = row;
      ref.column = *position;
      // The slot equals the column position, so these rows must hold their values in the table's
      // column order.
      ref.slot = *position;
      ref.affinity = Affinity::Blob;
      ref.collation = bind::collation_by_name(collations, info.collation).value_or(Collation::Binary);
      if (info.collation.empty()) ref.collation = Collation::Binary;
      return BoundExpr{ref};
    }
    if (is_rowid_word(folded) && has_rowid(target)) return BoundExpr{BoundExpr::Rowid{row}};
    return no_such_column();
  };

  // The row an upsert proposes, unless a source is itself named excluded.
  if (table_folded && *table_folded == "excluded" && !database) {
    bool aliased = false;
    for (const auto& scope : lists.scopes) {
      // All open scopes are searched, not only the innermost, so a table aliased `excluded` in an
      // enclosing query also takes the name away from the upsert row.
      for (SourceId id : scope) aliased = aliased || equals_ignoring_case(lists.sources[id].alias, "excluded");
    }
    if (!aliased) {
      if (!excluded_table) return no_such_column();
      return pseudo_row_column(*excluded_table, kExcludedSource);
    }
  }

  // A trigger's OLD and NEW rows, when the trigger's event provides them.
  if (table_folded && !database && trigger_table && *trigger_table &&
      (*table_folded == "new" || *table_folded == "old")) {
    const bool is_new = *table_folded == "new";
    // A row the event does not supply fails at once. The scopes are not tried, so within a trigger
    // an unqualified-by-database `old` or `new` cannot mean a source of that name.
    if (!(is_new ? new_available : old_available)) return no_such_column();
    return pseudo_row_column(**trigger_table, is_new ? kNewSource : kOldSource);
  }

  for (auto scope = lists.scopes.rbegin(); scope != lists.scopes.rend(); ++scope) {
    // Matches start afresh for each scope. Ambiguity is therefore judged within one scope only,
    // and an inner column hides an outer one of the same name.
    Matches matches;
    std::optional<SourceId> rowid_candidate;
    for (SourceId id : *scope) {
      const BoundSource& source = lists.sources[id];
      const TableInfo& info = *source.table;
      const auto nested = std::find_if(nested_columns.begin(), nested_columns.end(),
                                       [&](const auto& entry) { return entry.first == id; });
      // Nested columns know their qualifier but not their database, so a reference that names a
      // database goes by the source's own alias and catalog entry.
      bool by_nested = nested != nested_columns.end() && !database;
      if (by_nested && table_folded) {
        by_nested = std::any_of(nested->second.begin(), nested->second.end(),
                                [&](const NestedColumn& c) { return c.qualifier == *table_folded; });
      }
      std::optional<ColumnNumber> found;
      if (by_nested) {
        // Two tables inside the parenthesised join may both have the column. They belong to one
        // source, so `Matches` would not notice the clash and it has to be counted here.
        std::size_t count = 0;
        for (const NestedColumn& c : nested->second) {
          if (c.folded != folded || (table_folded && c.qualifier != *table_folded)) continue;
          ++count;
          found = c.position;
        }
        if (count > 1) return parse_fail(ParseError::message("ambiguous column name: " + dotted, span));
      } else {
        if (table_folded && !equals_ignoring_case(source.alias, *table_folded)) continue;
        if (database && !equals_ignoring_case(catalog_->database_name(info.database), ast_->folded(*database))) {
          continue;
        }
        found = info.column_position(folded);
      }
      if (found) {
        if (!matches.add(source, *found, table.has_value())) {
          return parse_fail(ParseError::message("ambiguous column name: " + dotted, span));
        }
      } else if (is_rowid_word(folded) && has_rowid(info) && !rowid_candidate) {
        // Noted only when this source has no real column of that name. The first such source is
        // kept, and it is used only if no source in the scope yields a column match.
        rowid_candidate = id;
      }
    }
    if (matches.merged.size() > 1) return coalesce_columns(matches.merged, span);
    // `read_column` does the authorization check and records the correlation when the match lies
    // in an outer scope.
    if (matches.match) return read_column(matches.match->first, matches.match->second, span);
    if (rowid_candidate) {
      // This path does not go through `read_column`, so the outer reference must be recorded here.
      note_correlation(*rowid_candidate);
      return BoundExpr{BoundExpr::Rowid{*rowid_candidate}};
    }
  }

  // Aliases and named results have no table, so a qualified name skips them.
  if (!table) {
    for (const auto& [name, expr] : lists.named_results) {
      if (name == folded) return expr;
    }
    for (auto list = alias_scopes.rbegin(); list != alias_scopes.rend(); ++list) {
      for (const auto& [alias, expr_id] : *list) {
        if (alias != folded) continue;
        // Aliases are hidden while the alias's own expression is bound. Otherwise, with no column
        // x, `x + 1 AS x` would resolve x to itself without end. Aggregates are forbidden for the
        // same stretch, and both settings are restored before the result is returned, failed or
        // not.
        auto saved = std::exchange(alias_scopes, {});
        const bool allowed = std::exchange(aggregates_allowed, false);
        auto bound = bind_expr(expr_id);
        alias_scopes = std::move(saved);
        aggregates_allowed = allowed;
        return bound;
      }
    }
    const Name* name = ast_->name(column);
    const bool quoted = name != nullptr && name->quote == Quote::Double;
    return parse_fail(bind::unknown_column_error(ast_->text(column), quoted, span));
  }
  return no_such_column();
}

ParseResult<void> Binding::add_subquery_source(BoundSelect select, std::string name,
                                               const std::vector<std::string>& columns, JoinKind join) {
  // The width is taken before `select` is moved below. An explicit column list must match it
  // exactly; an empty list means the subquery's own names are used.
  const std::size_t width = select.columns.size();
  if (!columns.empty() && columns.size() != width) {
    return parse_fail(ParseError::message("table " + name + " has " + std::to_string(width) + " values for " +
                                              std::to_string(columns.size()) + " columns",
                                          Span{}));
  }
  BoundSource source;
  // The id must equal the position at which the source is pushed at the end, because sources are
  // looked up by index.
  source.id = lists.sources.size();
  // Built while `select` and `name` are still intact; both are moved away just below.
  source.table = std::make_shared<const TableInfo>(
      TableInfo::subquery(name, 0, column_names::subquery_columns(select, columns)));
  source.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(select))};
  source.alias = std::move(name);
  source.join = join;
  // The source becomes visible to column lookup only through a scope. Without an open scope it is
  // stored but not found by name.
  if (!lists.scopes.empty()) lists.scopes.back().push_back(source.id);
  lists.sources.push_back(std::move(source));
  return {};
}

ParseResult<BoundSelect> Binding::bind_subquery(SelectId select) {
  QV_TRY(auto bound, bind_select(select));
  // Numbering starts only from a correlated subquery, which depends on outer rows; one without
  // correlations is returned as it is.
  if (!bound.correlations.empty()) number_subqueries(bound);
  return bound;
}

// Gives a number to each subquery source that has no correlations of its own. A correlated source
// is not numbered but searched in turn for such sources inside it, so the walk stops at the
// outermost uncorrelated select on each path. One that already has a number keeps it.
void Binding::number_subqueries(BoundSelect& select) {
  for (BoundSource& source : select.sources) {
    auto* subquery = std::get_if<BoundSource::Subquery>(&source.rows);
    if (subquery == nullptr || !subquery->select) continue;
    if (!subquery->select->correlations.empty()) {
      number_subqueries(*subquery->select);
    } else if (!subquery->select->shared) {
      subquery->select->shared = kSharedSelectBase + next_select_id;
      if (next_select_id != UINT64_MAX) ++next_select_id;
    }
  }
  // The arms of a compound have sources of their own, so each is walked in the same way.
  for (auto& arm : select.compounds) number_subqueries(arm.select);
}

}  // namespace qv::sql
