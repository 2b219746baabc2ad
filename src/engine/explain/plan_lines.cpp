/*
 * Chooses by the kind of bound statement which plan to describe. A SELECT is planned and drawn as
 * a tree, while an UPDATE or DELETE is first reduced to a SELECT that finds its rows, whose plan
 * is listed flat. Views bring that SELECT already bound, virtual tables and stored tables have it
 * built here, and only stored tables need a layout. One set of levers, read from the settings,
 * goes to every planner call.
 */
#include "engine/explain/plan_lines.h"

#include "engine/errors.h"
#include "engine/key_queries.h"
#include "engine/state.h"
#include "engine/vtab/module_order.h"
#include "exec/write/keys.h"
#include "sql/plan/select_plan.h"
#include "sql/plan/tree.h"

namespace qv::engine::explain {
namespace {

// Takes the texts by value so that they can be moved out. At depth 0 each line becomes a row with
// parent 0.
std::vector<sql::ExplainLine> at_top(std::vector<std::string> texts) {
  std::vector<sql::ExplainLine> lines;
  for (std::string& text : texts) lines.push_back(sql::ExplainLine{std::move(text), 0});
  return lines;
}

std::vector<sql::ExplainLine> write_lines(const sql::BoundSelect& query, sql::Levers levers) {
  return at_top(sql::plan::plan_select_with(query, levers).describe_write());
}

// A write into a virtual table reads its rows through the module: the plan
// of a scan of the table under the statement's WHERE.
Result<std::vector<sql::ExplainLine>> module_write_lines(const sql::TableHandle& table, std::uint64_t source,
                                                         const sql::OptionalExpr& filter, sql::Levers levers) {
  // An empty layout stands in here, so a virtual table never reaches layout_of and its misuse
  // error.
  QV_TRY(sql::BoundSelect query,
         exec::dml::keys::keys_query_joined(table, source, filter, {}, {}, exec::TreeLayout{}, {}, {}));
  return write_lines(query, levers);
}

// Layouts are found by the table's root; a missing one is reported as misuse instead of being
// dereferenced by the callers.
Result<std::shared_ptr<const exec::TreeLayout>> layout_of(DatabaseState& db, const sql::TableInfo& table) {
  std::shared_ptr<const exec::TreeLayout> layout = db.layout(table.root);
  if (!layout) return fail(misuse_error("no layout imported for the table being written"));
  return layout;
}

// A null handle is of no kind.
bool is_kind(const sql::TableHandle& table, sql::TableKind kind) { return table && table->kind == kind; }

Result<std::vector<sql::ExplainLine>> insert_lines(const sql::BoundInsert& insert, sql::Levers levers) {
  if (const auto* s = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value))
    return sql::plan::plan_select_with(*s->select, levers).describe_tree();
  // Pointers into the bound insert, which outlives this call. The rows are flattened: two rows of
  // three expressions give six entries, and a source that is neither a SELECT nor rows leaves the
  // list empty.
  std::vector<const sql::BoundExpr*> values;
  if (const auto* rows = std::get_if<sql::BoundInsertSource::Rows>(&insert.source.value))
    for (const sql::BoundExprList& row : rows->rows)
      for (const sql::BoundExpr& e : row) values.push_back(&e);
  return sql::plan::tree::subquery_nodes(nullptr, values, levers);
}

Result<std::vector<sql::ExplainLine>> update_lines(DatabaseState& db, const sql::BoundUpdate& update,
                                                   sql::Levers levers) {
  if (is_kind(update.table, sql::TableKind::View)) return write_lines(*update.select, levers);
  if (is_kind(update.table, sql::TableKind::Virtual))
    return module_write_lines(update.table, update.target, update.filter, levers);
  QV_TRY(std::shared_ptr<const exec::TreeLayout> layout, layout_of(db, *update.table));
  // of_update needs somewhere to put these; the listing only tells how rows are found, so nothing
  // here reads them.
  std::vector<sql::BoundExpr> values;
  QV_TRY(sql::BoundSelect query, key_queries::of_update(update, *layout, values));
  return write_lines(query, levers);
}

// The kind checks come before the shortcut for emptying a table, so an unfiltered DELETE on a view
// or virtual table still lists a plan. The shortcut returns before the layout lookup, and its
// empty list makes an EXPLAIN program of just Init and Halt.
Result<std::vector<sql::ExplainLine>> delete_lines(DatabaseState& db, const sql::BoundDelete& del,
                                                   sql::Levers levers) {
  if (is_kind(del.table, sql::TableKind::View)) return write_lines(*del.select, levers);
  if (is_kind(del.table, sql::TableKind::Virtual))
    return module_write_lines(del.table, del.target, del.filter, levers);
  // Emptying a whole table reads no row, unless foreign keys make it look.
  if (!del.filter && !del.limit && del.returning.empty() && del.index_exprs.empty() && !db.settings().foreign_keys)
    return std::vector<sql::ExplainLine>{};
  QV_TRY(std::shared_ptr<const exec::TreeLayout> layout, layout_of(db, *del.table));
  QV_TRY(sql::BoundSelect query, key_queries::of_delete(del, *layout));
  return write_lines(query, levers);
}

}  // namespace

Result<std::vector<sql::ExplainLine>> plan_lines(DatabaseState& db, const sql::BoundStatement& bound) {
  const sql::Levers levers(db.settings().levers);
  if (const sql::BoundSelect* select = bound.select()) {
    sql::PhysicalPlan plan = sql::plan::plan_select_with(*select, levers);
    // Has to run before the tree is described, so that the listing shows the plan as this step
    // leaves it.
    QV_TRY_VOID(vtab::take_module_order(db, plan));
    return plan.describe_tree();
  }
  if (const sql::BoundInsert* insert = bound.insert()) return insert_lines(*insert, levers);
  if (const sql::BoundUpdate* update = bound.update()) return update_lines(db, *update, levers);
  if (const sql::BoundDelete* del = bound.del()) return delete_lines(db, *del, levers);
  // These fixed lines go through the same listings: as a program, "a directive" gives the opcode
  // "A" with the p4 "directive".
  if (bound.kind() == sql::BoundStatement::Kind::Directive) return std::vector<sql::ExplainLine>{{"a directive", 0}};
  return std::vector<sql::ExplainLine>{{"nothing", 0}};
}

}  // namespace qv::engine::explain
