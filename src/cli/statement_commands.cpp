// query, exec and batch, and the statement runner the listing, maintenance
// and search commands share.
#include <chrono>
#include <limits>

#include "base/limits.h"
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "engine/pragma/read_only.h"
#include "sql/parser.h"

namespace qv::cli {

namespace {

// Bounds how much of the next statement an error message quotes, so a long script does not fill
// it.
constexpr std::size_t kTailPreviewLength = 60;
constexpr std::string_view kReadOnlyRefusal = "this connection is read only, and that statement changes something.";

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

// Past blanks, semicolons and comments (an open block comment runs to the end).
std::size_t skip_between_statements(std::string_view text, std::size_t at) {
  // Stops at the first byte that can begin a statement, or at the end of the text, so the result
  // can go to substr as it is. Comments and separators may alternate freely, since each turn of
  // the loop passes one of them.
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ';') {
      ++at;
    } else if (text.substr(at, 2) == "--") {
      const std::size_t end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return at;
}

CommandError read_only_refusal() { return CommandError::of(ErrorKind::Readonly, std::string(kReadOnlyRefusal)); }

std::string changed_text(std::int64_t changed) {
  return "ok. " + std::to_string(changed) + " row" + (changed == 1 ? "" : "s") + " changed.";
}

// Settles how many rows a query keeps, with 0 for every row. The shell's default holds unless the
// call gives a whole number; a limit that is not one leaves the default in place. The result then
// has to pass the ceiling, if there is one, and that goes for the default as well.
std::expected<std::uint64_t, CommandError> query_limit(const Shell& shell, const Arguments& arguments) {
  // The default is unsigned; capping it at the largest signed value keeps a huge one from turning
  // negative and being refused below.
  std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
      shell.default_limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (const Json* given = argument(arguments, "limit"))
    if (const std::optional<std::int64_t> whole = whole_number(*given)) limit = *whole;
  if (limit < 0)
    return std::unexpected(invalid("limit=" + std::to_string(limit) +
                                   " is not a number of rows. Write 0 for every row, or a positive count."));
  if (shell.limit_ceiling) {
    const std::uint64_t ceiling = *shell.limit_ceiling;
    // Zero needs its own test, because as a number it is below the ceiling and would pass the next
    // one. With a ceiling of 100, 0 and 101 are refused and 100 is let through.
    if (limit == 0)
      return std::unexpected(invalid("limit=0 asks for every row, and this server hands back at most " +
                                     std::to_string(ceiling) + ". Ask for a count, or narrow the query."));
    if (static_cast<std::uint64_t>(limit) > ceiling)
      return std::unexpected(invalid("limit=" + std::to_string(limit) + " is past the " + std::to_string(ceiling) +
                                     " rows this server hands back."));
  }
  return static_cast<std::uint64_t>(limit);
}

// The first rows of a statement, as many as are shown, and the count of all.
struct KeptRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // May exceed the size of rows: 10 rows under a limit of 3 give 3 kept and a total of 10.
  std::uint64_t total = 0;
};

// Runs the statement keeping at most `limit` rows (0: every row); the rest
// are counted, never kept.
std::expected<KeptRows, CommandError> first_rows(Shell& shell, std::string_view sql, const std::vector<Value>& values,
                                                std::uint64_t limit) {
  Result<connect::Statement> prepared = shell.current_connection().connection().prepare(sql);
  if (!prepared) return std::unexpected(CommandError::from_db(prepared.error()));
  connect::Statement& statement = *prepared;
  // SQL parameters are numbered from 1 and the vector from 0, hence the i + 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), values[i]); !bound)
      return std::unexpected(CommandError::from_db(bound.error()));
  KeptRows out;
  // Taken before the first step, so a query that finds no rows still has its column names.
  out.columns = statement.column_names();
  while (true) {
    Result<bool> row = statement.step();
    if (!row) return std::unexpected(CommandError::from_db(row.error()));
    if (!*row) return out;
    ++out.total;
    // Stepping goes on past the limit, so the total is complete and the statement runs to its end.
    // An error on a later row therefore fails the whole call, even with enough rows already kept.
    if (limit != 0 && out.rows.size() >= limit) continue;
    std::vector<Value>& cells = out.rows.emplace_back();
    cells.reserve(out.columns.size());
    for (std::size_t c = 0; c < out.columns.size(); ++c) {
      Result<Value> cell = statement.column(c);
      if (!cell) return std::unexpected(CommandError::from_db(cell.error()));
      // The cells outlive both the next step and the statement, so each is made to own its data
      // before it is stored.
      Result<Value> owned = std::move(*cell).into_owned();
      if (!owned) return std::unexpected(CommandError::from_db(owned.error()));
      cells.push_back(std::move(*owned));
    }
  }
}

}  // namespace

