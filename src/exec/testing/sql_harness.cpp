/*
 * Builds a schema from CREATE statements, gives its tables and indexes trees, and runs SELECTs
 * over them through parser, binder, planner and executor. The catalog answers the executor's
 * lookups from maps that the harness and a test fill, and records some of the requests for a test
 * to inspect. An insert writes the table's tree and keeps the index trees in step, partly by
 * querying the stored row through the same harness. Those queries fix the order: entries of the
 * old row go before the table row is replaced, entries of the new row come after.
 */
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
#include "exec/constant.h"
#include "exec/declared.h"
#include "exec/expr/lower.h"

namespace qv::exec::testing {
namespace {

// Folds only A to Z, as SQLite does for names; other bytes stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Counts the request even for an unknown id. Null also comes back for an index that was given a
// layout but no tree. The catalog keeps ownership of the tree.
tree::PagedTree* TestCatalog::tree(std::uint64_t tree_id) {
  ++tree_asks[tree_id];
  const auto it = entries.find(tree_id);
  return it == entries.end() ? nullptr : it->second.tree.get();
}

std::shared_ptr<const TreeLayout> TestCatalog::layout(std::uint64_t tree_id) {
  const auto it = entries.find(tree_id);
  return it == entries.end() ? nullptr : it->second.layout;
}

// The name is folded before the lookup, so functions must be registered in lower case. The
// argument count is ignored: one body answers for every count.
expr::tree::ScalarBody TestCatalog::user_scalar(std::string_view name, std::int32_t) {
  const auto it = functions.find(lower_ascii(name));
  return it == functions.end() ? nullptr : it->second;
}

// Every registered function counts as deterministic; an unknown name does not.
bool TestCatalog::user_scalar_is_deterministic(std::string_view name, std::int32_t args) {
  return user_scalar(name, args) != nullptr;
}

// Evaluates the constraint values, passes them to the test's row function and emits its rows as
// supplied, without picking columns. False means that no function supplied rows for this table.
Result<bool> TestCatalog::scripted_cursor(const sql::TableInfo& table, const sql::AccessPath& access,
                                          physical::params::Params& params, const sql::ColumnUse& columns,
                                          ops::collect::Sink& sink) {
  VirtualCall call;
  call.table = table.name;
  // The binary search needs the list of used columns in ascending order.
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (columns.every_column || std::ranges::binary_search(columns.columns, static_cast<sql::ColumnNumber>(c)))
      call.columns.push_back(c);
  std::vector<OwnedDatum> arguments;
  if (const auto* scan = access.as<sql::AccessPath::VirtualScan>()) {
    physical::LowerContext context;
    context.params = &params;
    context.catalog = this;
    for (const sql::VirtualConstraint& constraint : scan->constraints) {
      // Skipped constraints leave no gap: if the second of three is unusable, two arguments are
      // passed, and the constrained columns list the first and third at the same positions.
      if (!constraint.usable || !constraint.list.empty()) continue;
      QV_TRY(expr::tree::ExprTree value, physical::lower_expr(constraint.value, context));
      QV_TRY(Value v, constant::evaluate_compiled(value));
      arguments.push_back(OwnedDatum::from(v));
      call.constrained.push_back(constraint.column);
    }
  }
  QV_TRY(std::optional<RowSet> rows, virtual_rows_supplied(call, arguments));
  if (!rows) return false;
  // A row of no columns still counts, as the engine's scan gives it: one NULL past the columns read.
  if (layout::virtual_table(columns, table.columns.size()).width == 0)
    for (OwnedRow& row : *rows) row.push_back(OwnedDatum::null());
  // A sink that stops early is no failure; the scan still counts as served.
  QV_TRY(bool stopped, ops::collect::emit_rows(*rows, sink));
  (void)stopped;
  return true;
}

// Serves a virtual table from fixed rows, cut down to the columns in use, or from a row function.
// Fixed rows win when a table has both. Their key is the lower-case name, while a row function is
// found by the name exactly as the schema spells it.
Result<bool> TestCatalog::virtual_cursor(const sql::TableInfo& table, const sql::AccessPath& access, physical::params::Params& params,
                                         const sql::ColumnUse& columns, ops::collect::Sink& sink) {
  if (lateral_rows.contains(table.name) && !virtual_tables.contains(lower_ascii(table.name)))
    return scripted_cursor(table, access, params, columns, sink);
  const auto it = virtual_tables.find(lower_ascii(table.name));
  if (it == virtual_tables.end()) return false;
  RowSet rows;
  const bool pad = layout::virtual_table(columns, table.columns.size()).width == 0;
  for (const OwnedRow& row : it->second) {
    OwnedRow out;
    // Kept columns move up in table order: with columns 0 and 2 in use, a row (a, b, c) becomes
    // (a, c). A fixed row shorter than the table is filled with default datums.
    for (std::size_t c = 0; c < table.columns.size(); ++c)
      if (columns.every_column || std::ranges::binary_search(columns.columns, static_cast<sql::ColumnNumber>(c)))
        out.push_back(c < row.size() ? row[c] : OwnedDatum());
    if (pad) out.push_back(OwnedDatum::null());  // as the engine's scan gives a row of no columns
    rows.push_back(std::move(out));
  }
  QV_TRY(bool stopped, ops::collect::emit_rows(rows, sink));
  (void)stopped;
  return true;
}

// A test can turn the answer off with the switch while the lists stay filled.
std::vector<std::uint64_t> TestCatalog::covering_candidates(std::uint64_t table_tree) {
  const auto it = covering.find(table_tree);
  if (!answer_covering || it == covering.end()) return {};
  return it->second;
}

// Gives the first k ids of the test's list in the list's own order, without looking at the query
// vector. A k of 10 over 3 ids gives 3. An index without a list gives no answer and is not
// recorded.
Result<std::optional<std::vector<std::int64_t>>> TestCatalog::vector_candidates(std::string_view index, std::uint64_t,
                                                                               const Value&, std::uint64_t k) {
  const auto it = vectors.find(std::string(index));
  if (it == vectors.end()) return std::optional<std::vector<std::int64_t>>();
  vector_asks.push_back(k);
  const std::size_t n = std::min<std::uint64_t>(k, it->second.size());
  return std::optional(std::vector<std::int64_t>(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n)));
}

Result<std::optional<RowSet>> TestCatalog::virtual_rows_supplied(const VirtualCall& call,
                                                                 std::span<const OwnedDatum> arguments) {
  // Recorded before the lookup, so a call that finds no row function is logged too.
  virtual_calls.push_back(call);
  const auto it = lateral_rows.find(call.table);
  if (it == lateral_rows.end()) return std::optional<RowSet>();
  QV_TRY(RowSet rows, it->second(arguments));
  return std::optional<RowSet>(std::move(rows));
}

// Registers a layout for each ordinary table with a root and for its indexes, keyed by root. The
// own_tree callback is asked once for each index that gets a layout, and a false answer leaves
// that entry without a tree. It may therefore also be used to sort the indexes into lists.
void build_trees(TestCatalog& catalog, tree::testing::TreeFixture& fixture, const CatalogSnapshot& schema,
                 const std::function<bool(const sql::TableInfo&, const sql::IndexInfo&)>& own_tree) {
  for (const sql::TableInfo* table : schema.every_table()) {
    if (table->kind != sql::TableKind::Table || table->root == 0) continue;
    Result<BuiltLayout> built = layout::of_table(*table);
    EXPECT_TRUE(built) << table->name << ": " << built.error().to_string();
    if (!built) continue;
    TestCatalog::Entry entry;
    // The tree has to be made before the next statement moves the layout away.
    entry.tree = std::make_unique<tree::PagedTree>(
        fixture.empty_tree(built->columns, built->layout.key_columns, table->root));
    entry.layout = std::make_shared<const TreeLayout>(std::move(built->layout));
    catalog.entries.emplace(table->root, std::move(entry));
    for (const sql::IndexInfo& index : table->indexes) {
      // An index whose root is the table's own shares the table's tree, so it needs no second
      // entry.
      if (index.root == 0 || index.root == table->root || index.metric) continue;
      BuiltLayout on = layout::index_layout(*table, index.columns, index.root);
      TestCatalog::Entry index_entry;
      // The full width is passed as the key width: all columns of an index entry are part of its
      // key.
      if (own_tree(*table, index))
        index_entry.tree = std::make_unique<tree::PagedTree>(fixture.empty_tree(on.columns, on.layout.width, index.root));
      index_entry.layout = std::make_shared<const TreeLayout>(std::move(on.layout));
      catalog.entries.emplace(index.root, std::move(index_entry));
    }
  }
}

SqlHarness::SqlHarness(const std::vector<std::string>& creates, std::uint32_t page_size)
    : fixture_(page_size), schema_(qv::testing::catalog_from_sql(creates)) {
  catalog_.pool = &fixture_.db->pool();
  // Held for the harness's life, so a table larger than the pool can write
  // its evicted pages back to the file.
  auto writing = fixture_.db->begin_write();
  EXPECT_TRUE(writing) << writing.error().detail();
  // The entries of an index of plain columns are taken from the stored
  // row; those of a partial or expression index of a rowid table are
  // computed by a query (a WITHOUT ROWID table's get no tree).
  build_trees(catalog_, fixture_, schema_, [this](const sql::TableInfo& table, const sql::IndexInfo& index) {
    const bool plain = !index.partial_sql && std::ranges::all_of(index.columns, [](const auto& k) {
      return k.column && !k.expr_sql;
    });
    const bool derived = !plain && !table.without_rowid;
    if (plain) indexes_[table.root].push_back(index.root);
    if (plain) catalog_.covering[table.root].push_back(index.root);
    // Points into the schema's table info, which has to stay alive as long as this list is used.
    if (derived) derived_[table.root].push_back(&index);
    return plain || derived;
  });
}

// Rebuilds the snapshot with one more table and the same databases and handle. No tree is made;
// the rows have to come from the catalog's virtual tables.
void SqlHarness::add_eponymous(sql::TableInfo table) {
  std::vector<sql::TableHandle> eponymous = schema_.eponymous();
  eponymous.push_back(std::make_shared<const sql::TableInfo>(std::move(table)));
  schema_ = CatalogSnapshot(schema_.databases(), std::move(eponymous), schema_.handle());
}

// Adds or removes one row's entries in the plain indexes of a table. The row is in stored order,
// not in the order of the declared columns, and the root must belong to a table of the schema.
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
      // Both maps lead from a declared column to a stored position. A column at position 2 of the
      // table and 0 of the index copies row[2] to entry[0].
      entry[*layout.column_map[c]] = row[*table_layout.column_map[c]];
    }
    // Without an alias column the row id is in no column map and is taken from position 0 of the
    // stored row.
    if (layout.ends_with_rowid && !table->rowid_alias) entry[layout.identity[0]] = row[0];
    QV_TRY_VOID(change_entry(*index.tree, entry, add));
  }
  return {};
}

