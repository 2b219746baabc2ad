// search and vector-search: the search SQL composed for the caller.
#include <cmath>
#include <cstring>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

// Reads 'k', shared by both searches as their row limit. A missing k, or one whole_number gives no
// value for, leaves the default of 10; zero and negative counts are refused.
std::expected<std::int64_t, CommandError> result_count(const Arguments& arguments) {
  std::int64_t count = 10;
  if (const Json* k = argument(arguments, "k"))
    if (const std::optional<std::int64_t> whole = whole_number(*k)) count = *whole;
  if (count <= 0) return std::unexpected(invalid("'k' has to be one or more: it is how many rows to return."));
  return count;
}

// Changes only a to z, which is enough for comparing declared column types such as "integer" or
// "Vector(3)" without regard to case.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Copies the bytes with their explicit length, so a zero byte inside the text does not cut it
// short.
std::string value_text(const Value& value) {
  return {reinterpret_cast<const char*>(value.span().data()), value.span().size()};
}

// The cell of a vector column as an array of numbers, when it is a blob of whole floats.
void widen_vector(Json& cell) {
  if (!cell.is_object()) return;
  const Json* blob = cell.get("blob");
  if (!blob || !blob->is_text()) return;
  const std::string& hex = blob->as_text();
  // Two hex digits make a byte and four bytes make a float, so the length has to be a multiple of
  // 8. Any other blob keeps its original form; an empty one passes and becomes an empty array.
  if (hex.size() % 2 != 0 || (hex.size() / 2) % 4 != 0) return;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    // Decodes one byte from two digits, the high one first: "3f" gives 3 * 16 + 15 = 63. A
    // character that is no hex digit returns with the cell untouched, since it is replaced only at
    // the very end.
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return;
      value = value * 16 + digit;
    }
    bytes += static_cast<char>(value);
  }
  Json::Array numbers;
  numbers.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    // The bytes are stored low end first, so they are gathered from the last to the first: 00 00
    // 80 3f becomes 0x3f800000, which is 1.0. Shifting makes this independent of the machine's
    // byte order.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i + b]);
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    numbers.push_back(Json::real(static_cast<double>(f)));
  }
  // hex refers to text inside this cell, so the assignment has to come after the last use of it.
  cell = Json::array(std::move(numbers));
}

