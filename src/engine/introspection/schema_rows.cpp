#include "engine/introspection/schema_rows.h"

#include <array>
#include <vector>

#include "catalog/schema_entry.h"
#include "engine/errors.h"
#include "engine/state.h"
#include "exec/constant.h"
#include "sql/bound/schema_info.h"

namespace qv::engine::introspection {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A refusal with the feature text the driver reports as unsupported.
DbError unsupported_misuse(std::string sentence, std::string feature) {
  DbError error = misuse_error(std::move(sentence));
  error.context_mut().feature = std::move(feature);
  return error;
}

// The five values of sqlite_schema's columns (type, name, tbl_name,
// rootpage, sql) one VALUES row gives; a column the statement does not name
// is NULL.
Result<std::array<std::optional<Value>, 5>> placed_values(const sql::BoundInsert& insert,
                                                          const sql::BoundExprList& row,
                                                          exec::physical::params::Params& params) {
  std::vector<Value> values;
  values.reserve(row.size());
  for (const sql::BoundExpr& expr : row) {
    QV_TRY(Value value, exec::constant::literal_value(expr, params));
    values.push_back(std::move(value));
  }
  std::array<std::optional<Value>, 5> placed;
  for (std::size_t c = 0; c < placed.size() && c < insert.columns.size(); ++c) {
    const auto* source = std::get_if<sql::InsertValue::Source>(&insert.columns[c].value);
    if (source && source->position < values.size()) placed[c] = values[source->position];
  }
  return placed;
}

// The catalog entry of one placed row, or the refusal of a row that does
// not declare a virtual table.
Result<paged::SchemaEntry> entry_of(const std::array<std::optional<Value>, 5>& placed) {
  const std::optional<Value>& type = placed[0];
  const std::string kind = lower_ascii(value_text(type));
  const bool bytes_type = type && type->has_bytes();
  if (!bytes_type || (kind != "table" && kind != "index" && kind != "view" && kind != "trigger"))
    return fail(misuse_error("sqlite_schema.type has to be table, index, view or trigger, not " + kind));
  const std::string name = value_text(placed[1]);
  if (name.empty()) return fail(misuse_error("a row of sqlite_schema needs a name"));
  const std::string sql = value_text(placed[4]);
  if (kind != "table" || !is_create_virtual_table(sql))
    return fail(unsupported_misuse(
        "only a CREATE VIRTUAL TABLE row can be written into sqlite_schema; every other object is restored by "
        "running its own CREATE statement",
        "writing an arbitrary row into sqlite_schema"));
  paged::SchemaEntry entry;
  entry.kind = paged::SchemaKind::Table;
  entry.name = name;
  entry.table_name = value_text(placed[2]);
  if (entry.table_name.empty()) entry.table_name = name;
  entry.sql = sql;
  return entry;
}

// A name another table, view or index of the main database has (any case),
// earlier rows of the statement included: two objects of one name would
// leave the schema ambiguous.
Result<void> refuse_taken_name(DatabaseState& db, const std::string& name) {
  const std::string folded = sql::fold_name(name);
  for (const auto& [id, e] : db.schema_entries()) {
    if (e.kind == paged::SchemaKind::Trigger || sql::fold_name(e.name) != folded) continue;
    if (e.kind == paged::SchemaKind::Index) return fail(misuse_error("there is already an index named " + name));
    return fail(misuse_error("table " + name + " already exists"));
  }
  return {};
}

}  // namespace

bool is_create_virtual_table(std::string_view sql) {
  std::size_t at = 0;
  for (const std::string_view word : {"create", "virtual", "table"}) {
    const std::size_t start = sql.find_first_not_of(kBlanks, at);
    if (start == std::string_view::npos) return false;
    const std::size_t end = std::min(sql.find_first_of(kBlanks, start), sql.size());
    if (lower_ascii(std::string(sql.substr(start, end - start))) != word) return false;
    at = end;
  }
  return true;
}

std::string value_text(const std::optional<Value>& value) {
  if (!value || !value->has_bytes()) return {};
  return std::string(value->bytes().view());
}

Result<Outcome> write_schema_row(DatabaseState& db, const sql::BoundInsert& insert,
                                 exec::physical::params::Params& params) {
  const auto* rows = std::get_if<sql::BoundInsertSource::Rows>(&insert.source.value);
  if (!rows)
    return fail(unsupported_misuse("an INSERT ... SELECT into sqlite_schema is not built",
                                   "an INSERT ... SELECT into sqlite_schema"));
  std::int64_t count = 0;
  for (const sql::BoundExprList& row : rows->rows) {
    QV_TRY(auto placed, placed_values(insert, row, params));
    QV_TRY(paged::SchemaEntry entry, entry_of(placed));
    QV_TRY_VOID(refuse_taken_name(db, entry.name));
    QV_TRY(std::int64_t id, db.insert_entry(entry));
    (void)id;
    if (count < INT64_MAX) ++count;
  }
  // The new entries are read as the catalog's: their virtual tables connect.
  QV_TRY_VOID(db.load_schemas());
  if (db.batch().access_depth <= 1) db.counters().count_statement(count, count, std::nullopt);
  Outcome outcome;
  outcome.changes = count;
  return outcome;
}

}  // namespace qv::engine::introspection
