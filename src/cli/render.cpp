/*
 * Turns column names and rows of values into output lines, one builder for each family of output
 * modes. render_part picks the builder by settings.mode and render is the same call for a whole
 * result. Cells mostly pass through append_cell, which makes control characters visible, while
 * quote, insert and json write literals instead. The aligned modes first measure every row with
 * column_widths and then pad to those widths, so they need the whole result at once; the others
 * can be called repeatedly, with flags telling which part begins and which ends the result. Lines
 * carry no newline at their end.
 */
#include "cli/render.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "cli/text.h"
#include "sql/keyword.h"
#include "value/numeric.h"

namespace qv::cli {

namespace {

struct ModeName {
  std::string_view name;
  OutputMode mode;
};

// Order matters: mode_name returns the first entry of a mode, so column must stand before its
// alias columns, and line before lines.
constexpr std::array<ModeName, 14> kModeNames{{
    {"list", OutputMode::List},     {"column", OutputMode::Column}, {"columns", OutputMode::Column},
    {"line", OutputMode::Line},     {"lines", OutputMode::Line},    {"csv", OutputMode::Csv},
    {"tabs", OutputMode::Tabs},     {"quote", OutputMode::Quote},   {"insert", OutputMode::Insert},
    {"json", OutputMode::Json},     {"markdown", OutputMode::Markdown}, {"table", OutputMode::Table},
    {"box", OutputMode::Box},       {"html", OutputMode::Html},
}};

std::string_view bytes_of(const Value& value) {
  return {reinterpret_cast<const char*>(value.span().data()), value.span().size()};
}

bool is_number(const Value& value) { return value.is_integer() || value.is_real(); }

// Pads on the right, counting characters rather than bytes so that multi-byte UTF-8 text lines up.
// Text already wider than the column is kept whole, never cut.
void pad_to(std::string& out, std::string_view text, std::uint64_t width) {
  out += text;
  const std::size_t count = text::char_count(text);
  if (count < width) out.append(width - count, ' ');
}

// The counterpart of pad_to with the blanks in front, used for numbers and for the names in line
// mode.
void right_to(std::string& out, std::string_view text, std::uint64_t width) {
  const std::size_t count = text::char_count(text);
  if (count < width) out.append(width - count, ' ');
  out += text;
}

// A cell beyond the known columns gets width 0, that is, no padding, instead of a read past the
// end.
std::uint64_t width_at(const std::vector<std::uint64_t>& widths, std::size_t k) {
  return k < widths.size() ? widths[k] : 0;
}

std::string hex_unit(std::uint32_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xF];
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string_view trim_end_view(std::string_view text) { return text::trim_end(text); }

// True for a name that can stand unquoted in SQL: ASCII letters, digits and underscores, no
// leading digit, and not a keyword. So order_id passes while order, 2nd and the empty name do not.
bool bare_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return !sql::keyword::lookup(name).has_value();
}

// Where a part of a result stands: whether it begins the result (headers and
// the opening of json), and whether it ends it (the closing of json).
struct Part {
  bool first = true;
  bool last = true;
};

// Serves both list and tabs mode, which is why the separator is an argument and not read from the
// settings.
void list_lines(std::vector<std::string>& out, std::string_view separator, const RenderSettings& settings,
                const std::vector<std::string>& columns, const ResultRows& rows, Part part) {
  if (settings.headers && part.first) out.push_back(joined(columns, separator));
  for (const std::vector<Value>& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) line += separator;
      append_cell(line, row[k], settings.null_text);
    }
    out.push_back(std::move(line));
  }
}

// One line per cell, with names right-aligned to the longest: for columns id and name, the first
// line reads "  id: 1". The width depends on the names alone, so it is the same in every part of a
// result.
void line_lines(std::vector<std::string>& out, const RenderSettings& settings,
                const std::vector<std::string>& columns, const ResultRows& rows, Part part) {
  std::uint64_t width = 0;
  for (const std::string& name : columns) width = std::max<std::uint64_t>(width, text::char_count(name));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The blank line goes between rows, so the first row of a later part needs one as well.
    if (r || !part.first) out.emplace_back();
    for (std::size_t k = 0; k < rows[r].size(); ++k) {
      std::string line;
      right_to(line, k < columns.size() ? std::string_view(columns[k]) : std::string_view(), width);
      line += ": ";
      line += cell_text(rows[r][k], settings.null_text);
      out.push_back(std::move(line));
    }
  }
}

