#include "driver/statement.h"

#include <chrono>
#include <limits>

#include "driver/collect.h"
#include "driver/connection.h"

namespace qv::driver {
namespace {

void add_saturating(std::uint64_t& total, std::uint64_t more) {
  total = more > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + more;
}

}  // namespace

Outcome<void> Statement::bind_changed(const std::vector<value::Value>& params) {
  if (params.size() == bound_.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i] == bound_[i]) continue;
      if (Outcome<void> bound = collect::bind_one(engine_, i, params[i]); !bound) {
        // What the engine holds is no longer known: cleared, it is again.
        engine_.clear_bindings();
        bound_.clear();
        return bound;
      }
      bound_[i] = params[i];
    }
    return {};
  }
  engine_.clear_bindings();
  bound_.clear();
  if (Outcome<void> bound = collect::bind_all(engine_, params); !bound) {
    engine_.clear_bindings();
    return bound;
  }
  bound_ = params;
  return {};
}

Outcome<rows::Rows> Statement::query(const std::vector<value::Value>& params, std::uint64_t limit) {
  rows::Rows rows;
  QV_TRY_VOID(query_into(params, limit, rows));
  return rows;
}

Outcome<void> Statement::query_into(const std::vector<value::Value>& params, std::uint64_t limit, rows::Rows& into) {
  const auto start = std::chrono::steady_clock::now();
  QV_TRY_VOID(bind_changed(params));
  engine_.reset();
  Result<void> collected = collect::rows_into(engine_, tag_word_, limit, start, into);
  if (!collected) return std::unexpected(connection_->database().classify(collected.error()));
  return {};
}

// The engine has no road that takes many rows of parameters in one pass, so
// every row runs by itself.
Outcome<bool> Statement::runs_at_once(const ParamRows&) { return false; }

Outcome<void> Statement::execute_many(const ParamRows& rows, std::uint64_t& total) {
  return one_at_a_time(rows, total);
}

Outcome<void> Statement::one_at_a_time(const ParamRows& rows, std::uint64_t& total) {
  rows::Rows done;
  for (const std::vector<value::Value>& row : rows) {
    QV_TRY_VOID(query_into(row, 0, done));
    if (done.affected) add_saturating(total, *done.affected);
  }
  return {};
}

}  // namespace qv::driver
