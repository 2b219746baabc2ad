/*
 * Runs statements inside one engine transaction and ends it by commit, rollback, rolled_back or,
 * failing those, the destructor. Each ending clears the connection's in_transaction_ flag and
 * empties engine_; an empty engine_ marks a transaction that has ended or been moved from, for
 * which commit and rollback succeed without touching the engine. Statements go through the
 * connection's run, so the Connection must outlive this object.
 */
#include "driver/transaction.h"

#include "driver/connection.h"

namespace qv::driver {

void roll_back_after_failed_commit(connect::Connection connection) {
  // A failed COMMIT may already have ended the transaction, and a ROLLBACK without one is itself
  // an error, hence the check.
  if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
}

Transaction::~Transaction() {
  // A moved-from object has no engine_, so its destruction leaves the flag alone for the
  // transaction that took over.
  if (engine_) {
    connection_->in_transaction_ = false;
    engine_.reset();  // the engine transaction rolls back when dropped unfinished
  }
}

Outcome<rows::Rows> Transaction::query(std::string_view sql, const std::vector<value::Value>& params,
                                       std::uint64_t limit) {
  return connection_->run(sql, params, limit);
}

Outcome<std::uint64_t> Transaction::execute(std::string_view sql, const std::vector<value::Value>& params) {
  QV_TRY(rows::Rows rows, connection_->run(sql, params, 0));
  return rows.affected.value_or(0);
}

Outcome<void> Transaction::commit() && {
  connection_->in_transaction_ = false;
  if (!engine_) return {};
  connect::Transaction engine = std::move(*engine_);
  // Moving out of an optional leaves it engaged, so it is emptied by hand; otherwise the
  // destructor would treat the transaction as still open.
  engine_.reset();
  Result<void> done = std::move(engine).commit();
  if (!done) {
    roll_back_after_failed_commit(connection_->engine());
    return std::unexpected(connection_->database().classify(done.error()));
  }
  return {};
}

Outcome<void> Transaction::rollback() && {
  connection_->in_transaction_ = false;
  if (!engine_) return {};
  connect::Transaction engine = std::move(*engine_);
  engine_.reset();
  Result<void> done = std::move(engine).rollback();
  if (!done) return std::unexpected(connection_->database().classify(done.error()));
  return {};
}

// The caller gets its own failure back when the undo works. Otherwise the status is that of the
// failed rollback and the message joins both.
error::Error Transaction::rolled_back(error::Error failure) && {
  connection_->in_transaction_ = false;
  if (!engine_) return failure;
  connect::Transaction engine = std::move(*engine_);
  engine_.reset();
  Result<void> undone = std::move(engine).rollback();
  if (undone) return failure;
  error::Error out = connection_->database().classify(undone.error());
  out.message = failure.message + " - and the rollback after it failed: " + out.message +
                ". The database may hold a partial write.";
  return out;
}

}  // namespace qv::driver