// The entry serves whole as the key for a removal. The datums only borrow its bytes, so it must
// stay alive until the call returns.
Result<void> SqlHarness::change_entry(tree::PagedTree& index, std::span<const OwnedDatum> entry, bool add) {
  const std::vector<Datum> datums = tree::datum::borrow_row(entry);
  if (add) {
    QV_TRY(std::optional<OwnedRow> old, index.put_row(*fixture_.db, log_, datums, false, true, false));
    (void)old;
  } else {
    QV_TRY(std::optional<OwnedRow> old, index.delete_key(*fixture_.db, log_, datums));
    (void)old;
  }
  return {};
}

// Stores a row with replace semantics and updates its index entries. Missing trailing values stay
// null and surplus ones are ignored.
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
    // Position 0 of a rowid table's stored row is the row id. After a row with id 5, a row without
    // one gets 6; the first row of an empty table gets 1.
    if (stored[0].kind() == DatumKind::Null) stored[0] = OwnedDatum::integer(highest + 1);
    if (stored[0].kind() != DatumKind::Integer)
      return fail(DbError::primary(PrimaryCode::Mismatch));
    highest = std::max(highest, stored[0].view().as_integer());
  }
  // A real column keeps an integer as the real of the same value.
  for (std::size_t p = 0; p < layout.width; ++p)
    if (layout.classes[p] == 1 && stored[p].kind() == DatumKind::Integer)
      stored[p] = OwnedDatum::real(static_cast<double>(stored[p].view().as_integer()));
  // Borrows from the stored row, so the row must have its final values by now.
  const std::vector<Datum> datums = tree::datum::borrow_row(stored);
  // Runs while the old row can still be queried. For a new row id the query finds nothing and no
  // entry is removed.
  QV_TRY_VOID(derived_entries(*table, stored[0], false));
  QV_TRY(std::optional<OwnedRow> old, entry.tree->put_row(*fixture_.db, log_, datums, true, true, false));
  // Old entries go before new ones are added. In the other order, a replacement that leaves an
  // indexed value unchanged would delete the entry just written.
  if (old) QV_TRY_VOID(index_entries(table->root, *old, false));
  QV_TRY_VOID(index_entries(table->root, stored, true));
  return derived_entries(*table, stored[0], true);
}

