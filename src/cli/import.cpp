// The .import dot-command: a delimited file into a table of the current
// database, the table made from the first record when it does not exist.
#include "cli/import.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/dot_families.h"
#include "cli/file_bytes.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

std::vector<DelimitedRecord> parse_delimited(std::string_view text, const DelimitedFormat& format,
                                             std::vector<std::uint64_t>* start_lines) {
  std::vector<DelimitedRecord> records;
  DelimitedRecord record;
  std::string field;
  bool started = false;
  bool quoted = false;
  const std::uint32_t line_end = format.quoting ? '\n' : format.row_separator;
  std::uint64_t line = 1;
  std::uint64_t record_line = 1;
  auto end_record = [&] {
    if (!field.empty() || !record.empty() || started) {
      record.push_back(std::move(field));
      records.push_back(std::move(record));
      if (start_lines) start_lines->push_back(record_line);
    }
    field.clear();
    record.clear();
    started = false;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Decoded c = text::decode_at(text, at);
    const std::string_view bytes = text.substr(at, c.length);
    if (!quoted && !started && field.empty() && record.empty()) record_line = line;
    if (c.code_point == line_end) ++line;
    if (quoted) {
      if (c.code_point == '"') {
        if (at + 1 < text.size() && text[at + 1] == '"') {
          field += '"';
          at += 2;
          continue;
        }
        quoted = false;
        at += 1;
        continue;
      }
      field += bytes;
      at += c.length;
      continue;
    }
    at += c.length;
    if (c.code_point == '"' && format.quoting && field.empty()) {
      quoted = true;
      started = true;
    } else if (c.code_point == '"' && format.column_separator == '"') {
      record.push_back(std::move(field));
      field.clear();
      started = true;
    } else if (c.code_point == format.column_separator) {
      record.push_back(std::move(field));
      field.clear();
      started = true;
    } else if (c.code_point == '\r' && format.row_separator == '\n') {
    } else if (c.code_point == format.row_separator) {
      end_record();
    } else {
      field += bytes;
      started = true;
    }
  }
  end_record();
  return records;
}

namespace {

struct ImportArguments {
  DelimitedFormat format;
  std::uint64_t skip = 0;
  std::vector<std::string> positional;
};

std::uint32_t first_character(std::string_view text) { return text::decode_at(text, 0).code_point; }

std::optional<ImportArguments> read_arguments(Shell& shell, const DotArguments& a) {
  ImportArguments out;
  const RenderSettings& settings = shell.output_settings;
  const bool csv = settings.mode == OutputMode::Csv;
  out.format.column_separator = csv                                 ? ','
                                : settings.column_separator.empty() ? '|'
                                                                    : first_character(settings.column_separator);
  out.format.quoting = csv;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& word = a[i];
    if (word == "--colsep" || word == "--rowsep" || word == "--skip") {
      if (i + 1 >= a.size()) {
        shell.print_error("Error: " + word + " wants a value");
        return std::nullopt;
      }
      const std::string& value = a[++i];
      if (word == "--skip") {
        const std::optional<std::uint64_t> rows = text::unsigned_decimal(value);
        if (!rows) {
          shell.print_error("Error: --skip wants a number of rows");
          return std::nullopt;
        }
        out.skip = *rows;
        continue;
      }
      if (value.empty()) {
        shell.print_error("Error: " + word + " wants a character");
        return std::nullopt;
      }
      (word == "--colsep" ? out.format.column_separator : out.format.row_separator) = first_character(value);
    } else if (word == "--csv") {
      out.format = {',', '\n', true};
    } else if (word == "--ascii") {
      out.format = {0x1F, 0x1E, false};
    } else if (word == "-v") {
    } else if (word.starts_with('-')) {
      shell.print_error("Error: .import does not take " + word);
      return std::nullopt;
    } else {
      out.positional.push_back(word);
    }
  }
  if (out.positional.size() < 2) {
    shell.print_error("Error: .import requires a file name and a table name");
    return std::nullopt;
  }
  return out;
}

