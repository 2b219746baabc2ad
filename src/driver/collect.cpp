#include "driver/collect.h"

#include <algorithm>
#include <limits>

namespace qv::driver::collect {
namespace {

// The columns as the result carries them, (name, empty type), written over
// only where they changed since the earlier run.
void set_columns(std::vector<std::pair<std::string, std::string>>& columns, const std::vector<std::string>& names) {
  const bool same = columns.size() == names.size() &&
                    std::ranges::equal(columns, names, [](const auto& column, const std::string& name) {
                      return column.first == name && column.second.empty();
                    });
  if (same) return;
  columns.clear();
  columns.reserve(names.size());
  for (const std::string& name : names) columns.emplace_back(name, std::string());
}

}  // namespace

Outcome<void> bind_one(connect::Statement& statement, std::size_t position, const value::Value& value) {
  if (position >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        error::Error::of(Status::InvalidState, "that is more bound parameters than a statement can have."));
  Result<qv::Value> engine = value.to_expr();
  if (!engine) return std::unexpected(error::Error::from_engine(engine.error(), false));
  Result<void> bound = statement.bind(static_cast<std::uint32_t>(position + 1), std::move(*engine));
  if (!bound) return std::unexpected(error::Error::from_engine(bound.error(), false));
  return {};
}

Outcome<void> bind_all(connect::Statement& statement, const std::vector<value::Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) QV_TRY_VOID(bind_one(statement, i, params[i]));
  return {};
}

Result<rows::Rows> rows_of(connect::Statement& statement, std::string_view sql, std::uint64_t limit,
                           std::chrono::steady_clock::time_point start) {
  rows::Rows out;
  QV_TRY_VOID(rows_into(statement, rows::tag_word(sql), limit, start, out));
  return out;
}

Result<void> rows_into(connect::Statement& statement, std::string_view tag_word, std::uint64_t limit,
                       std::chrono::steady_clock::time_point start, rows::Rows& out) {
  out.total = 0;
  std::size_t kept = 0;
  QV_TRY(bool row, statement.step());
  // Read after the first step: a statement bound against an older schema
  // binds again there, and its columns may have changed.
  const std::size_t width = statement.column_count();
  while (row) {
    if (out.total != std::numeric_limits<std::uint64_t>::max()) ++out.total;
    if (kept < limit) {
      if (kept == out.rows.size()) out.rows.emplace_back();
      // A row narrower than the columns fails as reading its last column would.
      if (statement.row_width() < width) return fail(std::move(statement.column(width - 1).error()));
      rows::Row& into = out.rows[kept++];
      into.resize(width);
      // Each value copied once, from the statement's rows into the result.
      for (std::size_t c = 0; c < width; ++c) into[c].assign_expr(statement.borrowed_column(c));
    }
    QV_TRY(row, statement.step());
  }
  out.rows.resize(kept);
  const auto changed = static_cast<std::uint64_t>(std::max<std::int64_t>(statement.changes(), 0));
  set_columns(out.columns, statement.column_names());
  out.affected.reset();
  if (width == 0 || changed != 0 || statement.changes_rows()) out.affected = changed;
  rows::write_tag(out.tag, tag_word, width == 0 ? changed : out.total);
  out.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  out.more = out.total > limit;
  return {};
}

}  // namespace qv::driver::collect
