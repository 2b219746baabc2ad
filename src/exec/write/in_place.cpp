#include "exec/write/in_place.h"

#include "exec/write/row_write.h"
#include "exec/write/update_resolution.h"

namespace qv::exec::dml::update {
namespace {

void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

Result<bool> index_affected(const TableContext& context, const Row& old_row, const Row& row) {
  const TableInfo& table = *context.table;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    if (!entries::has_own_tree(table, table.indexes[i])) continue;
    QV_TRY(bool was, entries::belongs(context, i, old_row));
    QV_TRY(bool is, entries::belongs(context, i, row));
    if (was != is) return true;
    if (!is) continue;
    QV_TRY(std::vector<OwnedDatum> a, entries::index_key(context, i, old_row));
    QV_TRY(std::vector<OwnedDatum> b, entries::index_key(context, i, row));
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end(), rows::same_value)) return true;
  }
  return false;
}

enum class Decision : std::uint8_t { Skip, Keep };

// The new row of one old row with its checks; Skip when a check skips it.
Result<Decision> decide(const PreparedUpdate& prepared, const TableContext& context, Action action, const Row& old_row,
                        Row& row) {
  QV_TRY(row, new_row(prepared, old_row));
  QV_TRY_VOID(complete_row(prepared, row));
  QV_TRY_VOID(check_rowid(*context.table, row));
  QV_TRY(rows::Verdict verdict, rows::check_columns(context, row, action));
  if (verdict == rows::Verdict::Skip) return Decision::Skip;
  QV_TRY_VOID(prepared.declarations.types_are_met(*context.table, row));
  QV_TRY(bool passes, prepared.declarations.checks_are_met(*prepared.space, row, action == kIgnore));
  return passes ? Decision::Keep : Decision::Skip;
}

}  // namespace

namespace {

// The columns of the target that a top-level AND term of the WHERE bounds by
// a constant (=, <, <=, >, >=, BETWEEN or IN a list): the columns an index
// walk can start from.
void bounded_columns(const sql::BoundExpr& e, sql::SourceId target, std::vector<sql::ColumnNumber>& out) {
  if (const auto* both = e.as<sql::BoundExpr::And>()) {
    bounded_columns(*both->left, target, out);
    bounded_columns(*both->right, target, out);
    return;
  }
  auto column_of = [&](const sql::BoundExpr& x) -> std::optional<sql::ColumnNumber> {
    const auto* c = x.as<sql::BoundExpr::Column>();
    return c && c->source == target ? std::optional(c->column) : std::nullopt;
  };
  std::optional<sql::ColumnNumber> bounded;
  if (const auto* compare = e.as<sql::BoundExpr::Compare>()) {
    const bool ordered = compare->op == sql::BinaryOp::Equal || compare->op == sql::BinaryOp::Less ||
                         compare->op == sql::BinaryOp::LessEqual || compare->op == sql::BinaryOp::Greater ||
                         compare->op == sql::BinaryOp::GreaterEqual;
    if (ordered && compare->right->is_constant()) bounded = column_of(*compare->left);
    if (ordered && !bounded && compare->left->is_constant()) bounded = column_of(*compare->right);
  } else if (const auto* between = e.as<sql::BoundExpr::Between>()) {
    if (!between->negated && between->low->is_constant() && between->high->is_constant())
      bounded = column_of(*between->operand);
  } else if (const auto* in = e.as<sql::BoundExpr::InList>()) {
    if (!in->negated && std::ranges::all_of(in->list, [](const sql::BoundExpr& v) { return v.is_constant(); }))
      bounded = column_of(*in->operand);
  }
  if (bounded) out.push_back(*bounded);
}

}  // namespace

bool keeps_walk_order(const sql::BoundUpdate& statement, const TableInfo& table) {
  if (!statement.filter) return false;
  const std::vector<sql::ColumnNumber> primary = table.without_rowid ? table.primary_key() : std::vector<sql::ColumnNumber>{};
  std::vector<sql::ColumnNumber> written;
  for (const sql::BoundAssignment& a : statement.assignments) {
    if (a.rowid || (table.rowid_alias && *table.rowid_alias == a.column)) return false;
    if (std::ranges::find(primary, a.column) != primary.end()) return false;
    written.push_back(a.column);
  }
  std::vector<sql::ColumnNumber> bounded;
  bounded_columns(*statement.filter, statement.target, bounded);
  // The walk starts from an index led by a bounded column; it keeps its
  // order only when no index the statement changes could be that walk.
  bool walkable = false;
  for (const IndexInfo& index : table.indexes) {
    if (index.partial_sql || index.columns.empty()) continue;
    const std::optional<sql::ColumnNumber> lead = index.columns[0].plain_column();
    if (!lead || std::ranges::find(bounded, *lead) == bounded.end()) continue;
    const bool changed = std::ranges::any_of(index.columns, [&](const sql::IndexColumnInfo& key) {
      return !key.plain_column() || std::ranges::find(written, *key.plain_column()) != written.end();
    });
    if (changed) return false;
    walkable = true;
  }
  return walkable;
}

