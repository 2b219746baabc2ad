#pragma once
// The catalog of one step of a recursive common table expression: the rows
// the previous step produced answer that expression's recursive_rows; trees,
// layouts, virtual tables' cursors, vector indexes' candidates and user
// functions come from the running statement's catalog. It has no spill
// target and no integrity answers, and reports LIKE as case-insensitive.

#include <cstdint>

#include "exec/catalog.h"

namespace qv::exec::physical::catalog {

class WithQueue final : public TreeCatalog {
 public:
  WithQueue(TreeCatalog& inner, const RowSet& queue, std::uint64_t cte) : inner_(inner), queue_(queue), cte_(cte) {}

  pool::Pool* pool_for(std::uint64_t tree_id) override { return inner_.pool_for(tree_id); }
  tree::PagedTree* tree(std::uint64_t tree_id) override { return inner_.tree(tree_id); }
  std::shared_ptr<const TreeLayout> layout(std::uint64_t tree_id) override { return inner_.layout(tree_id); }
  Result<bool> virtual_cursor(const TableInfo& table, const sql::AccessPath& access, params::Params& params,
                              const sql::ColumnUse& columns, ops::collect::Sink& sink) override {
    return inner_.virtual_cursor(table, access, params, columns, sink);
  }
  std::vector<std::uint64_t> covering_candidates(std::uint64_t table_tree) override {
    return inner_.covering_candidates(table_tree);
  }
  expr::tree::ScalarBody user_scalar(std::string_view name, std::int32_t args) override {
    return inner_.user_scalar(name, args);
  }
  bool user_scalar_is_deterministic(std::string_view name, std::int32_t args) override {
    return inner_.user_scalar_is_deterministic(name, args);
  }
  expr::tree::AggregateBody user_aggregate(std::string_view name, std::int32_t args) override {
    return inner_.user_aggregate(name, args);
  }
  Result<std::optional<std::vector<std::int64_t>>> vector_candidates(std::string_view index, std::uint64_t table_tree,
                                                                     const Value& query, std::uint64_t k) override {
    return inner_.vector_candidates(index, table_tree, query, k);
  }
  const RowSet* recursive_rows(std::uint64_t cte) override {
    return cte == cte_ ? &queue_ : inner_.recursive_rows(cte);
  }

 private:
  TreeCatalog& inner_;
  const RowSet& queue_;
  std::uint64_t cte_;
};

}  // namespace qv::exec::physical::catalog
