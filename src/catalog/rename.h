#pragma once
// Renaming tables and columns, and adding and dropping columns, as edits of
// stored CREATE texts: the spans of the tokens concerned are replaced and
// every other byte is copied unchanged. Every changed text is checked with
// `reparsed` before it is stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::rename {

// "name" with every inner double quote doubled.
std::string quoted(std::string_view name);

// Appends a column definition or table constraint before the ")" that closes
// the column list; CORRUPT "a CREATE TABLE with no column list" without one.
Result<std::string> add_column(std::string_view sql, std::string_view definition);
// Adds a column definition after the last column, ahead of the table
// constraints when there are any.
Result<std::string> add_column_definition(std::string_view sql, std::string_view definition);
// Removes the column at `position` (0-based) with its separating comma.
Result<std::string> drop_column(std::string_view sql, std::uint32_t position);

// Rewrites every mention of table `old_name` as the quoted `new_name`;
// REFERENCES targets only when `foreign_key_targets`, names inside bodies
// (FROM, JOIN, INTO, UPDATE, qualifiers) only when `body_references`.
Result<std::string> rewrite_table(std::string_view sql, std::string_view old_name, std::string_view new_name,
                                  bool foreign_key_targets, bool body_references);

enum class EntryKind : std::uint8_t { Table = 0, Index = 1, View = 2, Trigger = 3 };

// One table of the database and its column names, all lower-cased.
struct TableColumns {
  std::string table;
  std::vector<std::string> columns;
};

struct ColumnRename {
  std::string table;       // the altered table, lower-cased
  std::string old_column;  // lower-cased
  std::string new_column;  // as it is to be written
  std::vector<TableColumns> tables;
  bool always_quote = false;
};

// Rewrites the references to the renamed column in one entry's text.
// `entry_table` is the entry's own table, lower-cased.
Result<std::string> rewrite_column(std::string_view sql, EntryKind kind, std::string_view entry_table,
                                   bool is_altered_table, const ColumnRename& rename);

// The distinct lower-cased names that follow FROM, JOIN, INTO, ON or UPDATE.
std::vector<std::string> referenced_tables(std::string_view sql);

// The text itself when it parses as CREATE TABLE, INDEX, VIEW or TRIGGER;
// CORRUPT otherwise.
Result<std::string> reparsed(std::string sql);

}  // namespace qv::rename
