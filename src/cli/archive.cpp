/*
 * Carries out the file side of the shell's archive handling: it chooses the table that stands for
 * the archive, lists a directory tree to be added, and writes stored entries back to disk.
 * Collecting recurses in sorted order and remembers the directories it is inside, so that links
 * cannot lead it round in circles. Extracting steps down from the target directory one component
 * at a time, each opened relative to the one before, and stops at a symbolic link. Its failures
 * carry a flag that is true for such a link and otherwise a system reason. The test for names with
 * ".." is a separate function that extraction does not call.
 */
#include "cli/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Device and inode identify a directory whichever path led to it.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

void collect_below(const std::string& path, const std::string& name, ArchiveEntries& entries,
                   std::vector<DirectoryId>& walk) {
  // Recorded before anything can fail, so plain files and unreadable directories are listed too;
  // opendir failing on them ends the recursion.
  entries.emplace_back(path, name);
  DIR* listing = ::opendir(path.c_str());
  if (!listing) return;
  struct stat info {};
  // opendir follows links, so a link back to an ancestor would recurse without end. With a/loop
  // pointing to a, a/loop is listed but not entered.
  if (::fstat(::dirfd(listing), &info) != 0 ||
      std::find(walk.begin(), walk.end(), DirectoryId{info.st_dev, info.st_ino}) != walk.end()) {
    ::closedir(listing);
    return;
  }
  std::vector<std::string> children;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    children.emplace_back(child);
  }
  ::closedir(listing);
  // readdir promises no order. The names are all read and the listing closed before recursing, so
  // deep trees do not hold a descriptor per level.
  std::stable_sort(children.begin(), children.end());
  walk.push_back({info.st_dev, info.st_ino});
  // The path keeps the raw bytes needed to open the file, while the stored name gets the text
  // form.
  for (const std::string& child : children) collect_below(path + "/" + child, name + "/" + text::lossy(child), entries, walk);
  // Only ancestors stay in the walk, so a directory reached through two sibling links is listed
  // under both.
  walk.pop_back();
}

// Reads errno, so it must run before another call can change it.
std::string system_reason(std::string_view path) { return std::string(path) + ": " + std::strerror(errno); }

// Sole owner of a descriptor; a negative value means none and is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether the component of the directory is a symbolic link.
bool is_link_at(int directory, const std::string& component) {
  struct stat info {};
  return ::fstatat(directory, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Empty and "." parts drop out, so "a//./b" gives a and b; ".." is kept as a part.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::expected<std::string, std::string> archive_table(Shell& shell, const std::optional<std::string>& file) {
  // Without a file the archive is the sqlar table of the open database.
  if (!file) return "sqlar";
  std::string literal = text::string_literal(*file);
  std::replace(literal.begin(), literal.end(), '\\', '/');
  // Declared again each time, so a --file naming another ZIP file never
  // writes into the one named before.
  if (std::optional<std::string> failure = shell.execute_batch(
          "DROP TABLE IF EXISTS temp.zip_archive;"
          "CREATE VIRTUAL TABLE IF NOT EXISTS temp.zip_archive USING zipfile(" + literal + ")"))
    return std::unexpected(*failure);
  return "temp.zip_archive";
}

void collect_archive_entries(const std::string& path, const std::string& name, ArchiveEntries& entries) {
  std::vector<DirectoryId> walk;
  collect_below(path, name, entries, walk);
}

// A missing value, null or real gives empty text; integers are written in decimal, and text and
// blobs are read as bytes.
std::string archive_text(const std::optional<Value>& value) {
  if (!value || value->is_null() || value->is_real()) return {};
  if (value->is_integer()) return std::to_string(value->as_integer());
  return text::lossy({reinterpret_cast<const char*>(value->span().data()), value->span().size()});
}

bool leaves_target_directory(std::string_view name) {
  if (name.starts_with('/')) return true;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    // Only a whole component counts: "a..b" passes, while "a/../b" is reported although it would
    // end up inside.
    if (name.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

std::optional<ExtractFailure> extract_entry(const std::string& directory, std::string_view name, bool is_directory,
                                            std::string_view bytes) {
  std::error_code ignored;
  // The error is dropped because the open below fails, with a reason, if the directory is still
  // not there.
  std::filesystem::create_directories(directory, ignored);
  Descriptor at(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return ExtractFailure{false, system_reason(directory)};
  const std::vector<std::string> parts = components(name);
  std::string walked = directory;
  // For a file the last part is its own name, so only the parts before it are made as directories.
  const std::size_t directories = is_directory ? parts.size() : parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    walked += "/" + parts[i];
    // An existing name is accepted for now; the open that follows decides whether it is a real
    // directory.
    if (::mkdirat(at.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return ExtractFailure{false, system_reason(walked)};
    const int next = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Systems differ in the error for a link opened with these flags, so the component itself is
      // checked as well.
      if (errno == ELOOP || is_link_at(at.get(), parts[i])) return ExtractFailure{true, {}};
      return ExtractFailure{false, system_reason(walked)};
    }
    at.reset(next);
  }
  if (is_directory) return std::nullopt;
  // A file entry named "." or "" leaves no component to create, so the reason is set by hand.
  if (parts.empty()) {
    errno = EISDIR;
    return ExtractFailure{false, system_reason(directory)};
  }
  walked += "/" + parts.back();
  // A file already at the name is replaced, as unzip and tar replace it: a
  // hard link there is never written through to the file it shares.
  struct stat present {};
  if (::fstatat(at.get(), parts.back().c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(present.st_mode)) return ExtractFailure{true, {}};
    // Only regular files are removed. Anything else stays, and the exclusive create below then
    // fails on it.
    if (S_ISREG(present.st_mode) && ::unlinkat(at.get(), parts.back().c_str(), 0) != 0)
      return ExtractFailure{false, system_reason(walked)};
  }
  // O_EXCL makes the open fail if something has taken the name since the check above.
  Descriptor file(::openat(at.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == ELOOP || is_link_at(at.get(), parts.back())) return ExtractFailure{true, {}};
    return ExtractFailure{false, system_reason(walked)};
  }
  // write may take only part of the bytes, so it goes on from the count reached. Empty content
  // skips the loop and leaves an empty file.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ExtractFailure{false, system_reason(walked)};
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked; releasing
  // first keeps the destructor from closing again.
  if (::close(file.release()) != 0) return ExtractFailure{false, system_reason(walked)};
  return std::nullopt;
}

}  // namespace qv::cli
