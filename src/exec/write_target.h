#pragma once
// The write side of the database as one write statement sees it. The engine
// lends a WriteTarget for the length of a statement: the trees of the tables
// it writes with their database and change log, each table's slot layout, the
// statement's change counters and the places where work waits for the end of
// the statement (foreign-key checks, writes into virtual tables). A RowSpace
// holds the numbered value slots in which a write evaluates its expressions
// against the rows it handles; a recursive common table expression evaluates
// its steps in one too, so this sits at exec's top, below plan/ and write/.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exec/expr/tree.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "sql/bound/bound.h"
#include "sql/bound/bound_statement.h"
#include "sql/plan/levers.h"
#include "tree/tree.h"

namespace qv::exec::dml {

using Row = tree::OwnedRow;

// The open trees of a statement, by tree id.
class Trees {
 public:
  virtual ~Trees() = default;
  virtual const tree::PagedTree* get(std::uint32_t tree_id) = 0;
  virtual tree::PagedTree* get_mut(std::uint32_t tree_id) = 0;
};

// What parts_for answers for one tree id, valid for one tree operation.
struct WriteParts {
  pool::Database* database = nullptr;
  Trees* trees = nullptr;
  tree::TreeLog* log = nullptr;
};

struct Counters {
  std::int64_t changes = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> last_insert_rowid;
};

// A write into a virtual table that a trigger program asks for; the engine
// applies them after the statement's own rows.
// One row change of a tree whose changes the target captures: a stored row
// removed, or a row written under a key no stored row holds (a row written
// over the stored row of its key comes after that row's removal).
struct CapturedChange {
  std::uint32_t tree_id = 0;
  bool removed = false;
  Row row;
};

struct ModuleWrite {
  sql::BoundStatement statement;   // the trigger step, NEW and OLD already substituted
  physical::params::Params params;  // a copy of the step's parameters
  std::optional<std::vector<Row>> rows;  // the rows an INSERT ... SELECT produced
};

class WriteTarget {
 public:
  virtual ~WriteTarget() = default;
  virtual Result<WriteParts> parts_for(std::uint32_t tree_id) = 0;
  virtual std::shared_ptr<const TreeLayout> layout(std::uint32_t tree_id) = 0;
  virtual void add_changes(std::uint32_t count) = 0;
  virtual void set_last_insert_rowid(std::int64_t rowid) = 0;
  virtual Counters counters() = 0;
  virtual bool defer_key_check(std::string_view identity, bool top_level) = 0;
  virtual void set_immediate_key_checks(bool on) = 0;
  virtual TreeCatalog& catalog() = 0;
  // Whether the tree's row changes are handed to `capture`, in the order they
  // happen, whichever statement, trigger or conflict resolution makes them.
  virtual bool captures(std::uint32_t tree_id) = 0;
  virtual void capture(CapturedChange) {}
  virtual Result<void> defer_module_write(ModuleWrite request) = 0;
  // Whether the connection's recursive_triggers is on: rows REPLACE removes
  // then fire every DELETE trigger, not only the foreign-key ones.
  virtual bool recursive_triggers() { return false; }
};

namespace target {

// Forwards parts_for, layout and catalog to a target it borrows; it is asked
// for nothing else.
class Borrowed final : public WriteTarget {
 public:
  explicit Borrowed(WriteTarget& inner) : inner_(&inner) {}
  Result<WriteParts> parts_for(std::uint32_t tree_id) override { return inner_->parts_for(tree_id); }
  std::shared_ptr<const TreeLayout> layout(std::uint32_t tree_id) override { return inner_->layout(tree_id); }
  TreeCatalog& catalog() override { return inner_->catalog(); }
  void add_changes(std::uint32_t) override {}
  void set_last_insert_rowid(std::int64_t) override {}
  Counters counters() override { return {}; }
  bool defer_key_check(std::string_view, bool) override { return false; }
  void set_immediate_key_checks(bool) override {}
  bool captures(std::uint32_t) override { return false; }
  Result<void> defer_module_write(ModuleWrite) override { return {}; }

