#include "engine/pragma/read_only.h"

#include <algorithm>
#include <array>

#include "sql/bound/schema_info.h"
#include "sql/parser.h"

namespace qv::engine {
namespace {

// The pragmas that change only the connection, even with a value.
constexpr std::array<std::string_view, 57> kConnectionPragmas = {
    "analysis_limit", "automatic_index", "busy_timeout", "cache_size", "cache_spill", "case_sensitive_like",
    "cell_size_check", "checkpoint_fullfsync", "collation_list", "compile_options", "count_changes",
    "data_store_directory", "data_version", "database_list", "defensive", "defer_foreign_keys",
    "empty_result_callbacks", "foreign_key_check", "foreign_key_list", "foreign_keys", "freelist_count",
    "full_column_names", "fullfsync", "function_list", "hard_heap_limit", "ignore_check_constraints", "index_info",
    "index_list", "index_xinfo", "integrity_check", "journal_size_limit", "key", "legacy_alter_table",
    "locking_mode", "mmap_size", "module_list", "page_count", "pragma_list", "query_only", "quick_check",
    "read_uncommitted", "recursive_triggers", "reverse_unordered_selects", "secure_delete", "short_column_names",
    "shrink_memory", "soft_heap_limit", "synchronous", "table_info", "table_list", "table_xinfo", "temp_store",
    "temp_store_directory", "threads", "trusted_schema", "wal_autocheckpoint", "writable_schema",
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

bool pragma_is_read_only(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (text.size() - i < 6 || !sql::equals_ignoring_case(text.substr(i, 6), "pragma")) return false;
  i += 6;
  while (i < text.size() && blank(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && name_byte(text[i])) ++i;
  std::string_view name = text.substr(start, i - start);
  if (name.empty()) return false;
  // Drops everything through the last dot, so main.user_version is judged as user_version.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  while (i < text.size() && blank(text[i])) ++i;
  // Both spellings of an argument count, cache_size = 10 and cache_size(10); the value itself is
  // not looked at.
  const bool argued = i < text.size() && (text[i] == '=' || text[i] == '(');
  return pragma_only_reads(sql::fold_name(name), argued);
}

bool pragma_only_reads(std::string_view folded, bool argued) {
  // Tested before the argument, because these three are held to write even when bare: a plain
  // wal_checkpoint still folds the log.
  if (folded == "optimize" || folded == "wal_checkpoint" || folded == "incremental_vacuum") return false;
  // user_version passes as a read, user_version = 5 fails because the list lacks it, and
  // cache_size = 10 passes because the list has it.
  return !argued || is_connection_pragma(folded);
}

bool is_connection_pragma(std::string_view folded) {
  return std::find(kConnectionPragmas.begin(), kConnectionPragmas.end(), folded) != kConnectionPragmas.end();
}

namespace readonly {

bool admits(std::string_view text) {
  switch (sql::parser::classify_statement(text)) {
    case sql::StatementClass::Read:
    case sql::StatementClass::Empty: return true;
    case sql::StatementClass::Pragma: return pragma_is_read_only(text);
    default: return false;
  }
}

// Not the opposite of admits: transaction control does not write the file here, yet admits does
// not let it through.
bool writes_the_file(std::string_view text) {
  switch (sql::parser::classify_statement(text)) {
    case sql::StatementClass::Read:
    case sql::StatementClass::TransactionControl:
    case sql::StatementClass::Empty: return false;
    case sql::StatementClass::Pragma: return !pragma_is_read_only(text);
    // A class not named above counts as a write, so a newly added one is held back until it gets a
    // case.
    default: return true;
  }
}

}  // namespace readonly
}  // namespace qv::engine
