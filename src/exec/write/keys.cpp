/*
 * Builds the SELECT that finds the rows a write touches, and runs it. keys_query_joined puts the
 * target first among the sources, which hint_target relies on, and puts the key columns before any
 * SET values. one_row_per_target relies on that column order: it finds the key by leaving off the
 * values at the end of each row.
 */
#include "exec/write/keys.h"

#include <string>
#include <unordered_map>

#include "base/key_hash.h"
#include "exec/plan/run.h"
#include "sql/plan/select_plan.h"

namespace qv::exec::dml::keys {

Result<sql::BoundSelect> keys_query_joined(const sql::TableHandle& table, sql::SourceId source,
                                           const sql::OptionalExpr& where, const sql::OptionalExpr& limit,
                                           const sql::OptionalExpr& offset, const TreeLayout& layout,
                                           const std::vector<sql::BoundSource>& others,
                                           const std::vector<sql::BoundExpr>& values) {
  sql::BoundSelect query;
  sql::BoundSource target;
  target.id = source;
  target.rows = sql::BoundSource::Table{};
  target.table = table;
  target.alias = table->name;
  query.sources.push_back(std::move(target));
  for (const sql::BoundSource& other : others) query.sources.push_back(other);
  auto add_column = [&](sql::BoundExpr expr, const char* name) {
    sql::BoundResultColumn column;
    column.expr = std::move(expr);
    column.name = name;
    query.columns.push_back(std::move(column));
  };
  if (target::has_rowid(*table)) {
    add_column(sql::BoundExpr{sql::BoundExpr::Rowid{source}}, "key");
  } else {
    // The key comes out in key order, not in declaration order: each pass looks for the table
    // column that column_map places at slot k. With a column_map of 1, 0 and two key columns, k =
    // 0 finds column 1 and k = 1 finds column 0. A slot that no column maps to fails the query,
    // since a shorter key would not identify a row.
    for (std::size_t k = 0; k < layout.key_columns; ++k) {
      std::optional<std::size_t> found;
      for (std::size_t c = 0; c < layout.column_map.size() && !found; ++c)
        if (layout.column_map[c] == k) found = c;
      if (!found)
        return fail(DbError::with_text(code::kMisuse, "key column " + std::to_string(k) + " of " + table->name +
                                                          " is in no record slot"));
      const ColumnInfo& column = table->columns[*found];
      sql::BoundExpr::Column ref;
      ref.source = source;
      ref.column = static_cast<sql::ColumnNumber>(*found);
      ref.slot = table->record_slot(ref.column).value_or(0);
      ref.affinity = column.affinity;
      ref.collation = Collation::from_name(column.collation.empty() ? "BINARY" : column.collation)
                          .value_or(Collation(Collation::Binary));
      add_column(sql::BoundExpr{ref}, "key");
    }
  }
  for (const sql::BoundExpr& value : values) add_column(value, "value");
  query.filter = where;
  query.limit = limit;
  query.offset = offset;
  return query;
}

Result<sql::BoundSelect> keys_query(const sql::TableHandle& table, sql::SourceId source,
                                    const sql::OptionalExpr& where, const sql::OptionalExpr& limit,
                                    const sql::OptionalExpr& offset, const TreeLayout& layout) {
  return keys_query_joined(table, source, where, limit, offset, layout, {}, {});
}

void hint_target(sql::BoundSelect& query, const std::optional<sql::BoundSource::IndexHint>& hint,
                 const std::vector<sql::BoundIndexExprs>& index_exprs) {
  if (query.sources.empty()) return;
  sql::BoundSource& first = query.sources.front();
  first.index_hint = hint.value_or(sql::BoundSource::IndexHint{});
  // The index expressions are attached for an Only hint; under another hint, or none, the source's
  // index_exprs stay as they were.
  if (hint && std::holds_alternative<sql::BoundSource::IndexHint::Only>(hint->value)) first.index_exprs = index_exprs;
}

std::vector<Row> one_row_per_target(std::vector<Row> rows, std::size_t value_count) {
  // Made on the first call and shared by all later ones.
  static const hash::SipKeys keys = hash::table_keys();
  std::unordered_map<std::string, std::size_t, hash::KeyedHasher> seen(16, hash::KeyedHasher(keys));
  std::vector<Row> out;
  for (Row& row : rows) {
    std::string key;
    // A row of 3 with a value_count of 2 has a key of one value. A row no longer than value_count
    // gets an empty key, so all such rows fall together into one.
    const std::size_t n = row.size() > value_count ? row.size() - value_count : 0;
    for (std::size_t i = 0; i < n; ++i) {
      ByteVec bytes;
      row[i].view().encode_tagged(bytes);
      key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The map holds the position each key's row takes in out, read before the row is pushed. For
    // keys 5, 7, 5 the second 5 is not fresh and finds position 0, so its row replaces the first
    // one and the result stays in the order 5, 7.
    auto [it, fresh] = seen.emplace(std::move(key), out.size());
    if (fresh) out.push_back(std::move(row));
    else out[it->second] = std::move(row);
  }
  return out;
}

Result<std::vector<Row>> run_select(const sql::BoundSelect& select, WriteTarget& target,
                                    physical::params::Params& params) {
  const sql::PhysicalPlan plan = sql::plan::plan_select_with(select, {});
  QV_TRY(physical::run::RunOutput output, physical::run::run_select(plan, params, target.catalog()));
  return std::move(output.rows);
}

}  // namespace qv::exec::dml::keys
