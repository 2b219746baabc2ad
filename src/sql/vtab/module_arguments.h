#pragma once
// What a virtual-table module is given when one of its tables is created or
// connected: the module, database and table names, the arguments written in
// CREATE VIRTUAL TABLE, and the table's shadow tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sql::vtab {

// One shadow table, named by its suffix (`data` for the table `t_data`) and
// rooted at a tree id.
struct ShadowTable {
  std::string name;
  std::uint32_t root = 0;
  friend bool operator==(const ShadowTable&, const ShadowTable&) = default;
};

struct ModuleArguments {
  std::string module;
  std::string database;
  std::string table;
  std::vector<std::string> arguments;
  std::vector<ShadowTable> shadow_tables;

  // The root of the first shadow table whose name equals `name` byte for
  // byte; none when there is none (the caller reports it missing as CORRUPT).
  std::optional<std::uint32_t> shadow(std::string_view name) const;

  friend bool operator==(const ModuleArguments&, const ModuleArguments&) = default;
};

}  // namespace qv::sql::vtab
