/*
 * Resolves paths step by step through symbolic links and accepts those whose result lies under a
 * root directory. The root comes either from a Root object, made by Root::at, or from one
 * process-wide setting that confine_process stores and authorize reads. Both routes compare whole
 * components of two resolved paths, so a root has to go through resolve_through_links before
 * anything is compared with it. The process-wide root sits behind a mutex and, once set, is not
 * replaced.
 */
#include "vfs/confine.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace qv::confine {

namespace {

// Doubles the buffer while getcwd reports ERANGE. A 1 MiB buffer still passes the size test, so 2
// MiB is tried before giving up when PATH_MAX is a power of two.
std::optional<std::string> current_directory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// With a null second argument realpath allocates the result, which has to be freed here. No value
// means the path could not be resolved, for instance because its last component does not exist.
std::optional<std::string> canonical(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  ::free(r);
  out = utf8::lossy(out);
  if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
  return out;
}

// "/a/b" becomes "/a" and "/a" becomes "/", so ".." cannot climb above the top.
void pop_component(std::string& result) {
  if (result.size() <= 1) return;  // "/" stays
  std::size_t pos = result.rfind('/');
  if (pos == std::string::npos) {
    result.clear();
  } else if (pos == 0) {
    result = "/";
  } else {
    result.erase(pos);
  }
}

// A null root means the process is not confined; read or set it with the mutex held.
struct ProcessRoot {
  std::mutex mutex;
  std::shared_ptr<const DbPath> root;
};
ProcessRoot& process_root_cell() {
  static ProcessRoot cell;
  return cell;
}

bool is_directory(const DbPath& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Canonicalises after each appended component, so ".." applies to the target of a link and not to
// its name. If /a/link points to /x/y, "/a/link/../f" gives /x/f, where a purely textual reduction
// would give /a/f.
DbPath resolve_through_links(const DbPath& path) {
  std::string p = path.bytes();
  if (!path.is_absolute()) {
    if (auto cwd = current_directory()) p = DbPath::from(*cwd).join(p).bytes();
  }
  std::string result;
  if (!p.empty() && p[0] == '/') result = "/";
  for (const std::string& c : split_components(p)) {
    if (c == ".") continue;
    if (c == "..") {
      pop_component(result);
      continue;
    }
    if (!result.empty() && result.back() != '/') result += '/';
    result += c;
    // A component that cannot be resolved stays as written, and the walk goes on from there.
    if (auto canon = canonical(result)) result = *canon;
  }
  return DbPath::from(result);
}

// Comparing components keeps /srv/dbx out of /srv/db, which a plain string prefix would let in.
// The root itself counts as inside.
bool starts_with_components(const DbPath& path, const DbPath& root) {
  if (path.is_absolute() != root.is_absolute()) return false;
  auto pc = split_components(path.bytes());
  auto rc = split_components(root.bytes());
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (rc[i] != pc[i]) return false;
  }
  return true;
}

namespace {
// Shared by Refused::message and holds_refusal, which recognises a refusal by this text alone.
constexpr std::string_view kRefusalEnding = ", which this server is confined to.";
}  // namespace

bool holds_refusal(std::string_view text) { return text.find(kRefusalEnding) != std::string_view::npos; }

std::string Refused::message() const {
  std::string r = resolved.display();
  if (r != asked) {
    return "\"" + asked + "\" resolves to " + r + ", which is outside " + root.display() + std::string(kRefusalEnding);
  }
  return "\"" + asked + "\" is outside " + root.display() + std::string(kRefusalEnding);
}

VfsResult<Root> Root::at(std::string_view directory) {
  DbPath resolved = resolve_through_links(DbPath::from(directory));
  if (!is_directory(resolved)) {
    return vfs_fail(code::kCantOpen, "--root " + std::string(directory) + " is not a directory");
  }
  return Root(std::move(resolved));
}

// A relative name is taken from the root, not from the working directory. The empty name and
// ":memory:" pass without being resolved.
std::expected<DbPath, Refused> Root::admit(std::string_view name) const {
  if (name.empty()) return DbPath();
  if (name == ":memory:") return DbPath::from(name);
  if (name[0] == '/') return admit_path(name, DbPath::from(name));
  return admit_path(name, root_.join(name));
}

// Hands back the resolved path, so the caller can go on with exactly what was compared.
std::expected<DbPath, Refused> Root::admit_path(std::string_view asked, const DbPath& path) const {
  DbPath resolved = resolve_through_links(path);
  if (starts_with_components(resolved, root_)) return resolved;
  return std::unexpected(Refused{std::string(asked), std::move(resolved), root_});
}

bool Root::admits(const DbPath& path) const { return starts_with_components(resolve_through_links(path), root_); }

// The first call sets the root, a repeat with the same resolved root succeeds, and a different one
// is kMisuse. The lock spans both test and assignment, so two racing first calls cannot both set
// it.
VfsResult<void> confine_process(std::string_view directory) {
  QV_TRY(Root root, Root::at(directory));
  ProcessRoot& cell = process_root_cell();
  std::lock_guard<std::mutex> guard(cell.mutex);
  if (!cell.root) {
    cell.root = std::make_shared<const DbPath>(root.path());
    return {};
  }
  if (*cell.root == root.path()) return {};
  return vfs_fail(code::kMisuse, "this process is already confined to " + cell.root->display());
}

std::shared_ptr<const DbPath> process_root() {
  ProcessRoot& cell = process_root_cell();
  std::lock_guard<std::mutex> guard(cell.mutex);
  return cell.root;
}

// With no process root set, every path is accepted.
VfsResult<void> authorize(const DbPath& path) {
  if (path.empty() || path.bytes() == ":memory:") return {};
  auto root = process_root();
  if (!root) return {};
  QV_TRY_VOID(admit_for_os(*root, path));
  return {};
}

// Only the path is resolved here, so the root must already be in resolved form.
VfsResult<DbPath> admit_for_os(const DbPath& root, const DbPath& path) {
  DbPath resolved = resolve_through_links(path);
  if (starts_with_components(resolved, root)) return resolved;
  return vfs_fail(Refused{path.display(), std::move(resolved), root}.into_vfs_error());
}

}  // namespace qv::confine
