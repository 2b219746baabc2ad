#pragma once
// The engine's public interface: a Database is the shared handle of one open
// database, a Connection a session on it, a Statement one prepared
// statement with its parameters and rows. Every call takes the engine state
// for its length; a call that arrives while another runs on the same
// database is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/processes/file_locks.h"
#include "engine/state.h"
#include "engine/statements.h"
#include "exec/packed_rows.h"
#include "exec/write/held_rows.h"
#include "value/value.h"

namespace qv::vtab {
class Module;
}

namespace qv::connect {

struct SharedState;

class Database {
 public:
  // "" and ":memory:" open a new database in memory; any other path opens
  // the file there through the operating system, creating it when missing.
  static Result<Database> open(std::string_view path, const engine::OpenOptions& options = {});
  // The database at the path of the given file system. With a key in the
  // options the file is encrypted at rest (an in-memory database ignores it).
  static Result<Database> open_on(VfsRef vfs, const DbPath& path, const engine::OpenOptions& options = {});

  // A SQLite database copied into a new file of this format at `copy` (page
  // size 32768), which is then opened.
  static Result<Database> import_into(std::string_view source, std::string_view copy, std::uint64_t frames);

  // A connection of session 0, the session every connect() shares.
  class Connection connect() const;
  // Finishes an open the first call would finish (its log replayed, its
  // catalog loaded); the error of a failed open, which every later call gets too.
  Result<void> ready() const;
  // Registers a virtual-table module. Before a deferred open finished it
  // waits in a list the open's end registers, without finishing the open.
  Result<void> register_module(std::shared_ptr<const ::qv::vtab::Module> module) const;
  // A connection of the given session: sessions keep their own change
  // counters and compiled statements; everything else they share.
  class Connection connect(std::uint64_t session) const;
  // Runs every statement of the text on a connection of its own.
  Result<void> execute_batch(std::string_view sql) const;
  // Folds the log into the file.
  Result<void> checkpoint() const;
  // Encryption at rest: whether the file is encrypted, and changing its key.
  bool is_encrypted() const;
  Result<void> rekey(EncryptionKey new_key) const;
  // A rebuilt copy of the main database at the path, under the key or plain.
  Result<void> export_to(const DbPath& path, std::optional<EncryptionKey> key) const;
  // Folds the log into the file and holds the file's lock until the hold is
  // dropped, so that no other process writes it meanwhile (a copy of the
  // file reads one whole state). Statements of this database still run.
  class FileHold;
  Result<FileHold> checkpoint_and_hold() const;
  // What the open's log replay did; none for a database the open made.
  // Refused while another call runs.
  Result<std::optional<engine::RecoveryReport>> recovery_report() const;
  // The main buffer pool's counters, all zero while the state cannot be taken.
  pool::PoolStats cache_stats() const;
  // Bytes the main buffer pool holds (frames times page size, saturating); 0
  // while the state cannot be taken.
  std::uint64_t pool_bytes() const;
  // Compiled statements in the plan cache; emptying it.
  std::size_t cached_statements() const;
  void clear_statement_cache() const;
  // Most statements kept per plan key; 0 keeps none and empties the cache.
  void set_statement_cache_limit(std::uint64_t limit) const;
  // The run-time limit in force, and a new value for it (clamped to its
  // maximum) with the previous one back; a changed value empties the plan cache.
  std::int64_t limit(Limit which) const;
  std::int64_t set_limit(Limit which, std::int64_t value) const;

  // The state for tests and tools that reach below the interface; only while
  // no call runs, and once the open finished or can finish (see ready).
  engine::DatabaseState& state() const;

 private:
  explicit Database(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedState> shared_;
  friend class Connection;
};

class Database::FileHold {
 public:
  FileHold(FileHold&&) noexcept = default;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();

