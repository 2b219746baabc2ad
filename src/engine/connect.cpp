#include "engine/connect.h"

#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "engine/accessors.h"
#include "engine/encryption.h"
#include "engine/errors.h"
#include "engine/functions.h"
#include "engine/import/import.h"
#include "engine/imposter/imposter.h"
#include "engine/plan_cache.h"
#include "engine/rekey/rekey.h"
#include "engine/statements.h"
#include "engine/streaming_run.h"
#include "engine/vacuum/vacuum.h"
#include "engine/vtab/modules.h"
#include "exec/plan/run.h"
#include "pool/busy.h"
#include "sql/bound/schema_info.h"
#include "sql/parser.h"
#include "sql/plan/physical_plan.h"
#include "tree/datum.h"
#include "vfs/os.h"

namespace qv::connect {

// The handle's state: the engine state once the open finished; before the
// first call of a deferred open, what finishes it; after a failed one, its
// error, which every later call gets.
struct SharedState {
  enum class Open : std::uint8_t { Deferred, Ready, Failed };
  // An open of a plain file that read as a database, to be finished by
  // the first call: the state's cells, made at the open, wait here.
  struct Deferred {
    VfsRef vfs;
    DbPath path;
    engine::OpenOptions options;
    // The lock wait in force when the open was asked: the open finishes under it.
    std::optional<std::uint64_t> open_busy_millis;
    engine::EngineCells cells;
  };
  std::unique_ptr<engine::DatabaseState> state;
  bool busy = false;
  Open open = Open::Ready;
  std::optional<Deferred> deferred;
  std::optional<DbError> failure;
  // Modules registered before the open finished; the open's end registers them.
  std::vector<std::shared_ptr<const ::qv::vtab::Module>> pending_modules;
  // The query run waiting between two steps of its statement, if any: any
  // other call on the state lets it finish first.
  StatementStream* paused = nullptr;
  // The parameters a script's INSERTs of literals are bound into, one after another.
  engine::statements::LiftedParameters lifted;

  // The state once the open finished: a deferred open is finished now (its
  // log replayed, its catalog loaded, the modules waiting registered). The
  // caller holds `busy`.
  Result<engine::DatabaseState*> finished() {
    if (open == Open::Ready && state) [[likely]]
      return state.get();
    return finish_open();
  }

  Result<engine::DatabaseState*> finish_open() {
    if (open == Open::Deferred) {
      Deferred d = std::move(*deferred);
      deferred.reset();
      open = Open::Failed;
      failure = engine::misuse_error("an open is finishing");
      pool::file::Restore restore;
      pool::file::set_open_busy_millis(d.open_busy_millis);
      // The open already found the file plain: its key check is not repeated.
      Result<std::unique_ptr<engine::DatabaseState>> made =
          engine::DatabaseState::open(std::move(d.vfs), d.path, d.options, std::move(d.cells));
      if (!made) {
        failure = std::move(made.error());
        return fail(DbError(*failure));
      }
      state = std::move(*made);
      failure.reset();
      open = Open::Ready;
      QV_TRY_VOID(engine::vtab::make_modules_ready(*state, std::exchange(pending_modules, {})));
    }
    if (open == Open::Failed) return fail(DbError(*failure));
    if (!state) return fail(engine::misuse_error("the database's open did not finish"));
    return state.get();
  }
};

// A statement's query run in progress, waiting between steps; stopped when
// it goes.
class StatementStream {
 public:
  StatementStream(std::shared_ptr<SharedState> shared, std::uint64_t session, engine::StreamingRun::Body body)
      : shared(std::move(shared)), session(session), run(std::move(body)) {}
  StatementStream(const StatementStream&) = delete;
  StatementStream& operator=(const StatementStream&) = delete;
  ~StatementStream();

