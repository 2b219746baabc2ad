/*
 * Runs SQL for one session and turns engine failures into driver errors. Text queries pass the
 * read-only gate in query and go on to run, which arms the budget, prepares, refuses trailing
 * statements, binds and collects. Named values are first put into positional order, then take the
 * same path. prepare hands out a statement for later use, while begin and execute_batch call the
 * engine directly and refuse outright on a read-only database. Options and cancel flag come from
 * the Database, which must outlive the connection.
 */
#include "driver/connection.h"

#include <algorithm>
#include <chrono>

#include "driver/collect.h"
#include "engine/pragma/read_only.h"

namespace qv::driver {
namespace {

std::unexpected<error::Error> invalid(std::string message) {
  return std::unexpected(error::Error::of(Status::InvalidState, std::move(message)));
}

// Drops each leading character found in `sigils`, so `:a`, `$a` and `a` all compare as `a`. The
// result is a view into the caller's text and lives no longer than it.
std::string_view strip_front(std::string_view name, std::string_view sigils) {
  while (!name.empty() && sigils.find(name.front()) != std::string_view::npos) name.remove_prefix(1);
  return name;
}

}  // namespace

std::optional<error::Error> Connection::refused_as_read_only(std::string_view sql) const {
  if (!database_->options().read_only || engine::readonly::admits(sql)) return std::nullopt;
  return error::Error::of(Status::Readonly, "this connection is read only, and that statement changes something.");
}

// Limits left unset are passed on unset. The caller has to keep the guard in a named variable for
// as long as the statement works, as run does, because the budget ends with it.
budget::Guard Connection::arm_budget() const {
  const DatabaseOptions& options = database_->options();
  return budget::arm(BudgetLimits{options.max_rows, options.max_bytes, options.max_time}, database_->cancel_flag());
}

// With `  SELECT 1; SELECT 2` the first statement is found at 2 and ends at 10, or at 11 if its
// text keeps the semicolon. Skipping the separators leads to 12 either way, which is short of the
// length 20, so the refusal carries offset 12. A lone trailing semicolon reaches the end and
// passes.
std::optional<error::Error> Connection::refused_as_more_than_one(std::string_view sql,
                                                                 const connect::Statement& first) {
  // The statement's text starts at its first word, or earlier with the blanks before it.
  const std::size_t at = sql.rfind(first.sql(), connect::leading_trivia(sql));
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = at + first.sql().size();
  const std::size_t next = end + connect::leading_trivia(sql.substr(end));
  if (next >= sql.size()) return std::nullopt;
  error::Error refusal = error::Error::of(Status::InvalidState, "more than one statement: use quorvandel_execute_batch");
  refusal.offset = static_cast<std::uint32_t>(next);
  return refusal;
}

Outcome<rows::Rows> Connection::run(std::string_view sql, const std::vector<value::Value>& params,
                                    std::uint64_t limit) {
  // Taken before preparing, so the time handed to rows_of counts the prepare and the binding too.
  const auto start = std::chrono::steady_clock::now();
  const budget::Guard guard = arm_budget();
  Result<connect::Statement> statement = engine_.prepare(sql);
  if (!statement) return std::unexpected(database_->classify(statement.error()));
  if (auto refusal = refused_as_more_than_one(sql, *statement)) return std::unexpected(std::move(*refusal));
  // Bind errors arrive already converted, unlike those of prepare and rows_of, which still need
  // classify.
  QV_TRY_VOID(collect::bind_all(*statement, params));
  Result<rows::Rows> rows = collect::rows_of(*statement, sql, limit, start);
  if (!rows) return std::unexpected(database_->classify(rows.error()));
  return std::move(*rows);
}

Outcome<rows::Rows> Connection::query(std::string_view sql, const std::vector<value::Value>& params,
                                      std::uint64_t limit) {
  if (auto refusal = refused_as_read_only(sql)) return std::unexpected(std::move(*refusal));
  return run(sql, params, limit);
}

Outcome<std::uint64_t> Connection::execute(std::string_view sql, const std::vector<value::Value>& params) {
  // A limit of 0 keeps no rows, yet the statement is still stepped to its end, so its changes
  // happen in full.
  QV_TRY(rows::Rows rows, query(sql, params, 0));
  return rows.affected.value_or(0);
}

Outcome<rows::Rows> Connection::query_named(std::string_view sql, const std::vector<NamedValue>& params,
                                            std::uint64_t limit) {
  // Prepared here just to learn the parameter names; query prepares the text again and applies the
  // read-only gate before anything runs.
  Result<connect::Statement> statement = engine_.prepare(sql);
  if (!statement) return std::unexpected(database_->classify(statement.error()));
  if (auto refusal = refused_as_more_than_one(sql, *statement)) return std::unexpected(std::move(*refusal));
  const std::vector<std::pair<std::string, std::uint32_t>> names = statement->parameter_names();
  const std::size_t n = names.size();
  // One slot per name, indexed by parameter number minus 1. With `:a` numbered 1 and `:b` numbered
  // 2, values given as `:b` then `:a` still come out in the order a, b. A name given twice keeps
  // the later value.
  std::vector<std::optional<value::Value>> slots(n);
  for (const NamedValue& given : params) {
    const std::string_view wanted = strip_front(given.name, "$:?@");
    const auto found = std::find_if(names.begin(), names.end(), [&](const auto& entry) {
      return strip_front(entry.first, "$:@") == wanted;
    });
    if (found == names.end()) {
      std::string listed;
      for (const auto& entry : names) listed += (listed.empty() ? "" : ", ") + entry.first;
      return invalid("this statement has no parameter called '" + std::string(given.name) +
                     "'. It has: " + (names.empty() ? std::string("none") : listed));
    }
    // Checked before the write below: with two names, number 3 would index slot 2, past the end.
    if (found->second == 0 || found->second - 1 >= n)
      return invalid("'" + std::string(given.name) + "' is numbered " + std::to_string(found->second) +
                     ", past this statement's parameters.");
    slots[found->second - 1] = given.value;
  }
  std::vector<value::Value> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) {
      const auto named = std::find_if(names.begin(), names.end(), [&](const auto& e) { return e.second == i + 1; });
      const std::string shown = named != names.end() ? named->first : "?" + std::to_string(i + 1);
      return invalid("this statement uses '" + shown + "' and no value was given for it.");
    }
    values.push_back(std::move(*slots[i]));
  }
  return query(sql, values, limit);
}

