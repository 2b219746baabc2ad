#pragma once
// A prepared INSERT run many times: the compiled form and its VALUES rows
// kept in a cell of the prepared statement and reused while the table's
// layout is the same object and the settings it was compiled under hold, so
// a run only evaluates.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exec/write/compiled_insert.h"
#include "exec/write/source_rows.h"
#include "tree/datum.h"

namespace qv::exec::dml::insert::cached {

struct CachedInsert {
  CompiledInsert compiled;
  std::optional<std::vector<std::vector<expr::tree::EvalPtr>>> values;  // a VALUES source
  // A single VALUES row of bare parameters: their numbers, read straight
  // from the bound slots (under one lock) instead of evaluated one by one.
  std::optional<std::vector<std::uint32_t>> parameters;
  // Such a row into a rowid table that asks nothing of it but affinities and
  // NOT NULL, with no trigger, upsert, RETURNING, unique index or index on an
  // expression or with a WHERE: its values are borrowed from the bound ones
  // and written as they are, without being made a row first (rows supplied
  // in the VALUES row's place too). Where each tree slot takes its value:
  // the position in the VALUES row, none for NULL.
  struct Straight {
    std::vector<std::optional<std::uint64_t>> positions;
    std::optional<std::uint64_t> rowid_position;
  };
  std::optional<Straight> straight;
  // Where a straight write builds each index entry of its row, taken by the
  // write and handed back empty after it, so that a run reuses the room an
  // earlier one made. Runs of the statement come one at a time.
  mutable std::vector<Datum> entry_room;
  mutable std::vector<OwnedDatum> computed_room;
  physical::params::SharedSlots slots;
  std::uint64_t length_limit = 0;
  bool case_sensitive_like = false;
  bool affinity_flag = false;
  bool reusable = false;
};

// Owned by the prepared statement; holds at most one entry.
struct CacheCell {
  std::shared_ptr<const CachedInsert> entry;
};

Result<WriteOutcome> insert_cached(const sql::BoundInsert& statement, WriteTarget& target,
                                   physical::params::Params& params, std::optional<std::vector<Row>> supplied,
                                   CacheCell& cell);
// The same over rows read one at a time into a table (not a view).
Result<WriteOutcome> insert_cached_from(const sql::BoundInsert& statement, WriteTarget& target,
                                        physical::params::Params& params, SourceRows& rows, CacheCell& cell);

}  // namespace qv::exec::dml::insert::cached