 private:
  friend class Database;
  FileHold(std::shared_ptr<SharedState> shared, engine::processes::StatementSpan span);
  std::shared_ptr<SharedState> shared_;
  std::optional<engine::processes::StatementSpan> span_;
};

class Statement;
class Transaction;
class StatementStream;

// The byte length of the text's leading trivia: blanks, semicolons and comments.
std::size_t leading_trivia(std::string_view text);

class Connection {
 public:
  // The first statement of the text, prepared.
  Result<Statement> prepare(std::string_view sql);
  // Runs the text's statement with its parameter values (?1, ?2, ... in order); its rows.
  Result<engine::Outcome> query_with(std::string_view sql, std::vector<Value> parameters);
  Result<engine::Outcome> query(std::string_view sql) { return query_with(sql, {}); }
  // Runs the statement and answers the rows it changed.
  Result<std::int64_t> execute(std::string_view sql);
  // Runs every statement of the text in turn; the first error stops it, the
  // statements before it stay done.
  Result<void> execute_batch(std::string_view sql);
  // BEGIN, as a transaction that rolls back when dropped unfinished.
  Result<Transaction> begin();

  // Functions, collations and the authorizer, shared by every connection of
  // the database. flags: sql::ExternalFunction's kDirectOnly, kInnocuous,
  // kDeterministic; arity -1 takes any number of arguments. A body that calls
  // back into the database is refused.
  Result<void> create_scalar_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                      expr::tree::ScalarFunction body);
  Result<void> create_aggregate_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                         expr::tree::AggregateFunction body);
  // Whether a function of that name and argument count was removed.
  Result<bool> remove_function(std::string_view name, std::int32_t arity);
  Result<void> create_collation(std::string_view name, CollationComparator comparator);
  // None allows everything; a refused or failed call releases the authorizer.
  Result<void> set_authorizer(std::shared_ptr<sql::Authorizer> authorizer);

  // Declares a read view of the index as a WITHOUT ROWID table of the name,
  // answering its CREATE TABLE text; without an index, clears every one.
  Result<std::optional<std::string>> imposter(std::optional<std::string_view> index, std::string_view table);

  // The session's own counters, read without taking the state.
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Defensive mode: the schema table and shadow tables cannot be written directly.
  Result<void> set_defensive(bool on);
  std::uint64_t session() const { return session_; }

 private:
  friend class Database;
  friend class Statement;
  Connection(std::shared_ptr<SharedState> shared, std::uint64_t session)
      : shared_(std::move(shared)), session_(session) {}
  std::shared_ptr<SharedState> shared_;
  std::uint64_t session_ = 0;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : connection_(std::move(other.connection_)), finished_(std::exchange(other.finished_, true)) {}
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<engine::Outcome> query(std::string_view sql) { return connection_.query(sql); }
  Result<std::int64_t> execute(std::string_view sql) { return connection_.execute(sql); }
  Result<Statement> prepare(std::string_view sql);
  Result<void> commit() &&;
  Result<void> rollback() &&;

