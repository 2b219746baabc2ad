/*
 * Turns what a command produced into text for people and JSON for programs. from_rows converts
 * engine values to JSON cells, derives column types from those cells and renders the same cells as
 * a table, so both forms show the same rows. Commands without rows start from make and chain
 * with_field. Failures go through CommandError, which has a text and a JSON form of its own, and
 * both JSON forms carry the text as their last member.
 */
#include "cli/output.h"

#include <algorithm>

#include "cli/shell.h"
#include "cli/text.h"
#include "driver/error.h"
#include "value/encoding.h"
#include "value/fpdecode.h"

namespace qv::cli {

std::string_view kind_name(ErrorKind kind) { return driver::status_name(kind); }

CommandOutput CommandOutput::make(std::string command, std::string text) {
  CommandOutput out;
  out.command = std::move(command);
  out.text = std::move(text);
  return out;
}

// Callable only on an rvalue, for chains that start at make. It returns a reference to the same
// object, so the chain's result has to be moved into a value before the temporary ends.
CommandOutput&& CommandOutput::with_field(std::string name, Json value) && {
  fields.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Json value_json(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return Json::null();
    case StorageClass::Integer: return Json::integer(value.as_integer());
    case StorageClass::Real: return Json::real(value.as_real());
    case StorageClass::Text: {
      const ByteSpan bytes = value.span();
      // Text stored in another encoding is converted before it is read as characters. The
      // converted bytes belong to utf8, which must stay alive until the JSON text has been built
      // from them.
      if (value.text_encoding() != TextEncoding::Utf8) {
        const encoding::CowBytes utf8 = encoding::to_utf8(bytes, value.text_encoding());
        const ByteSpan converted = utf8.span();
        return Json::text(text::lossy({reinterpret_cast<const char*>(converted.data()), converted.size()}));
      }
      return Json::text(text::lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    }
    case StorageClass::Blob: {
      const ByteSpan bytes = value.span();
      // A blob is wrapped in an object to keep it apart from text: the bytes 01 FF become {"blob":
      // "01ff"}. is_parameter accepts the same shape, so a result can be passed back as a
      // parameter.
      return Json::object({{"blob", Json::text(text::hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()}))}});
    }
  }
  return Json::null();
}

// Derives each column's type from its cells and not from any declaration. Nulls and cells missing
// from a short row are skipped, so 1, null, 2 is "integer", and 1, null, 2.5 is "mixed". A column
// with no other cells, or a result with no rows, is "null".
std::vector<OutputColumn> column_types(const std::vector<std::string>& names, const std::vector<JsonRow>& rows) {
  std::vector<OutputColumn> columns;
  columns.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view type;
    for (const JsonRow& row : rows) {
      if (i >= row.size() || row[i].is_null()) continue;
      std::string_view here;
      switch (row[i].tag()) {
        case Json::Tag::Int:
        case Json::Tag::Bool: here = "integer"; break;
        case Json::Tag::Real: here = "real"; break;
        case Json::Tag::Text: here = "text"; break;
        default: here = "blob"; break;
      }
      if (type.empty()) {
        type = here;
      } else if (type != here) {
        type = "mixed";
        // Nothing can change a mixed column back, so the remaining rows need no look.
        break;
      }
    }
    columns.push_back({names[i], std::string(type.empty() ? "null" : type)});
  }
  return columns;
}

namespace {

// One cell's shown text: a text as it is, NULL or a missing value as the null
// text, a real as sqlite3 shows it (%!.15g: "1.0e+301", "Inf"), anything else
// compactly written (kept in `scratch`).
std::string_view cell_text(const JsonRow& row, std::size_t i, std::string_view null_text, std::string& scratch) {
  // The returned view may point into the row, the null text or scratch. A view into scratch lasts
  // only until the next call with the same buffer, so callers use each cell before they ask for
  // another.
  if (i >= row.size() || row[i].is_null()) return null_text;
  if (row[i].is_text()) return row[i].as_text();
  scratch.clear();
  if (row[i].tag() == Json::Tag::Real) {
    fpdecode::FloatFormat shown;
    shown.precision_given = true;
    shown.precision = 15;
    shown.alternate2 = true;
    shown.conversion = fpdecode::Conversion::General;
    fpdecode::render_into(shown, row[i].as_real(), scratch);
    return scratch;
  }
  row[i].write_compact(scratch);
  return scratch;
}

void append_padded(std::string& out, std::string_view cell, std::size_t width) {
  out += cell;
  // Width is counted in characters while the string grows in bytes, so accented text still lines
  // up. A cell wider than the column is left whole.
  const std::size_t count = text::char_count(cell);
  if (count < width) out.append(width - count, ' ');
}

// Trims the line that begins at start. The trimmed view never reaches before that point, so the
// line feed and the lines above it stay. Spaces that end the last cell itself go along with the
// padding.
void end_line(std::string& out, std::size_t start) {
  const std::string_view line(out.data() + start, out.size() - start);
  out.resize(start + text::trim_end(line).size());
}

}  // namespace

