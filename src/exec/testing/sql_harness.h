#pragma once
// A database for executor tests: tables from CREATE texts, one paged tree per
// table on a memory file system, rows inserted with their columns'
// affinities, and SELECT texts parsed, bound, planned and run through the
// executor. Its TreeCatalog is the stand-in for the engine's.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/snapshot.h"
#include "exec/physical/catalog.h"
#include "exec/physical/params.h"
#include "exec/physical/run.h"
#include "tree/testing/tree_fixture.h"

namespace qv::exec::testing {

class TestCatalog : public TreeCatalog {
 public:
  struct Entry {
    std::unique_ptr<tree::PagedTree> tree;
    std::shared_ptr<const TreeLayout> layout;
  };
  // Counts the asks: a run builds a sort only after asking for the spill.
  std::shared_ptr<spill::Spill> spill() override {
    ++spill_asks;
    return spill_;
  }
  pool::Pool* pool_for(std::uint64_t tree_id) override { return entries.contains(tree_id) ? pool : nullptr; }
  tree::PagedTree* tree(std::uint64_t tree_id) override;
  std::shared_ptr<const TreeLayout> layout(std::uint64_t tree_id) override;
  expr::tree::ScalarBody user_scalar(std::string_view name, std::int32_t args) override;
  bool user_scalar_is_deterministic(std::string_view name, std::int32_t args) override;
  expr::tree::AggregateBody user_aggregate(std::string_view, std::int32_t) override { return nullptr; }
  bool case_sensitive_like() override { return case_sensitive; }
  // Scripted rows of virtual tables, by name: a function of the argument values.
  Result<std::optional<RowSet>> virtual_rows_supplied(const VirtualCall& call,
                                                      std::span<const OwnedDatum> arguments) override;
  std::map<std::string, std::function<RowSet(std::span<const OwnedDatum>)>> virtual_rows;
  std::vector<VirtualCall> virtual_calls;  // every call, in order

  pool::Pool* pool = nullptr;
  std::map<std::uint64_t, Entry> entries;
  std::map<std::string, expr::tree::ScalarBody> functions;  // by lower-case name
  std::shared_ptr<spill::Spill> spill_;
  bool case_sensitive = false;
  std::size_t spill_asks = 0;
};

class SqlHarness {
 public:
  explicit SqlHarness(const std::vector<std::string>& creates, std::uint32_t page_size = 8192);

  // Inserts one row given in table column order; each value takes its column's affinity.
  Result<void> insert(std::string_view table, std::vector<Value> row);
  // Parses, binds, lowers correlated IN, plans and runs one SELECT.
  Result<physical::run::RunOutput> query(std::string_view sql);
  // Whether query() lowers correlated IN subqueries to EXISTS probes first.
  bool lower_correlated_in = true;

  // The plan of the last query, as EXPLAIN QUERY PLAN describes it.
  const std::vector<std::string>& last_plan() const { return last_plan_; }
  TestCatalog& catalog() { return catalog_; }
  physical::params::Params& params() { return params_; }
  const CatalogSnapshot& schema() const { return schema_; }

 private:
  tree::testing::TreeFixture fixture_;
  tree::testing::CheckedLog log_;
  CatalogSnapshot schema_;
  TestCatalog catalog_;
  physical::params::Params params_;
  std::map<std::uint64_t, std::int64_t> highest_rowid_;
  std::vector<std::string> last_plan_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> indexes_;  // table root -> its index trees

  // Adds or removes the index entries of one stored table row.
  Result<void> index_entries(std::uint64_t table_root, std::span<const OwnedDatum> row, bool add);
};

}  // namespace qv::exec::testing