// The file's text, or the reason it cannot be had. A record cannot be
// longer than a statement: a run of that many bytes holding no row separator
// (the first byte of its UTF-8 form) ends the read.
std::expected<std::string, std::pair<PrimaryCode, std::string>> read_text(const std::string& path,
                                                                         std::uint32_t row_separator) {
  std::string separator;
  text::append_utf8(separator, row_separator);
  std::expected<std::string, LineReadFailure> read = read_file_lines(path, separator.front(), longest_input_line());
  if (!read && read.error().error == 0)
    return std::unexpected(std::pair{
        PrimaryCode::TooBig, "it has a record longer than " + std::to_string(longest_input_line()) + " bytes"});
  if (!read) return std::unexpected(std::pair{PrimaryCode::CantOpen, std::string(std::strerror(read.error().error))});
  std::string content = std::move(*read);
  for (std::size_t at = 0; at < content.size();) {
    const text::Decoded c = text::decode_at(content, at);
    if (!c.valid) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const unsigned char byte = static_cast<unsigned char>(content[at]);
      return std::unexpected(std::pair{
          PrimaryCode::Error,
          "it is not valid UTF-8; byte " + std::to_string(at) + " is 0x" + kHex[byte >> 4] + kHex[byte & 15] +
              ", which does not begin a character.              This reads UTF-8 text only; convert "
              "the file first, with `iconv -f cp1252 -t utf-8`              or the encoding it was "
              "written in."});
    }
    at += c.length;
  }
  return content;
}

// Where the records of an import came from, for its notes: the path as
// given and the line each record begins on.
struct RecordPlaces {
  const std::string& path;
  const std::vector<std::uint64_t>& lines;
  std::string of(std::size_t record) const { return path + ":" + std::to_string(lines[record]) + ": "; }
};

// Runs the records from `from` on one by one, as sqlite3 does: a record of
// another width than the table's is noted and filled with NULL or cut short,
// and one the table refuses is noted and left out. A failure that ended the
// transaction stops the run: the record and the message.
std::optional<std::pair<std::size_t, std::string>> insert_rows(Shell& shell, connect::Statement& statement,
                                                               const std::vector<DelimitedRecord>& records,
                                                               std::size_t from, const RecordPlaces& places) {
  const std::size_t width = statement.parameter_count();
  const connect::Connection connection = shell.current_connection().connection();
  for (std::size_t r = from; r < records.size(); ++r) {
    const DelimitedRecord& record = records[r];
    if (record.size() != width)
      shell.print_note(places.of(r) + "expected " + std::to_string(width) + " columns but found " +
                       std::to_string(record.size()) +
                       (record.size() < width ? " - filling the rest with NULL" : " - extras ignored"));
    statement.reset();
    // A short record gets NULL, never the previous record's values.
    statement.clear_bindings();
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < std::min(width, record.size()) && !failure; ++i)
      if (Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), Value::borrowed_text(record[i])); !bound)
        failure = failure_message(bound.error());
    while (!failure) {
      Result<bool> row = statement.step();
      if (!row) failure = failure_message(row.error());
      else if (!*row) break;
    }
    if (!failure) continue;
    if (!connection.in_transaction()) return std::pair{r, std::move(*failure)};
    shell.print_note(places.of(r) + "INSERT failed: " + *failure);
  }
  return std::nullopt;
}

// Records run at most this many in one pass, which bounds the copies a pass holds.
constexpr std::size_t kRecordsAtOnce = 200000;

// Runs every record in passes over many at once where the engine can: whether
// it did (all of them), or the message of a failure that ended the
// transaction. A pass declined leaves the rest to run one by one, from
// `first` on, which then tells the records already run.
std::expected<bool, std::string> insert_at_once(connect::Statement& statement,
                                                const std::vector<DelimitedRecord>& records, std::size_t& first) {
  const std::size_t width = statement.parameter_count();
  if (records.size() - first < 2) return false;
  for (std::size_t r = first; r < records.size(); ++r)
    if (records[r].size() != width) return false;
  Result<bool> can = statement.can_run_rows_at_once();
  if (!can || !*can) return false;
  while (first < records.size()) {
    const std::size_t end = std::min(records.size(), first + kRecordsAtOnce);
    std::vector<std::vector<Value>> rows;
    rows.reserve(end - first);
    for (std::size_t r = first; r < end; ++r) {
      std::vector<Value>& row = rows.emplace_back();
      row.reserve(width);
      for (const std::string& field : records[r]) row.push_back(Value::borrowed_text(field));
    }
    Result<std::optional<std::int64_t>> ran = statement.run_rows_at_once(std::move(rows));
    if (!ran) return std::unexpected(failure_message(ran.error()));
    if (!ran->has_value()) return false;
    first = end;
  }
  return true;
}

