#pragma once
// The rows of the tables that let a statement look at the engine itself:
// bytecode (a statement's program), tables_used (the tables a statement
// reads and writes), sqlite_stmt (the statements the plan cache holds) and
// completion (the words that could complete a prefix).

#include <string_view>

#include "base/result.h"
#include "engine/state.h"
#include "exec/batch.h"

namespace qv::engine::introspection {

// addr, opcode, p1, p2, p3, p4, p5, comment, subprog, nexec, ncycle.
Result<exec::RowSet> bytecode_rows(DatabaseState& db, std::string_view text);
// type, schema, name, wr, subprog.
Result<exec::RowSet> tables_used_rows(DatabaseState& db, std::string_view text);
// sql, ncol, ro, then eight zeros.
Result<exec::RowSet> sqlite_stmt_rows(DatabaseState& db);
// candidate, prefix, wholeline, phase.
Result<exec::RowSet> completion_rows(DatabaseState& db, std::string_view prefix);

}  // namespace qv::engine::introspection