void csv_lines(std::vector<std::string>& out, const RenderSettings& settings,
               const std::vector<std::string>& columns, const ResultRows& rows, Part part) {
  // Lines already in out before this call must not receive the carriage return added at the end.
  const std::size_t first = out.size();
  if (settings.headers && part.first) {
    std::string line;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k) line += ',';
      line += csv_field(columns[k]);
    }
    out.push_back(std::move(line));
  }
  for (const std::vector<Value>& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) line += ',';
      const std::string cell = cell_text(row[k], settings.null_text);
      // Keeps NULL and the empty string apart: with an empty null_text, a NULL leaves nothing
      // between the commas and an empty text gives a pair of quotes.
      if (!cell.empty()) line += csv_field(cell);
      else if (!row[k].is_null()) line += "\"\"";
    }
    out.push_back(std::move(line));
  }
  const std::string_view ending = settings.row_separator;
  // Only the carriage return of a \r\n row separator is added, since the lines here hold no
  // newline.
  if (ending.size() >= 2 && ending.ends_with("\r\n"))
    for (std::size_t i = first; i < out.size(); ++i) out[i] += '\r';
}

void quote_lines(std::vector<std::string>& out, const RenderSettings& settings,
                 const std::vector<std::string>& columns, const ResultRows& rows, Part part) {
  if (settings.headers && part.first) {
    std::string line;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k) line += settings.column_separator;
      // Column names are written as SQL text literals, so the header follows the same quoting as
      // the cells.
      line += quote_literal(Value::borrowed_text(columns[k]));
    }
    out.push_back(std::move(line));
  }
  for (const std::vector<Value>& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) line += settings.column_separator;
      line += quote_literal(row[k]);
    }
    out.push_back(std::move(line));
  }
}

// Each row becomes a complete statement, such as INSERT INTO t(a,b) VALUES(1,'x'); with the column
// list present only when headers are on. Nothing depends on the position in the result, hence no
// Part. The table name goes in exactly as the settings hold it.
void insert_lines(std::vector<std::string>& out, const RenderSettings& settings,
                  const std::vector<std::string>& columns, const ResultRows& rows) {
  std::string head = "INSERT INTO " + settings.insert_table;
  if (settings.headers) {
    head += '(';
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k) head += ',';
      head += bare_identifier(columns[k]) ? columns[k] : text::identifier(columns[k]);
    }
    head += ')';
  }
  head += " VALUES(";
  for (const std::vector<Value>& row : rows) {
    std::string line = head;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) line += ',';
      line += quote_literal(row[k]);
    }
    line += ");";
    out.push_back(std::move(line));
  }
}

// Works from the raw bytes, not from cell_text: text is not cut at a zero byte and control
// characters are left to the JSON escaping.
void json_value(std::string& out, const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: out += "null"; return;
    case StorageClass::Integer: out += numeric::integer_to_text(value.as_integer()); return;
    case StorageClass::Real: out += real_literal(value.as_real()); return;
    case StorageClass::Text:
      out += '"';
      json::escape_into(out, text::lossy(bytes_of(value)));
      out += '"';
      return;
    case StorageClass::Blob:
      out += '"';
      for (unsigned char byte : bytes_of(value)) out += hex_unit(byte);
      out += '"';
      return;
  }
}

// The array brackets ride on the rows: two rows in one part give a line opening with [{ and ending
// in a comma, then a line ending in }]. In a split result every row but the very last ends in a
// comma, so the last flag has to come with a part that holds rows. No rows give no lines at all.
void json_lines(std::vector<std::string>& out, const std::vector<std::string>& columns, const ResultRows& rows,
                Part part) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line = r == 0 && part.first ? "[{" : "{";
    for (std::size_t k = 0; k < rows[r].size(); ++k) {
      if (k) line += ',';
      line += '"';
      if (k < columns.size()) json::escape_into(line, columns[k]);
      line += "\":";
      json_value(line, rows[r][k]);
    }
    line += r + 1 == rows.size() && part.last ? "}]" : "},";
    out.push_back(std::move(line));
  }
}

void html_lines(std::vector<std::string>& out, const RenderSettings& settings,
                const std::vector<std::string>& columns, const ResultRows& rows, Part part) {
  if (settings.headers && part.first) {
    out.emplace_back("<TR>");
    for (const std::string& name : columns) out.push_back("<TH>" + html_escape(name));
    out.emplace_back("</TR>");
  }
  for (const std::vector<Value>& row : rows) {
    out.emplace_back("<TR>");
    // The cell is made displayable first and escaped second, so markup characters in the data, and
    // in null_text, come out as entities.
    for (const Value& value : row) out.push_back("<TD>" + html_escape(cell_text(value, settings.null_text)));
    out.emplace_back("</TR>");
  }
}