// Returns an error when another statement follows the first, and nothing otherwise. Text that does
// not prepare or parse also gives nothing: the caller goes on to prepare it again, and that
// failure is the one reported.
std::optional<CommandError> more_than_one_statement(Shell& shell, std::string_view name, std::string_view sql) {
  if (!shell.current_connection().connection().prepare(sql)) return std::nullopt;
  auto parsed = sql::parser::parse_next_statement(sql, 0, Limits::defaults());
  if (!parsed) return std::nullopt;
  // Held to the size of the text, because substr throws for a start beyond it.
  const std::size_t end = std::min<std::size_t>(std::max<std::size_t>(parsed->span.end, 0), sql.size());
  // Only real text counts as a second statement: `select 1; -- done` leaves nothing here and
  // passes, while `select 1; select 2` leaves `select 2`, which the message quotes.
  const std::string_view rest = text::trim(sql.substr(skip_between_statements(sql, end)));
  if (rest.empty()) return std::nullopt;
  return invalid(std::string(name) + " runs one statement and this is several; the next one begins " +
                 std::string(text::first_chars(rest, kTailPreviewLength)) +
                 ". Use `batch`, which runs them all in one transaction.");
}

bool read_only_admits(std::string_view sql) {
  switch (sql::parser::classify_statement(sql)) {
    case sql::StatementClass::Read:
    case sql::StatementClass::Empty: return true;
    case sql::StatementClass::Pragma: return engine::pragma_is_read_only(sql);
    default: return false;
  }
}