  std::shared_ptr<SharedState> shared;
  std::uint64_t session = 0;
  engine::StreamingRun run;
};

namespace {

// Lets the query run waiting between steps, if any, finish into its
// statement's rows, under its own session: what the caller runs next then
// cannot change them. The caller holds the state.
void settle_paused(SharedState& shared) {
  StatementStream* paused = std::exchange(shared.paused, nullptr);
  if (!paused || !shared.state) return;
  engine::DatabaseState& db = *shared.state;
  db.use_session(paused->session);
  paused->run.drain();
  const bool open = db.in_explicit_batch() || db.batch().txn.has_value();
  db.sessions().set_transaction_owner(open ? std::optional<std::uint64_t>(paused->session) : std::nullopt);
}

// Exclusive use of the state for one call.
class Use {
 public:
  // `stepping` is the stream the call goes on with, which is not settled first.
  static Result<Use> take(SharedState& shared, const StatementStream* stepping = nullptr) {
    if (shared.busy)
      return fail(engine::misuse_error(
          "this connection is already running a statement; a function registered on a connection cannot call back "
          "into it"));
    Use use(shared);
    if (Result<engine::DatabaseState*> ready = shared.finished(); !ready) return fail(std::move(ready.error()));
    if (shared.paused && shared.paused != stepping) settle_paused(shared);
    return use;
  }
  // The same with the session made current. While another session's
  // transaction is open the call is refused as SQLite refuses a connection
  // the file is locked against: its rows are not this session's to read,
  // nor its transaction to end.
  static Result<Use> take(SharedState& shared, std::uint64_t session, const StatementStream* stepping = nullptr) {
    QV_TRY(Use use, take(shared, stepping));
    const std::optional<std::uint64_t> owner = use.db().sessions().transaction_owner();
    if (owner && *owner != session) return fail(DbError::with_text(code::kBusy, "database is locked"));
    use.db().use_session(session);
    use.session_ = session;
    return use;
  }
  Use(Use&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), session_(std::exchange(other.session_, std::nullopt)) {}
  Use(const Use&) = delete;
  ~Use() {
    if (!shared_) return;
    // A call of a session leaves the open transaction, if any, to that session.
    if (session_ && shared_->state) {
      engine::DatabaseState& db = *shared_->state;
      const bool open = db.in_explicit_batch() || db.batch().txn.has_value();
      db.sessions().set_transaction_owner(open ? session_ : std::nullopt);
    }
    shared_->busy = false;
  }
  engine::DatabaseState& db() const { return *shared_->state; }

