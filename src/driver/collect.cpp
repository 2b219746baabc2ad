#include "driver/collect.h"

#include <algorithm>
#include <limits>

namespace qv::driver::collect {

Outcome<void> bind_all(connect::Statement& statement, const std::vector<value::Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i >= std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          error::Error::of(Status::InvalidState, "that is more bound parameters than a statement can have."));
    Result<qv::Value> engine = params[i].to_expr();
    if (!engine) return std::unexpected(error::Error::from_engine(engine.error(), false));
    Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), std::move(*engine));
    if (!bound) return std::unexpected(error::Error::from_engine(bound.error(), false));
  }
  return {};
}

Result<rows::Rows> rows_of(connect::Statement& statement, std::string_view sql, std::uint64_t limit,
                           std::chrono::steady_clock::time_point start) {
  rows::Rows out;
  QV_TRY(bool row, statement.step());
  // Read after the first step: a statement bound against an older schema
  // binds again there, and its columns may have changed.
  std::vector<std::string> names = statement.column_names();
  const std::size_t width = names.size();
  while (row) {
    if (out.total != std::numeric_limits<std::uint64_t>::max()) ++out.total;
    if (out.rows.size() < limit) {
      rows::Row kept;
      kept.reserve(width);
      for (std::size_t c = 0; c < width; ++c) {
        QV_TRY(qv::Value cell, statement.column(c));
        kept.push_back(value::Value::from_expr(cell));
      }
      out.rows.push_back(std::move(kept));
    }
    QV_TRY(row, statement.step());
  }
  const auto changed = static_cast<std::uint64_t>(std::max<std::int64_t>(statement.changes(), 0));
  out.columns.reserve(width);
  for (std::string& name : names) out.columns.emplace_back(std::move(name), std::string());
  if (width == 0 || changed != 0) out.affected = changed;
  out.tag = rows::tag_for(sql, width == 0 ? changed : out.total);
  out.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  out.more = out.total > limit;
  return out;
}

}  // namespace qv::driver::collect
