/*
 * Supplies the out-of-line parts of the statement records: typed access to the three boxed write
 * statements, and the text names of the enum codes. The accessors return null when the statement
 * is of another kind, so a caller can test and fetch in one step. Each name_of overload pairs one
 * enum with a table in the order of its codes, and both have to change together.
 */
#include "sql/statement.h"

#include <array>

namespace qv::sql {
// The pointer refers to the record inside the box, so it is valid only while the statement lives
// and its node is not replaced.
const sql::Insert* ParsedStatement::insert() const {
  const auto* box = std::get_if<Box<sql::Insert>>(&node);
  return box != nullptr ? box->get() : nullptr;
}

const sql::Update* ParsedStatement::update() const {
  const auto* box = std::get_if<Box<sql::Update>>(&node);
  return box != nullptr ? box->get() : nullptr;
}

const sql::Delete* ParsedStatement::del() const {
  const auto* box = std::get_if<Box<sql::Delete>>(&node);
  return box != nullptr ? box->get() : nullptr;
}

std::string_view name_of(ParsedStatement::Kind value) {
  static constexpr std::array<std::string_view, 24> kNames = {"Empty", "Select", "Insert", "Update", "Delete", "CreateTable", "CreateIndex", "CreateView", "CreateTrigger", "CreateVirtualTable", "Drop", "AlterTable", "Begin", "Commit", "Rollback", "Savepoint", "Release", "Pragma", "Attach", "Detach", "Vacuum", "Analyze", "Reindex", "Explain"};
  return enum_name(kNames, value);
}

std::string_view name_of(ConflictAction value) {
  static constexpr std::array<std::string_view, 5> kNames = {"Rollback", "Abort", "Fail", "Ignore", "Replace"};
  return enum_name(kNames, value);
}

std::string_view name_of(LimitClause value) {
  static constexpr std::array<std::string_view, 2> kNames = {"OrderBy", "Limit"};
  return enum_name(kNames, value);
}

// NoAction stands last because its code is 4, although it is the value the foreign key records
// start with.
std::string_view name_of(ForeignKeyAction value) {
  static constexpr std::array<std::string_view, 5> kNames = {"SetNull", "SetDefault", "Cascade", "Restrict", "NoAction"};
  return enum_name(kNames, value);
}

std::string_view name_of(ObjectKind value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Table", "Index", "View", "Trigger"};
  return enum_name(kNames, value);
}

std::string_view name_of(TriggerTime value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Before", "After", "InsteadOf"};
  return enum_name(kNames, value);
}

std::string_view name_of(TransactionBehaviour value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Deferred", "Immediate", "Exclusive"};
  return enum_name(kNames, value);
}

std::string_view name_of(InsertSource::Kind value) {
  static constexpr std::array<std::string_view, 2> kNames = {"Select", "DefaultValues"};
  return enum_name(kNames, value);
}

std::string_view name_of(ForeignKeyClauseItem::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"OnDelete", "OnUpdate", "Match"};
  return enum_name(kNames, value);
}

// Null names the explicit NULL constraint, not a missing value.
std::string_view name_of(ColumnConstraint::Kind value) {
  static constexpr std::array<std::string_view, 9> kNames = {"PrimaryKey", "NotNull", "Null", "Unique", "Check", "Default", "Collate", "References", "Generated"};
  return enum_name(kNames, value);
}

std::string_view name_of(TableConstraint::Kind value) {
  static constexpr std::array<std::string_view, 4> kNames = {"PrimaryKey", "Unique", "Check", "ForeignKey"};
  return enum_name(kNames, value);
}

// Here Delete comes before Insert, unlike the statement kinds above, where Insert is first.
std::string_view name_of(TriggerEvent::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Delete", "Insert", "Update"};
  return enum_name(kNames, value);
}

std::string_view name_of(AlterAction::Kind value) {
  static constexpr std::array<std::string_view, 8> kNames = {"RenameTo", "RenameColumn", "AddColumn", "DropColumn", "SetNotNull", "DropNotNull", "AddCheck", "DropConstraint"};
  return enum_name(kNames, value);
}

std::string_view name_of(PragmaValue::Kind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"None", "Value", "Name"};
  return enum_name(kNames, value);
}

}  // namespace qv::sql
