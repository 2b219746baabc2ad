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

constexpr std::size_t kTailPreviewLength = 60;
constexpr std::string_view kReadOnlyRefusal = "this connection is read only, and that statement changes something.";

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

// Past blanks, semicolons and comments (an open block comment runs to the end).
std::size_t skip_between_statements(std::string_view text, std::size_t at) {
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

// The refusal of a text holding more than its first statement, or none.
std::optional<CommandError> more_than_one_statement(Shell& shell, std::string_view name, std::string_view sql) {
  if (!shell.current_connection().connection().prepare(sql)) return std::nullopt;
  auto parsed = sql::parser::parse_next_statement(sql, 0, Limits::defaults());
  if (!parsed) return std::nullopt;
  const std::size_t end = std::min<std::size_t>(std::max<std::size_t>(parsed->span.end, 0), sql.size());
  const std::string_view rest = text::trim(sql.substr(skip_between_statements(sql, end)));
  if (rest.empty()) return std::nullopt;
  return invalid(std::string(name) + " runs one statement and this is several; the next one begins " +
                 std::string(text::first_chars(rest, kTailPreviewLength)) +
                 ". Use `batch`, which runs them all in one transaction.");
}

CommandError read_only_refusal() { return CommandError::of(ErrorKind::Readonly, std::string(kReadOnlyRefusal)); }

std::string changed_text(std::int64_t changed) {
  return "ok. " + std::to_string(changed) + " row" + (changed == 1 ? "" : "s") + " changed.";
}

std::expected<std::uint64_t, CommandError> query_limit(const Shell& shell, const Arguments& arguments) {
  std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
      shell.default_limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (const Json* given = argument(arguments, "limit"))
    if (const std::optional<std::int64_t> whole = whole_number(*given)) limit = *whole;
  if (limit < 0)
    return std::unexpected(invalid("limit=" + std::to_string(limit) +
                                   " is not a number of rows. Write 0 for every row, or a positive count."));
  if (shell.limit_ceiling) {
    const std::uint64_t ceiling = *shell.limit_ceiling;
    if (limit == 0)
      return std::unexpected(invalid("limit=0 asks for every row, and this server hands back at most " +
                                     std::to_string(ceiling) + ". Ask for a count, or narrow the query."));
    if (static_cast<std::uint64_t>(limit) > ceiling)
      return std::unexpected(invalid("limit=" + std::to_string(limit) + " is past the " + std::to_string(ceiling) +
                                     " rows this server hands back."));
  }
  return static_cast<std::uint64_t>(limit);
}

}  // namespace

bool read_only_admits(std::string_view sql) {
  switch (sql::parser::classify_statement(sql)) {
    case sql::StatementClass::Read:
    case sql::StatementClass::Empty: return true;
    case sql::StatementClass::Pragma: return engine::pragma_is_read_only(sql);
    default: return false;
  }
}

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
  const auto started = std::chrono::steady_clock::now();
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows(sql, values);
  if (!rows) return std::unexpected(CommandError::from_db(rows.error().error));
  const double elapsed =
      std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  return CommandOutput::from_rows(shell, std::string(name), rows->columns, rows->rows, elapsed, limit);
}

CommandResult handle_query(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  std::expected<std::vector<Json>, CommandError> parameters = read_params(shell, arguments);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  std::expected<std::uint64_t, CommandError> limit = query_limit(shell, arguments);
  if (!limit) return std::unexpected(std::move(limit.error()));
  return run_statement(shell, "query", *sql, *parameters, *limit);
}

CommandResult handle_exec(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  std::expected<std::vector<Json>, CommandError> parameters = read_params(shell, arguments);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  const std::int64_t before = shell.current_connection().connection().total_changes();
  CommandResult output = run_statement(shell, "exec", *sql, *parameters, 0);
  if (!output) return output;
  const std::int64_t changed = shell.current_connection().connection().total_changes() - before;
  output->changes = changed;
  if (output->rows.empty()) output->text = changed_text(changed);
  return output;
}

CommandResult handle_batch(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (shell.command_read_only && !read_only_admits(*sql)) return std::unexpected(read_only_refusal());
  connect::Connection connection = shell.current_connection().connection();
  const bool joined = connection.in_transaction();
  const std::int64_t before = connection.total_changes();
  if (!joined)
    if (Result<void> begun = connection.execute_batch("BEGIN"); !begun)
      return std::unexpected(CommandError::from_db(begun.error()));
  if (Result<void> ran = connection.execute_batch(*sql); !ran) {
    CommandError failure = CommandError::from_db(ran.error());
    if (!joined)
      if (std::optional<std::string> rollback = shell.execute_batch("ROLLBACK"))
        failure.message += " (and the rollback failed: " + *rollback + ")";
    return std::unexpected(std::move(failure));
  }
  if (!joined) {
    if (Result<void> committed = connection.execute_batch("COMMIT"); !committed) {
      // A COMMIT refused (a deferred foreign key) leaves the transaction open;
      // every later call would join it and nothing would commit again.
      CommandError failure = CommandError::from_db(committed.error());
      if (connection.in_transaction()) (void)shell.execute_batch("ROLLBACK");
      return std::unexpected(std::move(failure));
    }
  }
  const std::int64_t changed = connection.total_changes() - before;
  CommandOutput output = CommandOutput::make("batch", changed_text(changed));
  output.changes = changed;
  return std::move(output).with_field(
      "transaction", Json::text(joined ? "joined the open transaction; not committed" : "committed"));
}

}  // namespace qv::cli