// Numbers are right-aligned, everything else left-aligned, two blanks between columns.
void column_lines(std::vector<std::string>& out, const RenderSettings& settings,
                  const std::vector<std::string>& columns, const ResultRows& rows) {
  const std::vector<std::uint64_t> widths = column_widths(settings, columns, rows);
  if (settings.headers) {
    std::string line;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k) line += "  ";
      line += center(columns[k], width_at(widths, k));
    }
    // Padding after the last column is trimmed here and in the rows below, so no line ends in
    // blanks.
    out.emplace_back(trim_end_view(line));
    std::string rule;
    // Runs over widths, not columns, because a row longer than the header adds widths of its own.
    for (std::size_t k = 0; k < widths.size(); ++k) {
      if (k) rule += "  ";
      rule.append(widths[k], '-');
    }
    out.push_back(std::move(rule));
  }
  for (const std::vector<Value>& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) line += "  ";
      const std::string cell = cell_text(row[k], settings.null_text);
      if (is_number(row[k])) right_to(line, cell, width_at(widths, k));
      else pad_to(line, cell, width_at(widths, k));
    }
    out.emplace_back(trim_end_view(line));
  }
}

// The fields are left, middle and right junction, then the horizontal and the vertical stroke.
constexpr BorderSet kTable{"+", "+", "+", "-", "|"};
constexpr BorderSet kMarkdown{"|", "|", "|", "-", "|"};
constexpr BorderSet kBoxTop{"\u256D", "\u252C", "\u256E", "\u2500", "\u2502"};
constexpr BorderSet kBoxHeader{"\u255E", "\u256A", "\u2561", "\u2550", "\u2502"};
constexpr BorderSet kBoxBottom{"\u2570", "\u2534", "\u256F", "\u2500", "\u2502"};

// Draws the three bordered modes. Table and box have a rule above, below and under the header;
// markdown has only the one under the header, which its syntax requires. Without headers that
// inner rule is left out as well.
void boxed_lines(std::vector<std::string>& out, const RenderSettings& settings,
                 const std::vector<std::string>& columns, const ResultRows& rows) {
  const std::vector<std::uint64_t> widths = column_widths(settings, columns, rows);
  const OutputMode mode = settings.mode;
  // boxed_line uses only the vertical stroke, and that is the same in all three box sets, so the
  // top set serves for every box row.
  const BorderSet& rows_set = mode == OutputMode::Markdown ? kMarkdown : mode == OutputMode::Table ? kTable : kBoxTop;
  if (mode == OutputMode::Table) out.push_back(border_line(kTable, widths));
  if (mode == OutputMode::Box) out.push_back(border_line(kBoxTop, widths));
  if (settings.headers) {
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k) names.push_back(center(columns[k], width_at(widths, k)));
    out.push_back(boxed_line(rows_set, names, widths));
    if (mode == OutputMode::Table) out.push_back(border_line(kTable, widths));
    if (mode == OutputMode::Box) out.push_back(border_line(kBoxHeader, widths));
    if (mode == OutputMode::Markdown) out.push_back(border_line(kMarkdown, widths));
  }
  std::vector<std::string> cells;
  for (const std::vector<Value>& row : rows) {
    cells.clear();
    for (std::size_t k = 0; k < row.size(); ++k) {
      std::string cell = cell_text(row[k], settings.null_text);
      // boxed_line pads on the right, so a number is first filled from the left to its full width
      // and then needs no more padding.
      if (is_number(row[k])) {
        std::string aligned;
        right_to(aligned, cell, width_at(widths, k));
        cell = std::move(aligned);
      }
      cells.push_back(std::move(cell));
    }
    out.push_back(boxed_line(rows_set, cells, widths));
  }
  if (mode == OutputMode::Table) out.push_back(border_line(kTable, widths));
  if (mode == OutputMode::Box) out.push_back(border_line(kBoxBottom, widths));
}

}  // namespace

// Gives the canonical name, never an alias, and falls back to list for a mode without an entry.
std::string_view mode_name(OutputMode mode) {
  for (const ModeName& entry : kModeNames)
    if (entry.mode == mode) return entry.name;
  return "list";
}