void dot_import(Shell& shell, const DotArguments& a) {
  std::optional<ImportArguments> arguments = read_arguments(shell, a);
  if (!arguments) return;
  const std::string& file = arguments->positional[0];
  const std::string& table = arguments->positional[1];
  const std::optional<std::string> path = shell.confine_argument(file);
  if (!path) return;
  std::expected<std::string, std::pair<PrimaryCode, std::string>> content =
      read_text(*path, arguments->format.row_separator);
  if (!content) {
    const auto& [code, reason] = content.error();
    if (code == PrimaryCode::Error) shell.print_error("Error: cannot read \"" + file + "\": " + reason);
    else shell.print_failure(code, "Error: cannot read \"" + file + "\": " + reason);
    return;
  }
  std::vector<std::uint64_t> lines;
  std::vector<DelimitedRecord> records = parse_delimited(*content, arguments->format, &lines);
  const RecordPlaces places{*path, lines};
  std::size_t first = std::min<std::uint64_t>(arguments->skip, records.size());
  if (first == records.size()) return;
  const std::string quoted_table = text::identifier(table);
  const std::optional<std::string> count = shell.query_text(
      "SELECT count(*) FROM sqlite_master WHERE type IN ('table','view') AND name = " + text::string_literal(table));
  std::size_t width = records[first].size();
  if (!count || *count == "0") {
    std::string columns;
    for (const std::string& name : records[first]) {
      if (!columns.empty()) columns += ',';
      columns += text::identifier(name);
    }
    if (std::optional<std::string> failure = shell.execute_batch("CREATE TABLE " + quoted_table + " (" + columns + ")")) {
      shell.print_error("Error: " + *failure);
      return;
    }
    if (++first == records.size()) return;
  } else {
    // An existing table takes as many values as it has columns, whatever
    // the records hold.
    Result<connect::Statement> columns =
        shell.current_connection().connection().prepare("SELECT * FROM " + quoted_table);
    if (!columns) {
      shell.print_error("Error: " + failure_message(columns.error()));
      return;
    }
    width = columns->column_count();
  }
  std::string sql = "INSERT INTO " + quoted_table + " VALUES(";
  for (std::size_t i = 0; i < width; ++i) sql += i ? ",?" : "?";
  sql += ")";
  if (std::optional<std::string> failure = shell.execute_batch("BEGIN")) {
    shell.print_error("Error: " + *failure);
    return;
  }
  auto fail = [&](std::string_view place, const std::string& message) {
    shell.print_error(std::string(place) + message);
    (void)shell.execute_batch("ROLLBACK");
  };
  {
    Result<connect::Statement> statement = shell.current_connection().connection().prepare(sql);
    if (!statement) return fail(*path + ":0: ", failure_message(statement.error()));
    std::size_t from = first;
    std::expected<bool, std::string> at_once = insert_at_once(*statement, records, from);
    if (!at_once) return fail(places.of(std::min(from, records.size() - 1)), at_once.error());
    if (!*at_once)
      if (std::optional<std::pair<std::size_t, std::string>> failure =
              insert_rows(shell, *statement, records, from, places))
        return fail(places.of(failure->first) + "INSERT failed: ", failure->second);
  }
  // A failed COMMIT (a deferred foreign key) leaves no transaction open for
  // later statements to join.
  if (std::optional<std::string> failure = shell.execute_batch("COMMIT")) {
    (void)shell.execute_batch("ROLLBACK");
    shell.print_error("Error: " + *failure);
  }
}

constexpr DotCommand kImportCommands[] = {
    {"import", dot_import},
};

}  // namespace

std::span<const DotCommand> import_dot_commands() { return kImportCommands; }

}  // namespace qv::cli