 private:
  explicit Use(SharedState& shared) : shared_(&shared) { shared.busy = true; }
  SharedState* shared_;
  std::optional<std::uint64_t> session_;
};

// The text of the first statement in `sql` (empty when there is none).
Result<std::string> first_statement(engine::DatabaseState& db, std::string_view sql) {
  auto parsed = sql::parser::parse_next_statement(sql, 0, db.settings().limits);
  if (!parsed) return fail(std::move(parsed.error()).to_db_error());
  return std::string(sql.substr(parsed->span.start, parsed->span.end - parsed->span.start));
}

// Whether `sql` can only be one whole statement as it stands: no blank,
// semicolon or comment before or after it, and no semicolon or comment
// inside it. Its text is then the statement's own, found without a parse.
bool is_one_bare_statement(std::string_view sql) {
  if (sql.empty() || leading_trivia(sql) != 0) return false;
  if (std::string_view(" \t\n\f\r").find(sql.back()) != std::string_view::npos) return false;
  return sql.find(';') == std::string_view::npos && sql.find("--") == std::string_view::npos &&
         sql.find("/*") == std::string_view::npos;
}

// The text without the blanks, semicolons and comments before it and the
// blanks and semicolons after it.
std::string_view bare_statement(std::string_view sql) {
  sql.remove_prefix(leading_trivia(sql));
  while (!sql.empty() && std::string_view(" \t\n\f\r;").find(sql.back()) != std::string_view::npos) sql.remove_suffix(1);
  return sql;
}

// The length of a script's first statement with its semicolon, when the
// text before its first semicolon is one the plan cache holds: that text
// parsed alone as one whole statement, so the script's parse would end the
// statement at that semicolon too, and it is not parsed to find it. None
// when the statement must be parsed (a rest of the script longer than a
// statement may be is refused by the parse).
std::optional<std::size_t> held_statement_length(engine::DatabaseState& db, std::string_view sql) {
  const Limits& limits = db.settings().limits;
  if (static_cast<std::int64_t>(sql.size()) > limits.get(Limit::SqlLength)) return std::nullopt;
  const std::optional<std::uint32_t> semicolon = sql::parser::first_semicolon(sql);
  if (!semicolon) return std::nullopt;
  const std::string_view text = bare_statement(sql.substr(0, *semicolon));
  const std::uint64_t key = engine::PlanCache::plan_key(db.sessions().current(), db.settings().levers);
  if (text.empty() || !db.plans().holds(key, text, limits.values())) return std::nullopt;
  return std::min<std::size_t>(*semicolon + std::size_t{1}, sql.size());
}

// A session's counters, read without taking the state: zeros before the open finished.
engine::SessionCounters::Three counters_of(const SharedState& shared, std::uint64_t session) {
  return shared.state ? shared.state->counters().of(session) : engine::SessionCounters::Three{};
}

}  // namespace

Result<Database> Database::open(std::string_view path, const engine::OpenOptions& options) {
  if (path.empty() || path == ":memory:") {
    auto shared = std::make_shared<SharedState>();
    QV_TRY(shared->state, engine::DatabaseState::in_memory(options));
    return Database(std::move(shared));
  }
  return open_on(OsVfs::create(), DbPath::from(std::string(path)), options);
}

Result<Database> Database::open_on(VfsRef vfs, const DbPath& path, const engine::OpenOptions& options) {
  auto shared = std::make_shared<SharedState>();
  // A plain file that is there and reads as a database is brought up to date
  // (its log replayed, its catalog loaded) by the first call. Every other
  // open, and one whose file does not read so, finishes here and fails here.
  if (!options.key) {
    QV_TRY(bool exists, vfs->access(path, AccessKind::Exists));
    // An encrypted file opened without its key is refused at once.
    if (exists) QV_TRY_VOID(engine::check_key_against_file_on(*vfs, path, false));
    if (exists && pool::Database::check_readable(vfs, path)) {
      shared->open = SharedState::Open::Deferred;
      shared->deferred.emplace(std::move(vfs), path, options, pool::file::open_busy_millis(), engine::fresh_engine_state());
      return Database(std::move(shared));
    }
  }
  QV_TRY(shared->state, engine::encryption::open_with_key(std::move(vfs), path, options));
  return Database(std::move(shared));
}

Result<Database> Database::import_into(std::string_view source, std::string_view copy, std::uint64_t frames) {
  auto shared = std::make_shared<SharedState>();
  QV_TRY(shared->state, engine::import::import_into(source, copy, 32768, frames));
  return Database(std::move(shared));
}

Result<void> Database::ready() const {
  QV_TRY(Use use, Use::take(*shared_));
  return {};
}

Connection Database::connect() const { return Connection(shared_, 0); }
Connection Database::connect(std::uint64_t session) const { return Connection(shared_, session); }

Result<void> Database::execute_batch(std::string_view sql) const { return connect().execute_batch(sql); }

Result<void> Database::checkpoint() const {
  QV_TRY(Use use, Use::take(*shared_));
  if (use.db().read_only()) return {};
  // Caught up first with what other processes committed: a fold only runs
  // over the file as it stands (one with nothing to fold writes nothing).
  QV_TRY(engine::processes::StatementSpan span, engine::processes::StatementSpan::enter(use.db(), false));
  QV_TRY(bool folded, use.db().checkpoint_unless_busy());
  if (!folded) return fail(DbError::with_text(code::kBusy, "database is locked"));
  return {};
}

bool Database::is_encrypted() const {
  Result<Use> use = Use::take(*shared_);
  return use && engine::is_encrypted(use->db());
}

pool::PoolStats Database::cache_stats() const {
  Result<Use> use = Use::take(*shared_);
  return use ? engine::pool_stats(use->db()) : pool::PoolStats{};
}

std::uint64_t Database::pool_bytes() const {
  Result<Use> use = Use::take(*shared_);
  if (!use) return 0;
  pool::Pool& pool = use->db().database().pool();
  const std::uint64_t frames = pool.frame_total();
  const std::uint64_t page_size = pool.page_size();
  if (page_size != 0 && frames > UINT64_MAX / page_size) return UINT64_MAX;
  return frames * page_size;
}

Result<void> Database::rekey(EncryptionKey new_key) const {
  QV_TRY(Use use, Use::take(*shared_));
  return engine::rekey(use.db(), std::move(new_key));
}

Result<void> Database::export_to(const DbPath& path, std::optional<EncryptionKey> key) const {
  QV_TRY(Use use, Use::take(*shared_));
  return engine::vacuum::export_to(use.db(), path, std::move(key));
}
Result<Database::FileHold> Database::checkpoint_and_hold() const {
  QV_TRY(Use use, Use::take(*shared_));
  QV_TRY(engine::processes::StatementSpan span, engine::processes::StatementSpan::enter(use.db(), false));
  QV_TRY_VOID(use.db().checkpoint());
  return FileHold(shared_, std::move(span));
}

Database::FileHold::FileHold(std::shared_ptr<SharedState> shared, engine::processes::StatementSpan span)
    : shared_(std::move(shared)), span_(std::move(span)) {}

Database::FileHold::~FileHold() { span_.reset(); }

Result<std::optional<engine::RecoveryReport>> Database::recovery_report() const {
  QV_TRY(Use use, Use::take(*shared_));
  return use.db().recovery_report();
}

std::size_t Database::cached_statements() const { return shared_->state ? shared_->state->plans().size() : 0; }
void Database::clear_statement_cache() const {
  if (shared_->state) shared_->state->plans().clear();
}
void Database::set_statement_cache_limit(std::uint64_t limit) const {
  if (shared_->state) shared_->state->plans().set_statement_limit(limit);
  else if (shared_->deferred) shared_->deferred->cells.plans->set_statement_limit(limit);
}

namespace {

engine::EngineSettings* settings_cell(SharedState& shared) {
  if (shared.state) return &shared.state->settings();
  if (shared.deferred) return &shared.deferred->cells.settings;
  return nullptr;
}

}  // namespace

std::int64_t Database::limit(Limit which) const {
  const engine::EngineSettings* settings = settings_cell(*shared_);
  return settings ? settings->limits.get(which) : Limits::defaults().get(which);
}

std::int64_t Database::set_limit(Limit which, std::int64_t value) const {
  engine::EngineSettings* settings = settings_cell(*shared_);
  if (!settings) return Limits::defaults().get(which);
  const std::int64_t previous = settings->limits.set(which, value);
  if (settings->limits.get(which) != previous) {
    if (shared_->state) shared_->state->plans().clear();
    else if (shared_->deferred) shared_->deferred->cells.plans->clear();
  }
  return previous;
}

Result<void> Database::register_module(std::shared_ptr<const ::qv::vtab::Module> module) const {
  if (!shared_->busy && shared_->open == SharedState::Open::Deferred) {
    shared_->pending_modules.push_back(std::move(module));
    return {};
  }
  QV_TRY(Use use, Use::take(*shared_));
  return engine::vtab::make_modules_ready(use.db(), {std::move(module)});
}

std::size_t leading_trivia(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

engine::DatabaseState& Database::state() const {
  // A query waiting between steps finishes first, as before any other call.
  if (shared_->paused && !shared_->busy) (void)Use::take(*shared_);
  if (!shared_->state && !shared_->busy) {
    Result<Use> use = Use::take(*shared_);
    if (!use) {
      std::fprintf(stderr, "the database's open failed: %s\n", use.error().to_string().c_str());
      std::abort();
    }
  }
  return *shared_->state;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  // Text the plan cache holds, give or take the blanks and semicolons around
  // it, is one whole statement: found by its bytes, it is not parsed again.
  if (auto held = engine::statements::cached(use.db(), bare_statement(sql))) {
    std::string text = held->text;
    return Statement(shared_, session_, std::move(text), std::move(held));
  }
  // A text that is one statement as it stands is parsed once, by the compile.
  std::string text;
  if (is_one_bare_statement(sql)) {
    text = std::string(sql);
    // An INSERT of literals takes the compiled form that every text of its shape shares.
    QV_TRY(std::shared_ptr<const engine::CompiledStatement> lifted, engine::statements::prepare_lifted(use.db(), text));
    if (lifted) return Statement(shared_, session_, std::move(text), std::move(lifted));
  } else {
    QV_TRY(text, first_statement(use.db(), sql));
  }
  QV_TRY(std::shared_ptr<const engine::CompiledStatement> compiled, engine::statements::prepare(use.db(), text));
  return Statement(shared_, session_, std::move(text), std::move(compiled));
}

Result<engine::Outcome> Connection::query_with(std::string_view sql, std::vector<Value> parameters) {
  if (parameters.empty()) {
    QV_TRY(Use use, Use::take(*shared_, session_));
    QV_TRY(std::optional<engine::Outcome> lifted, engine::statements::execute_lifted(use.db(), sql));
    if (lifted) return std::move(*lifted);
  }
  QV_TRY(Statement statement, prepare(sql));
  for (std::size_t i = 0; i < parameters.size(); ++i)
    QV_TRY_VOID(statement.bind(static_cast<std::uint32_t>(i + 1), std::move(parameters[i])));
  QV_TRY(engine::Outcome out, statement.run(false));
  out.names = statement.column_names();
  return out;
}

Result<std::int64_t> Connection::execute(std::string_view sql) {
  QV_TRY(engine::Outcome out, query(sql));
  (void)out;
  return changes();
}

Result<void> Connection::execute_batch(std::string_view sql) {
  while (true) {
    sql.remove_prefix(leading_trivia(sql));
    if (sql.empty()) return {};
    std::size_t length = 0;
    {
      QV_TRY(Use use, Use::take(*shared_, session_));
      // An INSERT of literals runs from its lifted form, found without parsing it.
      QV_TRY(std::optional<std::size_t> lifted,
             engine::statements::execute_lifted_first(use.db(), sql, shared_->lifted));
      if (lifted) {
        sql.remove_prefix(std::min(std::max<std::size_t>(*lifted, 1), sql.size()));
        continue;
      }
      if (std::optional<std::size_t> held = held_statement_length(use.db(), sql)) {
        length = *held;
      } else {
        auto parsed = sql::parser::parse_next_statement(sql, 0, use.db().settings().limits);
        if (!parsed) return fail(std::move(parsed.error()).to_db_error());
        length = std::max<std::size_t>(parsed->next, 1);
      }
    }
    QV_TRY(engine::Outcome out, query(sql.substr(0, std::min(length, sql.size()))));
    (void)out;
    sql.remove_prefix(std::min(length, sql.size()));
  }
}

Result<void> Connection::create_scalar_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                                expr::tree::ScalarFunction body) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  engine::create_scalar_function(use.db(), name, arity, flags, expr::tree::make_scalar_body(std::move(body)));
  return {};
}