// Computes a row's entries in partial and expression indexes with a SELECT by row id. Tables
// without such indexes return at once, and so do WITHOUT ROWID tables, whose position 0 is no row
// id.
Result<void> SqlHarness::derived_entries(const sql::TableInfo& table, const OwnedDatum& rowid, bool add) {
  const auto it = derived_.find(table.root);
  if (it == derived_.end()) return {};
  // The queries below overwrite the last plan; it is put back at the end so that a test still sees
  // the plan of its own query.
  const std::vector<std::string> plan = last_plan_;
  for (const sql::IndexInfo* index : it->second) {
    // The entry's values and whether the row is in the index, read from the stored row.
    std::string sql = "SELECT ";
    for (const sql::IndexColumnInfo& key : index->columns)
      sql += (key.expr_sql ? "(" + *key.expr_sql + ")" : "\"" + table.columns.at(*key.column).name + "\"") + ", ";
    // For an index on (a, b+1) where c>0 and row 7 this gives SELECT "a", (b+1), CASE WHEN (c>0)
    // THEN 1 ELSE 0 END FROM "t" WHERE rowid = 7. The CASE turns a NULL condition into 0, and an
    // index without a condition gets 1.
    sql += "CASE WHEN (" + index->partial_sql.value_or("1") + ") THEN 1 ELSE 0 END FROM \"" + table.name +
           "\" WHERE rowid = " + std::to_string(rowid.view().as_integer());
    QV_TRY(physical::run::RunOutput out, query(sql));
    if (out.rows.empty() || out.rows[0].back().view().as_integer() == 0) continue;
    OwnedRow entry = std::move(out.rows[0]);
    // The membership flag has done its work, and its slot takes the row id that ends the entry:
    // (a, b+1, 7).
    entry.back() = rowid;
    QV_TRY_VOID(change_entry(*catalog_.entries.at(index->root).tree, entry, add));
  }
  last_plan_ = plan;
  return {};
}

