/*
 * Searches a bound select for reads of one recursive CTE, matched by its number, and turns
 * misplaced reads into errors. The search is mutually recursive: reads_cte looks at a select's
 * direct FROM terms, then expressions_read covers its clauses, FROM subqueries and compound arms,
 * going back into reads_cte for each nested select. check_seed refuses a hit at any depth, while
 * check_step needs the two halves apart, since a direct FROM term is the one place it accepts.
 */
#include "exec/plan/recursive_references.h"

#include <string>

namespace qv::exec::recursive {
namespace {

bool is_self(const sql::BoundSource& source, std::uint64_t cte) {
  const auto* self = std::get_if<sql::BoundSource::RecursiveSelf>(&source.rows);
  return self && self->cte == cte;
}

bool expr_reads(const sql::BoundExpr& e, std::uint64_t cte) {
  if (const auto* sub = e.as<sql::BoundExpr::Subquery>())
    if (reads_cte(*sub->block, cte)) return true;
  for (const sql::BoundExpr* child : e.children())
    if (expr_reads(*child, cte)) return true;
  return false;
}

bool optional_reads(const sql::OptionalExpr& e, std::uint64_t cte) { return e && expr_reads(*e, cte); }

// Whether an expression of the select itself (not its FROM terms) reads the CTE.
bool expressions_read(const sql::BoundSelect& s, std::uint64_t cte) {
  if (optional_reads(s.filter, cte) || optional_reads(s.having, cte) || optional_reads(s.limit, cte) ||
      optional_reads(s.offset, cte))
    return true;
  for (const sql::BoundExpr& e : s.group_by)
    if (expr_reads(e, cte)) return true;
  for (const sql::BoundResultColumn& c : s.columns)
    if (expr_reads(c.expr, cte)) return true;
  for (const sql::BoundOrderTerm& t : s.order_by)
    if (expr_reads(t.expr, cte)) return true;
  for (const sql::BoundExprList& row : s.values)
    for (const sql::BoundExpr& e : row)
      if (expr_reads(e, cte)) return true;
  // Direct self terms are left out here so that check_step can count them separately; one inside a
  // FROM subquery does count.
  for (const sql::BoundSource& source : s.sources) {
    if (optional_reads(source.constraint, cte)) return true;
    if (const auto* sub = std::get_if<sql::BoundSource::Subquery>(&source.rows))
      if (reads_cte(*sub->select, cte)) return true;
  }
  for (const sql::CompoundArm& arm : s.compounds)
    if (reads_cte(arm.select, cte)) return true;
  return false;
}

}  // namespace

bool reads_cte(const sql::BoundSelect& select, std::uint64_t cte) {
  for (const sql::BoundSource& source : select.sources)
    if (is_self(source, cte)) return true;
  return expressions_read(select, cte);
}

Result<void> check_seed(const sql::BoundSelect& seed, std::uint64_t cte, std::string_view name) {
  if (reads_cte(seed, cte)) return fail(DbError::with_text(code::kError, "circular reference: " + std::string(name)));
  return {};
}

Result<void> check_step(const sql::BoundSelect& step, std::uint64_t cte, std::string_view name) {
  std::size_t named = 0;
  for (const sql::BoundSource& source : step.sources) named += is_self(source, cte) ? 1 : 0;
  if (named > 1)
    return fail(DbError::with_text(code::kError, "multiple references to recursive table: " + std::string(name)));
  // named is 0 or 1 from here: with a nested read, 0 is circular and 1 makes a second reference.
  // An arm that reads the CTE nowhere passes.
  if (expressions_read(step, cte) && named == 0)
    return fail(DbError::with_text(code::kError, "circular reference: " + std::string(name)));
  if (expressions_read(step, cte))
    return fail(DbError::with_text(code::kError, "multiple recursive references: " + std::string(name)));
  return {};
}

}  // namespace qv::exec::recursive
