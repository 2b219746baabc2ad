/*
 * Lists a file or directory tree through the Vfs and serves it as table rows. The cursor's filter
 * builds the path from its arguments and runs the entire walk, file contents included, before the
 * first row is returned; the other cursor methods only step through that vector. During the walk
 * each name has two statuses: its own, which fills the row, and that of its link target, which
 * decides whether to read data or descend.
 */
#include "ext/vtab/fsdir.h"

#include "ext/vtab/argument_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "scalar/json/convert.h"
#include "vfs/confine.h"
#include "scalar/json/utf8.h"

namespace qv::fsdir {

namespace {

// The type bits form a code and not separate flags: the link value 0120000 contains the regular
// file value 0100000. A mode must therefore be masked and compared as a whole.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kLink = 0120000;
constexpr int kMaxLinks = 40;

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// An empty directory leaves the name relative, and a trailing slash is not doubled.
std::string join(const std::string& directory, std::string_view name) {
  if (directory.empty() || directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

// Gives "/" for "/etc", "a" for "a/b" and the empty text for "a", each of which join accepts as a
// directory.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The status of what `path` names once its links are followed; none when
// the chain is broken or too long.
std::optional<LinkStatus> followed(Vfs& vfs, std::string path, std::optional<LinkStatus> status) {
  // A status that is not a link is returned as it came. The hop limit is what ends a cycle of
  // links, since nothing here remembers the paths already seen.
  for (int hops = 0; status && (status->mode & kTypeMask) == kLink; ++hops) {
    if (hops >= kMaxLinks) return std::nullopt;
    auto target = vfs.read_link(DbPath::from(path));
    if (!target) return std::nullopt;
    // A relative target counts from the directory holding the link, so "a/l" pointing to "x"
    // becomes "a/x".
    path = !target->empty() && (*target)[0] == '/' ? *target : join(directory_of(path), *target);
    auto next = vfs.link_status(DbPath::from(path));
    status = next ? std::optional<LinkStatus>(*next) : std::nullopt;
  }
  return status;
}

// None means the file could not be opened, measured or read in full; an empty file gives empty
// bytes instead. The SQL data column keeps that difference as NULL against an empty blob.
std::optional<ByteVec> contents(Vfs& vfs, const std::string& path) {
  auto file = vfs.open(DbPath::from(path), OpenOptions{FileKind::Transient, false, true, false, false});
  if (!file) return std::nullopt;
  auto size = (*file)->file_size();
  if (!size) return std::nullopt;
  ByteVec bytes;
  if (*size > 0 && !(*file)->read_exact_into(0, bytes, *size)) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(*size));
  return bytes;
}

class Walk {
 public:
  explicit Walk(Vfs& vfs) : vfs_(vfs) {}

  // One row; the status of the link's target decides whether there is data.
  FsDirEntry entry_of(const std::string& path, std::string name, std::int64_t level,
                      const std::optional<LinkStatus>& own, const std::optional<LinkStatus>& target) {
    FsDirEntry e;
    e.name = std::move(name);
    e.level = level;
    // The row describes the name itself, so a link shows its own mode and time beside its target's
    // data. Without a status both stay 0 and the row is still made.
    if (own) {
      e.mode = own->mode;
      e.mtime = own->mtime;
    }
    // Only regular files are read: a FIFO or a device would never end.
    if (target && (target->mode & kTypeMask) == kRegular) e.data = contents(vfs_, path);
    return e;
  }

  // Enters a directory once per walk, whatever links lead to it again.
  bool first_visit(const LinkStatus& directory) { return seen_.insert({directory.device, directory.inode}).second; }

  void walk(const std::string& directory, const std::string& prefix, std::int64_t level, std::vector<FsDirEntry>& out) {
    if (level > kMaxLevel) return;
    auto entries = vfs_.list_directory(DbPath::from(directory));
    // A directory that cannot be listed keeps the row its caller already added and simply has no
    // children.
    if (!entries) return;
    std::vector<std::string> names;
    for (const DirectoryEntry& e : *entries) names.push_back(e.name);
    // Sorting the raw names makes the order of rows independent of the order the Vfs returns, and
    // also settles which of several links to one directory gets to show its contents.
    std::sort(names.begin(), names.end());
    for (const std::string& raw : names) {
      const std::string path = join(directory, raw);
      auto own_status = vfs_.link_status(DbPath::from(path));
      const std::optional<LinkStatus> own = own_status ? std::optional<LinkStatus>(*own_status) : std::nullopt;
      const std::optional<LinkStatus> target = followed(vfs_, path, own);
      // Only the displayed name is repaired. The path keeps the raw bytes, because a repaired name
      // might not exist on disk.
      const std::string name = prefix + "/" + json::utf8::repair(raw);
      out.push_back(entry_of(path, name, level, own, target));
      // The row is already added, so a directory reached a second time still appears, but without
      // its contents. This also stops links that point back up the tree.
      if (target && (target->mode & kTypeMask) == kDirectory && first_visit(*target)) {
        walk(path, name, level + 1, out);
      }
    }
  }

 private:
  Vfs& vfs_;
  std::set<Identity> seen_;
};

}  // namespace

Result<std::vector<FsDirEntry>> list(Vfs& vfs, const std::string& path, const std::string& name) {
  auto status = vfs.link_status(DbPath::from(path));
  // A refusal from path confinement keeps its own error; other failures become the general
  // message, which shows the name as the user gave it.
  if (!status && confine::holds_refusal(status.error().message)) return fail(status.error().into_db_error());
  if (!status) return fail(DbError::detailed(code::kMisuse, "cannot stat file: " + name));
  std::vector<FsDirEntry> out;
  Walk walk(vfs);
  const std::optional<LinkStatus> own(*status);
  out.push_back(walk.entry_of(path, name, 1, own, followed(vfs, path, own)));
  // The starting path is judged by its own status, so a link given there yields one row and is not
  // entered. Calling first_visit here records the root, which keeps a link below it from walking
  // the tree again.
  if ((status->mode & kTypeMask) == kDirectory && walk.first_visit(*status)) walk.walk(path, name, 2, out);
  return out;
}

}  // namespace qv::fsdir

namespace qv::vtab {

Result<std::unique_ptr<VirtualTable>> FsDirModule::connect(const ModuleArguments&, bool) const {
  return std::unique_ptr<VirtualTable>(std::make_unique<FsDirTable>(vfs_));
}

FsDirTable::FsDirTable(std::shared_ptr<Vfs> vfs) : vfs_(std::move(vfs)) {
  using sql::DeclaredColumn;
  // best_index refers to path and dir as columns 5 and 6, and the cursor serves 0 to 4, so the
  // order is fixed.
  declaration_.columns = {DeclaredColumn::visible("name"),  DeclaredColumn::visible("mode"),
                          DeclaredColumn::visible("mtime"), DeclaredColumn::visible("data"),
                          DeclaredColumn::visible("level"), DeclaredColumn::hidden_column("path"),
                          DeclaredColumn::hidden_column("dir")};
}

Result<void> FsDirTable::best_index(IndexQuery& query) {
  bool path = false;
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const IndexConstraint& c = query.constraints[i];
    if (!c.usable || c.op != ConstraintOp::Eq || (c.column != 5 && c.column != 6)) continue;
    query.use_constraint(i, true);
    if (c.column == 5) path = true;
  }
  // A dir without a path counts as no path and keeps the high cost.
  query.index_number = path ? 1 : 0;
  query.estimated_cost = path ? 100.0 : 1e9;
  query.estimated_rows = 100;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> FsDirTable::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<FsDirCursor>(vfs_));
}

