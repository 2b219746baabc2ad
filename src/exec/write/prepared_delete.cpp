/*
 * Compiles a DELETE's RETURNING expressions and, for a table, its declarations into one shared
 * object. prepare registers the RETURNING subqueries with the row space first and compiles against
 * that same space afterwards. take_or_prepare runs it when the slot holds no write that fits the
 * run.
 */
#include "exec/write/prepared_delete.h"


namespace qv::exec::dml::deletion {

Result<std::shared_ptr<const PreparedDelete>> prepare(const sql::BoundDelete& statement, WriteTarget& target,
                                                      physical::params::Params& params,
                                                      std::shared_ptr<const TreeLayout> layout) {
  const TableInfo& table = *statement.table;
  const bool view = table.kind == sql::TableKind::View;
  TreeCatalog& catalog = target.catalog();
  // Taken before anything is compiled, because note_compiled_under compares the later count with
  // it. Taken after the compile calls, it would miss their parameter reads and let a write tied to
  // one run's values be reused.
  const std::uint64_t reads = params.reads();
  auto out = std::make_shared<PreparedDelete>();
  out->layout = layout;
  out->space = std::make_unique<RowSpace>(std::vector<sql::SourceId>{statement.target}, layout,
                                          view || table.without_rowid);
  std::vector<const sql::BoundExpr*> reading;
  for (const sql::BoundResultColumn& c : statement.returning) reading.push_back(&c.expr);
  QV_TRY_VOID(out->space->with_subqueries(reading, table.root));
  out->space->use_run(catalog, params);
  for (const sql::BoundResultColumn& c : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, out->space->compile(c.expr, params, catalog));
    out->returning.push_back(std::move(eval));
  }
  // For a view the declarations stay as default constructed.
  if (!view) {
    const BoundDeclarations bound{nullptr, nullptr, &statement.index_exprs};
    QV_TRY(out->declarations, WriteDeclarations::compile(table, *out->space, bound, params, catalog));
  }
  note_compiled_under(*out, params, catalog, reads);
  // This has to follow note_compiled_under, which assigns reusable outright and would otherwise
  // undo the exclusion of views.
  out->reusable = out->reusable && !view;
  return std::shared_ptr<const PreparedDelete>(std::move(out));
}

Result<std::shared_ptr<const PreparedDelete>> take_or_prepare(const sql::BoundDelete& statement, WriteTarget& target,
                                                              physical::params::Params& params,
                                                              std::shared_ptr<const TreeLayout> layout,
                                                              PreparedSlot& slot) {
  return take_or_prepare_kept(slot.prepared, layout, target, params,
                              [&] { return prepare(statement, target, params, layout); });
}

}  // namespace qv::exec::dml::deletion
