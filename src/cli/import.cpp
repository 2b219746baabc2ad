// The .import dot-command: a delimited file into a table of the current
// database, the table made from the first record when it does not exist.
#include "cli/import.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/dot_families.h"
#include "cli/file_bytes.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

std::vector<DelimitedRecord> parse_delimited(std::string_view text, const DelimitedFormat& format) {
  std::vector<DelimitedRecord> records;
  DelimitedRecord record;
  std::string field;
  bool started = false;
  bool quoted = false;
  auto end_record = [&] {
    if (!field.empty() || !record.empty() || started) {
      record.push_back(std::move(field));
      records.push_back(std::move(record));
    }
    field.clear();
    record.clear();
    started = false;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Decoded c = text::decode_at(text, at);
    const std::string_view bytes = text.substr(at, c.length);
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

// The file's text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text(const std::string& path) {
  std::expected<std::string, int> read = read_file(path);
  if (!read) return std::unexpected(std::string(std::strerror(read.error())));
  std::string content = std::move(*read);
  for (std::size_t at = 0; at < content.size();) {
    const text::Decoded c = text::decode_at(content, at);
    if (!c.valid) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const unsigned char byte = static_cast<unsigned char>(content[at]);
      return std::unexpected("it is not valid UTF-8; byte " + std::to_string(at) + " is 0x" + kHex[byte >> 4] +
                             kHex[byte & 15] +
                             ", which does not begin a character.              This reads UTF-8 text only; convert "
                             "the file first, with `iconv -f cp1252 -t utf-8`              or the encoding it was "
                             "written in.");
    }
    at += c.length;
  }
  return content;
}

// The first failure of a run of the records from `from` on, one by one: the
// record's number (counted from `first`) and the message.
std::optional<std::pair<std::size_t, std::string>> insert_rows(connect::Statement& statement,
                                                               const std::vector<DelimitedRecord>& records,
                                                               std::size_t first, std::size_t from) {
  for (std::size_t r = from; r < records.size(); ++r) {
    statement.reset();
    // A short record gets NULL, never the previous record's values.
    statement.clear_bindings();
    const DelimitedRecord& record = records[r];
    for (std::size_t i = 0; i < record.size(); ++i)
      if (Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), Value::borrowed_text(record[i])); !bound)
        return std::pair{r - first + 1, failure_message(bound.error())};
    while (true) {
      Result<bool> row = statement.step();
      if (!row) return std::pair{r - first + 1, failure_message(row.error())};
      if (!*row) break;
    }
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
  std::expected<std::string, std::string> content = read_text(*path);
  if (!content) {
    shell.print_error("Error: cannot read \"" + file + "\": " + content.error());
    return;
  }
  std::vector<DelimitedRecord> records = parse_delimited(*content, arguments->format);
  std::size_t first = std::min<std::uint64_t>(arguments->skip, records.size());
  if (first == records.size()) return;
  const std::string quoted_table = text::identifier(table);
  const std::optional<std::string> count = shell.query_text(
      "SELECT count(*) FROM sqlite_master WHERE type IN ('table','view') AND name = " + text::string_literal(table));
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
  }
  const std::size_t width = records[first].size();
  std::string sql = "INSERT INTO " + quoted_table + " VALUES(";
  for (std::size_t i = 0; i < width; ++i) sql += i ? ",?" : "?";
  sql += ")";
  if (std::optional<std::string> failure = shell.execute_batch("BEGIN")) {
    shell.print_error("Error: " + *failure);
    return;
  }
  auto fail = [&](std::size_t number, const std::string& message) {
    shell.print_error(*path + ":" + std::to_string(number) + ": " + message);
    (void)shell.execute_batch("ROLLBACK");
  };
  {
    Result<connect::Statement> statement = shell.current_connection().connection().prepare(sql);
    if (!statement) return fail(0, failure_message(statement.error()));
    std::size_t from = first;
    std::expected<bool, std::string> at_once = insert_at_once(*statement, records, from);
    if (!at_once) return fail(from - first + 1, at_once.error());
    if (!*at_once)
      if (std::optional<std::pair<std::size_t, std::string>> failure = insert_rows(*statement, records, first, from))
        return fail(failure->first, failure->second);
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
