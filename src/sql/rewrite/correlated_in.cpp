/*
 * Turns a correlated `x IN (SELECT r ...)` into EXISTS probes that keep its three-valued answer.
 * lower() makes one walk to find the largest subquery id and to see whether there is work at all,
 * a second to record the tables that can prove a column NOT NULL, and a third that replaces the
 * expressions. The walks use the visitors of rewrite.h and add the trigger bodies those leave out.
 * One Lowering object carries the id counter and the table list through the last two walks, so
 * collecting has to be finished before the first replacement.
 */
#include "sql/rewrite/correlated_in.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "sql/bound/bound_write_declarations.h"
#include "sql/rewrite/rewrite.h"

namespace qv::sql::correlated_in {
namespace {

// At this value the id counter stays put instead of wrapping round to 0.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Declared ahead because the walks are mutually recursive: a trigger step can be a write, and that
// write carries triggers of its own.
void walk_triggers(std::vector<BoundTrigger>& triggers, const rewrite::Visitor& visitor);

// rewrite_insert does not enter triggers, so the three places an insert keeps them are walked
// here, the upserts' included.
void walk_insert(BoundInsert& insert, const rewrite::Visitor& visitor) {
  rewrite::rewrite_insert(insert, visitor);
  walk_triggers(insert.triggers, visitor);
  walk_triggers(insert.replace_triggers, visitor);
  for (BoundUpsert& upsert : insert.upserts) walk_triggers(upsert.triggers, visitor);
}

void walk_update(BoundUpdate& update, const rewrite::Visitor& visitor) {
  rewrite::rewrite_update(update, visitor);
  walk_triggers(update.triggers, visitor);
  walk_triggers(update.replace_triggers, visitor);
}

void walk_delete(BoundDelete& del, const rewrite::Visitor& visitor) {
  rewrite::rewrite_delete(del, visitor);
  walk_triggers(del.triggers, visitor);
}

void walk_triggers(std::vector<BoundTrigger>& triggers, const rewrite::Visitor& visitor) {
  for (BoundTrigger& trigger : triggers) {
    for (BoundTriggerStep& step : trigger.steps) {
      std::visit(
          [&](auto& node) {
            // A step without a node has nothing to walk, and the branches below dereference it.
            if (!node) return;
            using T = std::remove_cvref_t<decltype(*node)>;
            if constexpr (std::is_same_v<T, BoundInsert>) walk_insert(*node, visitor);
            else if constexpr (std::is_same_v<T, BoundUpdate>) walk_update(*node, visitor);
            else if constexpr (std::is_same_v<T, BoundDelete>) walk_delete(*node, visitor);
            else rewrite::rewrite_select(*node, visitor);
          },
          step.node);
    }
  }
}

// Every expression of the statement; false for statements that hold none.
bool walk_statement(BoundStatement& statement, const rewrite::Visitor& visitor) {
  return std::visit(
      [&](auto& node) -> bool {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BoundStatement::Empty>) {
          return false;
        } else {
          if (!node) return false;
          using P = std::remove_cvref_t<decltype(*node)>;
          if constexpr (std::is_same_v<P, BoundSelect>) rewrite::rewrite_select(*node, visitor);
          else if constexpr (std::is_same_v<P, BoundInsert>) walk_insert(*node, visitor);
          else if constexpr (std::is_same_v<P, BoundUpdate>) walk_update(*node, visitor);
          else if constexpr (std::is_same_v<P, BoundDelete>) walk_delete(*node, visitor);
          else return false;
          return true;
        }
      },
      statement.node);
}

// The join kinds that can fill a side without a partner row with NULLs.
bool is_outer(JoinKind join) { return join == JoinKind::Left || join == JoinKind::Right || join == JoinKind::Full; }

// Expects collect() for the selects first and lower() for the expressions afterwards. A table
// missing from the list costs only the shorter EXISTS form: its columns then count as nullable and
// get the CASE.
class Lowering {
 public:
  explicit Lowering(std::uint64_t next_id) : next_id_(next_id) {}

  // The plain tables of a select, for the NOT NULL proofs; a select with an
  // outer join proves nothing about its own tables.
  void collect(const BoundSelect& select) {
    // An outer join can show NULL in a NOT NULL column, so one such join rules out the tables of
    // this select, even those on the side that keeps its rows. Selects nested in the sources are
    // still judged on their own.
    const bool outer = std::any_of(select.sources.begin(), select.sources.end(),
                                   [](const BoundSource& source) { return is_outer(source.join); });
    for (const BoundSource& source : select.sources) {
      if (const auto* table = std::get_if<BoundSource::Table>(&source.rows)) {
        (void)table;
        // Sources of another kind are not recorded and so count as nullable.
        if (!outer && source.table && source.table->kind == TableKind::Table) {
          tables_.emplace_back(source.id, source.table);
        }
      } else if (const auto* subquery = std::get_if<BoundSource::Subquery>(&source.rows)) {
        if (subquery->select) collect(*subquery->select);
      } else if (const auto* recursive = std::get_if<BoundSource::Recursive>(&source.rows)) {
        if (recursive->body) {
          for (const CompoundArm& arm : recursive->body->seeds) collect(arm.select);
          for (const CompoundArm& arm : recursive->body->steps) collect(arm.select);
        }
      }
    }
    for (const CompoundArm& arm : select.compounds) collect(arm.select);
  }