 private:
  WriteTarget* inner_;
};

// Code 21 with "no layout imported for {table}" / "no tree imported for {table}".
DbError no_layout_error(const TableInfo& table);
DbError no_tree_error(const TableInfo& table);

Result<std::shared_ptr<const TreeLayout>> table_layout(WriteTarget& target, const TableInfo& table);
// A view: column i in slot i, no rowid.
std::shared_ptr<const TreeLayout> view_layout(const TableInfo& table);

// Whether the table's rows carry a rowid (in slot 0 of its layout).
inline bool has_rowid(const TableInfo& table) { return !table.without_rowid && table.kind == sql::TableKind::Table; }

// The stored row under the key, absent when the tree is not open or holds none.
Result<std::optional<Row>> read_row(WriteTarget& target, std::uint32_t tree_id, std::span<const OwnedDatum> key);
// Whether the tree holds a live row under exactly that key.
Result<bool> key_present(WriteTarget& target, std::uint32_t tree_id, std::span<const OwnedDatum> key);
// Whether two keys are one key of the tree, under its collations (0 and 0.0,
// or 'A' and 'a' under NOCASE, are).
Result<bool> same_tree_key(WriteTarget& target, std::uint32_t tree_id, std::span<const OwnedDatum> a,
                           std::span<const OwnedDatum> b);
// The largest live rowid of a rowid table's tree, 0 when none.
Result<std::int64_t> largest_rowid(WriteTarget& target, std::uint32_t tree_id);

// The key values of a row: its first key_columns slots.
std::vector<OwnedDatum> key_of(const TreeLayout& layout, std::span<const OwnedDatum> row);

}  // namespace target

// What a schema expression a write evaluates is part of, as SQLite names it
// when such an expression reads the clock (RowSpace::compile).
inline constexpr std::string_view kInGeneratedColumn = "a generated column";
inline constexpr std::string_view kInIndex = "an index";
inline constexpr std::string_view kInCheck = "a CHECK constraint";

// The value slots of one write statement: one block of the table's width per
// source (the statement's own row, the excluded row of an upsert), compiled
// and evaluated over one-row batches that borrow the rows' values.
class RowSpace {
 public:
  RowSpace(std::vector<sql::SourceId> sources, std::shared_ptr<const TreeLayout> layout, bool without_rowid);

  // `pure_use` names what the expression is part of when it must have one
  // value for a row ("a generated column", "an index", "a CHECK
  // constraint"): a date and time call in it that reads the clock fails.
  Result<expr::tree::EvalPtr> compile(const sql::BoundExpr& expr, physical::params::Params& params,
                                      TreeCatalog& catalog, std::string_view pure_use = {}) const;
  // Every subquery of the expressions (each once, with those of earlier
  // calls), answered per evaluated row: its references to the sources'
  // blocks become parameters read from the row (through target::slot_of).
  // One that reads no outer row keeps its first answer until the next run,
  // unless it reads the table of `written_root` (RETURNING's, which see each
  // row's change). Called before the expressions are compiled.
  Result<void> with_subqueries(std::span<const sql::BoundExpr* const> expressions,
                               std::optional<std::uint32_t> written_root, sql::Levers levers = {});
  // The catalog and parameters the subqueries run under for this run; every
  // kept answer is forgotten.
  void use_run(TreeCatalog& catalog, physical::params::Params& params) const;
  // The value over the given source rows, one per block; missing rows and
  // values read NULL.
  Result<OwnedDatum> evaluate(const expr::tree::Eval& eval, std::span<const Row* const> rows) const;
  Result<OwnedDatum> evaluate_on(const expr::tree::Eval& eval, const Row& row) const;
  // The value over the first source's row given as values it borrows.
  Result<OwnedDatum> evaluate_values(const expr::tree::Eval& eval, std::span<const Datum> row) const;
  Result<OwnedDatum> evaluate_empty(const expr::tree::Eval& eval) const;

  std::uint64_t width() const { return width_; }
  const TreeLayout& layout() const { return *layout_; }
  const std::shared_ptr<const TreeLayout>& layout_handle() const { return layout_; }

 private:
  struct Subqueries;
  // The slots hold the rows' values, or those of `values` in the first block.
  Result<OwnedDatum> evaluate_slots(const expr::tree::Eval& eval, std::span<const Row* const> rows,
                                    std::span<const Datum> values) const;
  // Whether the expression reads the answers of subqueries over the row.
  bool reads_answers(const expr::tree::Eval& eval) const;
  std::vector<sql::SourceId> sources_;
  std::shared_ptr<const TreeLayout> layout_;
  std::uint64_t width_ = 0;
  bool without_rowid_ = false;
  std::shared_ptr<Subqueries> subqueries_;  // shared by copies; its answers change as rows are evaluated
};

namespace target {
// Where a row space's row holds a source's column (none: the rowid) for a
// subquery reading it: the source's block, then the layout's slot; none for
// a source the space does not hold or a column the layout does not store.
std::optional<std::uint64_t> slot_of(const TreeLayout& layout, std::span<const sql::SourceId> sources,
                                     bool without_rowid, sql::SourceId source, std::optional<sql::ColumnNumber> column);
}  // namespace target

// The truth of a stored CHECK or partial-index predicate value: false for 0,
// 0.0 and a text or blob whose numeric value is 0 (or that is not numeric).
bool declared_false(const Datum& value);
// The truth of a WHERE-like condition: NULL and zero values are false.
bool holds_true(const Datum& value);

}  // namespace qv::exec::dml
