// The reading forms of the value pragmas: one column, one row.
#include "engine/outcomes.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/tables.h"
#include "pool/busy.h"

namespace qv::engine::pragma {
namespace {

// Each name here needs a branch in value_pragma. setting_columns announces a column for it as soon
// as it is listed, whether or not a row can be produced.
constexpr std::string_view kValueNames[] = {
    "analysis_limit", "application_id", "auto_vacuum", "automatic_index", "busy_timeout", "cache_size",
    "data_version", "default_cache_size", "defer_foreign_keys", "encoding", "foreign_keys", "freelist_count",
    "ignore_check_constraints", "journal_mode", "legacy_alter_table", "locking_mode", "max_page_count",
    "page_count", "page_size", "query_only", "recursive_triggers", "schema_version", "secure_delete",
    "synchronous", "temp_store", "trusted_schema", "user_version", "writable_schema",
};

std::int64_t flag(bool on) { return on ? 1 : 0; }

}  // namespace

// Returns the table's own entry or a literal, never the argument, so the view stays valid after
// the caller's string is gone.
std::optional<std::string_view> value_column(std::string_view name) {
  if (name == "busy_timeout") return "timeout";
  if (name == "default_cache_size") return "cache_size";
  for (std::string_view known : kValueNames)
    if (known == name) return known;
  return std::nullopt;
}

// The log's policy has the last word. The number stored by set_synchronous is answered only while
// it still maps to that policy: a stored 3 with policy 2 answers 3, but if the policy has since
// become 1, the answer is 1. The comparison relies on Off, Normal and Full having the values 0, 1
// and 2.
std::int64_t effective_synchronous(DatabaseState& db) {
  const std::int64_t policy = static_cast<std::int64_t>(db.storage().wal().synchronous());
  const auto& values = db.settings().setting_values;
  const auto it = values.find("synchronous");
  if (it == values.end()) return policy;
  const std::int64_t stored = it->second;
  const std::int64_t as_policy = stored == 0 ? 0 : stored == 1 ? 1 : 2;
  return as_policy == policy ? stored : policy;
}

std::int64_t busy_timeout(DatabaseState& db) {
  const std::int64_t set = db.settings().busy_timeout;
  // A negative setting means that none was made, and the pool's default wait applies.
  return set >= 0 ? set : static_cast<std::int64_t>(pool::file::default_busy_millis());
}

// The negative sign marks KiB, the same convention set_cache_size reads. A pool of 1000 frames
// with 4096-byte pages answers -4000.
std::int64_t default_cache_size(DatabaseState& db) {
  if (db.settings().cache_size) return *db.settings().cache_size;
  const std::uint64_t page = std::max<std::uint64_t>(db.database().page_size(), 1);
  const std::uint64_t frames = db.database().pool().frame_total();
  // The product is held at the largest 64-bit value instead of wrapping. Testing frames first
  // avoids dividing by zero, and after the division by 1024 the result fits a signed integer, so
  // it can be negated.
  const std::uint64_t bytes = frames != 0 && page > UINT64_MAX / frames ? UINT64_MAX : page * frames;
  return -static_cast<std::int64_t>(bytes / 1024);
}

// Other code depends on these exact names: wal_checkpoint_rows counts pages only for "wal", and
// journal_mode compares a requested mode with the answer.
std::string_view journal_mode_name(const DatabaseState& db) {
  // The engine always writes through its log; a database in memory keeps it in memory.
  return db.memory() ? "memory" : "wal";
}

// An empty optional tells the caller that the name has no reading form. Rows take their column
// from value_column, so busy_timeout answers under "timeout".
Result<std::optional<Outcome>> value_pragma(DatabaseState& db, std::string_view name, Prefix prefix) {
  const std::optional<std::string_view> column = value_column(name);
  if (!column) return std::optional<Outcome>();
  const std::string col(*column);
  const EngineSettings& s = db.settings();
  auto row = [&](std::int64_t value) { return std::optional<Outcome>(integer_row(col, value)); };
  auto text = [&](std::string_view value) { return std::optional<Outcome>(outcomes::text_row(col, value)); };
  // These values belong to one database file, so the prefix decides which one is read. auto_vacuum
  // joins them only when the prefix names a database other than main; otherwise it is read from
  // main further down.
  if (name == "application_id" || name == "user_version" || name == "freelist_count" || name == "page_count" ||
      name == "schema_version" || (name == "auto_vacuum" && prefix && *prefix != 0)) {
    QV_TRY(pool::Database * store, pragma_database(db, prefix));
    const pool::Meta& meta = store->meta();
    if (name == "application_id") return row(static_cast<std::int32_t>(meta.application_id));
    if (name == "user_version") return row(static_cast<std::int32_t>(meta.user_version));
    if (name == "freelist_count") return row(static_cast<std::int64_t>(store->free_pages()));
    if (name == "page_count") return row(static_cast<std::int64_t>(store->page_count()));
    if (name == "schema_version") return row(static_cast<std::int32_t>(meta.schema_version));
    // Only auto_vacuum is left at this point, as every other name let into the block has returned.
    return row(meta.auto_vacuum);
  }
  if (name == "analysis_limit") return row(s.analysis_limit);
  if (name == "auto_vacuum") return row(db.database().meta().auto_vacuum);
  if (name == "automatic_index") return row(flag(s.automatic_index));
  if (name == "busy_timeout") return row(busy_timeout(db));
  if (name == "cache_size" || name == "default_cache_size") return row(default_cache_size(db));
  if (name == "data_version") return row(1);
  if (name == "defer_foreign_keys") return row(flag(s.defer_foreign_keys));
  if (name == "encoding") return text("UTF-8");
  if (name == "foreign_keys") return row(flag(s.foreign_keys));
  if (name == "ignore_check_constraints") return row(flag(s.ignore_check_constraints));
  if (name == "journal_mode") return text(journal_mode_name(db));
  if (name == "legacy_alter_table") return row(flag(s.legacy_alter_table));
  if (name == "locking_mode") return text(s.exclusive_locking ? "exclusive" : "normal");
  if (name == "max_page_count") return row(s.max_page_count);
  if (name == "page_size") return row(static_cast<std::int64_t>(db.database().page_size()));
  if (name == "query_only") return row(flag(s.query_only));
  if (name == "recursive_triggers") return row(flag(s.recursive_triggers));
  if (name == "secure_delete") return row(s.secure_delete);
  if (name == "synchronous") return row(effective_synchronous(db));
  if (name == "temp_store") return row(s.temp_store);
  if (name == "trusted_schema") return row(flag(s.trusted_schema));
  if (name == "writable_schema") return row(flag(s.writable_schema));
  // Not reached while each entry of kValueNames has its branch. A listed name without one would be
  // reported as not handled.
  return std::optional<Outcome>();
}

}  // namespace qv::engine::pragma
