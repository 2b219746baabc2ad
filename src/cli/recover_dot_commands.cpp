// .recover: a script, built from ordinary queries on the current database,
// that rebuilds its schema and re-inserts every row of every table.
#include "cli/dot_families.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Prints one line per row, such as INSERT OR IGNORE INTO 't'('a', 'b') VALUES (1, 'x'); and
// nothing for an empty table. SQLite accepts a string literal as a name in these places.
void recover_rows(Shell& shell, const std::string& table) {
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows("SELECT * FROM " + text::identifier(table));
  if (!rows || rows->rows.empty()) return;
  std::string columns;
  for (std::size_t i = 0; i < rows->columns.size(); ++i) columns += (i ? ", " : "") + text::string_literal(rows->columns[i]);
  const std::string head = "INSERT OR IGNORE INTO " + text::string_literal(table) + "(" + columns + ") VALUES (";
  for (const std::vector<Value>& row : rows->rows) {
    std::string line = head;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? ", " : "") + sql_literal(row[i]);
    shell.print_line(line + ");");
  }
}

void dot_recover(Shell& shell, const DotArguments& a) {
  for (const std::string& word : a)
    if (word.starts_with('-')) {
      shell.print_error("Error: unknown option \"" + word + "\" on \".recover\"");
      return;
    }
  // The script runs in one transaction, closed by the COMMIT printed at the end.
  for (std::string_view line : {".dbconfig defensive off", "BEGIN;", "PRAGMA writable_schema = on;", "PRAGMA foreign_keys = off;"})
    shell.print_line(line);
  // These precede the schema because SQLite can set the encoding only before the database has
  // content.
  for (std::string_view pragma : {"encoding", "page_size", "auto_vacuum", "user_version", "application_id"})
    shell.print_line("PRAGMA " + std::string(pragma) + " = '" +
                     shell.query_text("PRAGMA " + std::string(pragma)).value_or("") + "';");
  // The underscore is its own escape, so the doubled one matches a literal underscore:
  // sqlite_sequence is left out, a table named sqlitex stays. Automatic indexes have no sql and
  // drop out too.
  std::expected<QueryRows, QueryFailure> schema = shell.query_rows(
      "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite__%' ESCAPE '_' "
      "ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, rowid");
  if (!schema) {
    shell.print_error("Error: could not read the schema");
    return;
  }
  // Each table's rows follow its CREATE at once. Triggers sort after every table, so none exists
  // yet to fire while the script inserts.
  for (const std::vector<Value>& row : schema->rows) {
    shell.print_line(value_text(row_value(row, 2)) + ";");
    if (value_text(row_value(row, 0)) == "table") recover_rows(shell, value_text(row_value(row, 1)));
  }
  shell.print_line("PRAGMA writable_schema = off;");
  shell.print_line("COMMIT;");
}

constexpr DotCommand kRecoverCommands[] = {
    {"recover", dot_recover},
};

}  // namespace

std::span<const DotCommand> recover_dot_commands() { return kRecoverCommands; }

}  // namespace qv::cli