  // Replaces `expr` when it is a simple correlated IN subquery.
  void lower(BoundExpr& expr) {
    auto* subquery = expr.as<BoundExpr::Subquery>();
    if (subquery == nullptr || !qualifies(*subquery)) return;
    // These references point into expr, so expr may be assigned only after their last use.
    const BoundSelect& block = *subquery->block;
    const BoundExpr& result = block.columns.front().expr;
    const BoundExpr& operand = *subquery->operand;
    const bool negated = subquery->negated;
    // For IN a match gives 1 and no match 0; for NOT IN the reverse. The unknown answer is NULL in
    // both cases.
    const std::int64_t hit = negated ? 0 : 1;
    const std::int64_t miss = negated ? 1 : 0;

    // The comparison takes over the subquery's own affinity and collation, so that the probe
    // matches the rows IN would match.
    BoundExpr equal = BoundExpr::Compare{BinaryOp::Equal, box(adjusted(result, subquery->affinity)),
                                         box(adjusted(operand, subquery->affinity)), subquery->affinity,
                                         subquery->collation};
    BoundExpr match = probe(block, std::move(equal));
    const bool operand_may_be_null = !known_not_null(operand);
    const bool result_may_be_null = !known_not_null(result);
    // With both sides proved non-null the answer cannot be unknown, so a bare EXISTS, negated for
    // NOT IN, is enough.
    if (!operand_may_be_null && !result_may_be_null) {
      match.as<BoundExpr::Subquery>()->negated = negated;
      expr = std::move(match);
      return;
    }
    // The order of the branches matters, since a match outweighs a NULL among the rows. 5 NOT IN
    // (1, NULL) finds no match, then a NULL row, and gives NULL; 5 NOT IN (5, NULL) stops at the
    // first branch with 0.
    BoundExpr::Case lowered;
    lowered.branches.emplace_back(std::move(match), BoundExpr::Integer{hit});
    if (operand_may_be_null) {
      // A NULL operand is unknown only if there is a row to compare it with: over no rows, NULL IN
      // gives 0 and NULL NOT IN gives 1. Hence the probe without a condition.
      BoundExpr::Case empty;
      empty.branches.emplace_back(probe(block, std::nullopt), BoundExpr::Null{});
      empty.otherwise = box(BoundExpr::Integer{miss});
      lowered.branches.emplace_back(BoundExpr::IsNull{false, box(operand)}, std::move(empty));
    }
    if (result_may_be_null) {
      lowered.branches.emplace_back(probe(block, BoundExpr::IsNull{false, box(result)}), BoundExpr::Null{});
    }
    lowered.otherwise = box(BoundExpr::Integer{miss});
    expr = std::move(lowered);
  }

 private:
  static bool qualifies(const BoundExpr::Subquery& subquery) {
    if (subquery.kind != SubqueryKind::In || !subquery.operand || !subquery.block) return false;
    const BoundSelect& block = *subquery.block;
    // A probe adds its condition to WHERE, which acts before grouping, windows and LIMIT. If LIMIT
    // 1 returns only the row 1, then 2 IN (...) is false, yet the added condition would let a
    // later row 2 through. The two emptiness checks at the start also let lower() and probe() use
    // the first column unchecked.
    return !block.correlations.empty() && !block.sources.empty() && !block.columns.empty() &&
           block.group_by.empty() && !block.having && !block.distinct && !block.limit && !block.offset &&
           block.compounds.empty() && block.windows.empty() && block.aggregates.empty() && block.values.empty();
  }

  const TableInfo* table_of(SourceId source) const {
    for (const auto& [id, table] : tables_) {
      if (id == source) return table.get();
    }
    return nullptr;
  }

  // False means not proved, which is the answer for every expression other than a rowid or a plain
  // column.
  bool known_not_null(const BoundExpr& expr) const {
    if (const auto* rowid = expr.as<BoundExpr::Rowid>()) {
      const TableInfo* table = table_of(rowid->source);
      return table != nullptr && !table->without_rowid;
    }
    if (const auto* column = expr.as<BoundExpr::Column>()) {
      const TableInfo* table = table_of(column->source);
      if (table == nullptr || column->column >= table->columns.size()) return false;
      // The rowid alias holds the row's integer key, so it counts as non-null even without a NOT
      // NULL declaration.
      return table->rowid_alias == column->column || table->columns[column->column].not_null;
    }
    return false;
  }

