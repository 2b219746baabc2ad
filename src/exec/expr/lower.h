#pragma once
// Lowering: a bound expression into the executor's own tree over the rows a
// chain sees. Columns become positions through their source's layout; the
// current time, random states and the scalar context are fixed once per
// chain build.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "exec/expr/tree.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "sql/bound/bound.h"

namespace qv::exec::physical {

// Where one source's columns sit in the rows the expression will see.
struct SourceColumns {
  std::shared_ptr<const TreeLayout> layout;
  std::uint64_t offset = 0;  // the source's first position in the joined row
  bool without_rowid = false;
};

struct LowerContext {
  std::map<sql::SourceId, SourceColumns> sources;
  params::Params* params = nullptr;
  TreeCatalog* catalog = nullptr;
  // A seek key, bound or LIMIT: reading a column or raising is refused.
  bool constant_only = false;
  // What the expression is part of when it must have one value for a row
  // (Time::pure_use); empty elsewhere.
  std::string_view pure_use;
  // Subqueries answered per row: the joined-row position of each one's answer, by subquery id.
  std::map<std::uint64_t, std::uint64_t> answers;
  // Subqueries answered only where the evaluation reaches them (under a CASE
  // arm): the call that answers each one, by subquery id.
  std::map<std::uint64_t, expr::tree::ExprTree> reached_answers;
};

Result<expr::tree::ExprTree> lower_expr(const sql::BoundExpr& expr, LowerContext& context);

}  // namespace qv::exec::physical
