#include "exec/testing/sql_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/plan/select_plan.h"
#include "sql/rewrite/correlated_in.h"
#include "exec/declared.h"

namespace qv::exec::testing {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

tree::PagedTree* TestCatalog::tree(std::uint64_t tree_id) {
  const auto it = entries.find(tree_id);
  return it == entries.end() ? nullptr : it->second.tree.get();
}

std::shared_ptr<const TreeLayout> TestCatalog::layout(std::uint64_t tree_id) {
  const auto it = entries.find(tree_id);
  return it == entries.end() ? nullptr : it->second.layout;
}

expr::tree::ScalarBody TestCatalog::user_scalar(std::string_view name, std::int32_t) {
  const auto it = functions.find(lower_ascii(name));
  return it == functions.end() ? nullptr : it->second;
}

bool TestCatalog::user_scalar_is_deterministic(std::string_view name, std::int32_t args) {
  return user_scalar(name, args) != nullptr;
}

Result<std::optional<RowSet>> TestCatalog::virtual_rows_supplied(const VirtualCall& call,
                                                                 std::span<const OwnedDatum> arguments) {
  virtual_calls.push_back(call);
  const auto it = virtual_rows.find(call.table);
  if (it == virtual_rows.end()) return std::optional<RowSet>();
  return std::optional<RowSet>(it->second(arguments));
}

SqlHarness::SqlHarness(const std::vector<std::string>& creates, std::uint32_t page_size)
    : fixture_(page_size), schema_(qv::testing::catalog_from_sql(creates)) {
  catalog_.pool = &fixture_.db->pool();
  for (const sql::TableInfo* table : schema_.every_table()) {
    if (table->kind != sql::TableKind::Table || table->root == 0) continue;
    Result<BuiltLayout> built = layout::of_table(*table);
    EXPECT_TRUE(built) << table->name << ": " << built.error().to_string();
    if (!built) continue;
    TestCatalog::Entry entry;
    entry.tree = std::make_unique<tree::PagedTree>(
        fixture_.empty_tree(built->columns, built->layout.key_columns, table->root));
    entry.layout = std::make_shared<const TreeLayout>(std::move(built->layout));
    catalog_.entries.emplace(table->root, std::move(entry));
    // One tree per index of plain columns; expression and partial indexes
    // get none, so that seeks of them read the table.
    for (const sql::IndexInfo& index : table->indexes) {
      if (index.root == 0 || index.root == table->root || index.partial_sql || index.metric) continue;
      if (!std::ranges::all_of(index.columns, [](const auto& k) { return k.column && !k.expr_sql; })) continue;
      BuiltLayout on = layout::index_layout(*table, index.columns, index.root);
      TestCatalog::Entry index_entry;
      index_entry.tree = std::make_unique<tree::PagedTree>(
          fixture_.empty_tree(on.columns, on.layout.width, index.root));
      index_entry.layout = std::make_shared<const TreeLayout>(std::move(on.layout));
      catalog_.entries.emplace(index.root, std::move(index_entry));
      indexes_[table->root].push_back(index.root);
    }
  }
}

Result<void> SqlHarness::index_entries(std::uint64_t table_root, std::span<const OwnedDatum> row, bool add) {
  const TreeLayout& table_layout = *catalog_.entries.at(table_root).layout;
  const sql::TableInfo* table = nullptr;
  for (const sql::TableInfo* t : schema_.every_table())
    if (t->root == table_root) table = t;
  for (std::uint64_t root : indexes_[table_root]) {
    TestCatalog::Entry& index = catalog_.entries.at(root);
    const TreeLayout& layout = *index.layout;
    std::vector<OwnedDatum> entry(layout.width);
    for (std::size_t c = 0; c < layout.column_map.size(); ++c) {
      if (!layout.column_map[c] || !table_layout.column_map[c]) continue;
      entry[*layout.column_map[c]] = row[*table_layout.column_map[c]];
    }
    if (layout.ends_with_rowid && !table->rowid_alias) entry[layout.identity[0]] = row[0];
    const std::vector<Datum> datums = tree::datum::borrow_row(entry);
    if (add) {
      QV_TRY(std::optional<OwnedRow> old, index.tree->put_row(*fixture_.db, log_, datums, false, true, false));
      (void)old;
    } else {
      QV_TRY(std::optional<OwnedRow> old, index.tree->delete_key(*fixture_.db, log_, datums));
      (void)old;
    }
  }
  return {};
}

Result<void> SqlHarness::insert(std::string_view name, std::vector<Value> row) {
  const sql::TableInfo* table = nullptr;
  for (const sql::TableInfo* t : schema_.every_table())
    if (t->folded == lower_ascii(name)) table = t;
  if (!table) return fail(DbError::with_text(code::kError, "no such table: " + std::string(name)));
  TestCatalog::Entry& entry = catalog_.entries.at(table->root);
  const TreeLayout& layout = *entry.layout;
  std::vector<OwnedDatum> stored(layout.width);
  for (std::size_t c = 0; c < table->columns.size() && c < row.size(); ++c) {
    if (!layout.column_map[c]) continue;
    QV_TRY(Value v, affinity::apply_affinity(row[c], table->columns[c].affinity, TextEncoding::Utf8));
    stored[*layout.column_map[c]] = OwnedDatum::from(v);
  }
  // A rowid table gives a row without a row id the next one.
  std::int64_t& highest = highest_rowid_[table->root];
  if (!table->without_rowid) {
    if (stored[0].kind() == DatumKind::Null) stored[0] = OwnedDatum::integer(highest + 1);
    if (stored[0].kind() != DatumKind::Integer)
      return fail(DbError::primary(PrimaryCode::Mismatch));
    highest = std::max(highest, stored[0].view().as_integer());
  }
  // A real column keeps an integer as the real of the same value.
  for (std::size_t p = 0; p < layout.width; ++p)
    if (layout.classes[p] == 1 && stored[p].kind() == DatumKind::Integer)
      stored[p] = OwnedDatum::real(static_cast<double>(stored[p].view().as_integer()));
  const std::vector<Datum> datums = tree::datum::borrow_row(stored);
  QV_TRY(std::optional<OwnedRow> old, entry.tree->put_row(*fixture_.db, log_, datums, true, true, false));
  if (old) QV_TRY_VOID(index_entries(table->root, *old, false));
  return index_entries(table->root, stored, true);
}

Result<physical::run::RunOutput> SqlHarness::query(std::string_view text) {
  auto parsed = sql::parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return fail(std::move(parsed.error()).to_db_error());
  sql::Binder binder(schema_, parsed->ast, sql::default_authorizer());
  binder.sql = std::string(text);
  auto bound_or = binder.bind_statement(parsed->statement);
  if (!bound_or) return fail(std::move(bound_or.error()).to_db_error());
  sql::BoundStatement bound = std::move(*bound_or);
  if (lower_correlated_in) sql::correlated_in::lower(bound);
  const sql::BoundSelect* select = bound.select();
  if (!select) return fail(DbError::with_text(code::kError, "not a select"));
  const sql::PhysicalPlan plan = sql::plan::plan_select_with(*select, {});
  last_plan_ = plan.describe();
  if (std::getenv("QV_SHOW_PLAN"))
    for (const std::string& line : last_plan_) std::printf("plan: %s\n", line.c_str());
  return physical::run::run_select(plan, params_, catalog_);
}

}  // namespace qv::exec::testing
