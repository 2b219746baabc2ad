#pragma once
// One open engine database with the options it was opened with, its path and
// the cancel flag every connection of it shares.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/budget.h"
#include "base/result.h"
#include "driver/error.h"
#include "engine/connect.h"
#include "vfs/crypt/key.h"

namespace qv::driver {

struct DatabaseOptions {
  std::optional<std::uint64_t> max_rows;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::chrono::nanoseconds> max_time;
  std::optional<std::chrono::milliseconds> busy_timeout;
  std::optional<EncryptionKey> key;  // wiped when the options are released
  std::uint64_t frames = 1024;
  bool create = true;
  bool read_only = false;
  bool detailed_errors = false;
};

// A shared reference to one database's cancel flag, usable from any thread.
class CancelHandle {
 public:
  explicit CancelHandle(CancelFlag flag) : flag_(std::move(flag)) {}
  void cancel() const { flag_->store(true); }

 private:
  CancelFlag flag_;
};

class Connection;

template <typename T>
using Outcome = std::expected<T, error::Error>;

class Database {
 public:
  // The engine database, kept with the options.
  static Database around(connect::Database engine, DatabaseOptions options, std::string path);
  // Opens the database at the path ("" and ":memory:" a new one in memory).
  static Outcome<Database> open(const std::string& path, DatabaseOptions options);

  Connection connect() const;
  // A connection of the given engine session (its change counters, temporary
  // database and compiled statements).
  Connection connect(std::uint64_t session) const;
  // Whether the database lives in memory: its connections share its engine,
  // each a session of its own that waits for another's open transaction.
  bool in_memory() const { return path_.empty() || path_ == ":memory:"; }
  // Another engine database on the same file, with the same options and the
  // same cancel flag: a connection of its own, with its own transaction and
  // view of the committed rows. Engines on one file lock it against each
  // other as processes do.
  Outcome<Database> reopen() const;
  CancelHandle cancel_handle() const { return CancelHandle(cancel_); }
  void cancel() const { cancel_->store(true); }

  Outcome<void> checkpoint() const;
  // The engine's check of the database; a damaged one fails as corrupt.
  Outcome<void> integrity_check() const;
  // The mended copy of the database's file at `destination` (driver/backup.h).
  Outcome<void> backup_to(const std::string& destination) const;
  Outcome<std::optional<engine::RecoveryReport>> recovery() const;
  std::size_t cached_statements() const { return engine_.cached_statements(); }
  void clear_statement_cache() const { engine_.clear_statement_cache(); }
  // Whether an explicit transaction is open on the database, read without taking the engine state.
  bool in_transaction() const { return engine_.connect().in_transaction(); }
  bool in_transaction(std::uint64_t session) const { return engine_.connect(session).in_transaction(); }
  error::Error classify(const DbError& engine) const {
    return error::Error::from_engine(engine, options_.detailed_errors);
  }

  const DatabaseOptions& options() const { return options_; }
  const std::string& path() const { return path_; }
  const CancelFlag& cancel_flag() const { return cancel_; }
  const connect::Database& engine() const { return engine_; }

 private:
  Database(DatabaseOptions options, connect::Database engine, std::string path)
      : options_(std::move(options)), engine_(std::move(engine)), path_(std::move(path)),
        cancel_(std::make_shared<std::atomic<bool>>(false)) {}
  DatabaseOptions options_;
  connect::Database engine_;
  std::string path_;
  CancelFlag cancel_;
};

}  // namespace qv::driver
