#pragma once
// What every command answers: a CommandOutput (rows, a text for a person,
// counters and fields of its own) or a CommandError (a message, the missing
// feature, the byte offset and the class of the failure), with the text and
// JSON forms the front ends print or send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/json.h"
#include "driver/error.h"
#include "value/value.h"

namespace qv::cli {

struct Shell;

// The class of a command's failure: the driver's status numbers and names, without 0.
using ErrorKind = driver::Status;
// "unsupported", "syntax", ... "internal".
std::string_view kind_name(ErrorKind kind);

struct OutputColumn {
  std::string name;
  std::string type;  // "integer", "real", "text", "blob", "mixed" or "null"
  friend bool operator==(const OutputColumn&, const OutputColumn&) = default;
};

using JsonRow = std::vector<Json>;

struct CommandOutput {
  std::string command;
  std::vector<OutputColumn> columns;
  std::vector<JsonRow> rows;
  std::string text;
  std::vector<std::pair<std::string, Json>> fields;
  std::uint64_t total = 0;
  std::int64_t changes = 0;
  std::int64_t last_insert_rowid = 0;
  double elapsed_ms = 0;
  bool more = false;

  static CommandOutput make(std::string command, std::string text);
  CommandOutput&& with_field(std::string name, Json value) &&;
  // The output of one statement's rows, cut to `limit` rows (0: every row).
  // `total` is the count of the statement's rows when the rows handed in are
  // only the first of them (the rest counted, not kept).
  static CommandOutput from_rows(Shell& shell, std::string command, const std::vector<std::string>& names,
                                 const std::vector<std::vector<Value>>& rows, double elapsed_ms, std::uint64_t limit,
                                 std::optional<std::uint64_t> total = std::nullopt);
  Json to_json() const;
};

struct CommandError {
  std::string message;
  std::optional<std::string> feature;
  std::optional<std::uint32_t> offset;
  ErrorKind kind = ErrorKind::Internal;

  static CommandError of(ErrorKind kind, std::string message) { return CommandError{std::move(message), {}, {}, kind}; }
  // Through the driver's conversion: message, feature, offset and status kept.
  static CommandError from_db(const DbError& error);
  std::string to_text() const;
  Json to_json(std::string_view command) const;
};

// One engine value as a cell: blobs as {"blob": "<hex>"}, texts made valid UTF-8.
Json value_json(const Value& value);
std::vector<OutputColumn> column_types(const std::vector<std::string>& names, const std::vector<JsonRow>& rows);
// The aligned text table: header, dashes, rows; two blanks between columns.
std::string render_table(const std::vector<OutputColumn>& columns, const std::vector<JsonRow>& rows,
                         std::string_view null_text);
std::string render_table(const std::vector<std::string>& names, const std::vector<JsonRow>& rows,
                         std::string_view null_text);

}  // namespace qv::cli
