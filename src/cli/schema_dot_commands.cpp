// The dot-commands that show what the current database holds or replace it:
// .open, .databases, .tables, .indexes, .schema and .fullschema, each built
// from ordinary SQL on the current database.
#include "base/error.h"
#include "cli/dot_families.h"
#include "cli/name_grid.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// An empty result prints nothing at all, not even a blank line, because the grid layout is never
// asked to handle zero names.
void print_names(Shell& shell, const std::string& sql) {
  const std::vector<std::string> names = shell.query_texts(sql);
  if (names.empty()) return;
  for (const std::string& line : layout_in_columns(names)) shell.print_line(line);
}

void dot_open(Shell& shell, const DotArguments& a) {
  // Without an argument the command switches to a fresh in-memory database. An explicitly empty
  // path stays empty and, like ":memory:", passes the safe mode check below.
  const std::string path = a.empty() ? std::string(":memory:") : a[0];
  if (shell.safe && !path.empty() && path != ":memory:") {
    shell.print_error("Error: cannot open disk-based database files in safe mode");
    return;
  }
  // From here on only the path confine_argument hands back is used, for the opening and for the
  // message; no path means the command ends here.
  const std::optional<std::string> allowed = shell.confine_argument(path);
  if (!allowed) return;
  if (std::optional<std::string> failure = shell.open_replacing(*allowed, shell.read_only))
    shell.print_failure(PrimaryCode::CantOpen, "Error: unable to open database \"" + *allowed + "\": " + *failure);
}

void dot_databases(Shell& shell, const DotArguments&) {
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows("PRAGMA database_list");
  if (!rows) {
    shell.print_error("Error: could not read the database list");
    return;
  }
  for (const std::vector<Value>& row : rows->rows) {
    const std::string name = row.size() > 1 ? listing_text(row[1]) : std::string();
    const std::string file = row.size() > 2 ? listing_text(row[2]) : std::string();
    shell.print_line(name + ": " + file + " r/w");
  }
}

void dot_tables(Shell& shell, const DotArguments& a) {
  std::string sql = "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%'";
  // The pattern is matched as typed, so "user" finds just that name and "user%" is needed for a
  // prefix. Quoting it as a literal keeps a quote in the argument from ending the SQL string.
  if (!a.empty()) sql += " AND name LIKE " + text::string_literal(a[0]);
  print_names(shell, sql + " ORDER BY name");
}

void dot_indexes(Shell& shell, const DotArguments& a) {
  std::string sql = "SELECT name FROM sqlite_master WHERE type = 'index'";
  // Unlike .tables, the argument is wrapped in wildcards: "user" becomes '%user%' and finds an
  // index called by_user_name.
  if (!a.empty()) sql += " AND name LIKE " + text::string_literal("%" + a[0] + "%");
  print_names(shell, sql + " AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

std::string view_columns(Shell& shell, const std::string& name) {
  std::expected<QueryRows, QueryFailure> info = shell.query_rows("PRAGMA table_info(" + text::identifier(name) + ")");
  std::string columns;
  if (!info) return columns;
  for (const std::vector<Value>& row : info->rows) {
    if (!columns.empty()) columns += ',';
    columns += row.size() > 1 ? listing_text(row[1]) : std::string();
  }
  return columns;
}

// A first word --indent is the option (the stored text is printed as stored);
// the word after it, or the first, is the pattern.
void dot_schema(Shell& shell, const DotArguments& a) {
  // Index of the pattern word: 1 after --indent, otherwise 0. With --indent alone it equals
  // a.size(), so no filter is added.
  std::size_t at = !a.empty() && a[0] == "--indent" ? 1 : 0;
  // Entries with no stored SQL, such as the indexes made automatically for UNIQUE constraints,
  // have nothing to print and are left out.
  std::string sql = "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL";
  if (at < a.size()) {
    const std::string pattern = text::string_literal(a[at]);
    // Matching tbl_name as well brings in the indexes and triggers that belong to a matching
    // table, whatever their own names are.
    sql += " AND (name LIKE " + pattern + " OR tbl_name LIKE " + pattern + ")";
  }
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows(sql + " ORDER BY rowid");
  if (!rows) return;
  for (const std::vector<Value>& row : rows->rows) {
    const std::string type = row.size() > 0 ? listing_text(row[0]) : std::string();
    const std::string name = row.size() > 1 ? listing_text(row[1]) : std::string();
    const std::string stored = row.size() > 2 ? listing_text(row[2]) : std::string();
    if (type == "view") shell.print_line(stored + "\n/* " + name + "(" + view_columns(shell, name) + ") */;");
    else shell.print_line(stored + ";");
  }
}

void dot_fullschema(Shell& shell, const DotArguments&) {
  dot_schema(shell, {});
  const std::optional<std::string> count =
      shell.query_text("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
  if (!count || *count == "0") {
    shell.print_line("/* No STAT tables available */");
    return;
  }
  // The statistics are written as INSERT statements through the ordinary output path, so the
  // user's settings are swapped out for a while. Starting from defaults keeps the user's headers,
  // widths and null text out of the result.
  const RenderSettings saved = shell.output_settings;
  shell.output_settings = RenderSettings{};
  shell.output_settings.insert_table = "sqlite_stat1";
  shell.output_settings.mode = OutputMode::Insert;
  shell.submit("SELECT * FROM sqlite_stat1");
  // Pending input has to be flushed before the saved settings come back, or it would be rendered
  // in the user's own mode.
  shell.flush_pending();
  shell.output_settings = saved;
}

constexpr DotCommand kSchemaCommands[] = {
    {"open", dot_open},     {"databases", dot_databases}, {"tables", dot_tables},
    {"indexes", dot_indexes}, {"schema", dot_schema},     {"fullschema", dot_fullschema},
};

}  // namespace

std::span<const DotCommand> schema_dot_commands() { return kSchemaCommands; }

}  // namespace qv::cli
