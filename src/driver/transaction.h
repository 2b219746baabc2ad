#pragma once
// A transaction of a driver connection, between the engine's BEGIN and its
// COMMIT or ROLLBACK; it never nests and rolls back when dropped unfinished.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/database.h"
#include "driver/rows.h"

namespace qv::driver {

class Connection;

class Transaction {
 public:
  Transaction(Connection& connection, connect::Transaction engine)
      : connection_(&connection), engine_(std::move(engine)) {}
  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), engine_(std::exchange(other.engine_, std::nullopt)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Outcome<rows::Rows> query(std::string_view sql, const std::vector<value::Value>& params, std::uint64_t limit);
  Outcome<std::uint64_t> execute(std::string_view sql, const std::vector<value::Value>& params);
  Outcome<void> commit() &&;
  Outcome<void> rollback() &&;
  // Undoes the transaction after `failure`; the error to report.
  error::Error rolled_back(error::Error failure) &&;

 private:
  Connection* connection_;
  std::optional<connect::Transaction> engine_;
};

// After a failed COMMIT: while the database still has the transaction open (a
// deferred foreign key, a module's refusal), ROLLBACK, its outcome dropped, so
// that no later statement of any connection joins a transaction nobody commits.
void roll_back_after_failed_commit(connect::Connection connection);

}  // namespace qv::driver