Result<void> FsDirCursor::filter(ModuleHost&, const FilterRequest& request) {
  rows_.clear();
  position_ = 0;
  // A missing path, a NULL or a number is an error here, not an empty result.
  if (request.arguments.empty() || !request.arguments[0].has_bytes()) {
    return fail(DbError::detailed(code::kMisuse, "fsdir() takes the path to walk"));
  }
  const std::string p = argument_text(request.arguments[0]);
  std::string used = p;
  // dir applies only to a path that does not start with a slash: "a.txt" with dir "/data" walks
  // "/data/a.txt". The rows still carry the name "a.txt", because list receives p separately.
  if (request.arguments.size() > 1 && request.arguments[1].has_bytes() && (p.empty() || p[0] != '/')) {
    const std::string d = argument_text(request.arguments[1]);
    used = d.empty() || d.back() == '/' ? d + p : d + "/" + p;
  }
  QV_TRY(rows_, fsdir::list(*vfs_, used, p));
  return {};
}

Result<void> FsDirCursor::next() {
  if (position_ < SIZE_MAX) ++position_;
  return {};
}

Result<Value> FsDirCursor::column(ModuleHost&, std::size_t index) {
  if (eof() || index > 4) return Value::null();
  const fsdir::FsDirEntry& e = rows_[position_];
  switch (index) {
    case 0: return Value::owned_text(e.name);
    case 1: return Value::integer(e.mode);
    case 2: return Value::integer(e.mtime);
    // NULL stands for anything without readable contents, such as a directory, a FIFO or a file
    // that failed to open.
    case 3: return e.data ? Value::owned_blob(*e.data) : Result<Value>(Value::null());
    default: return Value::integer(e.level);
  }
}

}  // namespace qv::vtab
