#pragma once
// A stand-in for the engine in module tests: it creates and connects tables
// (making their shadow tables in a memory store), plans and runs scans as the
// engine drives them (best_index, open, filter with the arguments in
// argument order, then eof/column/rowid/next, checking on each row every
// constraint the module did not take over), routes writes through `update`,
// and carries transaction events to every connected table in the engine's
// order: begin before the first write, sync then commit at COMMIT and before
// each SAVEPOINT, rollback, savepoint, release and rollback-to with their
// level. Queries get a host whose store refuses writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext/testing/memory_shadow_store.h"
#include "ext/vtab/module.h"

namespace qv::ext::testing {

class StoreHost final : public vtab::ModuleHost {
 public:
  explicit StoreHost(shadow::ShadowStore* store, std::optional<std::uint64_t> page_size = std::nullopt)
      : store_(store), page_size_(page_size) {}
  std::optional<std::uint64_t> page_size() const override { return page_size_; }
  shadow::ShadowStore* shadow_store() override { return store_; }

 private:
  shadow::ShadowStore* store_;
  std::optional<std::uint64_t> page_size_;
};

// One condition of a scan: column (-1 the rowid) op value.
struct Condition {
  std::int32_t column = 0;
  vtab::ConstraintOp op = vtab::ConstraintOp::Eq;
  Value value;
  bool usable = true;
};

struct ScanResult {
  vtab::IndexQuery plan;              // as best_index left it
  std::vector<std::int64_t> rowids;
  std::vector<std::vector<Value>> rows;  // every declared column
};

// Whether `left op right` holds, as the engine checks a constraint a module left to it.
bool condition_holds(const Value& left, vtab::ConstraintOp op, const Value& right);

class TestHost {
 public:
  TestHost() = default;
  explicit TestHost(std::optional<std::uint64_t> page_size) : page_size_(page_size) {}

  MemoryShadowStore& store() { return store_; }
  StoreHost write_host() { return StoreHost(&store_, page_size_); }
  StoreHost read_host() { return StoreHost(&store_.read_only_view(), page_size_); }

  // CREATE VIRTUAL TABLE: shadow tables made (a spec with a prefix adopts the
  // table of the host named `<prefix>_<suffix>`, failing with MISUSE "no such
  // table: <name>" when there is none), connect(create), then begin, sync and
  // commit on the new table.
  Result<vtab::VirtualTable*> create(const vtab::Module& module, std::string table,
                                     std::vector<std::string> arguments);
  // A table of the catalog connected again (connect(false)) over the shadow
  // tables `create` made, as on reopening; replaces the old instance.
  Result<vtab::VirtualTable*> reconnect(std::string_view table);
  // An eponymous table, as a table-valued function is connected.
  Result<std::unique_ptr<vtab::VirtualTable>> eponymous(const vtab::Module& module);
  // An ordinary table of the database, which specs with a prefix can adopt; its root.
  Result<std::uint32_t> create_plain_table(std::string name);
  // DROP TABLE: a virtual table goes with the shadow tables it owns (adopted
  // ones stay with their owners); an ordinary table goes alone. MISUSE
  // "no such table: <name>" when neither has the name.
  Result<void> drop(std::string_view name);
  // Whether the name (any case) is a shadow table some connected table owns.
  bool is_shadow_table(std::string_view name) const;
  // The root of the table of that name: an ordinary table or a shadow table some table owns.
  std::optional<std::uint32_t> root_of(std::string_view name) const;
  vtab::VirtualTable* table(std::string_view name);
  const vtab::ModuleArguments* arguments(std::string_view name) const;

  Result<std::optional<std::int64_t>> write(vtab::VirtualTable& table, const vtab::RowChange& change);
  Result<void> commit();
  Result<void> rollback();
  Result<void> savepoint(std::int32_t level);
  Result<void> release(std::int32_t level);
  Result<void> rollback_to(std::int32_t level);
  void external_change();

  // One scan of `table` under the read-only host.
  Result<ScanResult> scan(vtab::VirtualTable& table, const std::vector<Condition>& conditions,
                          const std::vector<vtab::IndexOrderTerm>& order_by = {});

 private:
  struct Connected {
    const vtab::Module* module = nullptr;
    vtab::ModuleArguments arguments;
    std::vector<vtab::ShadowTableSpec> specs;  // one per entry of the arguments' shadow tables
    std::unique_ptr<vtab::VirtualTable> table;
  };
  struct PlainTable {
    std::string name;
    std::uint32_t root = 0;
  };
  template <class Step>
  Result<void> every_table(Step step);

  MemoryShadowStore store_;
  std::optional<std::uint64_t> page_size_;
  std::vector<Connected> tables_;
  std::vector<PlainTable> plain_tables_;
  bool begun_ = false;
};

// A scan with conditions on the hidden columns only, as a table-valued
// function call f(a, b, ...) binds its arguments: the i-th argument to the
// i-th hidden column. NULL arguments are bound as they are.
Result<ScanResult> call_function(TestHost& host, vtab::VirtualTable& table, const std::vector<Value>& arguments,
                                 std::vector<Condition> more = {}, const std::vector<vtab::IndexOrderTerm>& order_by = {});

}  // namespace qv::ext::testing
