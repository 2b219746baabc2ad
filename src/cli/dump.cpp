// The dump script: SQL text that, run against an empty database, rebuilds the
// selected tables with their rows, then their views, triggers and indexes.
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

constexpr std::string_view kVirtual = "CREATE VIRTUAL TABLE";

// Only `text` is folded, so `prefix` has to be given in lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// "CREATE TABLE " followed by a quote: the stored text names the table quoted.
bool names_table_quoted(std::string_view create) {
  // The keywords and their spaces take 13 bytes, so a length of 14 ensures that create[13], the
  // first byte of the name, exists.
  return create.size() >= 14 && starts_with_ascii_nocase(create, "create table ") &&
         (create[13] == '"' || create[13] == '\'');
}

// The stored text from its 14th byte on, or none when that byte is inside a character.
std::optional<std::string_view> after_create_table(std::string_view create) {
  if (create.size() < 13) return std::nullopt;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut here would begin inside one.
  if (create.size() > 13 && (static_cast<unsigned char>(create[13]) & 0xC0) == 0x80) return std::nullopt;
  return create.substr(13);
}

struct DumpedTable {
  std::string name;
  std::string create;
};

class DumpWriter {
 public:
  DumpWriter(Shell& shell, std::optional<std::string_view> pattern, bool data_only)
      : shell_(shell), data_only_(data_only) {
    if (pattern) {
      const std::string literal = text::string_literal(*pattern);
      // AND binds tighter than OR, so without the parentheses a match on tbl_name would let rows
      // of any type through. Testing tbl_name also brings in the indexes and triggers of a
      // matching table.
      clause_ = " AND (name LIKE " + literal + " OR tbl_name LIKE " + literal + ")";
    }
  }

  void run() {
    const std::vector<DumpedTable> tables = read_tables();
    if (!data_only_) {
      for (const DumpedTable& table : tables)
        if (table.create.starts_with(kVirtual)) {
          shell_.print_line("/* WARNING: Script requires that SQLITE_DBCONFIG_DEFENSIVE be disabled */");
          break;
        }
      shell_.print_line("PRAGMA foreign_keys=OFF;");
      shell_.print_line("BEGIN TRANSACTION;");
    }
    for (const DumpedTable& table : tables) {
      if (!data_only_) write_schema(table);
      if (!table.create.starts_with(kVirtual)) write_rows(table);
    }
    if (data_only_) return;
    // Comes after the rows, so that the inserts do not fire the script's own triggers.
    write_other_objects();
    if (writable_schema_) shell_.print_line("PRAGMA writable_schema=OFF;");
    shell_.print_line("COMMIT;");
  }

 private:
  std::vector<DumpedTable> read_tables() {
    std::vector<DumpedTable> tables;
    // The comparison yields 0 or 1, which sorts sqlite_sequence last: filling AUTOINCREMENT tables
    // changes it, so its own rows have to follow theirs.
    std::expected<QueryRows, QueryFailure> rows = shell_.query_rows(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql IS NOT NULL" + clause_ +
        " ORDER BY tbl_name = 'sqlite_sequence', rowid");
    if (!rows) return tables;
    for (const std::vector<Value>& row : rows->rows)
      tables.push_back({listing_text(row.size() > 0 ? std::optional<Value>(row[0]) : std::nullopt),
                        listing_text(row.size() > 1 ? std::optional<Value>(row[1]) : std::nullopt)});
    return tables;
  }

  void writable_schema_on() {
    if (!writable_schema_) shell_.print_line("PRAGMA writable_schema=ON;");
    writable_schema_ = true;
  }

  void write_schema(const DumpedTable& table) {
    const std::string_view name = table.name;
    const std::string_view create = table.create;
    // Eleven characters plus one, such as sqlite_stat1. Tested before the general sqlite_ case,
    // because ANALYZE creates these tables.
    if (name.size() == 12 && starts_with_ascii_nocase(name, "sqlite_stat")) {
      shell_.print_line("ANALYZE sqlite_schema;");
    } else if (starts_with_ascii_nocase(name, "sqlite_")) {
      writable_schema_on();
      if (std::optional<std::string_view> rest = after_create_table(create))
        shell_.print_line("CREATE TABLE IF NOT EXISTS " + std::string(*rest) + ";");
      if (text::ascii_lower(name) == "sqlite_sequence") shell_.print_line("DELETE FROM sqlite_sequence;");
    } else if (create.starts_with(kVirtual)) {
      writable_schema_on();
      const std::string quoted_name = text::string_literal(name);
      // A row in the schema table registers the virtual table without running its module's
      // creation code, which CREATE would do.
      shell_.print_line("INSERT INTO sqlite_schema(type,name,tbl_name,rootpage,sql)VALUES('table'," + quoted_name +
                        "," + quoted_name + ",0," + text::string_literal(create) + ");");
    } else if (names_table_quoted(create)) {
      shell_.print_line("CREATE TABLE IF NOT EXISTS " + std::string(create.substr(13)) + ";");
    } else {
      shell_.print_line(std::string(create) + ";");
    }
  }

  std::string column_list(const std::string& name) {
    // table_info leaves out generated and hidden columns, for which a plain VALUES list has no
    // place.
    std::expected<QueryRows, QueryFailure> info =
        shell_.query_rows("SELECT name FROM pragma_table_info(" + text::string_literal(name) + ")");
    if (!info || info->rows.empty()) return "*";
    std::string columns;
    for (const std::vector<Value>& row : info->rows) {
      if (!columns.empty()) columns += ',';
      columns += text::identifier(listing_text(row.empty() ? std::nullopt : std::optional<Value>(row[0])));
    }
    return columns;
  }

  void write_rows(const DumpedTable& table) {
    const std::string target = names_table_quoted(table.create) || !is_plain_identifier(table.name)
                                   ? text::identifier(table.name)
                                   : table.name;
    const std::string prefix = "INSERT INTO " + target + " VALUES(";
    bool unreadable = false;
    std::string line;
    const Shell::RowDrain drain = [&](const std::vector<std::string>&, std::vector<std::vector<Value>>& rows) {
      for (const std::vector<Value>& row : rows) {
        line = prefix;
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i) line += ',';
          line += sql_literal(row[i]);
        }
        line += ");";
        shell_.print_line(line);
      }
      // Emptied once printed, so rows already written do not come round again in the same vector.
      rows.clear();
    };
    std::expected<QueryRows, QueryFailure> rows = shell_.query_rows(
        "SELECT " + column_list(table.name) + " FROM " + text::identifier(table.name), {}, &drain);
    if (!rows) unreadable = true;
    else drain(rows->columns, rows->rows);
    if (unreadable)
      shell_.print_error("-- the rows of " + table.name + " could not be read, so none are in this dump");
  }

  void write_other_objects() {
    // Descending type order gives views, triggers, then indexes, so a trigger on a view finds it
    // in place. Automatic indexes have a null sql and are left out.
    std::expected<QueryRows, QueryFailure> rows =
        shell_.query_rows("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND type IN ('index', 'trigger', 'view')" +
                          clause_ + " ORDER BY type DESC, rowid");
    if (!rows) return;
    for (const std::vector<Value>& row : rows->rows)
      shell_.print_line(listing_text(row.empty() ? std::nullopt : std::optional<Value>(row[0])) + ";");
  }

  Shell& shell_;
  bool data_only_;
  std::string clause_;
  bool writable_schema_ = false;
};

}  // namespace

void Shell::dump(std::optional<std::string_view> pattern, bool data_only) {
  DumpWriter(*this, pattern, data_only).run();
}

}  // namespace qv::cli
