#pragma once
// The pragma families' name tables, shared by the dispatcher and the
// handlers: which names each family answers and with which columns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state.h"

namespace qv::engine::pragma {

// How a compatibility setting reads its argument.
enum class SettingKind : std::uint8_t {
  Boolean = 0, MmapSize = 1, WalAutocheckpoint = 2, JournalSizeLimit = 3, Threads = 4, SoftHeapLimit = 5,
  HardHeapLimit = 6, CacheSpill = 7,
};

// A setting SQLite programs set and read back that nothing else here reads.
struct CompatSetting {
  std::string_view name;
  std::int64_t fallback = 0;  // the value until one is set
  SettingKind kind = SettingKind::Boolean;
};

// The setting of exactly that name; none for any other.
const CompatSetting* compat_setting(std::string_view name);
// Its value as set, else its default.
std::int64_t compat_value(const DatabaseState& db, const CompatSetting& setting);

// Whether query_pragma answers the name.
bool is_row_pragma(std::string_view name);
// The column of a value pragma's reading form; none for a name that is not one.
std::optional<std::string_view> value_column(std::string_view name);
// The columns a setting pragma answers with, with or without an argument;
// none for a name that is not one.
std::optional<std::vector<std::string>> setting_columns(std::string_view name, bool argued);

}  // namespace qv::engine::pragma

namespace qv::engine::pragma {

// cache_size's reading: as set, else minus the pool's size in KiB.
std::int64_t default_cache_size(DatabaseState& db);
// The journal mode's name.
std::string_view journal_mode_name(const DatabaseState& db);

}  // namespace qv::engine::pragma
