#pragma once
// The full-text modules and their tables: fts5, and fts3 and fts4 served by
// the same table with docid in place of rank. A table keeps its data in
// shadow tables (`%_data`, `%_idx`, `%_content` unless it has external or no
// content, `%_docsize`, `%_config`) and the term changes of the open
// transaction in its shared state until a flush.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ext/fts5/options.h"
#include "ext/fts5/state.h"
#include "ext/fts5/tokenize.h"
#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"

namespace qv::vtab::fts5 {

class Fts5Module final : public Module {
 public:
  std::string_view name() const override { return "fts5"; }
  Result<std::vector<ShadowTableSpec>> shadow_tables(const ModuleArguments& arguments) const override;
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;
};

// fts3 or fts4: the fts5 table under another name, its last hidden column docid.
class Fts3Module final : public Module {
 public:
  explicit Fts3Module(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Result<std::vector<ShadowTableSpec>> shadow_tables(const ModuleArguments& arguments) const override;
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;

 private:
  std::string name_;
};

Result<std::unique_ptr<VirtualTable>> connect_table(const ModuleArguments& arguments, bool create, bool fts3_naming);

// What a cursor copies of its table at open.
struct TableShape {
  std::string name;
  std::string database;
  std::string content_suffix;
  std::vector<std::string> column_names;
  std::vector<bool> unindexed;
  std::optional<std::string> content_table;
  std::optional<std::string> deferred_error;
  bool contentless = false;
  bool fts3_naming = false;
};

class Fts5Table final : public VirtualTable {
 public:
  Fts5Table(Fts5Options options, TableDeclaration declaration, TableShape shape, tokenize::Tokenizer tokenizer,
            shadow::ShadowTables shadow, bool just_created);

  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;
  Result<std::optional<std::int64_t>> update(ModuleHost& host, const RowChange& change) override;
  Result<void> begin(ModuleHost& host) override;
  Result<void> sync(ModuleHost& host) override;
  Result<void> rollback(ModuleHost& host) override;
  Result<void> savepoint(ModuleHost& host, std::int32_t level) override;
  Result<void> release(ModuleHost& host, std::int32_t level) override;
  Result<void> rollback_to(ModuleHost& host, std::int32_t level) override;
  bool undoes_to_savepoints() const override { return true; }
  Result<std::optional<std::string>> integrity(ModuleHost& host) override;
  void external_change() override;

  Result<void> insert_row(ModuleHost& host, std::int64_t rowid, const std::vector<Value>& values);
  Result<void> delete_row(ModuleHost& host, std::int64_t rowid);
  Result<void> clear_index(ModuleHost& host);

  const std::shared_ptr<Fts5State>& state() const { return state_; }

 private:
  std::size_t column_count() const { return shape_.column_names.size(); }
  Result<std::int64_t> choose_rowid(ModuleHost& host, const Value& given);
  Result<void> command(ModuleHost& host, const std::vector<Value>& values);
  Result<void> rebuild(ModuleHost& host);

  Fts5Options options_;
  TableDeclaration declaration_;
  TableShape shape_;
  tokenize::Tokenizer tokenizer_;
  shadow::ShadowTables shadow_;
  std::shared_ptr<Fts5State> state_;
  bool just_created_ = false;
  bool write_layout_ok_ = false;
};

// Ok when the table's layout stamp (cached in the state) is one this build reads.
Result<void> ensure_readable_layout(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                    Fts5State& state, std::string_view table_name);

// The text a column value gives the tokenizer: none for NULL, decimal for an
// integer, SQL text for a real, UTF-8 for a text, the bytes of a blob.
std::optional<std::string> value_text(const Value& value);

}  // namespace qv::vtab::fts5
