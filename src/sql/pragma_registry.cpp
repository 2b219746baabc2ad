#include "sql/pragma_registry.h"

#include <array>

#include "sql/bound/schema_info.h"

namespace qv::sql::pragma_register {
namespace {

using Cols = std::string_view;

constexpr std::array<Cols, 1> kBusyTimeout{"timeout"};
constexpr std::array<Cols, 2> kCollationList{"seq", "name"};
constexpr std::array<Cols, 1> kCompileOptions{"compile_options"};
constexpr std::array<Cols, 3> kDatabaseList{"seq", "name", "file"};
constexpr std::array<Cols, 1> kEncoding{"encoding"};
constexpr std::array<Cols, 1> kEncryption{"encryption"};
constexpr std::array<Cols, 4> kForeignKeyCheck{"table", "rowid", "parent", "fkid"};
// The order within each list is the order `columns` returns, so a row producer has to supply its
// values in the same order.
constexpr std::array<Cols, 8> kForeignKeyList{"id",       "seq",       "table", "from",
                                              "to",       "on_update", "on_delete", "match"};
constexpr std::array<Cols, 6> kFunctionList{"name", "builtin", "type", "enc", "narg", "flags"};
constexpr std::array<Cols, 3> kIndexInfo{"seqno", "cid", "name"};
constexpr std::array<Cols, 5> kIndexList{"seq", "name", "unique", "origin", "partial"};
// Begins with the three columns of kIndexInfo in the same order; keep the two lists in step.
constexpr std::array<Cols, 6> kIndexXinfo{"seqno", "cid", "name", "desc", "coll", "key"};
constexpr std::array<Cols, 1> kIntegrityCheck{"integrity_check"};
constexpr std::array<Cols, 1> kJournalMode{"journal_mode"};
constexpr std::array<Cols, 1> kLockingMode{"locking_mode"};
constexpr std::array<Cols, 1> kModuleList{"name"};
constexpr std::array<Cols, 1> kPragmaList{"name"};
constexpr std::array<Cols, 1> kQuickCheck{"quick_check"};
constexpr std::array<Cols, 6> kTableInfo{"cid", "name", "type", "notnull", "dflt_value", "pk"};
constexpr std::array<Cols, 6> kTableList{"schema", "name", "type", "ncol", "wr", "strict"};
// Repeats the six columns of kTableInfo and adds "hidden" at the end, so positions 0 to 5 mean the
// same in both.
constexpr std::array<Cols, 7> kTableXinfo{"cid",        "name", "type",  "notnull",
                                          "dflt_value", "pk",   "hidden"};
constexpr std::array<Cols, 1> kWalAutocheckpoint{"wal_autocheckpoint"};
constexpr std::array<Cols, 3> kWalCheckpoint{"busy", "log", "checkpointed"};

constexpr std::array<PragmaSpec, 71> kEntries{{
    {"analysis_limit", {}},
    {"application_id", {}},
    {"auto_vacuum", {}},
    {"automatic_index", {}},
    {"busy_timeout", kBusyTimeout},
    {"cache_size", {}},
    {"cache_spill", {}},
    {"case_sensitive_like", {}},
    {"cell_size_check", {}},
    {"checkpoint_fullfsync", {}},
    {"collation_list", kCollationList, false},
    {"compile_options", kCompileOptions, false},
    {"count_changes", {}},
    {"data_store_directory", {}},
    {"data_version", {}},
    {"database_list", kDatabaseList, false},
    {"default_cache_size", {}},
    {"defensive", {}},
    {"defer_foreign_keys", {}},
    {"empty_result_callbacks", {}},
    {"encoding", kEncoding},
    {"encryption", kEncryption, false},
    {"foreign_key_check", kForeignKeyCheck},
    {"foreign_key_list", kForeignKeyList},
    {"foreign_keys", {}},
    {"freelist_count", {}},
    {"full_column_names", {}},
    {"fullfsync", {}},
    {"function_list", kFunctionList, false},
    {"hard_heap_limit", {}},
    {"ignore_check_constraints", {}},
    {"incremental_vacuum", {}},
    {"index_info", kIndexInfo},
    {"index_list", kIndexList},
    {"index_xinfo", kIndexXinfo},
    {"integrity_check", kIntegrityCheck},
    {"journal_mode", kJournalMode},
    {"journal_size_limit", {}},
    {"key", {}},
    {"legacy_alter_table", {}},
    {"locking_mode", kLockingMode},
    {"max_page_count", {}},
    {"mmap_size", {}},
    {"module_list", kModuleList, false},
    {"optimize", {}},
    {"page_count", {}},
    {"page_size", {}},
    {"pragma_list", kPragmaList, false},
    {"query_only", {}},
    {"quick_check", kQuickCheck},
    {"read_uncommitted", {}},
    {"recursive_triggers", {}},
    {"rekey", {}},
    {"reverse_unordered_selects", {}},
    {"schema_version", {}},
    {"secure_delete", {}},
    {"short_column_names", {}},
    {"shrink_memory", {}},
    {"soft_heap_limit", {}},
    {"synchronous", {}},
    {"table_info", kTableInfo},
    {"table_list", kTableList},
    {"table_xinfo", kTableXinfo},
    {"temp_store", {}},
    {"temp_store_directory", {}},
    {"threads", {}},
    {"trusted_schema", {}},
    {"user_version", {}},
    {"wal_autocheckpoint", kWalAutocheckpoint},
    {"wal_checkpoint", kWalCheckpoint},
    {"writable_schema", {}},
}};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run and follows
// the table's order.
std::span<const PragmaSpec> entries() { return kEntries; }

std::optional<std::reference_wrapper<const PragmaSpec>> spec(std::string_view name) {
  // Only the asked name is folded, once before the loop; table names are compared as written.
  const std::string folded = fold_name(name);
  for (const PragmaSpec& entry : kEntries) {
    // Refers to the table entry itself, so callers may keep the reference. The search is linear
    // and does not depend on the table being sorted.
    if (entry.name == folded) return std::cref(entry);
  }
  return std::nullopt;
}

std::vector<std::string> columns(std::string_view name) {
  const auto entry = spec(name);
  if (!entry) return {};
  const PragmaSpec& found = entry->get();
  // Uses the table's spelling, not the caller's: "cache_size" has no list and gives the single
  // column "cache_size", whatever case was asked for.
  if (found.columns.empty()) return {std::string(found.name)};
  // The braces hold an iterator pair, not two elements, so each view is copied into its own
  // string: "wal_checkpoint" gives "busy", "log" and "checkpointed".
  return {found.columns.begin(), found.columns.end()};
}

}  // namespace qv::sql::pragma_register
