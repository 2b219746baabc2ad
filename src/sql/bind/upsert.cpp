// ON CONFLICT clauses of an INSERT.
#include <algorithm>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

// One term of a conflict target while it is matched against the indexes.
struct TargetTerm {
  // Column is a column of the target named by position, Rowid is the row's own key, and Expression
  // is anything else. Only the last kind fills expr, and column has a meaning only for the first.
  enum class Kind : std::uint8_t { Column, Rowid, Expression };
  Kind kind = Kind::Expression;
  ColumnNumber column = 0;
  BoundExpr expr;
  std::optional<std::string> collation;  // folded
};

// The collation a key column compares under: its own, else its column's, else BINARY.
std::string key_collation(const TableInfo& table, const IndexColumnInfo& key) {
  if (!key.collation.empty()) return key.collation;
  if (const auto column = key.plain_column(); column && *column < table.columns.size()) {
    if (!table.columns[*column].collation.empty()) return table.columns[*column].collation;
  }
  return "binary";
}

// A term written without COLLATE fits a key of any collation. A term with one must name the key's
// effective collation, so `a COLLATE nocase` does not fit a key on `a` that compares under binary.
bool collation_fits(const TargetTerm& term, const TableInfo& table, const IndexColumnInfo& key) {
  return !term.collation || equals_ignoring_case(*term.collation, key_collation(table, key));
}

}  // namespace

