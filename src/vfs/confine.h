#pragma once
// Confinement of paths under one root directory, for processes that serve
// untrusted requests.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/error.h"
#include "vfs/path.h"

namespace qv::confine {

// Absolute form of the path with every existing prefix canonicalised and the
// missing tail appended literally. Never fails.
DbPath resolve_through_links(const DbPath& path);

// Whether `path` lies under `root`, comparing whole components.
bool starts_with_components(const DbPath& path, const DbPath& root);

// The components of an absolute or relative path ("/a//b/" -> {"a", "b"}).
std::vector<std::string> split_components(std::string_view path);

// Whether an error's text is, or holds, the refusal of a path outside the root.
bool holds_refusal(std::string_view text);

struct Refused {
  std::string asked;
  DbPath resolved;
  DbPath root;

  std::string message() const;
  VfsError into_vfs_error() const { return VfsError::of(code::kPerm, message()); }
};

class Root {
 public:
  static VfsResult<Root> at(std::string_view directory);

  std::expected<DbPath, Refused> admit(std::string_view name) const;
  std::expected<DbPath, Refused> admit_path(std::string_view asked, const DbPath& path) const;
  bool admits(const DbPath& path) const;
  const DbPath& path() const { return root_; }

 private:
  explicit Root(DbPath root) : root_(std::move(root)) {}
  DbPath root_;
};

VfsResult<void> confine_process(std::string_view directory);
std::shared_ptr<const DbPath> process_root();
// Admits the empty path and ":memory:" always; otherwise checks against the
// process root when one is set.
VfsResult<void> authorize(const DbPath& path);
// For the operating-system file system: the resolved path under the process
// root, with no exception for ":memory:" or the empty path.
VfsResult<DbPath> admit_for_os(const DbPath& root, const DbPath& path);

}  // namespace qv::confine