// A failure of the statement a command built for the user: its offset counts
// text the user never wrote, so it goes; a name the statement could not find
// is said in the user's words, not the built statement's.
CommandResult without_built_text(CommandResult output, std::string not_found) {
  if (output) return output;
  CommandError failure = std::move(output.error());
  failure.offset.reset();
  // The failure is recognised by the start of its message. Other failures keep their kind and
  // message and lose only the offset.
  if (failure.message.starts_with("no such column")) {
    failure.kind = ErrorKind::NotFound;
    failure.message = std::move(not_found);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace

// Checks query, table and count before any SQL is built, then runs a full-text MATCH and returns
// its best-ranked rows. Both user strings are quoted, the table as an identifier and the query as
// a literal.
CommandResult handle_search(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> query = required_text(arguments, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  std::expected<std::string, CommandError> table = required_text(arguments, "table");
  if (!table) return std::unexpected(std::move(table.error()));
  std::expected<std::int64_t, CommandError> count = result_count(arguments);
  if (!count) return std::unexpected(std::move(count.error()));
  std::string rerank;
  // Only a boolean true adds the rerank constraints. They repeat the query and the row count as
  // conditions on the table's question and k columns.
  if (const Json* flag = argument(arguments, "rerank"); flag && flag->is_bool() && flag->as_bool())
    rerank = " AND question = " + text::string_literal(*query) + " AND k = " + std::to_string(*count);
  const std::string t = text::identifier(*table);
  // The table's own name stands as the left side of MATCH, which a full-text table accepts as a
  // column. On another table that name does not resolve, and the "no such column" failure becomes
  // the message below. The rowid is named because * leaves it out.
  const std::string sql = "SELECT rowid, * FROM " + t + " WHERE " + t + " MATCH " + text::string_literal(*query) +
                          rerank + " ORDER BY rank LIMIT " + std::to_string(*count);
  CommandResult output = without_built_text(run_statement(shell, "search", sql, {}, 0),
                                            "'" + *table + "' is not a full-text table, so it cannot be searched; "
                                            "'describe " + *table + "' shows what it is.");
  if (!output) return output;
  output->command = "search";
  output->fields.emplace_back("query", Json::text(*query));
  return output;
}

// Packs the query vector into a blob literal, orders the table by its distance to the chosen
// column, and finally turns vector cells of the result back into number arrays. The table's schema
// is read first to decide whether to select the rowid and which cells to widen.
CommandResult handle_vector_search(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> table = required_text(arguments, "table");
  if (!table) return std::unexpected(std::move(table.error()));
  std::expected<std::string, CommandError> column = required_text(arguments, "column");
  if (!column) return std::unexpected(std::move(column.error()));
  const Json* vector = argument(arguments, "vector");
  if (!vector || !vector->is_array() || vector->as_array().empty())
    return std::unexpected(invalid("'vector' has to be an array of numbers, one per dimension."));
  std::string literal = "x'";
  for (const Json& element : vector->as_array()) {
    double v = 0;
    if (element.is_int()) v = static_cast<double>(element.as_int());
    else if (element.is_real()) v = element.as_real();
    else return std::unexpected(invalid("every element of 'vector' has to be a number."));
    // Elements are narrowed to 32-bit floats, the form widen_vector also reads, so digits beyond
    // that precision are lost before the comparison.
    const float narrow = static_cast<float>(v);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &narrow, sizeof bits);
    std::string four;
    // Writes the low byte first whatever the machine's own order: 1.0 has the bits 0x3f800000 and
    // adds 0000803f to the literal.
    for (int i = 0; i < 4; ++i) four += static_cast<char>((bits >> (8 * i)) & 0xff);
    literal += text::hex_lower(four);
  }
  literal += '\'';
  std::expected<std::int64_t, CommandError> count = result_count(arguments);
  if (!count) return std::unexpected(std::move(count.error()));
  std::string measure = "vector_distance_cos";
  if (const Json* given = argument(arguments, "measure"); given && given->is_text()) {
    const std::string& name = given->as_text();
    if (name == "l2") measure = "vector_distance_l2";
    else if (name == "dot") measure = "vector_dot";
    else if (name != "cos") return std::unexpected(invalid("'" + name + "' is not a measure. Use cos, l2 or dot."));
  }
  const std::string t = text::identifier(*table);
  std::vector<std::vector<Value>> columns;
  // A failed lookup is not reported here. It leaves the column list empty, so nothing is widened,
  // and the main statement gives its own error if the table is unusable.
  if (std::expected<QueryRows, QueryFailure> info = shell.query_rows("PRAGMA table_info(" + t + ")"))
    columns = std::move(info->rows);
  std::vector<const std::vector<Value>*> keys;
  // Field 5 of table_info is the column's place in the primary key, counted from 1, and 0 for
  // columns outside it.
  for (const std::vector<Value>& row : columns)
    if (row.size() >= 6 && row[5].is_integer() && row[5].as_integer() > 0) keys.push_back(&row);
  // A lone primary key declared exactly INTEGER is an alias of the rowid, and * already returns
  // it, so selecting rowid too would show the same number twice.
  bool rowid_names_itself = keys.size() == 1 && keys[0]->size() >= 3 && (*keys[0])[2].is_text() &&
                            ascii_upper(value_text((*keys[0])[2])) == "INTEGER";
  // A table without a rowid has no rowid column to select.
  if (!rowid_names_itself)
    if (std::expected<QueryRows, QueryFailure> listed =
            shell.query_rows("PRAGMA table_list(" + text::string_literal(*table) + ")"))
      for (const std::vector<Value>& row : listed->rows)
        if (row.size() >= 5 && row[0].is_text() && value_text(row[0]) == "main" && row[4].is_integer() &&
            row[4].as_integer() == 1)
          rowid_names_itself = true;
  const std::string prefix = rowid_names_itself ? "" : "rowid, ";
  std::vector<std::size_t> vector_columns;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].size() >= 3 && columns[i][2].is_text()) {
      // Goes by the declared type, so "vector(3)" counts in any case. Blobs in columns declared
      // otherwise keep their original form.
      const std::string type = ascii_upper(value_text(columns[i][2]));
      if (type.size() >= 6 && type.starts_with("VECTOR")) vector_columns.push_back(i);
    }
  const std::string c = text::identifier(*column);
  const std::string distance = measure + "(" + c + ", " + literal + ")";
  // Rows without a vector are dropped before ordering. The distance expression is repeated in
  // ORDER BY, so the order does not depend on the alias, whose name a table column may share.
  const std::string sql = "SELECT " + prefix + "*, " + distance + " AS distance FROM " + t + " WHERE " + c +
                          " IS NOT NULL ORDER BY " + distance + " LIMIT " + std::to_string(*count);
  CommandResult output = without_built_text(run_statement(shell, "vector-search", sql, {}, 0),
                                            "'" + *table + "' has no column '" + *column + "'.");
  if (!output || vector_columns.empty()) return output;
  // Positions count table columns, and a leading rowid moves each one along by one: column 1 of
  // the table is then cell 2 of the row.
  const std::size_t shift = prefix.empty() ? 0 : 1;
  for (JsonRow& row : output->rows)
    for (const std::size_t position : vector_columns)
      if (position + shift < row.size()) widen_vector(row[position + shift]);
  // The column types and the rendered table were made while the cells still held blobs, so both
  // are rebuilt from the widened rows.
  std::vector<std::string> names;
  for (const OutputColumn& out_column : output->columns) names.push_back(out_column.name);
  output->columns = column_types(names, output->rows);
  output->text = render_table(names, output->rows, shell.table_null_text);
  return output;
}

}  // namespace qv::cli
