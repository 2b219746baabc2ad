#pragma once
// json_each and json_tree: the direct children of the element a path selects
// in a JSON document (json_each), or that element and all its descendants,
// depth first (json_tree). Element ids are byte offsets in the document's
// binary JSON encoding, an object member's id being its label's offset.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext/vtab/module.h"
#include "scalar/json/node.h"

namespace qv::vtab {

class JsonWalkModule final : public Module {
 public:
  JsonWalkModule(std::string name, bool tree) : name_(std::move(name)), tree_(tree) {}
  std::string_view name() const override { return name_; }
  bool eponymous() const override { return true; }
  bool creatable() const override { return false; }
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;

 private:
  std::string name_;
  bool tree_;
};

// One row of a walk; the element is shared with the cursor's document.
struct JsonWalkRow {
  std::optional<std::int64_t> parent;
  std::optional<Value> key;
  const json::Node* element = nullptr;
  std::string fullkey;
  std::string path;
  std::int64_t id = 0;
};

class JsonWalkTable final : public VirtualTable {
 public:
  static constexpr std::size_t kJsonColumn = 8;
  static constexpr std::size_t kRootColumn = 9;

  explicit JsonWalkTable(bool tree);
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;

 private:
  TableDeclaration declaration_;
  bool tree_;
};

class JsonWalkCursor final : public VirtualCursor {
 public:
  explicit JsonWalkCursor(bool tree) : tree_(tree) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= rows_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return static_cast<std::int64_t>(position_); }

 private:
  Value json_;
  Value root_;
  std::unique_ptr<json::Document> document_;
  std::vector<JsonWalkRow> rows_;
  std::uint64_t position_ = 0;
  bool tree_;
};

}  // namespace qv::vtab