Result<void> Connection::create_aggregate_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                                   expr::tree::AggregateFunction body) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  engine::create_aggregate_function(use.db(), name, arity, flags, expr::tree::make_aggregate_body(std::move(body)));
  return {};
}

Result<bool> Connection::remove_function(std::string_view name, std::int32_t arity) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  return engine::remove_function(use.db(), name, arity);
}

Result<void> Connection::create_collation(std::string_view name, CollationComparator comparator) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  return engine::create_collation(use.db(), name, std::move(comparator));
}

Result<std::optional<std::string>> Connection::imposter(std::optional<std::string_view> index,
                                                      std::string_view table) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  return engine::declare_imposter(use.db(), index, table);
}

Result<void> Connection::set_authorizer(std::shared_ptr<sql::Authorizer> authorizer) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  engine::set_authorizer(use.db(), std::move(authorizer));
  return {};
}

Result<Transaction> Connection::begin() {
  if (in_transaction())
    return fail(engine::engine_error(
        "a transaction is already open on this database; this engine does not nest                  them, because "
        "committing the inner one would commit the outer one's work too."));
  QV_TRY_VOID(execute_batch("BEGIN"));
  return Transaction(*this);
}

Transaction::~Transaction() {
  if (!finished_) (void)connection_.execute_batch("ROLLBACK");
}

