/*
 * Turns statements, the plan cache and the schema into rows: a statement's opcode listing, the
 * tables it uses, the cached statements and the completions of a prefix. Each function gathers its
 * whole row set before returning, so the rows show the state at the time of the call. Statement
 * texts go through statements::prepare or statement_tools, so they are compiled or examined but
 * not run here.
 */
#include "engine/pragma/introspection.h"

#include <algorithm>

#include "engine/pragma/pragma.h"
#include "engine/pragma/statement_tools.h"
#include "engine/statements.h"
#include "sql/keyword.h"

namespace qv::engine::introspection {
namespace {

using tree::OwnedDatum;

std::string lower(std::string_view text) { return sql::fold_name(text); }

}  // namespace

Result<exec::RowSet> bytecode_rows(DatabaseState& db, std::string_view text) {
  // The statement's program listing, with subprog, nexec and ncycle.
  QV_TRY(std::shared_ptr<const CompiledStatement> compiled, statements::prepare(db, "EXPLAIN " + std::string(text)));
  // A text whose EXPLAIN yields no program gives no rows instead of an error.
  if (compiled->kind != CompiledStatement::Kind::Program) return exec::RowSet{};
  // The compiled statement is shared and const, so the extra columns go onto a copy. The three
  // added to EXPLAIN's eight make eleven.
  exec::RowSet rows = compiled->plan_rows;
  for (tree::OwnedRow& row : rows) {
    row.push_back(OwnedDatum::null());
    row.push_back(OwnedDatum::integer(0));
    row.push_back(OwnedDatum::integer(0));
  }
  return rows;
}

Result<exec::RowSet> tables_used_rows(DatabaseState& db, std::string_view text) {
  QV_TRY(statement_tools::TablesUsed used, statement_tools::tables_used(db, text));
  exec::RowSet rows;
  // The written flag compares names: for an UPDATE of t1 that reads t2, t1 gets 1 and t2 gets 0.
  for (const auto& [type, name] : used.tables)
    rows.push_back({OwnedDatum::text(type), OwnedDatum::text("main"), OwnedDatum::text(name),
                    OwnedDatum::integer(used.written && *used.written == name ? 1 : 0), OwnedDatum::null()});
  return rows;
}

Result<exec::RowSet> sqlite_stmt_rows(DatabaseState& db) {
  // The texts are copied out before the loop because preparing a statement may change the cache
  // they came from. Sorting gives a stable order, which the hash map lacks.
  std::vector<std::string> texts = db.plans().texts();
  std::stable_sort(texts.begin(), texts.end());
  exec::RowSet rows;
  for (const std::string& text : texts) {
    std::int64_t ncol = 0;
    // A text that no longer prepares, or is not a SELECT, reports 0 columns and does not fail the
    // listing.
    if (auto compiled = statements::prepare(db, text); compiled && (*compiled)->kind == CompiledStatement::Kind::Select)
      ncol = static_cast<std::int64_t>(statements::result_names(**compiled).size());
    auto used = statement_tools::tables_used(db, text);
    // Counts as read-only when no written table is reported, which includes a failed lookup.
    const bool ro = !used || !used->written;
    tree::OwnedRow row{OwnedDatum::text(text), OwnedDatum::integer(ncol), OwnedDatum::integer(ro ? 1 : 0)};
    // Eight zeros fill the row up to eleven columns.
    for (int i = 0; i < 8; ++i) row.push_back(OwnedDatum::integer(0));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Collects candidates in phase order (1 keywords, 7 databases, 8 schema entries, 9 columns) and
// filters them at the end. A name found twice is listed twice.
Result<exec::RowSet> completion_rows(DatabaseState& db, std::string_view prefix) {
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  for (std::size_t code = 0; code < 256; ++code)
    if (std::optional<sql::Keyword> keyword = sql::Keyword::from_code(static_cast<std::uint8_t>(code)))
      candidates.emplace_back(std::string(keyword->text()), 1);
  QV_TRY(std::optional<Outcome> databases, pragma::query_pragma(db, "database_list", sql::PragmaArgument{}, std::nullopt));
  const exec::RowSet no_databases;
  for (const tree::OwnedRow& row : databases ? databases->rows : no_databases)
    if (row.size() > 1 && row[1].view().kind() == tree::DatumKind::Text) {
      const tree::Datum d = row[1].view();
      candidates.emplace_back(std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size()), 7);
    }
  for (const auto& [id, entry] : db.schema_entries()) candidates.emplace_back(entry.name, 8);
  // A second pass, so that column names follow all entry names. Entries that find_table does not
  // find in main add no columns.
  for (const auto& [id, entry] : db.schema_entries())
    if (const sql::TableInfo* table = db.catalog()->find_table("main", lower(entry.name)))
      for (const sql::ColumnInfo& column : table->columns) candidates.emplace_back(column.name, 9);
  // Both sides are folded, so "Se" matches SELECT, and an empty prefix matches every candidate.
  // The row repeats the prefix as it was given.
  const std::string folded = lower(prefix);
  exec::RowSet rows;
  for (const auto& [candidate, phase] : candidates)
    if (folded.empty() || lower(candidate).starts_with(folded))
      rows.push_back({OwnedDatum::text(candidate), OwnedDatum::text(prefix), OwnedDatum::null(),
                      OwnedDatum::integer(phase)});
  return rows;
}

}  // namespace qv::engine::introspection
