#pragma once
// The bodies of functions registered on a connection, as the executor calls
// them: a scalar body takes one call's argument values, an aggregate body one
// group's argument rows in arrival order. Both are shared, reference-counted
// function objects; the registry keeps one reference and every compiled call
// that uses the function another.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace qv::expr::tree {

// A registered scalar function: the argument values of one call (owned) in,
// the result value or an error out.
using ScalarFunction = std::function<Result<Value>(std::span<const Value> args)>;
using ScalarBody = std::shared_ptr<const ScalarFunction>;

// A registered aggregate: called once per group with every argument row of
// the group (each row the owned argument values of one input row), answers
// the group's value or an error.
using AggregateFunction = std::function<Result<Value>(std::span<const std::vector<Value>> rows)>;
using AggregateBody = std::shared_ptr<const AggregateFunction>;

inline ScalarBody make_scalar_body(ScalarFunction function) {
  return std::make_shared<const ScalarFunction>(std::move(function));
}
inline AggregateBody make_aggregate_body(AggregateFunction function) {
  return std::make_shared<const AggregateFunction>(std::move(function));
}

}  // namespace qv::expr::tree
