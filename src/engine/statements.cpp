#include "engine/statements.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/limits.h"
#include "engine/errors.h"
#include "engine/explain/compile.h"
#include "engine/foreign_keys.h"
#include "engine/explain/listings.h"
#include "engine/introspection/schema_rows.h"
#include "engine/lifted_shape.h"
#include "engine/outcomes.h"
#include "engine/pragma/helpers.h"
#include "engine/pragma/read_only.h"
#include "engine/pragma/statement_tools.h"
#include "engine/processes/file_locks.h"
#include "engine/savepoints.h"
#include "engine/vtab/modules.h"
#include "engine/vtab/module_order.h"
#include "exec/plan/run.h"
#include "scalar/datetime_functions.h"
#include "sql/ast.h"
#include "sql/binder.h"
#include "sql/bound/bound_statement.h"
#include "sql/lift/lift.h"
#include "sql/lift/where_literals.h"
#include "sql/parser.h"
#include "sql/plan/select_plan.h"
#include "sql/rewrite/correlated_in.h"
#include "value/value.h"

namespace qv::engine::statements {
namespace {

using CompiledKind = CompiledStatement::Kind;

// The setting flags statements are bound and planned under; the levers are
// part of the plan key instead.
std::uint32_t compile_flags(const EngineSettings& s) {
  std::uint32_t flags = 0;
  std::uint32_t bit = 1;
  for (const bool on : {s.foreign_keys, s.defer_foreign_keys, s.recursive_triggers, s.trusted_schema,
                        s.ignore_check_constraints, s.case_sensitive_like, s.automatic_index, s.defensive,
                        s.writable_schema}) {
    if (on) flags |= bit;
    bit <<= 1;
  }
  return flags;
}

// Whether the first word of the text (ASCII case ignored) is one that does
// not start a session: transaction control and PRAGMA.
bool starts_no_session(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return true;
  const std::size_t end = text.find_first_of(" \t\n\r\f\v", start);
  const std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
  for (const std::string_view quiet : {"end", "begin", "pragma", "commit", "release", "rollback", "savepoint"})
    if (word.size() == quiet.size() &&
        std::ranges::equal(word, quiet, [](char a, char b) { return (a | 0x20) == b; }))
      return true;
  return false;
}

// A session's first ordinary statement, outside a transaction, ends a
// deferral of foreign-key checks (and so empties the plan cache).
void note_session_start(DatabaseState& db, std::string_view text) {
  if (db.sessions().started() || starts_no_session(text)) return;
  db.sessions().mark_started();
  if (db.in_explicit_batch() || !db.settings().defer_foreign_keys) return;
  db.settings().defer_foreign_keys = false;
  db.plans().clear();
}

// Whether a write names the main schema table (the binder lets it through
// only while writable_schema is on).
bool targets_schema_table(const sql::TableHandle& target) {
  return target && target->database == 0 && (target->folded == "sqlite_schema" || target->folded == "sqlite_master");
}

// The kind of a write into the schema table: an INSERT writes schema rows,
// an UPDATE or a DELETE is refused; none for every other statement.
Result<std::optional<CompiledKind>> schema_write_kind(const sql::BoundStatement& bound) {
  if (const sql::BoundInsert* insert = bound.insert(); insert && targets_schema_table(insert->table))
    return std::optional<CompiledKind>(CompiledKind::SchemaInsert);
  const sql::BoundUpdate* update = bound.update();
  const sql::BoundDelete* del = bound.del();
  if ((update && targets_schema_table(update->table)) || (del && targets_schema_table(del->table))) {
    DbError error = misuse_error("only an INSERT into sqlite_schema is built, not an UPDATE or a DELETE");
    error.context_mut().feature = "changing a row of sqlite_schema";
    return fail(std::move(error));
  }
  return std::optional<CompiledKind>();
}

CompiledKind kind_of(const sql::BoundStatement& bound) {
  switch (bound.kind()) {
    case sql::BoundStatement::Kind::Select: return CompiledKind::Select;
    case sql::BoundStatement::Kind::Insert: return CompiledKind::Insert;
    case sql::BoundStatement::Kind::Update: return CompiledKind::Update;
    case sql::BoundStatement::Kind::Delete: return CompiledKind::Delete;
    case sql::BoundStatement::Kind::Directive: return CompiledKind::Directive;
    case sql::BoundStatement::Kind::Empty: return CompiledKind::Nothing;
  }
  return CompiledKind::Nothing;
}

// Whether query_only refuses the statement: every write, virtual tables'
// included, and every directive but the transaction statements (VACUUM and
// ANALYZE write too).
bool writes(const CompiledStatement& compiled) {
  if (compiled.kind != CompiledKind::Directive)
    return compiled.kind == CompiledKind::Insert || compiled.kind == CompiledKind::Update ||
           compiled.kind == CompiledKind::Delete || compiled.kind == CompiledKind::SchemaInsert;
  using Kind = sql::BoundDirective::Kind;
  switch (compiled.bound.directive()->kind()) {
    case Kind::Begin:
    case Kind::Commit:
    case Kind::Rollback:
    case Kind::Savepoint:
    case Kind::Release:
    case Kind::Pragma:  // the pragma decides for itself
      return false;
    default: return true;
  }
}

// The statement parsed from `text`, bound, lowered and planned.
Result<std::shared_ptr<const CompiledStatement>> compile_parsed(DatabaseState& db, std::string_view text,
                                                                sql::StatementParse& parsed) {
  // The binder refuses a nested EXPLAIN: the statement it explains is bound alone.
  const sql::ParsedStatement* statement = &parsed.statement;
  const auto* explain = parsed.statement.as<sql::ParsedStatement::Explain>();
  if (explain) statement = &*explain->inner;
  const std::shared_ptr<const CatalogSnapshot> snapshot = db.catalog();
  sql::Binder binder(*snapshot, parsed.ast, db.registrations().authorizer());
  binder.take_limits(db.settings().limits);
  if (std::optional<sql::BinderScratch> scratch = db.plans().take_scratch()) binder.adopt_scratch(std::move(*scratch));
  binder.sql = std::string(text);
  binder.external_functions = db.function_names();
  binder.collations = db.registrations().collations();
  binder.foreign_keys = db.settings().foreign_keys;
  binder.defer_foreign_keys = db.settings().defer_foreign_keys;
  binder.recursive_triggers = db.settings().recursive_triggers;
  binder.trusted_schema = db.settings().trusted_schema;
  binder.writable_schema = db.settings().writable_schema;
  binder.direct_only_modules = vtab::direct_only_modules(db);
  auto bound = binder.bind_statement(*statement);
  const bool holds_a_subquery = binder.bound_a_subquery();
  // The binder's lists go back to the cache, a failed bind's too; the
  // statement keeps the binder's copy of its text.
  std::string own_text = std::move(binder.sql);
  db.plans().recycle_parse(std::move(binder).into_scratch());
  if (!bound) return fail(bind_failure(std::move(bound.error())));
  auto compiled = std::make_shared<CompiledStatement>();
  compiled->text = std::move(own_text);
  compiled->bound = std::move(*bound);
  // Only a subquery can be a correlated IN to lower.
  if (holds_a_subquery) sql::correlated_in::lower(compiled->bound);
  compiled->kind = kind_of(compiled->bound);
  QV_TRY(std::optional<CompiledKind> schema_write, schema_write_kind(compiled->bound));
  if (schema_write) compiled->kind = *schema_write;
  compiled->parameters = std::move(parsed.parameters);
  compiled->catalog_word = snapshot->word();
  if (explain) {
    QV_TRY_VOID(explain::compile_listing(db, *compiled, explain->query_plan));
    return std::shared_ptr<const CompiledStatement>(std::move(compiled));
  }
  if (auto* select = std::get_if<sql::Box<sql::BoundSelect>>(&compiled->bound.node)) {
    // The plan takes the bound select itself (flattening and pushdown rework
    // it in place): the bound statement keeps the select emptied by the
    // move, and the result columns are read from the plan.
    compiled->plan = sql::plan::plan_select_with(
        std::move(**select), sql::Levers(db.settings().levers),
        holds_a_subquery ? sql::plan::SubqueryExpressions::Maybe : sql::plan::SubqueryExpressions::None);
    QV_TRY_VOID(vtab::take_module_order(db, *compiled->plan));
    QV_TRY(exec::physical::stages::Prepared prepared, exec::physical::run::prepare_any(*compiled->plan, db));
    compiled->prepared = std::move(prepared);
  }
  return std::shared_ptr<const CompiledStatement>(std::move(compiled));
}

// The statement is parsed into the tree the last compile left to the plan
// cache, and its tree, which nothing compiled points into, goes back there.
Result<std::shared_ptr<const CompiledStatement>> compile(DatabaseState& db, std::string_view text) {
  std::optional<sql::Ast> arena = db.plans().take_ast();
  auto parsed =
      sql::parser::parse_next_statement_into(text, 0, db.settings().limits, arena ? std::move(*arena) : sql::Ast());
  if (!parsed) return fail(std::move(parsed.error()).to_db_error());
  Result<std::shared_ptr<const CompiledStatement>> compiled = compile_parsed(db, text, *parsed);
  db.plans().recycle_ast(std::move(parsed->ast));
  return compiled;
}

// A pragma that only reads the file, or changes only the connection: it runs
// under the read lock and outside every batch, so it waits for no writer.
// locking_mode is left to its batch: exclusive locking keeps the write lock
// that batch takes.
// A pragma that sets one of the connection's own settings and reads and
// writes no file: it takes no file lock, so that it runs beside another
// process's writer whatever the busy timeout.
bool sets_only_a_connection_setting(const CompiledStatement& compiled) {
  static constexpr std::string_view kFileless[] = {
      "analysis_limit", "automatic_index", "busy_timeout", "cache_size", "cache_spill", "case_sensitive_like",
      "cell_size_check", "checkpoint_fullfsync", "count_changes", "defer_foreign_keys", "empty_result_callbacks",
      "foreign_keys", "full_column_names", "fullfsync", "hard_heap_limit", "ignore_check_constraints",
      "legacy_alter_table", "query_only", "read_uncommitted", "recursive_triggers", "reverse_unordered_selects",
      "short_column_names", "soft_heap_limit", "synchronous", "threads", "trusted_schema", "wal_autocheckpoint",
  };
  if (compiled.kind != CompiledKind::Directive) return false;
  const auto* pragma = compiled.bound.directive()->as<sql::BoundDirective::Pragma>();
  return pragma && has_argument(pragma->argument) && std::ranges::find(kFileless, pragma->name) != std::end(kFileless);
}

bool only_reads_the_file(const CompiledStatement& compiled) {
  if (compiled.kind != CompiledKind::Directive) return false;
  const auto* pragma = compiled.bound.directive()->as<sql::BoundDirective::Pragma>();
  const bool argued = pragma && has_argument(pragma->argument);
  return pragma && !(argued && pragma->name == "locking_mode") && pragma_only_reads(pragma->name, argued);
}

// PRAGMA wal_checkpoint outside a transaction: it reads under the read lock
// and tries the write lock for the fold alone, without waiting, so that it
// answers busy beside another process's writer instead of waiting for it.
bool checkpoints_outside_a_batch(DatabaseState& db, const CompiledStatement& compiled) {
  if (compiled.kind != CompiledKind::Directive || db.in_explicit_batch()) return false;
  const auto* pragma = compiled.bound.directive()->as<sql::BoundDirective::Pragma>();
  return pragma && pragma->name == "wal_checkpoint";
}

// A pragma that only reads; should it begin a transaction after all, its end
// commits it as an implicit batch's does.
Result<Outcome> run_reading_pragma(DatabaseState& db, const CompiledStatement& compiled) {
  Result<Outcome> done = run_directive(db, compiled);
  if (db.batch().txn && db.batch().access_depth == 0 && !db.in_explicit_batch()) {
    if (!done) {
      (void)db.rollback_batch();
      return done;
    }
    QV_TRY_VOID(db.commit_batch());
  }
  return done;
}

// The write statements and directives run inside a batch: the explicit one,
// the one of the statement they are nested in, or an implicit one that their
// own end commits. A failure undoes the statement (or, for a ROLLBACK kind,
// the whole transaction; a FAIL kind keeps the rows it wrote).
Result<Outcome> run_in_batch(DatabaseState& db, const CompiledStatement& compiled,
                             exec::physical::params::Params& params) {
  if (controls_transaction(compiled)) return run_directive(db, compiled);
  BatchState& batch = db.batch();
  const bool outermost = batch.access_depth == 0;
  QV_TRY(std::string mark, db.mark_statement());
  ++batch.access_depth;
  Result<Outcome> done = compiled.kind == CompiledKind::Directive ? run_directive(db, compiled)
                         : compiled.kind == CompiledKind::SchemaInsert
                             ? introspection::write_schema_row(db, *compiled.bound.insert(), params)
                             : run_write(db, compiled, params);
  // The actions of keys on a cycle of references, inside the statement (a
  // failing one undoes it) and before its batch may commit; the sweeps run
  // nested, so they settle nothing themselves and count in no session counter.
  if (done && outermost && db.batch().txn)
    if (auto settled = foreign_keys::settle_cyclic_actions(db); !settled) done = fail(std::move(settled.error()));
  --batch.access_depth;
  // A statement that wrote through modules ends its module savepoint: kept
  // when the statement's rows stay (a FAIL keeps those written before it).
  const bool kept = done.has_value() || done.error().unwind() == UnwindKind::Fail;
  if (auto settled = vtab::finish_statement(db, batch.access_depth + 1, kept); !settled && done)
    done = fail(std::move(settled.error()));
  if (!done) {
    DbError error = std::move(done.error());
    const UnwindKind unwind = error.unwind();
    // A write statement whose rows are undone changed none.
    if (unwind != UnwindKind::Fail && compiled.kind != CompiledKind::Directive) db.counters().changes = 0;
    if (unwind == UnwindKind::Rollback) {
      (void)db.rollback_batch();
      return fail(std::move(error));
    }
    if (unwind != UnwindKind::Fail) {
      if (auto undone = db.undo_to_mark(mark); !undone) {
        (void)db.rollback_batch();
        return fail(std::move(error));
      }
    }
    (void)db.release_mark(mark);
    if (outermost && !db.in_explicit_batch()) {
      if (unwind == UnwindKind::Fail) {
        if (auto committed = db.commit_batch(); !committed) return fail(std::move(committed.error()));
      } else {
        (void)db.rollback_batch();
      }
    }
    return fail(std::move(error));
  }
  // A directive may have ended the transaction (COMMIT, ROLLBACK).
  if (db.batch().txn) QV_TRY_VOID(db.release_mark(mark));
  if (outermost && !db.in_explicit_batch() && db.batch().txn) QV_TRY_VOID(db.commit_batch());
  return done;
}

}  // namespace

std::vector<std::string> result_names(const CompiledStatement& compiled) {
  // A text of literals names its columns as the form it shares does.
  if (compiled.lifted_from) return result_names(*compiled.lifted_from);
  if (compiled.kind == CompiledKind::QueryPlan) return explain::query_plan_names();
  if (compiled.kind == CompiledKind::Program) return explain::program_names();
  if (std::optional<std::vector<std::string>> columns = outcomes::pragma_columns(compiled)) return std::move(*columns);
  std::vector<std::string> names;
  const std::vector<sql::BoundResultColumn>* columns = nullptr;
  if (compiled.plan) columns = &compiled.plan->select.columns;  // a SELECT's bound tree went to its plan
  else if (const sql::BoundSelect* select = compiled.bound.select()) columns = &select->columns;
  else if (const sql::BoundInsert* insert = compiled.bound.insert()) columns = &insert->returning;
  else if (const sql::BoundUpdate* update = compiled.bound.update()) columns = &update->returning;
  else if (const sql::BoundDelete* del = compiled.bound.del()) columns = &del->returning;
  if (columns) {
    names.reserve(columns->size());
    for (const sql::BoundResultColumn& c : *columns) names.push_back(c.name);
  }
  return names;
}

namespace {

// Whether the plan cache may hold the text's compiled form: an authorizer
// that asks for it has every statement compiled afresh, and a statement
// carrying a key is never kept (the cache's texts can be listed). Only a
// PRAGMA or a schema change can carry one, so `kind`, the text's class,
// spares every other statement the look at its words.
bool cacheable_text(DatabaseState& db, std::string_view text, sql::StatementClass kind) {
  const bool may_carry_a_key = kind == sql::StatementClass::Pragma || kind == sql::StatementClass::SchemaChange;
  return db.registrations().statements_cacheable() && !(db.settings().levers & PlanCache::kBypassLever) &&
         !(may_carry_a_key && statement_tools::carries_a_key(text));
}

// The text's compiled form when the plan cache holds one bound against the
// current catalog, and whether the cache may keep the text's.
struct Lookup {
  std::shared_ptr<const CompiledStatement> held;
  bool cacheable = false;
};

Lookup look_up(DatabaseState& db, std::string_view text, sql::StatementClass kind) {
  note_session_start(db, text);
  db.plans().empty_unless_compiled_under(compile_flags(db.settings()), db.settings().limits.values());
  if (!cacheable_text(db, text, kind)) return Lookup{nullptr, false};
  auto held = db.plans().find(PlanCache::plan_key(db.sessions().current(), db.settings().levers), text);
  return Lookup{held && held->catalog_word == db.catalog()->word() ? std::move(held) : nullptr, true};
}

// prepare, for a text whose class the caller knows.
Result<std::shared_ptr<const CompiledStatement>> prepare_of_class(DatabaseState& db, std::string_view text,
                                                                  sql::StatementClass kind) {
  Lookup found = look_up(db, text, kind);
  if (found.held) return std::move(found.held);
  const bool cacheable = found.cacheable;
  const std::uint64_t key = PlanCache::plan_key(db.sessions().current(), db.settings().levers);
  db.plans().count_compile();
  // A pragma that sets only a connection's setting reads no schema: it is
  // compiled without the file's lock.
  if (kind == sql::StatementClass::Pragma) {
    Result<std::shared_ptr<const CompiledStatement>> fileless = compile(db, text);
    if (fileless && sets_only_a_connection_setting(**fileless)) {
      if (cacheable) db.plans().keep(key, *fileless);
      return fileless;
    }
  }
  // Bound against the schema as the file holds it now: another process may
  // have changed it.
  QV_TRY(processes::StatementSpan span, processes::StatementSpan::enter_to_bind(db));
  QV_TRY(std::shared_ptr<const CompiledStatement> compiled, compile(db, text));
  if (cacheable) db.plans().keep(key, compiled);
  return compiled;
}

}  // namespace

std::shared_ptr<const CompiledStatement> cached(DatabaseState& db, std::string_view text) {
  return look_up(db, text, sql::parser::classify_statement(text)).held;
}

Result<std::shared_ptr<const CompiledStatement>> prepare(DatabaseState& db, std::string_view text) {
  return prepare_of_class(db, text, sql::parser::classify_statement(text));
}

Result<Outcome> execute(DatabaseState& db, const CompiledStatement& compiled, exec::physical::params::Params& params,
                        exec::PackedRows* packed) {
  if (compiled.lifted_from) {
    for (std::size_t i = 0; i < compiled.lifted_values.size(); ++i)
      params.set(static_cast<std::uint32_t>(i + 1), compiled.lifted_values[i]);
    return execute(db, *compiled.lifted_from, params, packed);
  }
  QV_TRY_VOID(db.refuse_if_closed());
  // The files' locks for the statement; a statement bound before another
  // process changed the schema binds again.
  // A directive other than a fixed pragma runs in a batch whose statement
  // mark takes the write lock: it is taken here, before the file is caught
  // up, so that another process's commit in between is caught up with
  // rather than refused as a stale write.
  const bool only_reads = only_reads_the_file(compiled) || checkpoints_outside_a_batch(db, compiled);
  const bool runs_in_batch =
      compiled.kind == CompiledKind::Directive && !outcomes::fixed_pragma(compiled).has_value() && !only_reads;
  QV_TRY(processes::StatementSpan span,
         controls_transaction(compiled) || sets_only_a_connection_setting(compiled)
             ? Result<processes::StatementSpan>(processes::StatementSpan::without_locks(db))
             : processes::StatementSpan::enter(
                   db, compiled.kind != CompiledKind::Select && (writes(compiled) || runs_in_batch)));
  if (span.caught_up() && compiled.catalog_word != db.catalog()->word()) {
    QV_TRY(std::shared_ptr<const CompiledStatement> fresh, prepare(db, compiled.text));
    return execute(db, *fresh, params, packed);
  }
  const SessionCounters& counters = db.counters();
  params.context.last_insert_rowid = counters.last_insert_rowid;
  params.context.changes = counters.changes;
  params.context.total_changes = counters.total_changes;
  params.context.random_state = statement_seed::advance(db.counters().seed_state);
  params.context.length_limit = static_cast<std::uint64_t>(db.settings().limits.get(Limit::Length));
  // One instant for the whole run: every clock call of the statement, its
  // triggers and its RETURNING sees it.
  params.context.now = datetime::julian_now();
  switch (compiled.kind) {
    case CompiledKind::Nothing: return Outcome{};
    case CompiledKind::QueryPlan:
    case CompiledKind::Program: return Outcome{result_names(compiled), compiled.plan_rows, 0};
    case CompiledKind::Select: {
      // The compiled form holds the trees of the catalog it was bound
      // against: under any other the full pipeline runs.
      // Packed rows go to a statement that keeps its own column names: the
      // outcome carries none, which spares the names' copy on every run.
      if (packed) {
        if (compiled.catalog_word != db.catalog()->word()) {
          QV_TRY(std::vector<std::string> names, exec::physical::run::run_any_packed(*compiled.plan, db,
                                                                                    *compiled.prepared, params, *packed));
          return Outcome{std::move(names), {}, 0};
        }
        QV_TRY_VOID(compiled.point_cell.run_packed(*compiled.plan, db, *compiled.prepared, params, *packed));
        return Outcome{};
      }
      if (compiled.catalog_word != db.catalog()->word()) {
        QV_TRY(exec::physical::run::RunOutput out,
               exec::physical::run::run_any_prepared(*compiled.plan, db, *compiled.prepared, params));
        return Outcome{std::move(out.names), std::move(out.rows), 0};
      }
      QV_TRY(exec::RowSet rows, compiled.point_cell.run(*compiled.plan, db, *compiled.prepared, params));
      return Outcome{result_names(compiled), std::move(rows), 0};
    }
    case CompiledKind::SchemaInsert:
    case CompiledKind::Insert:
    case CompiledKind::Update:
    case CompiledKind::Delete:
    case CompiledKind::Directive:
      if (std::optional<Outcome> fixed = outcomes::fixed_pragma(compiled)) return std::move(*fixed);
      if ((db.settings().query_only || db.read_only()) && writes(compiled))
        return fail(DbError::with_text(code::kReadOnly, "attempt to write a readonly database"));
      if (only_reads) return run_reading_pragma(db, compiled);
      {
        QV_TRY(Outcome done, run_in_batch(db, compiled, params));
        // A caller reading a whole outcome takes the RETURNING rows as rows;
        // one with a packed store steps through them where they lie.
        if (!packed && done.returned) {
          QV_TRY(done.rows, done.returned->take_all());
          done.returned.reset();
        }
        return done;
      }
  }
  return Outcome{};
}

namespace {

// Whether a failure to compile a lifted text is one the statement as written
// meets too, in its own words and offsets: a parse or bind failure is not
// (the texts differ), so the statement goes the ordinary road; a busy file
// or a failed read is, and is answered at once rather than met twice.
bool met_by_the_text_too(const DbError& error) {
  switch (error.code()) {
    case PrimaryCode::Busy:
    case PrimaryCode::Locked:
    case PrimaryCode::NoMem:
    case PrimaryCode::IoErr:
    case PrimaryCode::Corrupt:
    case PrimaryCode::NotADb:
    case PrimaryCode::Interrupt: return true;
    default: return false;
  }
}

// What a lifted text is: an INSERT's rows, or the comparison and SET
// literals of a SELECT, UPDATE or DELETE.
enum class LiftedFrom : std::uint8_t { InsertRows, Comparisons };

// The compiled form of a lifted statement (`remaining` bytes from the
// statement's start to its text's end), which the plan cache keeps by the
// lifted text; null when the statement must go the ordinary road: its
// compiled form cannot be kept, a literal passes a limit the parser
// enforces, the lifted text does not compile, or its plan may depend on
// the values lifted.
Result<std::shared_ptr<const CompiledStatement>> lifted_form(DatabaseState& db, const sql::lift::Rewritten& lifted,
                                                              std::uint64_t remaining, LiftedFrom from) {
  const Limits& limits = db.settings().limits;
  // An INSERT carries no key: the cache keeps it unless it is set aside.
  const bool cacheable =
      db.registrations().statements_cacheable() && !(db.settings().levers & PlanCache::kBypassLever);
  if (static_cast<std::int64_t>(remaining) > limits.get(Limit::SqlLength) || !cacheable)
    return std::shared_ptr<const CompiledStatement>();
  for (const sql::lift::LiftedValue& v : lifted.values)
    if (const auto* text = std::get_if<std::string>(&v); text && !limits.permits_length(text->size()))
      return std::shared_ptr<const CompiledStatement>();
  // The lifted text starts with the statement's own first word: INSERT or
  // REPLACE, SELECT, UPDATE or DELETE.
  const sql::StatementClass kind =
      from == LiftedFrom::InsertRows ? sql::StatementClass::Write : sql::parser::classify_statement(lifted.text);
  Result<std::shared_ptr<const CompiledStatement>> compiled = prepare_of_class(db, lifted.text, kind);
  if (!compiled) {
    if (met_by_the_text_too(compiled.error())) return fail(std::move(compiled.error()));
    return std::shared_ptr<const CompiledStatement>();
  }
  const bool shared = from == LiftedFrom::InsertRows ? (*compiled)->kind == CompiledKind::Insert
                                                      : lifted_form_is_shared(**compiled);
  if (!shared) return std::shared_ptr<const CompiledStatement>();
  return std::move(*compiled);
}

Result<Value> value_of(const sql::lift::LiftedValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return Value::integer(*n);
  if (const auto* r = std::get_if<double>(&v)) return Value::real(*r);
  return Value::owned_text(std::get<std::string>(v));
}

// Runs a lifted INSERT from its lifted form with the literals' values bound
// into `kept`'s parameters as 1, 2, ...; none when it goes the ordinary road.
// The outcome names its columns when `named`.
Result<std::optional<Outcome>> run_lifted(DatabaseState& db, const sql::lift::Rewritten& lifted,
                                          std::uint64_t remaining, LiftedFrom from, LiftedParameters& kept,
                                          bool named) {
  QV_TRY(std::shared_ptr<const CompiledStatement> compiled, lifted_form(db, lifted, remaining, from));
  if (!compiled) return std::optional<Outcome>();
  kept.values.clear();
  for (const sql::lift::LiftedValue& v : lifted.values) {
    QV_TRY(Value value, value_of(v));
    kept.values.emplace_back(std::move(value));
  }
  // Everything but the values starts as in new parameters.
  kept.params.rebind_for_run(kept.values);
  kept.values.clear();
  QV_TRY(Outcome out, execute(db, *compiled, kept.params));
  if (named) out.names = result_names(*compiled);
  return std::optional<Outcome>(std::move(out));
}

// The text as lifted (the INSERT's rows, else the comparison literals) and
// which lifting it came from; none when neither lifts it.
struct LiftedText {
  sql::lift::Rewritten rewritten;
  LiftedFrom from = LiftedFrom::InsertRows;
};

std::optional<LiftedText> lift_text(std::string_view text) {
  if (std::optional<sql::lift::Lifted> lifted = sql::lift::lift_insert_literals(text)) {
    auto* rewritten = std::get_if<sql::lift::Rewritten>(&*lifted);
    if (!rewritten) return std::nullopt;
    return LiftedText{.rewritten = std::move(*rewritten), .from = LiftedFrom::InsertRows};
  }
  if (std::optional<sql::lift::Rewritten> rewritten = sql::lift::lift_where_literals(text))
    return LiftedText{.rewritten = std::move(*rewritten), .from = LiftedFrom::Comparisons};
  return std::nullopt;
}

// The statement of `text`'s own, without parameters, that runs the form it
// shares with the text's literals; null when the text takes the ordinary
// road. One lifted from its comparisons is kept in the plan cache under its
// own text, as the ordinary road keeps what it compiles: the cache lists
// the texts that ran, and one run again is found there by its bytes.
Result<std::shared_ptr<const CompiledStatement>> own_statement(DatabaseState& db, std::string_view text,
                                                                const LiftedText& lifted) {
  QV_TRY(std::shared_ptr<const CompiledStatement> form,
         lifted_form(db, lifted.rewritten, text.size(), lifted.from));
  if (!form) return form;
  auto own = std::make_shared<CompiledStatement>();
  own->kind = form->kind;
  own->text = std::string(text);
  own->catalog_word = form->catalog_word;
  own->lifted_values.reserve(lifted.rewritten.values.size());
  for (const sql::lift::LiftedValue& v : lifted.rewritten.values) {
    QV_TRY(Value value, value_of(v));
    own->lifted_values.push_back(std::move(value));
  }
  own->lifted_from = std::move(form);
  std::shared_ptr<const CompiledStatement> made(std::move(own));
  if (lifted.from == LiftedFrom::Comparisons)
    db.plans().keep(PlanCache::plan_key(db.sessions().current(), db.settings().levers), made);
  return made;
}

}  // namespace

Result<std::optional<Outcome>> execute_lifted(DatabaseState& db, std::string_view text) {
  std::optional<LiftedText> lifted = lift_text(text);
  if (!lifted) return std::optional<Outcome>();
  if (lifted->from == LiftedFrom::InsertRows) {
    LiftedParameters fresh;
    return run_lifted(db, lifted->rewritten, text.size(), lifted->from, fresh, true);
  }
  QV_TRY(std::shared_ptr<const CompiledStatement> own, own_statement(db, text, *lifted));
  if (!own) return std::optional<Outcome>();
  exec::physical::params::Params params;
  QV_TRY(Outcome out, execute(db, *own, params));
  return std::optional<Outcome>(std::move(out));
}

Result<std::shared_ptr<const CompiledStatement>> prepare_lifted(DatabaseState& db, std::string_view text) {
  std::optional<LiftedText> lifted = lift_text(text);
  if (!lifted) return std::shared_ptr<const CompiledStatement>();
  return own_statement(db, text, *lifted);
}

Result<std::optional<std::size_t>> execute_lifted_first(DatabaseState& db, std::string_view script,
                                                        LiftedParameters& kept) {
  sql::lift::FirstStatement first = db.plans().take_lifting();
  if (!sql::lift::lift_first_insert_into(script, db.plans().lifted_head(), first)) {
    db.plans().recycle_lifting(std::move(first));
    return std::optional<std::size_t>();
  }
  // The script's caller reads no outcome: its columns are not named.
  Result<std::optional<Outcome>> ran =
      run_lifted(db, first.rewritten, script.size(), LiftedFrom::InsertRows, kept, false);
  const std::size_t next = first.next;
  const std::size_t head = first.head;
  db.plans().recycle_lifting(std::move(first));
  if (!ran) return fail(std::move(ran.error()));
  if (!*ran) return std::optional<std::size_t>();
  db.plans().remember_lifted_head(script.substr(0, head));
  return std::optional<std::size_t>(next);
}

Result<Outcome> execute_all(DatabaseState& db, std::string_view text) {
  Outcome last;
  std::uint64_t start = 0;
  while (start < text.size()) {
    auto parsed = sql::parser::parse_next_statement(text, start, db.settings().limits);
    if (!parsed) return fail(std::move(parsed.error()).to_db_error());
    const sql::Span span = parsed->span;
    if (parsed->next <= start) break;
    start = parsed->next;
    if (span.end <= span.start) continue;
    const std::string_view one = text.substr(span.start, span.end - span.start);
    QV_TRY(std::shared_ptr<const CompiledStatement> compiled, prepare(db, one));
    exec::physical::params::Params params;
    QV_TRY(last, execute(db, *compiled, params));
  }
  return last;
}

Result<Outcome> run_internal_sql(DatabaseState& db, std::string_view text) { return execute_all(db, text); }

}  // namespace qv::engine::statements
