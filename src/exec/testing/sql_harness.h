#pragma once
// A database for executor tests: tables from CREATE texts, one paged tree per
// table and index on a memory file system, rows inserted with their columns'
// affinities (the entries of partial and expression indexes computed by a
// query), and SELECT texts parsed, bound, planned and run through the
// executor. Its TreeCatalog is the stand-in for the engine's.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/snapshot.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "exec/plan/run.h"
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
  // The table's indexes of plain columns over every row, when `answer_covering`.
  std::vector<std::uint64_t> covering_candidates(std::uint64_t table_tree) override;
  // A virtual table's rows, given in table column order, pushed with the columns read.
  Result<bool> virtual_cursor(const sql::TableInfo& table, const sql::AccessPath& access,
                              physical::params::Params& params, const sql::ColumnUse& columns,
                              ops::collect::Sink& sink) override;
  Result<bool> scripted_cursor(const sql::TableInfo& table, const sql::AccessPath& access,
                               physical::params::Params& params, const sql::ColumnUse& columns,
                               ops::collect::Sink& sink);
  // The first k of an index's rowids, best first; counts the asks.
  Result<std::optional<std::vector<std::int64_t>>> vector_candidates(std::string_view index, std::uint64_t table_tree,
                                                                     const Value& query, std::uint64_t k) override;
  // Scripted rows of virtual tables a lateral call names, by name: a function
  // of the argument values, which may fail as a module does. A scan of such
  // a table that reads no earlier row (and has no fixed rows) asks it once
  // with its constraints' values.
  Result<std::optional<RowSet>> virtual_rows_supplied(const VirtualCall& call,
                                                      std::span<const OwnedDatum> arguments) override;
  std::map<std::string, std::function<Result<RowSet>(std::span<const OwnedDatum>)>> lateral_rows;
  std::vector<VirtualCall> virtual_calls;  // every call, in order

  pool::Pool* pool = nullptr;
  std::map<std::uint64_t, Entry> entries;
  std::map<std::string, expr::tree::ScalarBody> functions;  // by lower-case name
  std::shared_ptr<spill::Spill> spill_;
  bool case_sensitive = false;
  std::size_t spill_asks = 0;
  std::map<std::string, RowSet> virtual_tables;               // by lower-case name
  std::map<std::string, std::vector<std::int64_t>> vectors;   // by index name
  std::vector<std::uint64_t> vector_asks;                     // the k of each ask
  std::map<std::uint64_t, std::size_t> tree_asks;             // by tree id
  std::map<std::uint64_t, std::vector<std::uint64_t>> covering;  // by table tree
  bool answer_covering = true;
};

// Enters one empty tree per table of the schema in the catalog, and per
// index the layout and, when `own_tree` answers true for it, a tree.
void build_trees(TestCatalog& catalog, tree::testing::TreeFixture& fixture, const CatalogSnapshot& schema,
                 const std::function<bool(const sql::TableInfo&, const sql::IndexInfo&)>& own_tree);

class SqlHarness {
 public:
  explicit SqlHarness(const std::vector<std::string>& creates, std::uint32_t page_size = 8192);

  // Inserts one row given in table column order; each value takes its column's affinity.
  Result<void> insert(std::string_view table, std::vector<Value> row);
  // Parses, binds, lowers correlated IN, plans and runs one SELECT.
  Result<physical::run::RunOutput> query(std::string_view sql);
  // The plan of one SELECT, parsed, bound and planned as query does.
  Result<sql::PhysicalPlan> plan(std::string_view sql);
  // Whether query() lowers correlated IN subqueries to EXISTS probes first.
  bool lower_correlated_in = true;
  // The planner's levers for plan() and query().
  sql::Levers levers;

  // The plan of the last query, as EXPLAIN QUERY PLAN describes it.
  const std::vector<std::string>& last_plan() const { return last_plan_; }
  TestCatalog& catalog() { return catalog_; }
  physical::params::Params& params() { return params_; }
  const CatalogSnapshot& schema() const { return schema_; }
  // Adds a virtual table of no database that statements name as a
  // table-valued function; its rows come from the catalog's scripted answers.
  void add_eponymous(sql::TableInfo table);

 private:
  tree::testing::TreeFixture fixture_;
  tree::testing::CheckedLog log_;
  CatalogSnapshot schema_;
  TestCatalog catalog_;
  physical::params::Params params_;
  std::map<std::uint64_t, std::int64_t> highest_rowid_;
  std::vector<std::string> last_plan_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> indexes_;  // table root -> its index trees
  // Table root -> its partial and expression indexes, whose entries a query computes.
  std::map<std::uint64_t, std::vector<const sql::IndexInfo*>> derived_;

  // Adds or removes the index entries of one stored table row.
  Result<void> index_entries(std::uint64_t table_root, std::span<const OwnedDatum> row, bool add);
  Result<void> change_entry(tree::PagedTree& index, std::span<const OwnedDatum> entry, bool add);
  // Adds or removes the partial and expression index entries of the stored row with that row id.
  Result<void> derived_entries(const sql::TableInfo& table, const OwnedDatum& rowid, bool add);
};

}  // namespace qv::exec::testing
