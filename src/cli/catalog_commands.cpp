// create, tables, describe, indexes and databases: making a database and
// listing what it holds, through SQL composed with quoted caller text.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "base/budget.h"

namespace qv::cli {

// Refuses a path that is already taken, opens the new database and makes a first write to it. The
// path is confined to the shell's root before the file system is looked at, so the later steps use
// the resolved form.
CommandResult handle_create(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> path = required_text(arguments, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  std::expected<std::string, CommandError> resolved = confine_path(shell.root, *path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::error_code ignored;
  // exists follows links and says no for one whose target is missing, so links are tested
  // separately; otherwise opening the path could create a file wherever the link points.
  if (std::filesystem::exists(*resolved, ignored) || std::filesystem::is_symlink(*resolved, ignored))
    return std::unexpected(
        CommandError::of(ErrorKind::InvalidState, "\"" + *path + "\" already exists. Open it instead of creating it."));
  const std::string path_text = text::lossy(*resolved);
  if (std::expected<void, CommandError> opened = open_command_database(shell, path_text); !opened)
    return std::unexpected(std::move(opened.error()));
  // A first write, so a path that cannot be written fails here as an Io error and not at the
  // caller's first statement.
  if (std::optional<std::string> failure = shell.execute_batch("PRAGMA user_version = 0"))
    return std::unexpected(CommandError::of(ErrorKind::Io, *failure));
  return CommandOutput::make("create", "created " + path_text).with_field("path", Json::text(path_text));
}

CommandResult handle_tables(Shell& shell, const Arguments& arguments) {
  std::string sql =
      "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%'";
  // The pattern is put in as a quoted literal, so a quote in it stays part of the text. A pattern
  // that is not text is ignored.
  if (const Json* pattern = argument(arguments, "pattern"); pattern && pattern->is_text())
    sql += " AND name LIKE " + text::string_literal(pattern->as_text());
  sql += " ORDER BY name";
  return run_statement(shell, "tables", sql, {}, 0);
}

namespace {

// How long describe counts the rows of what it describes.
constexpr std::chrono::seconds kCountTime{5};

}  // namespace

// Gathers a table's or view's columns, DDL, indexes and row count with separate queries and joins
// them into one text plus fields. The column listing runs first because it also shows whether the
// name exists at all.
CommandResult handle_describe(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> table = required_text(arguments, "table");
  if (!table) return std::unexpected(std::move(table.error()));
  const std::string literal = text::string_literal(*table);
  // The columns of pragma_table_xinfo with `hidden` read as a kind; the
  // engine answers the PRAGMA itself rather than its table-valued form.
  CommandResult output = run_statement(shell, "describe", "PRAGMA table_xinfo(" + literal + ")", {}, 0);
  // The seventh column holds a code from 0 to 3, which is replaced by words. Another column count
  // means the output does not have the expected shape, and it is left as it came.
  if (output && output->columns.size() == 7) {
    output->columns[6].name = "kind";
    for (JsonRow& row : output->rows) {
      if (row.size() < 7) continue;
      const std::int64_t hidden = row[6].is_int() ? row[6].as_int() : 0;
      row[6] = Json::text(hidden == 1   ? "hidden"
                          : hidden == 2 ? "generated virtual"
                          : hidden == 3 ? "generated stored"
                                        : "");
    }
    std::vector<std::string> names;
    for (const OutputColumn& column : output->columns) names.push_back(column.name);
    // The last column changed from numbers to text, so the types are worked out again from the new
    // cells.
    output->columns = column_types(names, output->rows);
  }
  if (!output) return output;
  if (output->rows.empty()) return std::unexpected(CommandError::of(ErrorKind::NotFound, "no such table: " + *table));
  // An object without stored SQL gives an empty DDL, not a failure.
  const std::string ddl = shell.query_text("SELECT sql FROM sqlite_master WHERE name = " + literal).value_or("");
  const std::vector<std::string> indexes = shell.query_texts(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = " + literal + " ORDER BY name");
  // What is described may come from someone else's file: a view that never
  // ends would hold the command forever, so its rows are counted for a
  // bounded time only.
  const std::string count = [&] {
    BudgetLimits limits = shell.budget_settings;
    // The shorter limit wins: a setting of 2 seconds stays 2, while 30 seconds or no setting
    // becomes 5. The change is made on a copy, so the shell's own settings are untouched.
    limits.timeout = std::min(limits.timeout.value_or(kCountTime), std::chrono::nanoseconds(kCountTime));
    // The guard lives until the lambda returns, so the bound covers the count and not the rest of
    // the command.
    const budget::Guard bounded = budget::arm_as_it_stands(limits, shell.cancel_flag);
    return shell.query_text("SELECT count(*) FROM " + text::identifier(*table)).value_or("");
  }();
  // An empty count means the query gave no answer. The command still succeeds, since the columns
  // and the DDL are useful without it.
  const std::string counted = count.empty() ? "rows not counted within " + std::to_string(kCountTime.count()) + " seconds"
                                            : count + " row" + (count == "1" ? "" : "s");
  const std::string rendered = render_table(output->columns, output->rows, shell.table_null_text);
  // Each output row describes one column, so the number of rows is the table's column count.
  const std::size_t columns = output->rows.size();
  std::string description = *table + ": " + std::to_string(columns) + " column" + (columns == 1 ? "" : "s") + ", " +
                            counted + "\n\n" + rendered + "\n\nindexes: ";
  if (indexes.empty()) description += "none";
  for (std::size_t i = 0; i < indexes.size(); ++i) description += (i > 0 ? ", " : "") + indexes[i];
  description += "\n\n" + ddl;
  output->text = std::move(description);
  Json::Array index_list;
  for (const std::string& name : indexes) index_list.push_back(Json::text(name));
  output->fields.emplace_back("table", Json::text(*table));
  output->fields.emplace_back("ddl", Json::text(ddl));
  output->fields.emplace_back("indexes", Json::array(std::move(index_list)));
  // A count that does not read as a number is given as -1, which no real count can be, so callers
  // can tell it from an empty table.
  output->fields.emplace_back("row_count_in_table", Json::integer(text::decimal(count).value_or(-1)));
  return output;
}

bool match_index_pattern(std::string_view name, std::string_view pattern) {
  const std::string folded_name = text::lower(name);
  const std::string folded = text::lower(pattern);
  std::vector<std::string_view> pieces;
  std::string_view rest = folded;
  while (true) {
    const std::size_t percent = rest.find('%');
    pieces.push_back(rest.substr(0, percent));
    if (percent == std::string_view::npos) break;
    rest.remove_prefix(percent + 1);
  }
  std::size_t position = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Empty pieces come from a % at either end or from two in a row, and ask for nothing.
    if (pieces[i].empty()) continue;
    const std::size_t found = folded_name.find(pieces[i], position);
    if (found == std::string::npos) return false;
    // The first piece has no % in front of it, so it has to stand at the start of the name.
    if (i == 0 && found != 0) return false;
    position = found + pieces[i].size();
  }
  if (!folded.ends_with('%') && !pieces.back().empty() && position != folded_name.size()) return false;
  return true;
}

CommandResult handle_indexes(Shell& shell, const Arguments& arguments) {
  const Json* pattern_argument = argument(arguments, "pattern");
  const std::optional<std::string> pattern =
      pattern_argument && pattern_argument->is_text() ? std::optional(pattern_argument->as_text()) : std::nullopt;
  std::string sql = "SELECT name, tbl_name AS \"table\" FROM sqlite_master WHERE type = 'index'";
  if (pattern) sql += " AND name LIKE " + text::string_literal(*pattern);
  // This handler runs its queries through query_rows directly, so it makes the read-only check
  // itself.
  if (shell.command_read_only && !read_only_admits(sql))
    return std::unexpected(
        CommandError::of(ErrorKind::Readonly, "this connection is read only, and that statement changes something."));
  const auto started = std::chrono::steady_clock::now();
  std::expected<QueryRows, QueryFailure> listed = shell.query_rows(sql);
  if (!listed) return std::unexpected(CommandError::from_db(listed.error().error));
  const std::vector<std::string> tables =
      shell.query_texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  // Only the rows are moved out; the column names in `listed` are still needed for the output at
  // the end.
  std::vector<std::vector<Value>> rows = std::move(listed->rows);
  for (const std::string& table : tables) {
    std::expected<QueryRows, QueryFailure> list = shell.query_rows("PRAGMA index_list(" + text::string_literal(table) + ")");
    if (!list) return std::unexpected(CommandError::from_db(list.error().error));
    for (const std::vector<Value>& entry : list->rows) {
      // The length test covers cells 1 and 3, which are both read below.
      if (entry.size() < 4 || !entry[3].is_text()) continue;
      const ByteSpan origin = entry[3].span();
      // Entries with another origin are left to the sqlite_master query; adding them here would
      // list them twice.
      if (std::string_view(reinterpret_cast<const char*>(origin.data()), origin.size()) != "v") continue;
      std::string name;
      if (entry[1].is_text()) name.assign(reinterpret_cast<const char*>(entry[1].span().data()), entry[1].span().size());
      if (pattern && !match_index_pattern(name, *pattern)) continue;
      std::vector<Value> kept;
      // Same order as the SELECT above, name and then table, which the sort and the output columns
      // rely on.
      kept.push_back(*Value::owned_text(name));
      kept.push_back(*Value::owned_text(table));
      rows.push_back(std::move(kept));
    }
  }
  const auto key = [](const std::vector<Value>& row, std::size_t i) -> std::string_view {
    if (i >= row.size() || !row[i].is_text()) return {};
    return {reinterpret_cast<const char*>(row[i].span().data()), row[i].span().size()};
  };
  // The added rows stand at the end, grouped by table, so ORDER BY in the first query would not be
  // enough. Rows go by table and then by name in byte order, and a cell that is not text sorts as
  // empty, ahead of the others.
  std::stable_sort(rows.begin(), rows.end(), [&](const std::vector<Value>& a, const std::vector<Value>& b) {
    if (key(a, 1) != key(b, 1)) return key(a, 1) < key(b, 1);
    return key(a, 0) < key(b, 0);
  });
  // The time covers the listing of each table and the sort, not just the first query.
  const double elapsed =
      std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  return CommandOutput::from_rows(shell, "indexes", listed->columns, rows, elapsed, 0);
}

CommandResult handle_databases(Shell& shell, const Arguments&) {
  return run_statement(shell, "databases", "PRAGMA database_list", {}, 0);
}

}  // namespace qv::cli