// ASCII case is ignored and aliases are accepted, so Columns finds Column. An unknown name gives
// nullopt.
std::optional<OutputMode> mode_named(std::string_view name) {
  const std::string lowered = text::ascii_lower(name);
  for (const ModeName& entry : kModeNames)
    if (entry.name == lowered) return entry.mode;
  return std::nullopt;
}

// The builders do not consult this; they follow settings.headers alone.
bool mode_shows_headers(OutputMode mode) {
  return mode == OutputMode::Column || mode == OutputMode::Markdown || mode == OutputMode::Table ||
         mode == OutputMode::Box || mode == OutputMode::Html;
}

// Unlike cell_text, this keeps control characters and whatever follows a zero byte, and a NULL is
// always empty.
std::string cast_text(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return {};
    case StorageClass::Integer: return numeric::integer_to_text(value.as_integer());
    case StorageClass::Real: return numeric::real_to_text(value.as_real());
    case StorageClass::Text:
    case StorageClass::Blob: return text::lossy(bytes_of(value));
  }
  return {};
}

std::string real_literal(double value) {
  // A NaN is no value SQLite holds: it reads as NULL.
  if (std::isnan(value)) return "NULL";
  // Infinity has no literal of its own. A number too large for a double reads back as infinity
  // with the right sign.
  if (std::isinf(value)) return value > 0 ? "9.0e+999" : "-9.0e+999";
  // Zero compares equal to minus zero, so only the sign bit can tell them apart.
  if (value == 0 && std::signbit(value)) return "-0.0";
  return numeric::real_to_text(value);
}

std::string display_text(std::string_view bytes) {
  std::string out;
  append_display(out, bytes);
  return out;
}

// Newlines stay, other control characters become a caret and a letter, and the text ends at its
// first zero byte.
void append_display(std::string& out, std::string_view bytes) {
  // Printable ASCII, the common case, is copied as it stands.
  std::size_t plain = 0;
  while (plain < bytes.size()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[plain]);
    if (byte < 0x20 || byte >= 0x7F) break;
    ++plain;
  }
  out.append(bytes.data(), plain);
  if (plain == bytes.size()) return;
  bytes.remove_prefix(plain);
  // The prefix copied above cannot hold a zero byte, so searching the remainder is enough.
  const std::size_t zero = bytes.find('\0');
  if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  for (std::size_t at = 0; at < bytes.size();) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    // The loop moves on by the decoded length, so it relies on decode_at consuming at least one
    // byte.
    const text::Decoded decoded = text::decode_at(bytes, at);
    at += decoded.length;
    const std::uint32_t c = decoded.code_point;
    if (c == '\n') out += '\n';
    else if (c < 0x20) {
      out += '^';
      // Setting bit 0x40 maps a control code to its letter: 1 becomes ^A and a tab, 9, becomes ^I.
      out += static_cast<char>(c | 0x40);
    } else if (c == 0x7F) out += "^?";
    else text::append_utf8(out, c);
  }
}

std::string cell_text(const Value& value, std::string_view null_text) {
  std::string out;
  append_cell(out, value, null_text);
  return out;
}

void append_cell(std::string& out, const Value& value, std::string_view null_text) {
  switch (value.storage_class()) {
    case StorageClass::Null: out += null_text; return;
    case StorageClass::Integer: {
      // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
      // room and its error code need not be checked.
      char digits[24];
      const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value.as_integer());
      out.append(digits, end.ptr);
      return;
    }
    case StorageClass::Real: out += numeric::real_to_text(value.as_real()); return;
    case StorageClass::Text:
    case StorageClass::Blob: append_display(out, bytes_of(value)); return;
  }
}

// An odd blank goes to the right: three characters in width 10 get 3 blanks before and 4 after.
// Text as wide as the column or wider is returned unchanged.
std::string center(std::string_view text, std::uint64_t width) {
  const std::size_t count = text::char_count(text);
  if (width <= count) return std::string(text);
  const std::uint64_t before = (width - count) / 2;
  std::string out(before, ' ');
  out += text;
  out.append(width - count - before, ' ');
  return out;
}

