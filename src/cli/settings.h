#pragma once
// Reading and showing the shell's settings: the switch words, the backslash
// escapes of separators and null texts, the .show report, the file-system
// names the shell reports, the .dbconfig options and names by prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct Shell;

// No argument is on; "1", "on", "yes", "true" (ASCII case-insensitive) are on; all else off.
bool parse_switch(std::optional<std::string_view> argument);
// \a \b \f \n \r \t \v, \xHH (or \x+H), any other escaped character as itself.
std::string unescape(std::string_view text);

// The twelve lines of .show.
void show_settings(Shell& shell);

struct VfsEntry {
  std::string_view name;
  int version;
  int file_size;
  int longest_path;
};
const std::vector<VfsEntry>& vfs_list();
// .vfsinfo (four lines) or .vfsname (the name).
void show_vfs(Shell& shell, bool name_only);

// The switch of one of .dbconfig's four options; none for another name.
std::optional<bool> dbconfig_value(Shell& shell, std::string_view name);
// The name right-aligned in 19 columns, a space, the value.
std::string dbconfig_line(std::string_view name, std::string_view value);
// PRAGMA <name> read as a switch ("1" is on).
bool pragma_switch(Shell& shell, std::string_view name);
// PRAGMA <name> = on|off, answering whether it now reads back so.
bool set_pragma_switch(Shell& shell, std::string_view name, bool on);

// The names, in order, that begin with the lower-cased prefix.
std::vector<std::string> names_with_prefix(const std::vector<std::string>& names, std::string_view prefix);

}  // namespace qv::cli