// Checks come first and the run last: read-only, a single statement, then the parameters. A
// parameter that cannot be converted thus stops the call before the statement is stepped. The name
// serves the messages and the output, and a limit of 0 keeps every row.
CommandResult run_statement(Shell& shell, std::string_view name, std::string_view sql,
                            const std::vector<Json>& parameters, std::uint64_t limit) {
  if (shell.command_read_only && !read_only_admits(sql)) return std::unexpected(read_only_refusal());
  if (std::optional<CommandError> several = more_than_one_statement(shell, name, sql))
    return std::unexpected(std::move(*several));
  std::vector<Value> values;
  values.reserve(parameters.size());
  for (const Json& parameter : parameters) {
    std::expected<Value, CommandError> value = param_value(shell, parameter);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  // A steady clock is not moved by changes to the system time. The span covers preparing, binding,
  // stepping and copying the rows, but not the checks above.
  const auto started = std::chrono::steady_clock::now();
  std::expected<KeptRows, CommandError> rows = first_rows(shell, sql, values, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const double elapsed =
      std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  return CommandOutput::from_rows(shell, std::string(name), rows->columns, rows->rows, elapsed, limit, rows->total);
}

// Arguments are read in full before anything runs, so a bad limit leaves the database untouched.
CommandResult handle_query(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  std::expected<std::vector<Json>, CommandError> parameters = read_params(shell, arguments);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  std::expected<std::uint64_t, CommandError> limit = query_limit(shell, arguments);
  if (!limit) return std::unexpected(std::move(limit.error()));
  // total_changes is a running total for the connection, so it has to be read before the run; the
  // difference afterwards belongs to this statement.
  const std::int64_t before = shell.current_connection().connection().total_changes();
  CommandResult output = run_statement(shell, "query", *sql, *parameters, *limit);
  // A statement that answers no rows says what it changed.
  if (output && output->columns.empty()) output->text = changed_text(shell.current_connection().connection().total_changes() - before);
  return output;
}

CommandResult handle_exec(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  std::expected<std::vector<Json>, CommandError> parameters = read_params(shell, arguments);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  const std::int64_t before = shell.current_connection().connection().total_changes();
  // Passes 0, so every row is kept, and no limit argument is read here.
  CommandResult output = run_statement(shell, "exec", *sql, *parameters, 0);
  if (!output) return output;
  const std::int64_t changed = shell.current_connection().connection().total_changes() - before;
  output->changes = changed;
  // Tests the rows where handle_query tests the columns: a SELECT that finds nothing answers `ok.
  // 0 rows changed.` here, but keeps its empty table there. The changes field is set in either
  // case.
  if (output->rows.empty()) output->text = changed_text(changed);
  return output;
}

namespace {

// The text is a view into the script, so the script's string must outlive the list; handle_batch
// keeps it in sql for that long.
struct ScriptStatement {
  std::string_view text;
  std::size_t start = 0;  // its first byte in the script
};

// The statements of a script in order; the parse error (its offset in the
// script) of the first one that does not parse.
std::expected<std::vector<ScriptStatement>, CommandError> script_statements(std::string_view sql) {
  // The whole script is parsed before the caller runs any of it, so a syntax error in the last
  // statement leaves the earlier ones unrun.
  std::vector<ScriptStatement> out;
  std::size_t at = skip_between_statements(sql, 0);
  while (at < sql.size()) {
    auto parsed = sql::parser::parse_next_statement(sql, at, Limits::defaults());
    if (!parsed) return std::unexpected(CommandError::from_db(std::move(parsed.error()).to_db_error()));
    const std::size_t begin = std::min<std::size_t>(parsed->span.start, sql.size());
    const std::size_t finish = std::min<std::size_t>(std::max<std::size_t>(parsed->span.end, begin), sql.size());
    // Empty spans are dropped. For `select 1; select 2` the list holds two entries, starting at 0
    // and 10.
    if (finish > begin) out.push_back({sql.substr(begin, finish - begin), begin});
    // Moves on by at least one byte even if the parser reports no progress, or the loop could run
    // forever.
    const std::size_t next = std::max<std::size_t>(parsed->next, at + 1);
    at = skip_between_statements(sql, std::min(next, sql.size()));
  }
  return out;
}

}  // namespace

CommandResult handle_batch(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  std::expected<std::vector<ScriptStatement>, CommandError> statements = script_statements(*sql);
  if (!statements) return std::unexpected(std::move(statements.error()));
  // A script that says where its transactions go (a .dump's BEGIN ... COMMIT)
  // runs as written; any other runs as one transaction of its own.
  bool own_transactions = false;
  // Covers the whole script before the first statement runs, so a write at its end is refused
  // before anything has happened.
  for (const ScriptStatement& statement : *statements) {
    if (shell.command_read_only && !read_only_admits(statement.text)) return std::unexpected(read_only_refusal());
    own_transactions = own_transactions ||
                       sql::parser::classify_statement(statement.text) == sql::StatementClass::TransactionControl;
  }
  connect::Connection connection = shell.current_connection().connection();
  // Decides who owns the transaction. One that is already open is joined, and neither committed
  // nor rolled back by the wrapper code here, so a BEGIN is sent only when none is open and the
  // script controls none itself.
  const bool joined = connection.in_transaction();
  const bool wrapped = !joined && !own_transactions;
  const std::int64_t before = connection.total_changes();
  if (wrapped)
    if (Result<void> begun = connection.execute_batch("BEGIN"); !begun)
      return std::unexpected(CommandError::from_db(begun.error()));
  std::string tables;
  Json::Array results;
  for (const ScriptStatement& statement : *statements) {
    std::expected<QueryRows, QueryFailure> rows = shell.query_rows(statement.text);
    if (!rows) {
      CommandError failure = CommandError::from_db(rows.error().error);
      // The engine counts from the start of the statement, the user from the start of the script:
      // offset 7 in a statement that starts at 10 becomes 17.
      if (failure.offset) failure.offset = *failure.offset + static_cast<std::uint32_t>(statement.start);
      // Only a transaction begun here is undone. If the rollback fails too, its message is added
      // to the first error and does not replace it.
      if (wrapped)
        if (std::optional<std::string> rollback = shell.execute_batch("ROLLBACK"))
          failure.message += " (and the rollback failed: " + *rollback + ")";
      return std::unexpected(std::move(failure));
    }
    // A statement without columns shows up only in the count of changed rows. A query that finds
    // no rows still has columns, so it goes on and gets its table.
    if (rows->columns.empty()) continue;
    // Each statement that answers rows shows them, as sqlite3 prints them in turn.
    std::vector<JsonRow> shown;
    shown.reserve(rows->rows.size());
    for (const std::vector<Value>& row : rows->rows) {
      JsonRow& cells = shown.emplace_back();
      for (const Value& value : row) cells.push_back(value_json(value));
    }
    if (!tables.empty()) tables += "\n\n";
    // Renders from shown before the loop below moves its rows into the JSON result; the other way
    // round the table would have no cells left to print.
    tables += render_table(rows->columns, shown, shell.table_null_text);
    Json::Array names;
    for (const std::string& name : rows->columns) names.push_back(Json::text(name));
    Json::Array row_list;
    for (JsonRow& row : shown) row_list.push_back(Json::array(std::move(row)));
    results.push_back(Json::object({{"sql", Json::text(std::string(statement.text))},
                                    {"columns", Json::array(std::move(names))},
                                    {"rows", Json::array(std::move(row_list))}}));
  }
  if (wrapped) {
    if (Result<void> committed = connection.execute_batch("COMMIT"); !committed) {
      // A COMMIT refused (a deferred foreign key) leaves the transaction open;
      // every later call would join it and nothing would commit again.
      CommandError failure = CommandError::from_db(committed.error());
      // The check avoids a ROLLBACK with nothing open, which would itself be an error. Its result
      // is dropped so that the refused COMMIT stays the error reported.
      if (connection.in_transaction()) (void)shell.execute_batch("ROLLBACK");
      return std::unexpected(std::move(failure));
    }
  }
  const std::int64_t changed = connection.total_changes() - before;
  // Joined is tested first, so a script with its own BEGIN or COMMIT that was started inside an
  // open transaction is still reported as joined.
  const char* transaction = joined                ? "joined the open transaction; not committed"
                            : own_transactions    ? "as the script's own statements left it"
                                                  : "committed";
  CommandOutput output = CommandOutput::make("batch", (tables.empty() ? "" : tables + "\n") + changed_text(changed));
  output.changes = changed;
  return std::move(output)
      .with_field("transaction", Json::text(transaction))
      .with_field("results", Json::array(std::move(results)));
}

}  // namespace qv::cli
