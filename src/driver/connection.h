#pragma once
// One session on a driver database: the read-only gate, the statement budget
// armed around each statement run from text, named parameters, prepared
// statements, non-nesting transactions and the schema's introspection.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/database.h"
#include "driver/rows.h"
#include "driver/statement.h"
#include "driver/transaction.h"

namespace qv::driver {

inline constexpr std::uint64_t kEveryRow = std::numeric_limits<std::uint64_t>::max();

struct NamedValue {
  std::string_view name;
  const value::Value& value;
};

struct TableShape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> columns;  // (name, declared type)
  std::vector<bool> not_null;
  std::vector<std::string> primary_key;
  bool without_rowid = false;
};

enum class ItemKind : std::uint8_t { Table = 0, View = 1, Index = 2, Trigger = 3 };
struct SchemaItem {
  std::string name;
  ItemKind kind;
  friend bool operator==(const SchemaItem&, const SchemaItem&) = default;
};

class Connection {
 public:
  Connection(const Database& database, connect::Connection engine) : database_(&database), engine_(std::move(engine)) {}

  Outcome<rows::Rows> query(std::string_view sql, const std::vector<value::Value>& params, std::uint64_t limit);
  Outcome<rows::Rows> query_all(std::string_view sql, const std::vector<value::Value>& params) {
    return query(sql, params, kEveryRow);
  }
  Outcome<std::uint64_t> execute(std::string_view sql, const std::vector<value::Value>& params);
  Outcome<rows::Rows> query_named(std::string_view sql, const std::vector<NamedValue>& params, std::uint64_t limit);
  Outcome<std::uint64_t> execute_named(std::string_view sql, const std::vector<NamedValue>& params);
  Outcome<Statement> prepare(std::string_view sql);
  Outcome<Transaction> begin();
  Outcome<void> execute_batch(std::string_view sql);
  // "COMMIT" of the database's open transaction, rolled back when the COMMIT fails.
  Outcome<void> commit_batch();
  // The road of every statement run from text: budget, prepare, bind, collect. No read-only gate.
  Outcome<rows::Rows> run(std::string_view sql, const std::vector<value::Value>& params, std::uint64_t limit);

  std::uint64_t changes() const { return static_cast<std::uint64_t>(engine_.changes()); }
  std::uint64_t total_changes() const { return static_cast<std::uint64_t>(engine_.total_changes()); }
  std::int64_t last_insert_rowid() const { return engine_.last_insert_rowid(); }
  Outcome<bool> remove_function(std::string_view name, std::int32_t arity);
  // PRAGMA schema_version.
  Outcome<std::uint64_t> schema_cookie();

  Outcome<std::string> ddl(std::string_view name);
  Outcome<TableShape> table(std::string_view name);
  Outcome<std::vector<SchemaItem>> items();
  std::vector<std::string> schemas() const { return {"main"}; }
  void cancel() const { database_->cancel(); }

  const Database& database() const { return *database_; }
  connect::Connection& engine() { return engine_; }
  bool in_transaction_mark() const { return in_transaction_; }
  // The database's statement budget (rows, bytes, time, cancel), armed until the guard ends.
  budget::Guard arm_budget() const;
  // The refusal of text that goes on past the one statement prepared from it
  // with more than blanks, semicolons and comments, naming where; or none.
  static std::optional<error::Error> refused_as_more_than_one(std::string_view sql, const connect::Statement& first);

 private:
  friend class Transaction;
  // The read-only refusal of a statement the gate does not admit, or none.
  std::optional<error::Error> refused_as_read_only(std::string_view sql) const;

  const Database* database_;
  connect::Connection engine_;
  bool in_transaction_ = false;
};

namespace introspect {
// The identifier inside double quotes, its own double quotes doubled.
std::string quoted(std::string_view identifier);
}  // namespace introspect

}  // namespace qv::driver
