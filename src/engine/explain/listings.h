#pragma once
// The rows EXPLAIN QUERY PLAN and EXPLAIN answer, made from plan lines.
//
// EXPLAIN QUERY PLAN: id, parent, notused, detail; line i (from 1) hangs
// under the nearest earlier line one level up (0 at the top).
// EXPLAIN: addr, opcode, p1, p2, p3, p4, p5, comment; a listing that opens
// with Init, gives one line per plan line (its first word as the opcode, the
// rest as p4) and closes with Halt. This engine runs no bytecode: the
// listing says what the plan does, in the shape programs that read EXPLAIN expect.

#include <string>
#include <vector>

#include "exec/batch.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine::explain {

struct ProgramLine {
  std::string opcode;
  std::int64_t p1 = 0;
  std::int64_t p2 = 0;
  std::string p4;
  std::string comment;
};

std::vector<ProgramLine> program(const std::vector<sql::ExplainLine>& lines);

exec::RowSet query_plan_rows(const std::vector<sql::ExplainLine>& lines);
exec::RowSet program_rows(const std::vector<ProgramLine>& program);

std::vector<std::string> query_plan_names();
std::vector<std::string> program_names();

}  // namespace qv::engine::explain