std::string csv_field(std::string_view text) {
  // The caret counts as special too, so a control character shown as ^A arrives inside quotes.
  if (text.find_first_of(",\"\n\r^") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Writes a value as an SQL literal, for quote and insert modes.
std::string quote_literal(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return numeric::integer_to_text(value.as_integer());
    case StorageClass::Real: return real_literal(value.as_real());
    case StorageClass::Blob: return "X'" + text::hex_lower(bytes_of(value)) + "'";
    case StorageClass::Text: break;
  }
  std::string_view bytes = bytes_of(value);
  // As in cells, text ends at its first zero byte. The cut comes before the control check, or that
  // byte would itself count as a control character.
  if (const std::size_t zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  const std::string decoded = text::lossy(bytes);
  const bool control = std::any_of(decoded.begin(), decoded.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (!control) return text::string_literal(decoded);
  std::string out = "unistr('";
  for (char c : decoded) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else if (byte < 0x20) out += hex_unit(byte);
    else out += c;
  }
  out += "')";
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each width is the longest cell of its column in characters, measured on the same text that is
// later printed. The name counts only when headers are on.
std::vector<std::uint64_t> column_widths(const RenderSettings& settings, const std::vector<std::string>& columns,
                                         const ResultRows& rows) {
  std::vector<std::uint64_t> widths;
  widths.reserve(columns.size());
  for (const std::string& name : columns) widths.push_back(settings.headers ? text::char_count(name) : 0);
  for (const std::vector<Value>& row : rows)
    for (std::size_t k = 0; k < row.size(); ++k) {
      const std::uint64_t n = text::char_count(cell_text(row[k], settings.null_text));
      if (k < widths.size()) widths[k] = std::max(widths[k], n);
      else if (k == widths.size()) widths.push_back(n);
    }
  // A width set by the user replaces the measured one, even when narrower; 0 keeps the measured
  // one. Surplus settings are ignored.
  for (std::size_t k = 0; k < settings.widths.size() && k < widths.size(); ++k)
    if (settings.widths[k] != 0) widths[k] = settings.widths[k];
  return widths;
}

// The two extra strokes per column match the blanks boxed_line puts around each cell: widths 3 and
// 1 in table mode give +-----+---+.
std::string border_line(const BorderSet& set, const std::vector<std::uint64_t>& widths) {
  std::string out(set.left);
  for (std::size_t k = 0; k < widths.size(); ++k) {
    if (k) out += set.middle;
    for (std::uint64_t i = 0; i < widths[k] + 2; ++i) out += set.horizontal;
  }
  out += set.right;
  return out;
}

// Follows the widths, not the cells: a short row is filled up with empty cells so that the right
// border stays in line.
std::string boxed_line(const BorderSet& set, const std::vector<std::string>& cells,
                       const std::vector<std::uint64_t>& widths) {
  std::string out(set.vertical);
  for (std::size_t k = 0; k < widths.size(); ++k) {
    if (k) out += set.vertical;
    out += ' ';
    pad_to(out, k < cells.size() ? std::string_view(cells[k]) : std::string_view(), widths[k]);
    out += ' ';
  }
  out += set.vertical;
  return out;
}

// The modes excluded here size their columns from every row and ignore the part flags, so
// splitting them would repeat headers and shift the columns.
bool renders_in_parts(OutputMode mode) {
  return mode != OutputMode::Column && mode != OutputMode::Markdown && mode != OutputMode::Table &&
         mode != OutputMode::Box;
}

std::vector<std::string> render_part(const RenderSettings& settings, const std::vector<std::string>& columns,
                                     const ResultRows& rows, bool first, bool last) {
  const Part part{first, last};
  std::vector<std::string> out;
  // The four spare places cover the most a bordered mode adds: three rules and a header. Line and
  // html modes may outgrow this, which costs only a reallocation.
  out.reserve(rows.size() + 4);
  switch (settings.mode) {
    case OutputMode::List: list_lines(out, settings.column_separator, settings, columns, rows, part); break;
    case OutputMode::Tabs: list_lines(out, "\t", settings, columns, rows, part); break;
    case OutputMode::Line: line_lines(out, settings, columns, rows, part); break;
    case OutputMode::Csv: csv_lines(out, settings, columns, rows, part); break;
    case OutputMode::Quote: quote_lines(out, settings, columns, rows, part); break;
    case OutputMode::Insert: insert_lines(out, settings, columns, rows); break;
    case OutputMode::Json: json_lines(out, columns, rows, part); break;
    case OutputMode::Html: html_lines(out, settings, columns, rows, part); break;
    case OutputMode::Column: column_lines(out, settings, columns, rows); break;
    case OutputMode::Markdown:
    case OutputMode::Table:
    case OutputMode::Box: boxed_lines(out, settings, columns, rows); break;
  }
  return out;
}

std::vector<std::string> render(const RenderSettings& settings, const std::vector<std::string>& columns,
                                const ResultRows& rows) {
  return render_part(settings, columns, rows, true, true);
}

}  // namespace qv::cli
