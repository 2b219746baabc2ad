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

Outcome<rows::Rows> Statement::query(const std::vector<value::Value>& params, std::uint64_t limit) {
  const auto start = std::chrono::steady_clock::now();
  engine_.clear_bindings();
  QV_TRY_VOID(collect::bind_all(engine_, params));
  engine_.reset();
  Result<rows::Rows> rows = collect::rows_of(engine_, sql_, limit, start);
  if (!rows) return std::unexpected(connection_->database().classify(rows.error()));
  return std::move(*rows);
}

// The engine has no road that takes many rows of parameters in one pass, so
// every row runs by itself.
Outcome<bool> Statement::runs_at_once(const ParamRows&) { return false; }

Outcome<void> Statement::execute_many(const ParamRows& rows, std::uint64_t& total) {
  return one_at_a_time(rows, total);
}

Outcome<void> Statement::one_at_a_time(const ParamRows& rows, std::uint64_t& total) {
  for (const std::vector<value::Value>& row : rows) {
    QV_TRY(rows::Rows done, query(row, 0));
    if (done.affected) add_saturating(total, *done.affected);
  }
  return {};
}

}  // namespace qv::driver