  // Under REAL affinity an integer compares as a real.
  static BoundExpr adjusted(const BoundExpr& x, std::optional<Affinity> affinity) {
    // Builds CASE WHEN typeof(x) = 'integer' THEN CAST(x AS REAL) ELSE x END. The integer 3
    // becomes 3.0, while text and NULL pass through unchanged.
    if (affinity != Affinity::Real) return x;
    BoundExprList arguments;
    arguments.push_back(x);
    BoundExpr type = BoundExpr::Function{ScalarFunction::TypeOf, std::move(arguments), Collation::Binary};
    BoundExpr is_integer = BoundExpr::Compare{BinaryOp::Equal, box(std::move(type)),
                                              box(BoundExpr{BoundExpr::Text{"integer"}}), std::nullopt,
                                              Collation::Binary};
    BoundExpr::Case wrapped;
    wrapped.branches.emplace_back(std::move(is_integer), BoundExpr::Cast{box(x), Affinity::Real});
    wrapped.otherwise = box(x);
    return wrapped;
  }

  // Descends through AND only: a condition under OR does not have to hold for the row, so finding
  // it there proves nothing.
  static bool has_conjunct(const BoundExpr& where, const BoundExpr& c) {
    if (where == c) return true;
    if (const auto* both = where.as<BoundExpr::And>()) {
      return has_conjunct(*both->left, c) || has_conjunct(*both->right, c);
    }
    return false;
  }

  // Wraps a copy of the block in EXISTS, narrowed by the condition if there is one. Without a
  // condition it asks whether the block returns a row at all.
  BoundExpr probe(const BoundSelect& block, std::optional<BoundExpr> condition) {
    BoundSelect copy = block;
    copy.columns.resize(1);
    // EXISTS looks only at whether a row comes back, so a constant replaces the result and the
    // ordering is dropped.
    copy.columns.front().expr = BoundExpr::Integer{1};
    copy.columns.front().origin.reset();
    copy.order_by.clear();
    if (condition) {
      // A condition that the filter already contains is not added twice.
      if (!copy.filter) {
        copy.filter = box(std::move(*condition));
      } else if (!has_conjunct(*copy.filter, *condition)) {
        copy.filter = box(BoundExpr{BoundExpr::And{std::move(copy.filter), box(std::move(*condition))}});
      }
    }
    BoundExpr::Subquery exists;
    exists.id = next_id_;
    if (next_id_ != kMaxId) ++next_id_;
    exists.kind = SubqueryKind::Exists;
    exists.block = Box<BoundSelect>(std::move(copy));
    exists.collation = Collation::Binary;
    return exists;
  }

  std::uint64_t next_id_;
  // Searched from the front by source id. Copies made by probe() keep the source ids of their
  // block, so the proofs hold for them too.
  std::vector<std::pair<SourceId, TableHandle>> tables_;
};

}  // namespace

void lower(BoundStatement& statement) {
  std::uint64_t largest = 0;
  bool seen = false;
  bool correlated = false;
  const bool walked = walk_statement(statement, [&](BoundExpr& expr) {
    const auto* subquery = expr.as<BoundExpr::Subquery>();
    if (subquery == nullptr) return;
    largest = seen ? std::max(largest, subquery->id) : subquery->id;
    seen = true;
    if (subquery->kind == SubqueryKind::In && subquery->block && !subquery->block->correlations.empty()) {
      correlated = true;
    }
  });
  if (!walked || !correlated) return;

  // New ids start above the largest one seen: with ids 0 to 4 the first probe gets 5.
  Lowering lowering(largest == kMaxId ? kMaxId : largest + 1);
  // The walk below reaches only selects that hang under a subquery expression, so the statement's
  // own select is collected separately.
  if (const auto* select = std::get_if<Box<BoundSelect>>(&statement.node); select != nullptr && *select) {
    lowering.collect(**select);
  }
  walk_statement(statement, [&](BoundExpr& expr) {
    if (const auto* subquery = expr.as<BoundExpr::Subquery>(); subquery != nullptr && subquery->block) {
      lowering.collect(*subquery->block);
    }
  });
  // The walk goes on into each replacement, so an IN nested in a copied operand or block is
  // lowered as well; the new EXISTS nodes are passed over because of their kind.
  walk_statement(statement, [&](BoundExpr& expr) { lowering.lower(expr); });
}

}  // namespace qv::sql::correlated_in
