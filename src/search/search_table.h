#pragma once
// The module quorvandel_search and the table it connects: n declared columns,
// then the hidden columns named after the table, "k", "vector", "recall",
// "question" and "rank". Rows live in the table's shadow tables; searches run
// over the merge cache shared by the table and its cursors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ext/vtab/module.h"
#include "search/merge_cache.h"
#include "search/options.h"
#include "search/store.h"

namespace qv::search {

inline constexpr std::string_view kModuleName = "quorvandel_search";

class SearchModule final : public vtab::Module {
 public:
  std::string_view name() const override { return kModuleName; }
  bool eponymous() const override { return false; }
  bool creatable() const override { return true; }
  Result<std::vector<vtab::ShadowTableSpec>> shadow_tables(const vtab::ModuleArguments& arguments) const override;
  Result<std::unique_ptr<vtab::VirtualTable>> connect(const vtab::ModuleArguments& arguments, bool create) const override;
};

// The configuration rows a table read on its first query, shared with its cursors.
struct ConfigCell {
  std::optional<ConfigRows> rows;
};

// The six hidden column numbers for n declared columns, saturating.
struct HiddenColumns {
  explicit HiddenColumns(std::size_t n);
  std::int32_t table, k, vector, recall, question, rank;
};

class SearchTable final : public vtab::VirtualTable {
 public:
  SearchTable(Options options, store::Store store, std::string name, bool created);

  const vtab::TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(vtab::IndexQuery& query) override;
  Result<std::unique_ptr<vtab::VirtualCursor>> open() override;
  Result<std::optional<std::int64_t>> update(vtab::ModuleHost& host, const vtab::RowChange& change) override;
  Result<void> begin(vtab::ModuleHost& host) override;
  Result<void> sync(vtab::ModuleHost& host) override;
  Result<void> commit(vtab::ModuleHost& host) override;
  Result<void> rollback(vtab::ModuleHost& host) override;
  Result<void> rollback_to(vtab::ModuleHost& host, std::int32_t level) override;
  Result<std::optional<std::string>> integrity(vtab::ModuleHost& host) override;

  const Options& options() const { return options_; }
  const store::Store& store() const { return store_; }
  merge::Cache& cache() { return *cache_; }

 private:
  Result<void> insert_row(vtab::ModuleHost& host, std::int64_t id, const Row& row, bool replace);
  Result<void> record_change(vtab::ModuleHost& host, std::int64_t id, bool deleted, std::uint64_t digest);
  Result<void> delete_content_row(vtab::ModuleHost& host, std::int64_t id);
  Result<void> command(vtab::ModuleHost& host, const std::string& text);
  Result<void> rebuild(vtab::ModuleHost& host, bool compact);
  void end_transaction();

  Options options_;
  Options declared_;  // as parsed from the declaration at connect
  store::Store store_;
  std::string name_;
  vtab::TableDeclaration declaration_;
  std::shared_ptr<merge::Cache> cache_;
  std::shared_ptr<ConfigCell> config_;
  std::optional<std::int64_t> transaction_sequence_;
  bool created_ = false;
  bool dirty_ = false;
};

// The table's problems, joined with "; " (at most 20), or none.
Result<std::optional<std::string>> check_integrity(vtab::ModuleHost& host, const store::Store& store,
                                                   const Options& options);

std::unique_ptr<vtab::VirtualCursor> open_cursor(const Options& options, const store::Store& store,
                                                 std::shared_ptr<merge::Cache> cache,
                                                 std::shared_ptr<ConfigCell> config);

}  // namespace qv::search
