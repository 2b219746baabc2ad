#pragma once
// rtree, rtree_i32 and geopoly: virtual tables over boxes of one to five
// dimensions (geopoly: the bounding boxes of polygons in two),
// kept as a tree of fixed-size nodes in three shadow tables (node, rowid,
// parent) through the table's write buffer. Queries walk the tree, pruning
// boxes that miss the region the constraints describe; writes descend by
// least enlargement and split full nodes along the axis of greatest spread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"
#include "ext/vtab/rtree_buffer.h"
#include "ext/vtab/rtree_format.h"

namespace qv::vtab {

class RTreeModule final : public Module {
 public:
  RTreeModule(std::string name, bool integer, bool geopoly = false)
      : name_(std::move(name)), integer_(integer), geopoly_(geopoly) {}
  std::string_view name() const override { return name_; }
  bool eponymous() const override { return false; }
  bool creatable() const override { return true; }
  Result<std::vector<ShadowTableSpec>> shadow_tables(const ModuleArguments& arguments) const override;
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;

 private:
  std::string name_;
  bool integer_;
  bool geopoly_;
};

class RTreeTable final : public VirtualTable {
 public:
  RTreeTable(TableDeclaration declaration, std::string id_name, std::size_t d, std::size_t auxiliary_count,
             bool integer, bool geopoly, shadow::ShadowTables tables, bool needs_root);

  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;
  Result<std::optional<std::int64_t>> update(ModuleHost& host, const RowChange& change) override;
  Result<void> begin(ModuleHost& host) override;
  Result<void> sync(ModuleHost& host) override;
  Result<void> rollback(ModuleHost& host) override;
  Result<void> rollback_to(ModuleHost& host, std::int32_t level) override;
  Result<std::optional<std::string>> integrity(ModuleHost& host) override;
  // Another process may have changed the shadow tables: nothing cached holds.
  void external_change() override;

  Result<std::vector<double>> box_of(const std::vector<Value>& values) const;
  Result<void> delete_rowid(ModuleHost& host, std::int64_t rowid);
  Result<void> insert_entry(ModuleHost& host, const std::vector<double>& box, std::int64_t rowid);

  std::size_t dimensions() const { return d_; }
  const std::shared_ptr<rtree::RTreeBuffer>& buffer() const { return buffer_; }

 private:
  Result<void> insert_into_node(ModuleHost& host, std::int64_t n, rtree::RTreeEntry entry, std::size_t size,
                                std::size_t cap, bool is_row);
  Result<void> set_child_box(ModuleHost& host, std::int64_t parent, std::int64_t child, const std::vector<double>& box);
  Result<std::int64_t> new_rowid(ModuleHost& host);
  Result<void> check_unused(ModuleHost& host, std::int64_t rowid);
  void store_aux(std::int64_t rowid, const std::vector<Value>& values);

  TableDeclaration declaration_;
  std::string id_name_;
  std::size_t d_;
  std::size_t auxiliary_count_;
  bool integer_;
  bool geopoly_;
  shadow::ShadowTables tables_;
  bool needs_root_;
  std::shared_ptr<rtree::RTreeBuffer> buffer_;
};

class RTreeCursor final : public VirtualCursor {
 public:
  RTreeCursor(std::shared_ptr<rtree::RTreeBuffer> buffer, std::size_t d, bool integer, bool geopoly)
      : buffer_(std::move(buffer)), d_(d), integer_(integer), geopoly_(geopoly) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= results_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return eof() ? 0 : results_[position_].id; }

 private:
  std::shared_ptr<rtree::RTreeBuffer> buffer_;
  std::size_t d_;
  bool integer_;
  bool geopoly_;
  std::vector<rtree::RTreeEntry> results_;
  std::size_t position_ = 0;
};

}  // namespace qv::vtab
