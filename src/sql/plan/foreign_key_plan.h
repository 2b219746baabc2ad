#pragma once
// Foreign keys enforced by generated SQL: for every ordinary table of a
// database, the triggers that check its own foreign keys (child side) and
// carry out the ON DELETE / ON UPDATE actions of the keys that point at it
// (parent side), parsed and kept in `TableInfo::foreign_key_triggers`; and the
// queries the engine runs itself: the rows that violate a key, the rows whose
// parent table is gone, and the statement that applies ON DELETE to every
// orphaned row at once.
//
// Every identifier in the generated texts is double-quoted with embedded
// double quotes doubled; table names in statement bodies carry the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "sql/bound/schema_info.h"

namespace qv::sql {

// The four generated triggers of a foreign key; the value orders them and
// the suffix ends the trigger's name.
enum class ForeignKeyTriggerKind : std::uint8_t { ChildInsert = 0, ChildUpdate = 1, ParentDelete = 2, ParentUpdate = 3 };

namespace foreign_key {

// Marks every foreign key of every table cyclic or not and rebuilds the
// `foreign_key_triggers` of every table of kind Table. Cannot fail: a parent
// that is missing or whose key is not unique leaves an entry with a fault.
void plan_schema(std::vector<TableInfo>& tables, std::string_view database, const Limits& limits);

// The parsed enforcement trigger of one kind; none when the key's columns do
// not resolve or the text does not parse.
std::optional<TriggerInfo> trigger_for(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                       ForeignKeyTriggerKind kind, std::string_view database, const Limits& limits);
// The text of that trigger, before parsing.
std::optional<std::string> trigger_text(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                        ForeignKeyTriggerKind kind, std::string_view database);

// The child rows (their rowids, NULL for a WITHOUT ROWID child) that violate the key.
std::optional<std::string> violation_query(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                           std::string_view database);
// The child rows with a non-NULL key, for a parent table that does not exist.
std::optional<std::string> orphan_query(const TableInfo& child, const ForeignKeyInfo& key, std::string_view database);
// The ON DELETE action applied to every child row whose parent row is
// missing; none for RESTRICT and NO ACTION.
std::optional<std::string> sweep_statement(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                           std::string_view database);

// Whether the parent columns of the key are the rowid alias, the primary key
// or the key of a UNIQUE index, under the columns' own collations.
bool parent_key_is_unique(const TableInfo& parent, const ForeignKeyInfo& key);
// The parent column names as written, or the parent's primary key when the
// clause names none; none when there is no such key.
std::optional<std::vector<std::string>> parent_columns(const ForeignKeyInfo& key, const TableInfo& parent);
// The names of the child columns; none when a position is past the columns.
std::optional<std::vector<std::string>> child_columns(const ForeignKeyInfo& key, const TableInfo& child);

// Appends the name as a double-quoted identifier.
void push_quoted(std::string_view name, std::string& out);
// The names quoted and joined with ", ".
std::string quoted_names(const std::vector<std::string>& names);
// "sqlite_fk_" + child + "_" + id + "_" + one of "ci", "cu", "pd", "pu".
std::string trigger_name(std::string_view child_folded, std::uint32_t id, ForeignKeyTriggerKind kind);

}  // namespace foreign_key
}  // namespace qv::sql