Result<physical::run::RunOutput> SqlHarness::query(std::string_view text) {
  QV_TRY(const sql::PhysicalPlan plan, this->plan(text));
  return physical::run::run_select(plan, params_, catalog_);
}

// Only the first statement of the text is parsed. A failure in parsing or binding, or a statement
// that is no SELECT, returns before the last plan is replaced.
Result<sql::PhysicalPlan> SqlHarness::plan(std::string_view text) {
  auto parsed = sql::parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return fail(std::move(parsed.error()).to_db_error());
  sql::Binder binder(schema_, parsed->ast, sql::default_authorizer());
  binder.sql = std::string(text);
  auto bound_or = binder.bind_statement(parsed->statement);
  if (!bound_or) return fail(std::move(bound_or.error()).to_db_error());
  sql::BoundStatement bound = std::move(*bound_or);
  if (lower_correlated_in) sql::correlated_in::lower(bound);
  // Points into the bound statement, which must stay alive and unmoved until planning is done.
  const sql::BoundSelect* select = bound.select();
  if (!select) return fail(DbError::with_text(code::kError, "not a select"));
  sql::PhysicalPlan plan = sql::plan::plan_select_with(*select, levers);
  last_plan_ = plan.describe();
  if (std::getenv("QV_SHOW_PLAN"))
    for (const std::string& line : last_plan_) std::printf("plan: %s\n", line.c_str());
  return plan;
}

}  // namespace qv::exec::testing
