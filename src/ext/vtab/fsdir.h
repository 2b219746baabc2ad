#pragma once
// fsdir(path[, dir]): a file or a whole directory tree of the file system as
// rows (name, mode, mtime, data, level), directories before their contents,
// entries sorted by name. Links into directories are followed, each
// directory entered once per walk; only regular files are read. Usable only
// from top-level SQL, never from schema objects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext/vtab/module.h"
#include "vfs/contract.h"

namespace qv::fsdir {

struct FsDirEntry {
  std::string name;
  std::optional<ByteVec> data;
  std::int64_t mode = 0;
  std::int64_t mtime = 0;
  std::int64_t level = 0;
};

inline constexpr std::int64_t kMaxLevel = 63;

// Every row of the walk from `path`, its first row named `name`.
Result<std::vector<FsDirEntry>> list(Vfs& vfs, const std::string& path, const std::string& name);

}  // namespace qv::fsdir

namespace qv::vtab {

class FsDirModule final : public Module {
 public:
  explicit FsDirModule(std::shared_ptr<Vfs> vfs) : vfs_(std::move(vfs)) {}
  std::string_view name() const override { return "fsdir"; }
  bool eponymous() const override { return true; }
  bool creatable() const override { return false; }
  bool direct_only() const override { return true; }
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;

 private:
  std::shared_ptr<Vfs> vfs_;
};

class FsDirTable final : public VirtualTable {
 public:
  explicit FsDirTable(std::shared_ptr<Vfs> vfs);
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;

 private:
  TableDeclaration declaration_;
  std::shared_ptr<Vfs> vfs_;
};

class FsDirCursor final : public VirtualCursor {
 public:
  explicit FsDirCursor(std::shared_ptr<Vfs> vfs) : vfs_(std::move(vfs)) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= rows_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return static_cast<std::int64_t>(position_); }

 private:
  std::shared_ptr<Vfs> vfs_;
  std::vector<fsdir::FsDirEntry> rows_;
  std::size_t position_ = 0;
};

}  // namespace qv::vtab
