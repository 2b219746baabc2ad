#pragma once
// fts5vocab: a read-only view of a full-text table's dictionary, one row per
// term (row), per term and column (col) or per occurrence (instance), read
// from the target's `%_idx` and `%_data` tables as they are stored.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"

namespace qv::vtab::fts5 {

namespace vocab {

enum class Kind : std::uint8_t { Row = 0, Col = 1, Instance = 2 };

struct Arguments {
  std::string target;
  Kind kind = Kind::Row;
  std::string database;  // the vocabulary table's own, where the target is looked up
};

Result<Arguments> parse_arguments(std::span<const std::string> arguments);

}  // namespace vocab

class Fts5VocabModule final : public Module {
 public:
  std::string_view name() const override { return "fts5vocab"; }
  Result<std::vector<ShadowTableSpec>> shadow_tables(const ModuleArguments& arguments) const override;
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;
};

class VocabTable final : public VirtualTable {
 public:
  VocabTable(vocab::Arguments arguments, TableDeclaration declaration, shadow::ShadowTables shadow)
      : arguments_(std::move(arguments)), declaration_(std::move(declaration)), shadow_(std::move(shadow)) {}
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;

 private:
  vocab::Arguments arguments_;
  TableDeclaration declaration_;
  shadow::ShadowTables shadow_;
};

class VocabCursor final : public VirtualCursor {
 public:
  VocabCursor(vocab::Arguments arguments, shadow::ShadowTables shadow)
      : arguments_(std::move(arguments)), shadow_(std::move(shadow)) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= rows_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override;

 private:
  vocab::Arguments arguments_;
  shadow::ShadowTables shadow_;
  std::vector<std::vector<Value>> rows_;
  std::size_t position_ = 0;
};

}  // namespace qv::vtab::fts5
