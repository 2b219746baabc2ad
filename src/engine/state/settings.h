#pragma once
// EngineSettings: the settings statements consult, shared by every
// connection of a database: the limits, the foreign-key and query-only
// switches, and the values PRAGMA statements set and read. A plain value;
// the state holds one (DatabaseState::settings()).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/limits.h"

namespace qv::engine {

struct EngineSettings {
  Limits limits;
  bool foreign_keys = false;
  bool query_only = false;
  // ---- the values PRAGMA statements set and read
  std::map<std::string, std::int64_t, std::less<>> setting_values;  // settings kept by name
  std::optional<std::int64_t> cache_size;                           // none until set
  std::int64_t busy_timeout = -1;  // milliseconds; below 0 until the state is assembled
  std::int64_t analysis_limit = 0;
  std::int64_t max_page_count = 4294967294;
  std::int64_t temp_store = 0;
  std::uint32_t levers = 0;  // planner switches: 0x40 no automatic indexes, 0x80 reverse unordered selects
  bool defer_foreign_keys = false;
  bool exclusive_locking = false;
  std::uint8_t journal_mode = 1;  // 0 wal, 1 delete, 2 truncate, 3 persist, 4 memory, 5 off
  bool ignore_check_constraints = false;
  std::int64_t secure_delete = 0;  // 0, 1, or 2 (fast)
  std::uint8_t auto_vacuum = 0;
  bool automatic_index = true;
  bool writable_schema = false;
  bool recursive_triggers = false;
  bool legacy_alter_table = false;
  bool case_sensitive_like = false;
  bool defensive = false;
  bool trusted_schema = true;
};

}  // namespace qv::engine