Result<Statement> Transaction::prepare(std::string_view sql) { return connection_.prepare(sql); }

Result<void> Transaction::commit() && {
  finished_ = true;
  return connection_.execute_batch("COMMIT");
}

Result<void> Transaction::rollback() && {
  finished_ = true;
  return connection_.execute_batch("ROLLBACK");
}

std::int64_t Connection::changes() const { return counters_of(*shared_, session_).changes; }
std::int64_t Connection::total_changes() const { return counters_of(*shared_, session_).total_changes; }
std::int64_t Connection::last_insert_rowid() const { return counters_of(*shared_, session_).last_insert_rowid; }
Result<void> Connection::set_defensive(bool on) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  engine::set_defensive(use.db(), on);
  return {};
}

bool Connection::in_transaction() const {
  if (!shared_->state || !shared_->state->in_explicit_batch()) return false;
  const std::optional<std::uint64_t> owner = shared_->state->sessions().transaction_owner();
  return !owner || *owner == session_;
}

Result<void> Statement::bind(std::uint32_t index, Value value) {
  if (index == 0 || index > parameter_count())
    return fail(DbError::with_text(code::kRange, "parameter " + std::to_string(index) + " is outside the " +
                                                     std::to_string(parameter_count()) + " this statement has"));
  if (bound_.size() < index) bound_.resize(index);
  bound_[index - 1] = std::move(value);
  reset();
  return {};
}

Result<void> Statement::bind_named(std::string_view name, Value value) {
  const std::optional<std::uint32_t> index = compiled_->parameters.index_of(name);
  if (!index) return fail(DbError::with_text(code::kRange, "no parameter is named " + std::string(name)));
  return bind(*index, std::move(value));
}

void Statement::clear_bindings() {
  bound_.clear();
  reset();
}

std::uint32_t Statement::parameter_count() const { return compiled_->parameters.count; }