ParseResult<std::vector<BoundUpsert>> Binding::bind_upserts(const TableInfo& target, const Insert& insert) {
  std::vector<BoundUpsert> out;
  if (insert.upserts.empty()) return out;
  if (target.kind == TableKind::View) return parse_fail(ParseError::message("cannot UPSERT a view", Span{}));
  if (target.kind == TableKind::Virtual) {
    return parse_fail(
        ParseError::message("UPSERT not implemented for virtual table \"" + lossy_utf8(target.name) + "\"", Span{}));
  }
  // Writing the bound as i + 1 < size leaves the last clause out of the check, and a lone clause
  // is not looked at at all. A clause without a target catches every conflict, so one placed
  // earlier would leave nothing for those after it.
  for (std::size_t i = 0; i + 1 < insert.upserts.size(); ++i) {
    if (insert.upserts[i].target.empty()) {
      return parse_fail(ParseError::message("ON CONFLICT clause with no conflict target must be last", Span{}));
    }
  }
  // The binder holds a copy of the target under excluded_table while the clauses are bound. The
  // guard below resets it on every way out, including the early returns inside QV_TRY, so the
  // table cannot stay visible to a later bind.
  excluded_table = target;
  struct ClearExcluded {
    Binding& binder;
    ~ClearExcluded() { binder.excluded_table.reset(); }
  } clear_excluded{*this};

  const bool has_rowid = !target.without_rowid;
  for (const Upsert& clause : insert.upserts) {
    BoundUpsert upsert;
    upsert.do_update = clause.do_update;

    // The conflict target's terms.
    std::vector<TargetTerm> terms;
    for (const IndexedColumn& written : clause.target) {
      TargetTerm term;
      ExprId id = written.expr;
      // A collation held by the indexed column itself wins over one found in a Collate wrapper.
      // The wrapper is still taken off, so that the operand beneath it can be recognised as a
      // plain column.
      if (written.collation) term.collation = fold_name(ast_->text(*written.collation));
      if (const auto* collate = ast_->expr(id).as<Expr::Collate>()) {
        if (!term.collation) term.collation = fold_name(ast_->text(collate->collation));
        id = collate->operand;
      }
      const auto* column = ast_->expr(id).as<Expr::Column>();
      if (column != nullptr && !column->table && !column->database) {
        const std::string folded(ast_->folded(column->column));
        // A bare name is looked up in the target directly, not through the scopes. Declared
        // columns are tried first, so a real column called `oid` hides the rowid alias of that
        // name.
        if (const auto position = target.column_position(folded)) {
          term.kind = TargetTerm::Kind::Column;
          term.column = *position;
        } else if (has_rowid && (folded == "rowid" || folded == "oid" || folded == "_rowid_")) {
          term.kind = TargetTerm::Kind::Rowid;
        } else {
          return parse_fail(ParseError::message("no such column: " + fold_name(ast_->text(column->column)), Span{}));
        }
      } else {
        // Qualified names and larger expressions go through the ordinary binder, and the kind is
        // then read off the result. A qualified column therefore ends up as the same sort of term
        // as a bare one.
        QV_TRY(auto expr, bind_expr(id));
        if (const auto* read = expr.as<BoundExpr::Column>()) {
          term.kind = TargetTerm::Kind::Column;
          term.column = read->column;
        } else if (expr.as<BoundExpr::Rowid>() != nullptr) {
          term.kind = TargetTerm::Kind::Rowid;
        } else {
          term.kind = TargetTerm::Kind::Expression;
          term.expr = std::move(expr);
        }
      }
      terms.push_back(std::move(term));
    }
    OptionalExpr target_filter;
    if (clause.target_filter) {
      QV_TRY(auto filter, bind_expr(*clause.target_filter));
      target_filter = box(std::move(filter));
    }

    // Which uniqueness rule the terms name.
    if (terms.empty()) {
      upsert.target.value = ConflictTarget::Any{};
    } else if (has_rowid && terms.size() == 1 &&
               (terms.front().kind == TargetTerm::Kind::Rowid ||
                (terms.front().kind == TargetTerm::Kind::Column && !terms.front().collation &&
                 target.rowid_alias == terms.front().column))) {
      upsert.target.value = ConflictTarget::PrimaryKey{};
    } else {
      std::optional<std::size_t> matched;
      // The first index that fits wins, and the loop condition ends the search as soon as matched
      // is set.
      for (std::size_t n = 0; n < target.indexes.size() && !matched; ++n) {
        const IndexInfo& index = target.indexes[n];
        // Equal counts plus a term for each key make the match independent of order. For an index
        // on (a, b), the target (b, a) fits, while (a, a) fails because key b finds no term.
        if (!index.unique || index.columns.size() != terms.size()) continue;
        if (index.partial_sql) {
          // A partial index is considered only when the target has a WHERE whose bound form equals
          // the index predicate. For an index that is not partial, the target's WHERE plays no
          // part in the choice.
          if (!target_filter) continue;
          QV_TRY(auto predicate, bind_schema_expr(*index.partial_sql));
          if (!(predicate == *target_filter)) continue;
        }
        bool every_key = true;
        for (const IndexColumnInfo& key : index.columns) {
          bool found = false;
          if (const auto plain = key.plain_column()) {
            for (const TargetTerm& term : terms) {
              if (term.kind == TargetTerm::Kind::Column && term.column == *plain && collation_fits(term, target, key)) {
                found = true;
                break;
              }
            }
          } else if (key.expr_sql) {
            // The key of a VIRTUAL generated column is its expression, named by the column.
            for (const TargetTerm& term : terms) {
              if (key.column && term.kind == TargetTerm::Kind::Column && term.column == *key.column &&
                  collation_fits(term, target, key)) {
                found = true;
                break;
              }
            }
            // The stored expression is bound before it is compared, because terms hold bound
            // expressions. If that binding fails, the whole clause fails, rather than just this
            // index being passed over.
            QV_TRY(auto key_expr, bind_schema_expr(*key.expr_sql));
            for (const TargetTerm& term : terms) {
              if (term.kind == TargetTerm::Kind::Expression && term.expr == key_expr &&
                  collation_fits(term, target, key)) {
                found = true;
                break;
              }
            }
          }
          // One key without a term rules out this index only, and the outer loop goes on to the
          // next.
          if (!found) {
            every_key = false;
            break;
          }
        }
        if (every_key) matched = n;
      }
      if (!matched) {
        return parse_fail(ParseError::message(
            "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint", Span{}));
      }
      // An index that shares the table's root is the table's own storage, so it is reported as the
      // primary key. It keeps its position in the index list, which the rowid case above does not
      // have.
      if (target.indexes[*matched].root == target.root) {
        upsert.target.value = ConflictTarget::PrimaryKey{*matched};
      } else {
        upsert.target.value = ConflictTarget::Index{*matched};
      }
    }

    // DO UPDATE SET and its WHERE.
    for (const auto& [names, value] : clause.assignments) {
      // One SET item may name several columns. bind_assigned_values returns exactly names.size()
      // values or fails, which is what keeps values[k] in range below.
      QV_TRY(auto values, bind_assigned_values(names.size(), value));
      for (std::size_t k = 0; k < names.size(); ++k) {
        const auto position = target.column_position(ast_->folded(names[k]));
        if (!position) {
          return parse_fail(ParseError::message("no such column: " + std::string(ast_->text(names[k])), Span{}));
        }
        // Writing a generated column would store a value its expression does
        // not give.
        if (target.columns[*position].generated) {
          return parse_fail(ParseError::message(
              "cannot UPDATE generated column \"" + lossy_utf8(target.columns[*position].name) + "\"", Span{}));
        }
        upsert.assignments.push_back(BoundAssignment{std::move(values[k]), *position, false});
      }
    }
    // Assignments are put in table column order. Stability keeps repeated columns in the order
    // written: with columns (a, b, c), `SET c = 1, a = 2, a = 3` becomes a = 2, a = 3, c = 1.
    std::stable_sort(upsert.assignments.begin(), upsert.assignments.end(),
                     [](const BoundAssignment& a, const BoundAssignment& b) { return a.column < b.column; });
    if (clause.filter) {
      QV_TRY(auto filter, bind_expr(*clause.filter));
      upsert.filter = box(std::move(filter));
    }
    if (clause.do_update) {
      // The triggers are bound from the finished, sorted assignments, so this has to follow the
      // loop and the sort.
      QV_TRY(upsert.triggers, bind_update_triggers(target, upsert.assignments));
    }
    out.push_back(std::move(upsert));
  }
  return out;
}

}  // namespace qv::sql
