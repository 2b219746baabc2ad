#pragma once
// The contract between the engine and a virtual-table module: one shared
// `Module` per registered name, one `VirtualTable` per connected table (made
// by `Module::connect`) and one `VirtualCursor` per scan (made by
// `VirtualTable::open`). Most operations have a default body; a module
// overrides only what it needs. The engine is the only caller, always on the
// thread that runs the statement.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "ext/module_host.h"
#include "ext/shadow_table_spec.h"
#include "sql/declaration/declared_column.h"
#include "sql/vtab/index_query.h"
#include "sql/vtab/module_arguments.h"
#include "value/collation.h"
#include "value/value.h"

namespace qv::vtab {

using sql::DeclaredColumn;
using sql::vtab::ConstraintOp;
using sql::vtab::IndexConstraint;
using sql::vtab::IndexOrderTerm;
using sql::vtab::IndexQuery;
using sql::vtab::ModuleArguments;

// A table's columns as `connect` built them.
struct TableDeclaration {
  std::vector<DeclaredColumn> columns;
  bool without_rowid = false;
};

// What `filter` receives: best_index's number and text and one value per
// constraint it took, in argument-position order.
struct FilterRequest {
  std::int32_t index_number = 0;
  std::string index_string;
  std::vector<Value> arguments;
};

// What `update` receives.
struct RowDelete {
  Value rowid;
};
struct RowInsert {
  Value rowid;  // NULL when the statement gave none
  std::vector<Value> values;  // one per declared column
};
struct RowUpdate {
  Value old_rowid;
  Value new_rowid;
  std::vector<Value> values;
};
using RowChange = std::variant<RowDelete, RowInsert, RowUpdate>;

class VirtualCursor {
 public:
  virtual ~VirtualCursor() = default;
  // Discards any earlier result and positions on the first row of a new scan.
  virtual Result<void> filter(ModuleHost& host, const FilterRequest& request) = 0;
  virtual Result<void> next() = 0;
  // Past the last row; reads state only.
  virtual bool eof() const = 0;
  virtual Result<Value> column(ModuleHost& host, std::size_t index) = 0;
  virtual Result<std::int64_t> rowid() = 0;
  // An auxiliary function of the module on the current row. Default: "no such function: {name}".
  virtual Result<Value> auxiliary(ModuleHost& host, std::string_view name, const std::vector<Value>& arguments);
};

class VirtualTable {
 public:
  virtual ~VirtualTable() = default;
  virtual const TableDeclaration& declaration() const = 0;
  virtual Result<void> best_index(IndexQuery& query) = 0;
  virtual Result<std::unique_ptr<VirtualCursor>> open() = 0;
  // The rowid written, none for a delete. Default: "table may not be modified".
  virtual Result<std::optional<std::int64_t>> update(ModuleHost& host, const RowChange& change);
  virtual Result<void> begin(ModuleHost&) { return {}; }
  virtual Result<void> sync(ModuleHost&) { return {}; }
  virtual Result<void> commit(ModuleHost&) { return {}; }
  virtual Result<void> rollback(ModuleHost&) { return {}; }
  virtual Result<void> savepoint(ModuleHost&, std::int32_t) { return {}; }
  virtual Result<void> release(ModuleHost&, std::int32_t) { return {}; }
  virtual Result<void> rollback_to(ModuleHost&, std::int32_t) { return {}; }
  // A finding for the engine's integrity check, or none when sound.
  virtual Result<std::optional<std::string>> integrity(ModuleHost&) { return std::optional<std::string>{}; }
  virtual Collation column_collation(std::size_t) const { return Collation::Binary; }
  // The engine rebuilt its catalog view.
  virtual void catalog_changed() {}
  // Another process committed and the engine reloaded its catalogs.
  virtual void external_change() {}
  // Whether rollback_to brings back everything the table held at the mark,
  // what it wrote out since included: then the end of a statement need not
  // have it write out what it holds (a savepoint event is enough).
  virtual bool undoes_to_savepoints() const { return false; }
};

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  // Usable as a table-valued function without CREATE VIRTUAL TABLE.
  virtual bool eponymous() const { return false; }
  // CREATE VIRTUAL TABLE ... USING this module is allowed.
  virtual bool creatable() const { return true; }
  // Usable only from top-level SQL, never from a view, trigger or other schema object.
  virtual bool direct_only() const { return false; }
  virtual Result<std::vector<ShadowTableSpec>> shadow_tables(const ModuleArguments&) const {
    return std::vector<ShadowTableSpec>{};
  }
  virtual Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const = 0;
};

// The error of every write to a read-only table: ERROR, "table may not be modified".
DbError read_only();

// A module failure: MISUSE with the sentence as detail.
DbError module_error(std::string sentence);

}  // namespace qv::vtab