 private:
  friend class Connection;
  explicit Transaction(Connection connection) : connection_(std::move(connection)) {}
  Connection connection_;
  bool finished_ = false;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // A query still handing out rows is stopped.
  ~Statement();
  // Parameters are numbered from 1; a name is looked up as written (":a", "$b", "@c", "?3").
  Result<void> bind(std::uint32_t index, Value value);
  Result<void> bind_named(std::string_view name, Value value);
  void clear_bindings();
  std::uint32_t parameter_count() const;
  // The value bound to parameter `number` (from 1); null while none is.
  const Value* bound_value(std::uint32_t number) const {
    return number >= 1 && number <= bound_.size() && bound_[number - 1] ? &*bound_[number - 1] : nullptr;
  }
  // Runs the statement on the first call; then true while a row is there to read.
  // A query's rows come as the run makes them: between steps it waits, and
  // anything else this database runs first lets it finish into the
  // statement's rows, so that what the steps read does not change.
  Result<bool> step();
  // Back to before the first step; the bindings stay. A query still making
  // rows stops at once, releasing what it holds.
  void reset();
  // Whether the statement can run once over many rows of parameter values:
  // an INSERT of its positional parameters in order, inside a transaction.
  Result<bool> can_run_rows_at_once();
  // Runs the statement once over every row (the bindings not used) in one
  // pass, counted as the rows run one by one would be; the rows it changed.
  // None when the engine declines: then no row has run, and the rows can run
  // one at a time.
  Result<std::optional<std::int64_t>> run_rows_at_once(std::vector<std::vector<Value>> rows);
  // The names of the result columns, kept while the compiled form stays.
  const std::vector<std::string>& column_names() const { return names_; }
  std::size_t column_count() const { return names_.size(); }
  // A column of the current row.
  Result<Value> column(std::size_t index) const;
  // A column of the current row whose text or blob borrows the statement's
  // rows: good until the next step, reset or bind. NULL when there is no
  // current row or no such column.
  Value borrowed_column(std::size_t index) const;
  // The number of values of the current row; 0 when there is none.
  std::size_t row_width() const { return on_row_ ? row_.size() : 0; }
  const std::string& sql() const { return text_; }
  // ---- read by the driver
  // The parameters as (name, number): named ones as written, then ?N for each numbered one.
  std::vector<std::pair<std::string, std::uint32_t>> parameter_names() const;
  // The rows the last run changed; 0 before a run.
  std::int64_t changes() const { return changes_; }
  // Whether the statement is an INSERT, UPDATE or DELETE, whose count of
  // changed rows is part of its answer even when it returns rows.
  bool changes_rows() const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<SharedState> shared, std::uint64_t session, std::string text,
            std::shared_ptr<const engine::CompiledStatement> compiled);

  std::shared_ptr<SharedState> shared_;
  std::uint64_t session_ = 0;
  std::string text_;
  std::shared_ptr<const engine::CompiledStatement> compiled_;
  std::vector<std::string> names_;  // of compiled_
  // What compiled_ answers of how its runs go, found once when it is adopted:
  // whether a run hands its rows out as they come, and whether a streaming
  // query's few rows are made whole in the caller's stack instead.
  bool streams_ = false;
  bool made_whole_ = false;
  std::vector<std::optional<Value>> bound_;
  // The parameters of every run, made once: a run puts the bound values in
  // its slots, and a kept operator chain built over them reads them there.
  // Shared with a query's run in progress.
  std::shared_ptr<exec::physical::params::Params> params_ = std::make_shared<exec::physical::params::Params>();
  // Runs the statement with the bound values: a query's rows packed into
  // rows_ as they come, or, without `packed`, held whole in the outcome.
  Result<engine::Outcome> run(bool packed);
  // Compiled again when the schema changed since it was.
  Result<void> refresh(engine::DatabaseState& db);
  // Takes a compiled form, and its column names when it is a new one.
  void adopt(std::shared_ptr<const engine::CompiledStatement> compiled);
  // Starts a query's run, which hands its rows out as they come.
  Result<void> start_stream();
  // The next row of the query's run, or its end.
  Result<bool> step_stream();

  // The rows of the run, packed, and the place of the next one; the current
  // row borrows their bytes.
  bool ran_ = false;
  exec::PackedRows rows_;
  std::size_t next_at_ = 0;
  std::vector<tree::Datum> row_;
  bool on_row_ = false;
  std::int64_t changes_ = 0;
  std::optional<DbError> pending_;  // held back until the rows before it are delivered
  // A write's RETURNING rows, read from their bounded store in place of rows_.
  std::shared_ptr<exec::dml::HeldRows> returned_;
  // A query's run in progress and the rows it made; none for other statements.
  std::unique_ptr<StatementStream> stream_;
  bool delivered_ = false;  // a row of the stream's run was read
};

}  // namespace qv::connect
