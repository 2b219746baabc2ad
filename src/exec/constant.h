#pragma once
// Values of expressions that read no table row (seek keys, range bounds,
// LIMIT and OFFSET): simple forms fold directly, the rest are compiled and
// run once over an empty row; an expression that reads a column is refused.

#include <optional>

#include "base/result.h"
#include "exec/expr/tree.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "sql/bound/bound.h"
#include "value/value.h"

namespace qv::exec::constant {

// The value, with `affinity` applied (none: unchanged; NUMERIC and INTEGER
// keep an integer; a failed conversion gives NULL).
Result<Value> evaluate(const sql::BoundExpr& expr, TreeCatalog* catalog, physical::params::Params& params,
                       std::optional<Affinity> affinity);
Result<Value> literal_value(const sql::BoundExpr& expr, physical::params::Params& params);
Result<Value> literal_value_in(const sql::BoundExpr& expr, physical::params::Params& params, TreeCatalog& catalog);

// Literals, parameters and arithmetic or unary operators over them; none for anything else.
std::optional<Value> fold(const expr::tree::ExprTree& tree);
// Compiles the tree over an empty layout and evaluates it once on an empty row.
Result<Value> evaluate_compiled(const expr::tree::ExprTree& tree);

}  // namespace qv::exec::constant
