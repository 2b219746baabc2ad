// The schema as the driver shows it: an object's stored CREATE text, a
// table's columns and key, and the list of objects.
#include <algorithm>
#include <charconv>

#include "driver/connection.h"

namespace qv::driver {
namespace {

std::unexpected<error::Error> not_found(std::string message) {
  return std::unexpected(error::Error::of(Status::NotFound, std::move(message)));
}

// An integer in decimal, text as it is, anything else empty.
std::string text_of(const rows::Row& row, std::size_t i) {
  if (i >= row.size()) return {};
  const value::Value& v = row[i];
  if (v.kind() == value::Value::Kind::Integer) return std::to_string(v.as_integer());
  if (v.kind() == value::Value::Kind::Text) return v.bytes();
  return {};
}

// An integer, or text that is a signed decimal integer fitting 64 bits; else 0.
std::int64_t integer_or_zero(const rows::Row& row, std::size_t i) {
  if (i >= row.size()) return 0;
  const value::Value& v = row[i];
  if (v.kind() == value::Value::Kind::Integer) return v.as_integer();
  if (v.kind() != value::Value::Kind::Text) return 0;
  std::string_view s = v.bytes();
  // from_chars takes a minus sign but no plus, so the plus is dropped first: `+12` reads as 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return 0;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be used up: `12abc` stops at `a` and gives 0, as does a number too large
  // for 64 bits.
  return ec == std::errc() && end == s.data() + s.size() ? out : 0;
}

}  // namespace

namespace introspect {
// Needed where a name is pasted into SQL text, since a double quote in it would end the identifier
// early: `a"b` becomes `"a""b"`.
std::string quoted(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}
}  // namespace introspect

// The name is bound as a parameter, so it needs no quoting. An entry whose stored SQL is null, as
// for the indexes SQLite makes itself, is reported as not found too.
Outcome<std::string> Connection::ddl(std::string_view name) {
  QV_TRY(rows::Rows rows,
         run("SELECT sql FROM sqlite_schema WHERE name = ?1", {value::Value::text(std::string(name))}, kEveryRow));
  if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0].kind() == value::Value::Kind::Text)
    return rows.rows[0][0].bytes();
  return not_found("`" + std::string(name) + "` is not in this database's schema.");
}

Outcome<TableShape> Connection::table(std::string_view name) {
  QV_TRY(rows::Rows info, run("PRAGMA table_info(" + introspect::quoted(name) + ")", {}, kEveryRow));
  if (info.rows.empty()) return not_found("`" + std::string(name) + "` has no columns, or is not in this database.");
  TableShape shape;
  shape.name = std::string(name);
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  // The fields of table_info read here are 1 name, 2 declared type, 3 not null and 5 place in the
  // primary key, which is 0 for a column outside it.
  for (const rows::Row& row : info.rows) {
    std::string column = text_of(row, 1);
    shape.columns.emplace_back(column, text_of(row, 2));
    shape.not_null.push_back(integer_or_zero(row, 3) == 1);
    if (const std::int64_t position = integer_or_zero(row, 5); position > 0) keyed.emplace_back(position, column);
  }
  // Key order can differ from column order: for columns a, b with PRIMARY KEY (b, a), a has place
  // 2 and b has place 1, so the key is listed as b, a.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [position, column] : keyed) shape.primary_key.push_back(std::move(column));
  shape.without_rowid = !run("SELECT rowid FROM " + introspect::quoted(name) + " LIMIT 1", {}, kEveryRow);
  return shape;
}

Outcome<std::vector<SchemaItem>> Connection::items() {
  QV_TRY(rows::Rows rows,
         run("SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name", {},
             kEveryRow));
  static constexpr std::pair<std::string_view, ItemKind> kKinds[] = {
      {"table", ItemKind::Table}, {"view", ItemKind::View}, {"index", ItemKind::Index}, {"trigger", ItemKind::Trigger}};
  std::vector<SchemaItem> out;
  for (const rows::Row& row : rows.rows) {
    if (row.size() < 2 || row[0].kind() != value::Value::Kind::Text || row[1].kind() != value::Value::Kind::Text)
      continue;
    // A type that matches no entry adds nothing to the list.
    for (const auto& [type, kind] : kKinds)
      if (row[0].bytes() == type) out.push_back(SchemaItem{row[1].bytes(), kind});
  }
  return out;
}

}  // namespace qv::driver
