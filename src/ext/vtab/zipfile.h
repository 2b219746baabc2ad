#pragma once
// zipfile: the members of a ZIP archive as rows (name, mode, mtime, sz,
// rawdata, data, method), and, as a created table, INSERT, UPDATE and DELETE
// on the members with the whole archive written back at commit: into a
// partial file beside it, flushed, renamed into place and the directory
// flushed. Stored and DEFLATE members of single-disk archives without ZIP64
// records. Usable only from top-level SQL, never from schema objects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "ext/vtab/module.h"
#include "vfs/contract.h"

namespace qv::zipfile {

struct ZipMember {
  std::string name;
  ByteVec stored;  // as in the archive: compressed when method is 8
  std::int64_t mode = 0;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  std::int64_t method = 0;
  friend bool operator==(const ZipMember&, const ZipMember&) = default;
};

// The members in central-directory order, or "zipfile: this is not a zip archive".
Result<std::vector<ZipMember>> read_archive(ByteSpan bytes);
// The archive of the members; refused when one does not fit the fields.
Result<ByteVec> write_archive(const std::vector<ZipMember>& members);

// Unix seconds of a DOS date and time, and back (two-second resolution).
std::int64_t unix_of_dos(std::uint16_t date, std::uint16_t time);
std::pair<std::uint16_t, std::uint16_t> dos_of_unix(std::int64_t mtime);

}  // namespace qv::zipfile

namespace qv::vtab {

class ZipFileModule final : public Module {
 public:
  explicit ZipFileModule(std::shared_ptr<Vfs> vfs) : vfs_(std::move(vfs)) {}
  std::string_view name() const override { return "zipfile"; }
  bool eponymous() const override { return true; }
  bool creatable() const override { return true; }
  bool direct_only() const override { return true; }
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;

 private:
  std::shared_ptr<Vfs> vfs_;
};

// The member list a table and its cursors share. A removed member stays as a
// gap until the next sync, so the positions of the others (their rowids) hold.
struct ZipMembers {
  std::vector<std::optional<zipfile::ZipMember>> slots;
};

class ZipFileTable final : public VirtualTable {
 public:
  ZipFileTable(std::shared_ptr<Vfs> vfs, std::optional<std::string> path);
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;
  Result<std::optional<std::int64_t>> update(ModuleHost& host, const RowChange& change) override;
  Result<void> sync(ModuleHost& host) override;
  // The member list goes back to what the last sync or load left.
  Result<void> rollback(ModuleHost& host) override;
  Result<void> rollback_to(ModuleHost& host, std::int32_t level) override;

 private:
  struct State {
    bool loaded = false;
    std::vector<std::optional<zipfile::ZipMember>> committed;  // as the last sync or load left the list
  };
  Result<void> load();
  Result<void> restore();

  TableDeclaration declaration_;
  std::shared_ptr<Vfs> vfs_;
  std::optional<std::string> path_;
  std::shared_ptr<Guarded<ZipMembers>> members_;
  Guarded<State> state_;
};

class ZipFileCursor final : public VirtualCursor {
 public:
  ZipFileCursor(std::shared_ptr<Vfs> vfs, std::optional<std::string> path, std::shared_ptr<Guarded<ZipMembers>> shared)
      : vfs_(std::move(vfs)), path_(std::move(path)), shared_(std::move(shared)) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= members_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return eof() ? 0 : static_cast<std::int64_t>(members_[position_].first); }

 private:
  std::shared_ptr<Vfs> vfs_;
  std::optional<std::string> path_;
  std::shared_ptr<Guarded<ZipMembers>> shared_;
  std::vector<std::pair<std::size_t, zipfile::ZipMember>> members_;  // position in the list, member
  std::size_t position_ = 0;
};

}  // namespace qv::vtab