Statement::Statement(std::shared_ptr<SharedState> shared, std::uint64_t session, std::string text,
                     std::shared_ptr<const engine::CompiledStatement> compiled)
    : shared_(std::move(shared)), session_(session), text_(std::move(text)) {
  adopt(std::move(compiled));
}

Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

namespace {

// Whether a run that ends under another catalog than the statement was
// compiled against was bound again inside (another process changed the
// schema): a statement that changes the schema itself is left to the next run.
bool rebinds_inside_a_run(const engine::CompiledStatement& compiled) {
  using Kind = engine::CompiledStatement::Kind;
  return compiled.kind == Kind::Select || compiled.kind == Kind::Insert || compiled.kind == Kind::Update ||
         compiled.kind == Kind::Delete;
}

// Whether an index read finds at most one entry: an equality on every
// column of a UNIQUE index (a NULL, which such an index may hold many
// times, is sought only through IS NULL).
bool seeks_one_unique_key(const sql::PlannedSource& source) {
  const sql::AccessPath::Index* access = source.access.as<sql::AccessPath::Index>();
  if (!access || !source.table || !access->null_positions.empty() || access->lower || access->upper) return false;
  for (const sql::IndexInfo& index : source.table->indexes)
    if (index.name == access->index)
      return index.unique && !index.columns.empty() && access->equal.size() == index.columns.size();
  return false;
}

// A query of one table by one rowid, or by one key of a unique index, gives
// at most one row: it runs whole, without a stack of its own.
bool reads_one_row(const engine::CompiledStatement& compiled) {
  if (!compiled.plan) return false;
  const sql::PhysicalPlan& plan = *compiled.plan;
  return plan.sources.size() == 1 && plan.compounds.empty() && plan.select.windows.empty() &&
         plan.select.values.empty() &&
         (plan.sources[0].access.as<sql::AccessPath::RowidEq>() != nullptr || seeks_one_unique_key(plan.sources[0]));
}

// Whether a run hands its rows out as they come: a query's, unless it gives at most one.
bool streams(const engine::CompiledStatement& compiled) {
  return compiled.kind == engine::CompiledStatement::Kind::Select && !reads_one_row(compiled);
}

// Whether an expression reads only the row, the parameters and literals:
// whatever it calls or reads besides (a function, the clock, a subquery, a
// virtual table's function) is left out, so that two runs over the same data
// compute the same.
bool reads_only_row_and_values(const sql::BoundExpr& expr) {
  using Kind = sql::BoundExpr::Kind;
  switch (expr.kind()) {
    case Kind::Null: case Kind::Integer: case Kind::Real: case Kind::Text: case Kind::Blob: case Kind::Parameter:
    case Kind::Column: case Kind::Rowid: case Kind::Unary: case Kind::Arithmetic: case Kind::Compare: case Kind::And:
    case Kind::Or: case Kind::Not: case Kind::IsNull: case Kind::Is: case Kind::Between: case Kind::InList:
    case Kind::Case: case Kind::Cast: case Kind::Collate:
      break;
    default: return false;
  }
  for (const sql::BoundExpr* child : expr.children())
    if (!reads_only_row_and_values(*child)) return false;
  return true;
}

bool none_or_reads_only_row_and_values(const sql::OptionalExpr& expr) {
  return !expr || reads_only_row_and_values(*expr);
}

// A query of one table by an equality on an index's leading columns whose
// every expression reads only its row and values, with nothing to sort,
// group or keep apart: made twice over the same data it gives the same rows
// and does nothing else, and its first rows come without reading the rest.
bool repeats_by_an_index_equality(const engine::CompiledStatement& compiled) {
  if (!compiled.plan) return false;
  const sql::PhysicalPlan& plan = *compiled.plan;
  const sql::BoundSelect& select = plan.select;
  if (plan.sources.size() != 1 || !plan.compounds.empty() || !select.windows.empty() || !select.values.empty() ||
      plan.has_subquery || !select.group_by.empty() || !select.aggregates.empty() || select.having ||
      select.distinct || plan.sorts_for_order_by)
    return false;
  const sql::PlannedSource& source = plan.sources[0];
  const sql::AccessPath::Index* access = source.access.as<sql::AccessPath::Index>();
  if (!source.table || !access || access->equal.empty() || access->lower || access->upper) return false;
  for (const sql::BoundResultColumn& column : select.columns)
    if (!reads_only_row_and_values(column.expr)) return false;
  for (const sql::OptionalExpr& filter : plan.source_filters)
    if (!none_or_reads_only_row_and_values(filter)) return false;
  for (const sql::BoundExpr& value : access->equal)
    if (!reads_only_row_and_values(value)) return false;
  return none_or_reads_only_row_and_values(select.filter) && none_or_reads_only_row_and_values(plan.constant_filter) &&
         none_or_reads_only_row_and_values(select.limit) && none_or_reads_only_row_and_values(select.offset);
}

}  // namespace

