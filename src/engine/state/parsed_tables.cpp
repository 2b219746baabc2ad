/*
 * Answers from the first place that matches: this object's last parse, the one shared by the
 * process, then a new parse that replaces both. Each lookup compares the whole input, so an
 * outdated parse is passed over and nothing has to invalidate it. The lock covers only copying or
 * swapping the shared pointer; comparing and parsing run outside it, so two threads may parse the
 * same catalog, and the later result stays.
 */
#include "engine/state/parsed_tables.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "catalog/catalog_tables.h"

namespace qv::engine {

std::shared_ptr<const ParsedTables::Parse>& ParsedTables::process_last() {
  static auto* const last = new std::shared_ptr<const Parse>();
  return *last;
}

std::mutex& ParsedTables::process_lock() {
  static auto* const lock = new std::mutex();
  return *lock;
}

bool ParsedTables::Parse::parsed_from(std::span<const paged::SchemaEntry> entries,
                                      std::span<const std::uint32_t> roots_now, std::uint64_t database_now) const {
  // Sizes are compared first because the loop indexes both lists together; the same entries in
  // another order count as different.
  if (database_now != database || entries.size() != statements.size()) return false;
  if (!std::ranges::equal(roots_now, roots)) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const paged::SchemaEntry& entry = entries[i];
    const Statement& kept = statements[i];
    if (entry.kind != kept.kind || entry.name != kept.name || entry.table_name != kept.table_name ||
        entry.sql != kept.sql)
      return false;
  }
  return true;
}

Result<std::vector<sql::TableInfo>> ParsedTables::of(std::span<const paged::SchemaEntry> entries,
                                                     std::span<const std::uint32_t> roots, std::uint64_t database) {
  if (last_ && last_->parsed_from(entries, roots, database)) return last_->tables;
  std::shared_ptr<const Parse> shared;
  {
    const std::lock_guard<std::mutex> hold(process_lock());
    shared = process_last();
  }
  if (shared && shared->parsed_from(entries, roots, database)) {
    last_ = std::move(shared);
    return last_->tables;
  }
  // Dropped before parsing, so a failure leaves nothing kept here, while the process's parse
  // stays.
  last_.reset();
  QV_TRY(std::vector<sql::TableInfo> tables, paged::tables_from_entries(entries, roots, database));
  auto made = std::make_shared<Parse>();
  made->statements.reserve(entries.size());
  for (const paged::SchemaEntry& entry : entries)
    made->statements.push_back(Statement{entry.kind, entry.name, entry.table_name, entry.sql});
  made->roots.assign(roots.begin(), roots.end());
  made->database = database;
  made->tables = tables;
  last_ = made;
  std::shared_ptr<const Parse> replaced;  // let go of after the lock
  {
    const std::lock_guard<std::mutex> hold(process_lock());
    // This empties made, so last_ has to take its share before it.
    replaced = std::exchange(process_last(), std::move(made));
  }
  return tables;
}

}  // namespace qv::engine
