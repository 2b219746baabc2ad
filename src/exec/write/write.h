#pragma once
// The entries of INSERT, UPDATE and DELETE. The engine hands each statement
// its rows: an INSERT ... SELECT's computed rows, the key rows an UPDATE's or
// DELETE's key query found. Depth 0 is a statement of its own; trigger
// programs run one level deeper with the outer statement's conflict action.

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/write/key_list.h"
#include "exec/write/held_rows.h"
#include "exec/write_target.h"
#include "exec/write/unique.h"
#include "sql/bound/bound_insert.h"
#include "sql/bound/bound_update.h"

namespace qv::exec::dml {

struct WriteOutcome {
  std::optional<std::int64_t> last_rowid;
  HeldRows returning;  // bounded in memory: past its bound it spills
  std::uint64_t count = 0;
};

namespace insert {
Result<WriteOutcome> insert(const sql::BoundInsert& statement, WriteTarget& target, physical::params::Params& params,
                            std::optional<std::vector<Row>> supplied);
Result<WriteOutcome> insert_at(const sql::BoundInsert& statement, WriteTarget& target,
                               physical::params::Params& params, std::optional<std::vector<Row>> supplied,
                               std::uint32_t depth, Action action);
}  // namespace insert

namespace update {
struct PreparedSlot;
Result<WriteOutcome> update(const sql::BoundUpdate& statement, WriteTarget& target, physical::params::Params& params,
                            const KeyList& keys);
Result<WriteOutcome> update_at(const sql::BoundUpdate& statement, WriteTarget& target,
                               physical::params::Params& params, const KeyList& keys, std::uint32_t depth,
                               Action action);
// The engine's entry: the statement's prepared update is reused from the slot.
Result<WriteOutcome> update_cached(const sql::BoundUpdate& statement, WriteTarget& target,
                                   physical::params::Params& params, const KeyList& keys, PreparedSlot& slot);
Result<WriteOutcome> update_at_cached(const sql::BoundUpdate& statement, WriteTarget& target,
                                      physical::params::Params& params, const KeyList& keys,
                                      std::uint32_t depth, Action action, PreparedSlot& slot);
}  // namespace update

// (`delete` is a keyword.)
namespace deletion {
struct PreparedSlot;
Result<WriteOutcome> delete_rows(const sql::BoundDelete& statement, WriteTarget& target,
                                 physical::params::Params& params, const KeyList& keys);
Result<WriteOutcome> delete_at(const sql::BoundDelete& statement, WriteTarget& target,
                               physical::params::Params& params, const KeyList& keys, std::uint32_t depth,
                               Action action);
// The engine's entry: the statement's prepared delete is reused from the slot.
Result<WriteOutcome> delete_cached(const sql::BoundDelete& statement, WriteTarget& target,
                                   physical::params::Params& params, const KeyList& keys, PreparedSlot& slot);
Result<WriteOutcome> delete_at_cached(const sql::BoundDelete& statement, WriteTarget& target,
                                      physical::params::Params& params, const KeyList& keys,
                                      std::uint32_t depth, Action action, PreparedSlot& slot);
// The keys' rows removed in one sorted run over the table tree, then one per index.
Result<void> delete_sorted_rows(const struct TableContext& context, const KeyList& keys, std::uint32_t depth,
                                WriteOutcome& outcome);
}  // namespace deletion

// Gives a constraint error the unwind kind the statement's action calls for.
DbError map_unwind(DbError error, Action statement);

}  // namespace qv::exec::dml