void Statement::adopt(std::shared_ptr<const engine::CompiledStatement> compiled) {
  if (compiled == compiled_) return;
  compiled_ = std::move(compiled);
  names_ = engine::statements::result_names(*compiled_);
  // A text of literals runs as the form it shares does.
  const engine::CompiledStatement& shape = compiled_->lifted_from ? *compiled_->lifted_from : *compiled_;
  streams_ = streams(shape);
  made_whole_ = streams_ && repeats_by_an_index_equality(shape);
}

Result<engine::Outcome> Statement::run(bool packed) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  engine::DatabaseState& db = use.db();
  QV_TRY_VOID(refresh(db));
  params_->rebind_for_run(bound_);
  exec::physical::run::clear_partial_rows();
  Result<engine::Outcome> out = engine::statements::execute(db, *compiled_, *params_, packed ? &rows_ : nullptr);
  exec::physical::run::clear_partial_rows();
  // The rows came from the form bound again: its columns name them.
  if (out && compiled_->catalog_word != db.catalog()->word() && rebinds_inside_a_run(*compiled_))
    (void)refresh(db);
  return out;
}

Result<void> Statement::refresh(engine::DatabaseState& db) {
  // A statement bound against an older schema binds again.
  if (compiled_->catalog_word != db.catalog()->word()) {
    QV_TRY(std::shared_ptr<const engine::CompiledStatement> fresh, engine::statements::prepare(db, text_));
    adopt(std::move(fresh));
  }
  return {};
}

Result<bool> Statement::can_run_rows_at_once() {
  QV_TRY(Use use, Use::take(*shared_, session_));
  QV_TRY_VOID(refresh(use.db()));
  return engine::statements::runs_rows_at_once(use.db(), *compiled_);
}

Result<std::optional<std::int64_t>> Statement::run_rows_at_once(std::vector<std::vector<Value>> rows) {
  QV_TRY(Use use, Use::take(*shared_, session_));
  QV_TRY_VOID(refresh(use.db()));
  exec::RowSet owned;
  owned.reserve(rows.size());
  for (std::vector<Value>& row : rows) {
    exec::OwnedRow& into = owned.emplace_back();
    into.reserve(row.size());
    for (Value& value : row) into.push_back(tree::OwnedDatum::from(std::move(value)));
    row = {};
  }
  QV_TRY(std::optional<engine::Outcome> out,
         engine::statements::execute_rows_at_once(use.db(), *compiled_, std::move(owned)));
  if (!out) return std::optional<std::int64_t>();
  reset();
  ran_ = true;
  changes_ = 1;
  return std::optional<std::int64_t>(out->changes);
}

StatementStream::~StatementStream() {
  if (!run.finished()) {
    // Stopped under the state when it can be taken; from inside another call
    // (a function resetting it) the stop runs under that call's use.
    Result<Use> use = Use::take(*shared, this);
    run.stop();
  }
  if (shared->paused == this) shared->paused = nullptr;
}

Result<void> Statement::start_stream() {
  QV_TRY(Use use, Use::take(*shared_, session_));
  engine::DatabaseState& db = use.db();
  QV_TRY_VOID(refresh(db));
  params_->rebind_for_run(bound_);
  auto stream = std::make_unique<StatementStream>(
      shared_, session_,
      [&db, compiled = compiled_, params = params_](exec::PackedRows& rows) -> Result<engine::Outcome> {
        exec::physical::run::clear_partial_rows();
        Result<engine::Outcome> out = engine::statements::execute(db, *compiled, *params, &rows);
        exec::physical::run::clear_partial_rows();
        return out;
      });
  stream->run.resume();
  if (!stream->run.finished()) shared_->paused = stream.get();
  // The rows come from the form bound again when another process changed
  // the schema before the run took its locks: its columns name them.
  if (compiled_->catalog_word != db.catalog()->word() && rebinds_inside_a_run(*compiled_)) (void)refresh(db);
  stream_ = std::move(stream);
  delivered_ = false;
  next_at_ = 0;
  return {};
}