bool in_place_qualifies(const sql::BoundUpdate& statement, const PreparedUpdate& prepared, bool captured,
                        std::size_t keys) {
  return statement.triggers.empty() && prepared.returning.empty() && !captured && !prepared.from && keys >= 2;
}

Result<bool> run_in_place(const sql::BoundUpdate& statement, const PreparedUpdate& prepared,
                          const TableContext& context, physical::params::Params& params, const std::vector<Row>& keys,
                          std::uint32_t depth, Action action, WriteOutcome& outcome) {
  const TableInfo& table = *context.table;
  WriteTarget& target = *context.target;
  const TreeLayout& layout = *prepared.layout;
  std::vector<std::vector<OwnedDatum>> truncated;
  truncated.reserve(keys.size());
  for (const Row& k : keys)
    truncated.emplace_back(k.begin(), k.begin() + std::min<std::size_t>(k.size(), layout.key_columns));
  QV_TRY(std::vector<std::vector<OwnedDatum>> sorted, entries::sorted_keys(target, table.root, truncated));
  if (sorted.size() != truncated.size()) return false;  // a duplicate key: row by row
  if (keeps_walk_order(statement, table)) {
    for (std::size_t i = 0; i < sorted.size(); ++i)
      if (!std::equal(sorted[i].begin(), sorted[i].end(), truncated[i].begin(), truncated[i].end(), rows::same_value))
        return false;
  }
  std::vector<std::vector<Datum>> run;
  run.reserve(sorted.size());
  for (const auto& k : sorted) run.push_back(tree::datum::borrow_row(k));
  {
    QV_TRY(WriteParts parts, target.parts_for(table.root));
    parts.log->expect_undo(run.size());
  }
  auto count = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      add_one(outcome.count);
      target.add_changes(depth == 0 ? 1 : 0);
    }
  };
  auto decision = [&](std::span<const Datum> stored) -> Result<tree::RunChange> {
    Row old_row;
    for (const Datum& d : stored) old_row.push_back(OwnedDatum::from_datum(d));
    Row row;
    QV_TRY(Decision d, decide(prepared, context, action, old_row, row));
    if (d == Decision::Skip) return tree::RunChange{tree::RunChange::Kind::Skip, 0, {}};
    QV_TRY(bool affected, index_affected(context, old_row, row));
    if (!rows::same_key(layout, old_row, row) || affected || old_row.size() != row.size())
      return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    std::optional<std::size_t> changed;
    for (std::size_t p = 0; p < row.size(); ++p) {
      if (rows::same_value(old_row[p], row[p])) continue;
      if (changed) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
      changed = p;
    }
    if (!changed) return tree::RunChange{tree::RunChange::Kind::Unchanged, 0, {}};
    if (*changed < layout.key_columns) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    return tree::RunChange{tree::RunChange::Kind::Set, *changed, std::move(row[*changed])};
  };
  std::optional<std::uint64_t> hint;
  std::size_t at = 0;
  while (at < run.size()) {
    QV_TRY(WriteParts parts, target.parts_for(table.root));
    tree::PagedTree* tree = parts.trees->get_mut(table.root);
    if (!tree) return fail(target::no_tree_error(table));
    tree::UpdateState state;
    QV_TRY_VOID(tree->update_sorted(*parts.database, *parts.log, std::span(run).subspan(at), hint, decision, state));
    count(state.changed);
    at += state.consumed;
    if (!state.stopped) continue;
    // A handed-back row: its new row is decided again from the row as stored.
    std::optional<Row> old_row = std::move(*state.stopped);
    const std::span<const OwnedDatum> key(sorted[at]);
    ++at;
    Row row;
    QV_TRY(Decision d, decide(prepared, context, action, *old_row, row));
    if (d == Decision::Skip) continue;
    QV_TRY(Resolution r, resolve_unique(statement, context, params, row, old_row, key, depth, action));
    if (r == Resolution::Skip) continue;
    QV_TRY_VOID(rows::rewrite_row(context, *old_row, row));
    count(1);
  }
  return true;
}

}  // namespace qv::exec::dml::update
