/*
 * Asks unique::first_conflict for one conflict at a time until the changed row has none left,
 * which gives Proceed. A replace pass fires the BEFORE triggers, removes the stored row and its
 * entries, then fires the AFTER triggers. Those triggers can write to the table, so the victim and
 * the old row are read from the tree again and not carried across them. On entry old_row must hold
 * a row, since it is dereferenced at once.
 */
#include <optional>

#include "exec/write/update_resolution.h"

#include "exec/write/trigger.h"

namespace qv::exec::dml::update {

Result<Resolution> resolve_unique(const sql::BoundUpdate& statement, const TableContext& context,
                                  physical::params::Params& params, const Row& row, std::optional<Row>& old_row,
                                  std::span<const OwnedDatum> key, std::uint32_t depth, Action action) {
  const TableInfo& table = *context.table;
  WriteTarget& target = *context.target;
  for (;;) {
    QV_TRY(std::optional<Conflict> conflict, unique::first_conflict(context, row, &*old_row, {}));
    if (!conflict) return Resolution::Proceed;
    // The statement's own action wins over the one declared with the broken rule, which counts
    // only under kNoAction.
    const Action mode = action != kNoAction ? action : conflict->declared;
    if (mode == kIgnore) return Resolution::Skip;
    if (mode != kReplace) return fail(std::move(conflict->error).or_unwind(unwind_of(mode)));
    QV_TRY(std::optional<Row> victim, target::read_row(target, table.root, conflict->key));
    if (!victim) return Resolution::Skip;
    const trigger::TriggerContext removed{&table, context.layout, depth, action, &params, &*victim, nullptr,
                                          std::nullopt};
    QV_TRY(bool skip, trigger::fire_replaced(statement.replace_triggers, sql::TriggerTime::Before, target, removed));
    // A skipped removal would leave the colliding row stored, so the conflict is reported as an
    // error here.
    if (skip) return fail(std::move(conflict->error).or_unwind(UnwindKind::Abort));
    // Removed as its BEFORE triggers left it, so its stored entries go.
    QV_TRY(victim, target::read_row(target, table.root, conflict->key));
    if (!victim) return fail(std::move(conflict->error).or_unwind(UnwindKind::Abort));
    QV_TRY_VOID(entries::remove_row(context, *victim));
    const trigger::TriggerContext gone{&table, context.layout, depth, action, &params, &*victim, nullptr, std::nullopt};
    QV_TRY(bool after, trigger::fire_replaced(statement.replace_triggers, sql::TriggerTime::After, target, gone));
    (void)after;
    QV_TRY(old_row, target::read_row(target, table.root, key));
    if (!old_row) return Resolution::Skip;
  }
}

}  // namespace qv::exec::dml::update