Result<bool> Statement::step_stream() {
  StatementStream& stream = *stream_;
  // The rows a drain found not yet taken come first, from the store they
  // lie in (a row read from it keeps its bytes until the next step).
  if (exec::PackedRows* earlier = stream.run.earlier()) {
    QV_TRY(bool more, earlier->read(next_at_, row_));
    if (more) {
      on_row_ = true;
      delivered_ = true;
      return true;
    }
    stream.run.drop_earlier();
    next_at_ = 0;
  }
  while (true) {
    QV_TRY(bool more, stream.run.rows().read(next_at_, row_));
    if (more) {
      on_row_ = true;
      delivered_ = true;
      return true;
    }
    on_row_ = false;
    if (stream.run.finished()) break;
    // Every row of the batch was read: the store is emptied for the next one.
    stream.run.rows().clear();
    next_at_ = 0;
    QV_TRY(Use use, Use::take(*shared_, session_, &stream));
    stream.run.resume();
    if (stream.run.finished() && shared_->paused == &stream) shared_->paused = nullptr;
  }
  std::optional<Result<engine::Outcome>> result = stream.run.take_result();
  if (!result || *result) return false;
  // A query that failed before its first row runs again at the next step.
  if (!delivered_) {
    stream_.reset();
    ran_ = false;
    next_at_ = 0;
  }
  return fail(std::move(result->error()));
}

Result<bool> Statement::step() {
  std::optional<Result<engine::Outcome>> made_here;
  if (!ran_ && streams_) {
    // Its rows are few: made whole here, with no stack of its own.
    if (made_whole_)
      made_here = engine::StreamingRun::run_within_first_part(rows_, [this] { return run(true); });
    if (!made_here) {
      QV_TRY_VOID(start_stream());
      changes_ = 0;
      ran_ = true;
    }
  }
  if (stream_) return step_stream();
  if (!ran_) {
    Result<engine::Outcome> out = made_here ? std::move(*made_here) : run(true);
    next_at_ = 0;
    if (!out) {
      // Rows a query produced before failing are delivered first, then the error.
      if (compiled_->kind != engine::CompiledStatement::Kind::Select || rows_.empty()) {
        rows_.clear();
        return fail(std::move(out.error()));
      }
      changes_ = 0;
      pending_ = std::move(out.error());
    } else {
      changes_ = out->changes;
      rows_.append_all(out->rows);
      returned_ = std::move(out->returned);
    }
    ran_ = true;
  }
  QV_TRY(bool more, returned_ ? returned_->next(row_) : rows_.read(next_at_, row_));
  on_row_ = more;
  if (!more && pending_) {
    DbError error = std::move(*pending_);
    pending_.reset();
    return fail(std::move(error));
  }
  return more;
}

void Statement::reset() {
  // Before a run nothing is held: the store was emptied when the statement
  // was last reset, or by the run that failed before its first row.
  if (!ran_) return;
  ran_ = false;
  stream_.reset();
  delivered_ = false;
  rows_.clear();
  returned_.reset();
  next_at_ = 0;
  row_.clear();
  on_row_ = false;
  changes_ = 0;
  pending_.reset();
}

// ---- read by the driver
bool Statement::changes_rows() const {
  using Kind = engine::CompiledStatement::Kind;
  return compiled_->kind == Kind::Insert || compiled_->kind == Kind::Update || compiled_->kind == Kind::Delete;
}

std::vector<std::pair<std::string, std::uint32_t>> Statement::parameter_names() const {
  return compiled_->parameters.all_names();
}

Value Statement::borrowed_column(std::size_t index) const {
  if (!on_row_ || index >= row_.size()) return Value::null();
  const tree::Datum& d = row_[index];
  switch (d.kind()) {
    case tree::DatumKind::Null: return Value::null();
    case tree::DatumKind::Integer: return Value::integer(d.as_integer());
    case tree::DatumKind::Real: return Value::real(d.as_real());
    case tree::DatumKind::Text: return Value::borrowed_text(d.bytes(), TextEncoding::Utf8);
    case tree::DatumKind::Blob: return Value::borrowed_blob(d.bytes());
  }
  return Value::null();
}

Result<Value> Statement::column(std::size_t index) const {
  if (!on_row_) return fail(engine::misuse_error("no row to read: the statement has not stepped to one"));
  if (index >= row_.size()) return fail(DbError::with_text(code::kRange, "column index out of range"));
  return borrowed_column(index).into_owned();
}

}  // namespace qv::connect
