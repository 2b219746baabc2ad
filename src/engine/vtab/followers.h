#pragma once
// Vector indexes: CREATE INDEX ... USING ivfflat (or quorvandel_hnsw) makes
// a virtual table of that module which follows one column of a table. The
// followers are found again from the virtual tables' declarations (their
// source and source_column settings) whenever the schemas load, and every
// INSERT, UPDATE and DELETE of a followed table passes its rows on to them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/statements.h"
#include "exec/write/write.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::vtab {

// A virtual table that follows a column of a table of its own database.
struct Follower {
  std::string name;                  // the virtual table, as declared
  std::uint64_t column_position = 0;  // where the table's tree rows hold the column
  std::uint64_t rowid_position = 0;   // where they hold the row id
  std::uint16_t column_number = 0;    // the column's number in the table
  std::uint64_t database = 0;         // the slot of the table and the virtual table
};

// The followers of each followed table, by its tree id, in declaration order.
using IndexSources = std::map<std::uint64_t, std::vector<Follower>>;

// The rows of a followed table that a follower holds no answer for: those
// whose column is NULL and those whose vector is all zeros. Found by one read
// of the table, then kept up to date by the writes passed on to the
// follower; forgotten whenever changes are undone or the schemas load again.
struct NullRows {
  std::set<std::int64_t> absent;  // the column is NULL
  std::set<std::int64_t> zero;    // every component is zero
};
// By the follower's database slot and folded name.
using NullRowsByFollower = std::map<std::pair<std::uint64_t, std::string>, NullRows>;

// Finds the followers again from the connected virtual tables of the
// database slot (a declaration naming no usable table or column is left
// out), and gives each followed table of `tables`, the descriptions about to be
// assembled, one index entry per follower in place of those it had: no
// tree, origin Module, a key of the followed column and the metric of the
// follower's searches.
// The main database's load (slot 0) finds every follower anew; each
// attached database's load that follows adds its own.
void index_sources(DatabaseState& db, std::uint64_t database, std::vector<sql::TableInfo>& tables);

// Whether the name (any case) is a follower of a table of the database slot.
bool is_vector_index(DatabaseState& db, std::uint64_t database, std::string_view name);

// Whether writes to the tree are passed on to followers.
bool is_followed(DatabaseState& db, std::uint64_t tree_id);

// Passes a statement's row changes of followed trees on to their followers,
// in the order they were made: a removed row's id is deleted from them, a
// written row with an integer row id and a column value is put under it.
// Answers whether any follower was visited.
Result<bool> propagate_source_writes(DatabaseState& db, const std::vector<exec::dml::CapturedChange>& changes);

// The rows of the table the named follower follows whose distance from the
// query (as the distance functions read it, under the follower's metric) is
// NULL, which sorts before every other: the rows without a vector and, under
// cosine, those of a zero vector; every row (`every`) when the query is no
// vector of the column's width or, under cosine, a zero one. None of them is
// ever among the follower's answers. Row ids in order.
struct NullDistances {
  std::vector<std::int64_t> rowids;
  bool every = false;
};
// The table is named by the tree id the connection lends it by. The rows
// without a vector and those of a zero vector are read once and then kept
// (see NullRows), so a query reads only the rows it answers.
Result<NullDistances> rows_at_null_distance(DatabaseState& db, std::uint64_t table_tree, const Follower& follower,
                                            const Value& query);

// The follower of that name (any case) of the table of that tree; none when it has none.
const Follower* follower_of(DatabaseState& db, std::uint64_t table_tree, std::string_view index);

// DROP TABLE of a followed table: its vector indexes go first, as its
// other indexes go with it.
Result<void> drop_followers(DatabaseState& db, std::uint64_t database, std::string_view table);

// ALTER TABLE RENAME TO of a followed table, or RENAME COLUMN of a followed
// column: the followers' declarations take the new name (their source or
// source_column setting), so they go on following it. `owner` is the state
// of the table's database (slot `database`), `table` its own catalog's
// table as it was before the change.
Result<void> follow_rename(DatabaseState& db, DatabaseState& owner, std::uint64_t database,
                           const sql::TableInfo& table, const sql::BoundAlterAction& action);

// CREATE INDEX <name> ON <table>(<column>) USING <module> [WITH (...)]: the
// following virtual table made, then filled from the table's rows.
Result<Outcome> create_vector_index(DatabaseState& db, const sql::BoundDirective::CreateIndex& create);

}  // namespace qv::engine::vtab
