#pragma once
// Row triggers: for one row and timing, each bound trigger whose WHEN holds
// runs its steps in order, every NEW.x and OLD.x replaced by the row's value,
// through the ordinary write entries one trigger level deeper. Under
// recursive_triggers a trigger firing inside its own program (a re-entry the
// binder names) runs the program of its nearest firing again.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "exec/write/write.h"
#include "sql/bound/bound_write_declarations.h"

namespace qv::exec::trigger {

using dml::Row;

// The message RAISE(IGNORE) fails with; firing turns it into a skip.
inline constexpr std::string_view kRaiseIgnore = "quorvandel: RAISE(IGNORE)";
// How deep trigger programs nest.
inline constexpr std::uint32_t kDepthLimit = 1000;

struct TriggerContext {
  const TableInfo* table = nullptr;
  std::shared_ptr<const TreeLayout> layout;
  std::uint32_t depth = 0;
  dml::Action action = dml::kNoAction;
  physical::params::Params* params = nullptr;
  const Row* old_row = nullptr;
  const Row* new_row = nullptr;
  // What last_insert_rowid() answers as the trigger starts, when the firing
  // statement has inserted since its parameters were made.
  std::optional<std::int64_t> last_insert_rowid;
};

using Filter = std::function<bool(const sql::BoundTrigger&)>;

// The binder never marks a trigger forced, so the filters read that constant.
inline constexpr bool kForced = false;
inline bool unforced_filter(const sql::BoundTrigger&) { return !kForced; }
inline bool forced_filter(const sql::BoundTrigger&) { return kForced; }
// Rows REPLACE removes fire foreign-key triggers always, the others only
// under recursive_triggers.
Filter replaced_filter(bool recursive_triggers);

// True when RAISE(IGNORE) asked to skip the row.
Result<bool> fire_each(const std::vector<sql::BoundTrigger>& triggers, sql::TriggerTime timing, const Filter& filter,
                       dml::WriteTarget& target, const TriggerContext& context);
Result<bool> fire(const std::vector<sql::BoundTrigger>& triggers, sql::TriggerTime timing, dml::WriteTarget& target,
                  const TriggerContext& context);
Result<bool> fire_replaced(const std::vector<sql::BoundTrigger>& triggers, sql::TriggerTime timing,
                           dml::WriteTarget& target, const TriggerContext& context);
// BEFORE INSERT: ordinary triggers see an automatic rowid as -1, foreign-key
// triggers the real row.
Result<bool> fire_before_insert(const std::vector<sql::BoundTrigger>& triggers, dml::WriteTarget& target,
                                const TriggerContext& context, bool automatic_rowid);

// Replaces a NEW or OLD reference by the literal of the row's value.
void substitute_row_value(sql::BoundExpr& expr, const TriggerContext& context);

}  // namespace qv::exec::trigger
