/*
 * Works out the record a copy stage starts with, taking the larger of what the manifest recorded
 * and what the table holds. Too low a start would insert ids twice.
 */
#include "copy_progress.h"

#include <algorithm>
#include <cctype>

#include "table_digest.h"
#include "unsigned_decimal.h"

namespace qv::migrate_program {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::uint64_t resume_point(std::span<const std::string> copied, std::string_view stage) {
  std::uint64_t point = 0;
  for (std::string_view value : copied) {
    const auto blank = value.find(' ');
    // The whole first word has to match, and values without a readable number are passed over.
    // From "chunk 1024" and "chunk 2048" the result is 2048, in whatever order they stand.
    if (blank == std::string_view::npos || value.substr(0, blank) != stage) continue;
    if (auto number = unsigned_decimal(trim(value.substr(blank + 1)))) point = std::max(point, *number);
  }
  return point;
}

std::expected<std::uint64_t, std::string> stage_start(connect::Connection& connection, std::uint64_t recorded,
                                                      std::string_view next_id_sql) {
  auto next = count_query(connection, next_id_sql);
  if (!next) return std::unexpected(std::move(next.error()));
  return std::max(recorded, *next);
}

}  // namespace qv::migrate_program