// Works in two passes, since the header cannot be padded before the widest cell is known: the
// first measures, the second writes. Columns "id" and "name" with the row 1, "Ann" get widths 2
// and 4 and give "id  name", "--  ----" and "1   Ann". The text has no line feed at its end, and
// without columns it is empty.
std::string render_table(const std::vector<std::string>& names, const std::vector<JsonRow>& rows,
                         std::string_view null_text) {
  if (names.empty()) return {};
  std::vector<std::size_t> widths(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) widths[i] = text::char_count(names[i]);
  std::string scratch;
  std::size_t bytes = 0;
  for (const JsonRow& row : rows)
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string_view cell = cell_text(row, i, null_text, scratch);
      bytes += cell.size();
      widths[i] = std::max(widths[i], text::char_count(cell));
    }
  std::size_t line_width = 0;
  for (const std::size_t width : widths) line_width += width + 2;
  std::string out;
  // An estimate that avoids repeated growth: the cells' bytes plus a full line width for every
  // row, the header and the rule. Being off would cost time and not change the text.
  out.reserve(bytes + (rows.size() + 2) * line_width);
  std::size_t start = out.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "  ";
    append_padded(out, names[i], widths[i]);
  }
  end_line(out, start);
  out += '\n';
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += "  ";
    out.append(widths[i], '-');
  }
  for (const JsonRow& row : rows) {
    out += '\n';
    start = out.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += "  ";
      append_padded(out, cell_text(row, i, null_text, scratch), widths[i]);
    }
    end_line(out, start);
  }
  return out;
}

std::string render_table(const std::vector<OutputColumn>& columns, const std::vector<JsonRow>& rows,
                         std::string_view null_text) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const OutputColumn& column : columns) names.push_back(column.name);
  return render_table(names, rows, null_text);
}

CommandOutput CommandOutput::from_rows(Shell& shell, std::string command, const std::vector<std::string>& names,
                                       const std::vector<std::vector<Value>>& rows, double elapsed_ms,
                                       std::uint64_t limit, std::optional<std::uint64_t> total) {
  CommandOutput out;
  out.command = std::move(command);
  // A caller's total below the rows in hand is raised to their number, so the total never falls
  // short of what is shown.
  out.total = std::max<std::uint64_t>(total.value_or(rows.size()), rows.size());
  // A limit of 0 keeps all rows. The test against rows.size() also means the cast sees only a
  // limit smaller than a size_t value.
  const std::size_t kept = limit == 0 || limit >= rows.size() ? rows.size() : static_cast<std::size_t>(limit);
  out.rows.reserve(kept);
  for (std::size_t r = 0; r < kept; ++r) {
    JsonRow& row = out.rows.emplace_back();
    row.reserve(rows[r].size());
    for (const Value& value : rows[r]) row.push_back(value_json(value));
  }
  // Types are read from the kept rows, so a column whose odd value lies past the limit is not
  // called mixed.
  out.columns = column_types(names, out.rows);
  const connect::Connection connection = shell.current_connection().connection();
  out.changes = connection.total_changes();
  out.last_insert_rowid = connection.last_insert_rowid();
  out.text = render_table(names, out.rows, shell.table_null_text);
  // True when the limit cut rows or when the caller's total says there were more. With 50 rows, a
  // limit of 20 and no total given, the text ends in "(20 of 50 rows)".
  out.more = kept < out.total;
  if (out.more) out.text += "\n(" + std::to_string(kept) + " of " + std::to_string(out.total) + " rows)";
  out.elapsed_ms = elapsed_ms;
  return out;
}

Json CommandOutput::to_json() const {
  Json::Array column_list;
  column_list.reserve(columns.size());
  for (const OutputColumn& column : columns)
    column_list.push_back(Json::object({{"name", Json::text(column.name)}, {"type", Json::text(column.type)}}));
  Json::Array row_list;
  row_list.reserve(rows.size());
  for (const JsonRow& row : rows) row_list.push_back(Json::array(row));
  Json::Object members;
  members.reserve(12 + fields.size());
  members.emplace_back("ok", Json::boolean(true));
  members.emplace_back("command", Json::text(command));
  members.emplace_back("columns", Json::array(std::move(column_list)));
  members.emplace_back("rows", Json::array(std::move(row_list)));
  // row_count is the number of rows in this object, while total also counts those held back by the
  // limit.
  members.emplace_back("row_count", Json::integer(static_cast<std::int64_t>(rows.size())));
  members.emplace_back("total", Json::integer(static_cast<std::int64_t>(total)));
  members.emplace_back("more", Json::boolean(more));
  members.emplace_back("changes", Json::integer(changes));
  members.emplace_back("last_insert_rowid", Json::integer(last_insert_rowid));
  members.emplace_back("elapsed_ms", Json::real(elapsed_ms));
  // A command's own fields come after the common members and before the text, in the order they
  // were added.
  for (const auto& [name, value] : fields) members.emplace_back(name, value);
  members.emplace_back("text", Json::text(text));
  return Json::object(std::move(members));
}

CommandError CommandError::from_db(const DbError& error) {
  driver::error::Error converted = driver::error::Error::from_engine(error, false);
  CommandError out;
  out.message = std::move(converted.message);
  out.feature = std::move(converted.feature);
  out.offset = converted.offset;
  // A failure must not report the status of a success, so Ok becomes Internal.
  out.kind = converted.status == ErrorKind::Ok ? ErrorKind::Internal : converted.status;
  return out;
}

// The feature and the offset each add an indented line only when present; an offset of 7 adds "at
// byte 7 of the statement".
std::string CommandError::to_text() const {
  std::string out = "Error [" + std::string(kind_name(kind)) + "]: " + message;
  if (feature) out += "\n  not built yet: " + *feature;
  if (offset) out += "\n  at byte " + std::to_string(*offset) + " of the statement";
  return out;
}

Json CommandError::to_json(std::string_view command) const {
  Json::Object members;
  members.emplace_back("ok", Json::boolean(false));
  members.emplace_back("command", Json::text(std::string(command)));
  members.emplace_back("status", Json::text(std::string(kind_name(kind))));
  members.emplace_back("message", Json::text(message));
  // Absent details are left out and not written as null, so a reader has to test for the member.
  if (feature) members.emplace_back("feature", Json::text(*feature));
  if (offset) members.emplace_back("offset", Json::integer(*offset));
  members.emplace_back("text", Json::text(to_text()));
  return Json::object(std::move(members));
}

}  // namespace qv::cli
