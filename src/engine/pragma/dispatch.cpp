// The PRAGMA dispatcher, the compatibility settings kept by name, and the
// column names a pragma answers with.
#include <algorithm>
#include <array>

#include "engine/errors.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/read_only.h"
#include "engine/pragma/tables.h"
#include "sql/declaration/declare.h"
#include "sql/pragma_registry.h"

namespace qv::engine::pragma {
namespace {

// run_pragma checks this list last: a name found here that no handler answered fails as not
// implemented, while a name outside it gives an empty outcome. The size is written out, so a new
// name needs a higher count; a count above the number of names would leave empty names at the end.
constexpr std::array<std::string_view, 67> kSqlitePragmaNames = {
    "analysis_limit", "application_id", "auto_vacuum", "automatic_index", "busy_timeout", "cache_size",
    "cache_spill", "case_sensitive_like", "cell_size_check", "checkpoint_fullfsync", "collation_list",
    "compile_options", "count_changes", "data_store_directory", "data_version", "database_list",
    "default_cache_size", "defer_foreign_keys", "empty_result_callbacks", "encoding", "foreign_key_check",
    "foreign_key_list", "foreign_keys", "freelist_count", "full_column_names", "fullfsync", "function_list",
    "hard_heap_limit", "ignore_check_constraints", "incremental_vacuum", "index_info", "index_list",
    "index_xinfo", "integrity_check", "journal_mode", "journal_size_limit", "legacy_alter_table", "locking_mode",
    "max_page_count", "mmap_size", "module_list", "optimize", "page_count", "page_size", "pragma_list",
    "query_only", "quick_check", "read_uncommitted", "recursive_triggers", "reverse_unordered_selects",
    "schema_version", "secure_delete", "short_column_names", "shrink_memory", "soft_heap_limit", "synchronous",
    "table_info", "table_list", "table_xinfo", "temp_store", "temp_store_directory", "threads", "trusted_schema",
    "user_version", "wal_autocheckpoint", "wal_checkpoint", "writable_schema",
};

// Each entry gives the name, the value answered while none is stored, and the kind, which picks
// how an argument is read and whether setting it answers a row.
constexpr std::array<CompatSetting, 16> kCompatSettings = {{
    {"cache_spill", 483, SettingKind::CacheSpill},
    {"cell_size_check", 0, SettingKind::Boolean},
    {"checkpoint_fullfsync", 0, SettingKind::Boolean},
    {"count_changes", 0, SettingKind::Boolean},
    {"empty_result_callbacks", 0, SettingKind::Boolean},
    {"full_column_names", 0, SettingKind::Boolean},
    {"fullfsync", 0, SettingKind::Boolean},
    {"hard_heap_limit", 0, SettingKind::HardHeapLimit},
    {"journal_size_limit", -1, SettingKind::JournalSizeLimit},
    {"mmap_size", 0, SettingKind::MmapSize},
    {"read_uncommitted", 0, SettingKind::Boolean},
    {"reverse_unordered_selects", 0, SettingKind::Boolean},
    {"short_column_names", 1, SettingKind::Boolean},
    {"soft_heap_limit", 0, SettingKind::SoftHeapLimit},
    {"threads", 0, SettingKind::Threads},
    {"wal_autocheckpoint", 1000, SettingKind::WalAutocheckpoint},
}};

// The ceiling for mmap_size, 65536 below 2^31.
constexpr std::int64_t kMaxMmap = 2147418112;

// Whether the setting form answers a row (the boolean kinds answer nothing).
bool answers_a_row(SettingKind kind) { return kind != SettingKind::Boolean && kind != SettingKind::CacheSpill; }

}  // namespace

std::span<const std::string_view> sqlite_pragma_names() { return kSqlitePragmaNames; }

// The name left out here stays in the full array, so run_pragma still recognises it.
std::vector<std::string_view> pragma_names() {
  std::vector<std::string_view> out;
  for (std::string_view name : kSqlitePragmaNames)
    if (name != "data_store_directory") out.push_back(name);
  return out;
}

// Matches the exact bytes, unlike the search by ignored case at the end of run_pragma. The pointer
// leads into a constant array, so it stays valid for the whole run.
const CompatSetting* compat_setting(std::string_view name) {
  for (const CompatSetting& setting : kCompatSettings)
    if (setting.name == name) return &setting;
  return nullptr;
}

// Only settings that were set have a stored value; the others answer the table's fallback, such as
// 1000 for wal_autocheckpoint.
std::int64_t compat_value(const DatabaseState& db, const CompatSetting& setting) {
  const auto& values = db.settings().setting_values;
  const auto it = values.find(setting.name);
  return it == values.end() ? setting.fallback : it->second;
}

Outcome integer_row(std::string column, std::int64_t value) {
  Outcome out;
  out.names.push_back(std::move(column));
  out.rows.push_back({tree::OwnedDatum::integer(value)});
  return out;
}

// Nullopt means the name is no compatibility setting and lets run_pragma go on. Without an
// argument the current value is read and nothing is stored; with one, the kind's rule turns the
// text into the value to store.
std::optional<Outcome> compat_pragma(DatabaseState& db, std::string_view name, const PragmaArgument& argument) {
  const CompatSetting* setting = compat_setting(name);
  if (!setting) return std::nullopt;
  const std::int64_t current = compat_value(db, *setting);
  const std::string column(setting->name);
  if (!has_argument(argument)) return integer_row(column, current);
  const std::string text = sql::declare::argument_text(argument);
  std::int64_t value = 0;
  switch (setting->kind) {
    case SettingKind::Boolean: value = sql::declare::sqlite_boolean(text, false) ? 1 : 0; break;
    // Clamped at both ends: an argument read as -5 is stored as 0, one read as 3000000000 as
    // 2147418112.
    case SettingKind::MmapSize: value = std::min(std::max<std::int64_t>(sql::declare::sqlite_integer(text).first, 0), kMaxMmap); break;
    case SettingKind::WalAutocheckpoint: value = std::max<std::int32_t>(sql::declare::sqlite_atoi(text), 0); break;
    case SettingKind::JournalSizeLimit: {
      value = sql::declare::sqlite_integer(text).first;
      // Every negative limit becomes -1, the same value as the fallback.
      if (value < 0) value = -1;
      break;
    }
    case SettingKind::Threads: {
      const auto [n, exact] = sql::declare::sqlite_integer(text);
      // An inexact or negative number changes nothing and answers the value in force.
      if (!exact || n < 0) return integer_row(column, current);
      // The mask comes before the cap: 12 is stored as 8, but 2147483648 (0x80000000) loses its
      // only set bit and is stored as 0.
      value = std::min<std::int64_t>(n & 0x7fffffff, 8);
      break;
    }
    case SettingKind::SoftHeapLimit: {
      const auto [n, exact] = sql::declare::sqlite_integer(text);
      if (!exact || n < 0) return integer_row(column, current);
      value = n;
      break;
    }
    case SettingKind::HardHeapLimit: {
      const auto [n, exact] = sql::declare::sqlite_integer(text);
      // Once set, this limit can only go down. With 1000 in force, 2000 answers 1000 and stores
      // nothing, while 500 is stored; 0 is refused, so the limit cannot be lifted this way. With 0
      // in force any positive number is taken.
      if (!exact || n <= 0 || (current != 0 && current <= n)) return integer_row(column, current);
      value = n;
      break;
    }
    case SettingKind::CacheSpill: {
      const std::optional<std::int32_t> n = sql::declare::sqlite_int32(text);
      // The fallback handed to the boolean reader is false only when the text reads as the integer
      // 0. What is stored is 483 or 0, never the number given.
      const bool fallback = !n || *n != 0;
      value = sql::declare::sqlite_boolean(text, fallback) ? 483 : 0;
      break;
    }
  }
  // Refused arguments have already returned, so only accepted values are stored.
  db.settings().setting_values.insert_or_assign(column, value);
  if (setting->name == "reverse_unordered_selects") {
    // `current` was read before the store above, so this sees a real flip: going from 0 to 1 drops
    // the cached plans, setting 1 again keeps them. Bit 0x80 of the levers must follow the stored
    // value, and the other bits are left alone.
    if ((value != 0) != (current != 0)) db.plans().clear();
    db.settings().levers = (db.settings().levers & ~0x80u) | (value != 0 ? 0x80u : 0u);
  }
  if (answers_a_row(setting->kind)) return integer_row(column, value);
  // An empty outcome, not nullopt: the setting was handled, and run_pragma must not go on to its
  // list of unimplemented names.
  return Outcome{};
}

Result<Outcome> run_pragma(DatabaseState& db, std::string_view name, const PragmaArgument& argument, Prefix prefix) {
  QV_TRY(std::optional<Outcome> rows, query_pragma(db, name, argument, prefix));
  if (rows) return std::move(*rows);
  if (!has_argument(argument)) {
    QV_TRY(std::optional<Outcome> value, value_pragma(db, name, prefix));
    if (value) return std::move(*value);
  }
  QV_TRY(std::optional<Outcome> set, setting_pragma(db, name, argument, prefix));
  if (set) return std::move(*set);
  if (std::optional<Outcome> compat = compat_pragma(db, name, argument)) return std::move(*compat);
  for (std::string_view known : kSqlitePragmaNames)
    if (sql::equals_ignoring_case(known, name))
      return fail(misuse_error("PRAGMA " + std::string(name) + " is not implemented by this engine"));
  return Outcome{};
}

std::vector<std::string> result_columns(std::string_view name, const PragmaArgument& argument) {
  if (is_row_pragma(name)) return sql::pragma_register::columns(name);
  const bool argued = has_argument(argument);
  if (!argued)
    if (std::optional<std::string_view> column = value_column(name)) return {std::string(*column)};
  if (std::optional<std::vector<std::string>> columns = setting_columns(name, argued)) return std::move(*columns);
  if (const CompatSetting* setting = compat_setting(name))
    if (!argued || answers_a_row(setting->kind)) return {std::string(setting->name)};
  return {};
}

}  // namespace qv::engine::pragma

namespace qv::engine::pragma {

// The flag is set before the dispatcher runs, and only when a transaction is open that is not an
// explicit batch.
Result<Outcome> run_bound_pragma(DatabaseState& db, const sql::BoundDirective::Pragma& pragma) {
  // The implicit batch a connection pragma runs in (when it runs in one)
  // ends no deferral with its commit.
  if (!db.in_explicit_batch() && db.batch().txn && is_connection_pragma(pragma.name))
    db.batch().keep_deferral_once = true;
  return run_pragma(db, pragma.name, pragma.argument, pragma.database);
}

}  // namespace qv::engine::pragma
