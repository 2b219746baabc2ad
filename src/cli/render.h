#pragma once
// The shell's output modes: one result's column names and rows laid out as
// the lines (without line ends) of list, column, line, csv, tabs, quote,
// insert, json, markdown, table, box or html output, with the text forms the
// modes share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace qv::cli {

enum class OutputMode : std::uint8_t {
  List = 0,
  Column = 1,
  Line = 2,
  Csv = 3,
  Tabs = 4,
  Quote = 5,
  Insert = 6,
  Json = 7,
  Markdown = 8,
  Table = 9,
  Box = 10,
  Html = 11,
};

// The name a mode is shown by ("list", "column", ...).
std::string_view mode_name(OutputMode mode);
// The mode a name selects, ASCII case-insensitively ("columns" and "lines" too).
std::optional<OutputMode> mode_named(std::string_view name);
// Whether selecting the mode turns the headers on (when .headers was not given).
bool mode_shows_headers(OutputMode mode);

struct RenderSettings {
  std::string column_separator = "|";
  std::string row_separator = "\n";
  std::string null_text;
  std::string insert_table = "tab";
  std::vector<std::uint64_t> widths;
  bool headers = false;
  bool to_terminal = true;
  OutputMode mode = OutputMode::List;
};

using ResultRows = std::vector<std::vector<Value>>;

// Every line of the result in the settings' mode.
std::vector<std::string> render(const RenderSettings& settings, const std::vector<std::string>& columns,
                                const ResultRows& rows);

// Whether a mode lays out each row by itself (every mode but the columnar
// ones), so that a long result can be rendered part by part.
bool renders_in_parts(OutputMode mode);
// The lines of one part of a result in such a mode: the headers (and json's
// opening) only when it is the first part, json's closing only in the last.
std::vector<std::string> render_part(const RenderSettings& settings, const std::vector<std::string>& columns,
                                     const ResultRows& rows, bool first, bool last);

// The widths of the columnar modes: content (and names when headers are on),
// then the non-zero widths of .width.
std::vector<std::uint64_t> column_widths(const RenderSettings& settings, const std::vector<std::string>& columns,
                                         const ResultRows& rows);

// CAST(value AS TEXT), invalid UTF-8 replaced; empty for NULL.
std::string cast_text(const Value& value);
// The bytes up to a zero byte, decoded lossily, control characters in caret notation.
std::string display_text(std::string_view bytes);
void append_display(std::string& out, std::string_view bytes);
// The value as every mode but quote, insert and json shows it.
std::string cell_text(const Value& value, std::string_view null_text);
void append_cell(std::string& out, const Value& value, std::string_view null_text);
std::string center(std::string_view text, std::uint64_t width);
std::string csv_field(std::string_view text);
// The SQL literal quote and insert modes write (unistr() for control characters).
std::string quote_literal(const Value& value);
// A real as a literal that reads back as the same value: the infinities as
// 9.0e+999 and -9.0e+999, negative zero as -0.0, every other value as CAST
// writes it.
std::string real_literal(double value);
std::string html_escape(std::string_view text);

struct BorderSet {
  std::string_view left, middle, right, horizontal, vertical;
};
std::string border_line(const BorderSet& set, const std::vector<std::uint64_t>& widths);
std::string boxed_line(const BorderSet& set, const std::vector<std::string>& cells,
                       const std::vector<std::uint64_t>& widths);

}  // namespace qv::cli