Outcome<std::uint64_t> Connection::execute_named(std::string_view sql, const std::vector<NamedValue>& params) {
  QV_TRY(rows::Rows rows, query_named(sql, params, 0));
  return rows.affected.value_or(0);
}

Outcome<Statement> Connection::prepare(std::string_view sql) {
  if (auto refusal = refused_as_read_only(sql)) return std::unexpected(std::move(*refusal));
  Result<connect::Statement> statement = engine_.prepare(sql);
  if (!statement) return std::unexpected(database_->classify(statement.error()));
  if (auto refusal = refused_as_more_than_one(sql, *statement)) return std::unexpected(std::move(*refusal));
  return Statement(std::move(*statement), std::string(sql), *this);
}

Outcome<Transaction> Connection::begin() {
  if (database_->options().read_only)
    return std::unexpected(error::Error::of(
        Status::Readonly, "this connection is read only, and a transaction is for statements that change something."));
  if (in_transaction_)
    return invalid(
        "a transaction is already open on this connection; this driver does not nest them, because committing the "
        "inner one would commit the outer one's work too.");
  Result<connect::Transaction> engine = engine_.begin();
  if (!engine) return std::unexpected(database_->classify(engine.error()));
  // Set only once the engine has begun, so a failed begin leaves the connection free to try again.
  in_transaction_ = true;
  return Transaction(*this, std::move(*engine));
}

Outcome<void> Connection::execute_batch(std::string_view sql) {
  if (database_->options().read_only)
    return std::unexpected(error::Error::of(
        Status::Readonly, "this connection is read only, and a batch is for statements that change something."));
  Result<void> done = engine_.execute_batch(sql);
  if (!done) return std::unexpected(database_->classify(done.error()));
  return {};
}

Outcome<void> Connection::commit_batch() {
  Outcome<void> done = execute_batch("COMMIT");
  if (!done) roll_back_after_failed_commit(engine_);
  return done;
}

Outcome<bool> Connection::remove_function(std::string_view name, std::int32_t arity) {
  Result<bool> removed = engine_.remove_function(name, arity);
  if (!removed) return std::unexpected(database_->classify(removed.error()));
  return *removed;
}

Outcome<std::uint64_t> Connection::schema_cookie() {
  QV_TRY(rows::Rows rows, run("PRAGMA schema_version", {}, kEveryRow));
  if (rows.rows.empty() || rows.rows[0].empty() || rows.rows[0][0].kind() != value::Value::Kind::Integer) return 0;
  return static_cast<std::uint64_t>(rows.rows[0][0].as_integer());
}

}  // namespace qv::driver
