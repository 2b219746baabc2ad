/*
 * Inspects statement text and runs read-only statements for tools. Most functions take one road:
 * parse_first reads the first statement, bind_first resolves it against the current catalog, plan
 * turns a bound select into a physical plan, and run_with executes it. Nothing on that road is
 * kept, so each call does the work afresh, and a failure at any step is passed straight up.
 * describe_cached and execute_timed work on compiled statements from statements::prepare instead.
 * carries_a_key looks at the words of the text alone and needs no database.
 */
#include "engine/pragma/statement_tools.h"

#include <chrono>

#include "engine/errors.h"
#include "engine/statements.h"
#include "exec/plan/run.h"
#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/plan/select_plan.h"

namespace qv::engine::statement_tools {
namespace {

Result<sql::StatementParse> parse_first(DatabaseState& db, std::string_view text) {
  // Parsing starts at the beginning of the text and obeys the session's limits. The parser has an
  // error type of its own, which is converted so that callers see only DbError.
  auto parsed = sql::parser::parse_next_statement(text, 0, db.settings().limits);
  if (!parsed) return fail(std::move(parsed.error()).to_db_error());
  return std::move(*parsed);
}

Result<sql::BoundStatement> bind_first(DatabaseState& db, std::string_view text) {
  QV_TRY(sql::StatementParse parsed, parse_first(db, text));
  // Held in a local so that the catalog handed to the binder stays alive until binding is done,
  // even if the database moves on to a newer one.
  const std::shared_ptr<const CatalogSnapshot> snapshot = db.catalog();
  sql::Binder binder = sql::Binder(*snapshot, parsed.ast, db.registrations().authorizer()).with_limits(db.settings().limits);
  // The session's functions, collations and flags must all be in place before bind_statement, or
  // the text would be resolved under other rules than the session's.
  binder.sql = std::string(text);
  binder.external_functions = db.function_names();
  binder.collations = db.registrations().collations();
  binder.foreign_keys = db.settings().foreign_keys;
  binder.writable_schema = db.settings().writable_schema;
  auto bound = binder.bind_statement(parsed.statement);
  if (!bound) return fail(bind_failure(std::move(bound.error())));
  return std::move(*bound);
}

std::string_view kind_description(CompiledStatement::Kind kind) {
  switch (kind) {
    case CompiledStatement::Kind::Nothing: return "nothing";
    case CompiledStatement::Kind::Directive: return "a directive";
    case CompiledStatement::Kind::QueryPlan: return "a query plan";
    case CompiledStatement::Kind::Program: return "a program listing";
    case CompiledStatement::Kind::SchemaInsert: return "an insert into sqlite_schema";
    case CompiledStatement::Kind::Select: return "a query";
    case CompiledStatement::Kind::Insert: return "an insert";
    case CompiledStatement::Kind::Update: return "an update";
    case CompiledStatement::Kind::Delete: return "a delete";
  }
  // Reached only for a value outside the enumerators, since the switch covers each of them.
  return "nothing";
}

bool is_word(std::string_view a, std::string_view b) { return sql::equals_ignoring_case(a, b); }

}  // namespace

Result<std::uint32_t> parameter_count(DatabaseState& db, std::string_view text) {
  QV_TRY(sql::StatementParse parsed, parse_first(db, text));
  return parsed.parameters.count;
}

Result<std::vector<std::pair<std::string, std::uint32_t>>> parameter_names(DatabaseState& db,
                                                                            std::string_view text) {
  QV_TRY(sql::StatementParse parsed, parse_first(db, text));
  return parsed.parameters.all_names();
}

Result<sql::PhysicalPlan> plan(DatabaseState& db, std::string_view text) {
  QV_TRY(sql::BoundStatement bound, bind_first(db, text));
  // Null for anything but a query, so an insert, update or delete is turned away here, before any
  // planning.
  const sql::BoundSelect* select = bound.select();
  if (!select) return fail(misuse_error(std::string(text) + " is not a read-only statement"));
  return sql::plan::plan_select_with(*select, sql::Levers(db.settings().levers));
}

Result<std::vector<std::string>> describe(DatabaseState& db, std::string_view text) {
  QV_TRY(sql::PhysicalPlan planned, plan(db, text));
  return planned.describe();
}

Result<Rows> run_with(DatabaseState& db, std::string_view text, exec::physical::params::Params& params) {
  QV_TRY(sql::PhysicalPlan planned, plan(db, text));
  QV_TRY(exec::physical::run::RunOutput out, exec::physical::run::run(planned, db, params));
  return Rows{std::move(out.rows), std::move(out.names)};
}

// Runs with an empty parameter set. Text that needs bound values belongs in run_with.
Result<Rows> run(DatabaseState& db, std::string_view text) {
  exec::physical::params::Params params;
  return run_with(db, text, params);
}

Result<Rows> run_reading_rowid(DatabaseState& db, std::string_view text) {
  QV_TRY(sql::BoundStatement bound, bind_first(db, text));
  const sql::BoundSelect* read = bound.select();
  // One source gives a single row id to read, and at least one column must exist because the first
  // is overwritten below.
  if (!read || read->sources.size() != 1 || read->columns.empty())
    return fail(misuse_error(std::string(text) + " is not a read of one table"));
  // The bound statement is only lent as const, so the change is made on a copy.
  sql::BoundSelect select = *read;
  select.columns[0].expr = sql::BoundExpr(sql::BoundExpr::Rowid{select.sources[0].id});
  const sql::PhysicalPlan planned = sql::plan::plan_select_with(select, sql::Levers(db.settings().levers));
  exec::physical::params::Params params;
  QV_TRY(exec::physical::run::RunOutput out, exec::physical::run::run(planned, db, params));
  return Rows{std::move(out.rows), std::move(out.names)};
}

Result<std::vector<std::string>> describe_cached(DatabaseState& db, std::string_view text) {
  QV_TRY(std::shared_ptr<const CompiledStatement> compiled, statements::prepare(db, text));
  // A query is described by its prepared plan. Any other statement gets a single line, such as "an
  // insert".
  if (compiled->kind == CompiledStatement::Kind::Select && compiled->prepared) return compiled->prepared->describe();
  return std::vector<std::string>{std::string(kind_description(compiled->kind))};
}

Result<TablesUsed> tables_used(DatabaseState& db, std::string_view text) {
  QV_TRY(sql::BoundStatement bound, bind_first(db, text));
  TablesUsed out;
  if (const sql::BoundSelect* select = bound.select()) {
    for (const sql::BoundSource& source : select->sources) {
      std::pair<std::string, std::string> row;
      // The view test comes first, so that a view appears under its own name and not under the
      // alias the query gave it. A source that is neither a view nor a stored table has only its
      // alias to show.
      if (source.derived.view) row = {"view", source.derived.name};
      else if (source.rows_kind() == sql::BoundSource::RowsKind::Table && source.table) row = {"table", source.table->name};
      else row = {"table", source.alias};
      // Only neighbouring repeats are dropped: t, t, u gives t, u, while t, u, t keeps all three
      // rows.
      if (out.tables.empty() || out.tables.back() != row) out.tables.push_back(std::move(row));
    }
    return out;
  }
  const sql::TableHandle* target = nullptr;
  if (const sql::BoundInsert* insert = bound.insert()) target = &insert->table;
  else if (const sql::BoundUpdate* update = bound.update()) target = &update->table;
  else if (const sql::BoundDelete* del = bound.del()) target = &del->table;
  // The handle itself may be empty, in which case the lists stay empty too. For a write, the
  // target is the only table listed.
  if (target && *target) {
    out.tables.emplace_back("table", (*target)->name);
    out.written = (*target)->name;
  }
  return out;
}

Result<Timed> execute_timed(DatabaseState& db, std::shared_ptr<const CompiledStatement> compiled,
                            exec::physical::params::Params& params) {
  using Clock = std::chrono::steady_clock;
  auto nanos = [](Clock::duration d) {
    return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  const Clock::time_point start = Clock::now();
  // A catalog that changed since compilation makes the statement stale, so it is prepared again
  // from its own text, and that time counts as finding. Only the local pointer is replaced; the
  // caller keeps the old statement.
  if (compiled->catalog_word != db.catalog()->word()) {
    QV_TRY(compiled, statements::prepare(db, compiled->text));
  }
  const Clock::time_point found = Clock::now();
  QV_TRY(Outcome out, statements::execute(db, *compiled, params));
  (void)out;
  return Timed{nanos(found - start), nanos(Clock::now() - found)};
}

bool carries_a_key(std::string_view text) {
  const sql::StatementClass kind = sql::parser::classify_statement(text);
  if (kind != sql::StatementClass::Pragma && kind != sql::StatementClass::SchemaChange) return false;
  // The words of the text, split at every byte that cannot be part of a name.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto name_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i < text.size()) {
    while (i < text.size() && !name_byte(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && name_byte(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return false;
  if (kind == sql::StatementClass::Pragma) {
    // PRAGMA key, PRAGMA rekey, with or without a schema name before them.
    for (std::size_t w = 1; w < words.size() && w <= 2; ++w)
      if (is_word(words[w], "key") || is_word(words[w], "rekey") || is_word(words[w], "hexkey") ||
          is_word(words[w], "hexrekey"))
        return true;
    return false;
  }
  if (!is_word(words[0], "attach")) return false;
  // The keyword can stand anywhere after the file and schema names, so every word is compared. A
  // file name that contains the word "key" matches as well.
  for (std::string_view word : words)
    if (is_word(word, "key")) return true;
  return false;
}

}  // namespace qv::engine::statement_tools
