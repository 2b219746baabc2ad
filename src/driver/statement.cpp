#include "driver/statement.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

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
  if (params.size() == bound_count_) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Compared with the value the engine statement holds, which is kept nowhere else.
      const qv::Value* held = engine_.bound_value(static_cast<std::uint32_t>(i + 1));
      if (held && params[i].binds_as(*held)) continue;
      if (Outcome<void> bound = collect::bind_one(engine_, i, params[i]); !bound) {
        // What the engine holds is no longer known: cleared, it is again.
        engine_.clear_bindings();
        bound_count_ = 0;
        return bound;
      }
    }
    return {};
  }
  engine_.clear_bindings();
  bound_count_ = 0;
  if (Outcome<void> bound = collect::bind_all(engine_, params); !bound) {
    engine_.clear_bindings();
    return bound;
  }
  bound_count_ = params.size();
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

Outcome<bool> Statement::runs_at_once(const ParamRows& rows) {
  // Rows that would not all bind every parameter run one at a time, as does
  // a single row.
  if (rows.size() < 2) return false;
  const std::size_t width = rows.front().size();
  if (width != parameter_count()) return false;
  if (!std::ranges::all_of(rows, [&](const std::vector<value::Value>& row) { return row.size() == width; }))
    return false;
  Result<bool> can = engine_.can_run_rows_at_once();
  if (!can) return std::unexpected(connection_->database().classify(can.error()));
  return *can;
}

Outcome<void> Statement::execute_many(const ParamRows& rows, std::uint64_t& total) {
  QV_TRY(bool at_once, runs_at_once(rows));
  if (!at_once) return one_at_a_time(rows, total);
  std::vector<std::vector<qv::Value>> values;
  values.reserve(rows.size());
  for (const std::vector<value::Value>& row : rows) {
    std::vector<qv::Value>& into = values.emplace_back();
    into.reserve(row.size());
    for (const value::Value& v : row) {
      Result<qv::Value> engine = v.to_expr();
      // Binding it fails the same way, at its own row, after the rows before it.
      if (!engine) return one_at_a_time(rows, total);
      into.push_back(std::move(*engine));
    }
  }
  // A pass that fails is undone and declined: the rows then run one at a
  // time, so the failing row reports its own error after the rows before it
  // are in, as they would be had they run that way from the start.
  Result<std::optional<std::int64_t>> ran = engine_.run_rows_at_once(std::move(values));
  if (!ran) return std::unexpected(connection_->database().classify(ran.error()));
  if (!*ran) return one_at_a_time(rows, total);
  add_saturating(total, static_cast<std::uint64_t>(**ran));
  return {};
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
