#pragma once
// The rows of the tables that look at the engine itself, as a scan of one
// of them reads them: the constraints on hidden columns give the producer
// its argument (a pragma's argument and database, a statement's text, a
// prefix), the producer's rows are widened to the declared columns with the
// hidden values, and every other constraint is tested on each row.

#include <optional>
#include <span>

#include "base/result.h"
#include "engine/vtab/scan.h"
#include "exec/batch.h"
#include "sql/bound/schema_info.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::introspection {

// The rows of the engine table `table` under the constraints, each holding
// the declared columns (hidden ones included) in order and then its row id
// (the row's number from 1); none when `table` is not an engine table or
// the virtual table of that name is connected from the catalog.
Result<std::optional<exec::RowSet>> engine_rows(DatabaseState& db, const sql::TableInfo& table,
                                                std::span<const vtab::Offered> offered);

// The same rows cut to the shape a scan asks for (its columns in order,
// then the row id when asked).
Result<std::optional<exec::RowSet>> engine_scan(DatabaseState& db, const sql::TableInfo& table,
                                                std::span<const vtab::Offered> offered, const vtab::ScanShape& shape);

// One row per leaf page of every open tree of the main database: name,
// path, pageno, pagetype, ncell, payload, unused, mx_payload, pgoffset,
// pgsize. Trees and pages that cannot be read are left out.
exec::RowSet dbstat_rows(DatabaseState& db);
// One row per page of the main database's file the pool reads, numbered as
// the file numbers them (from 0): pgno, data. A page that cannot be read
// (the meta pages, which the pool does not serve, a page never written) is
// left out.
exec::RowSet dbpage_rows(DatabaseState& db);

}  // namespace qv::engine::introspection
