#pragma once
// DbPath: a file-system path held as the operating system's bytes.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

class DbPath {
 public:
  DbPath() = default;
  static DbPath from(std::string_view text) { return DbPath(std::string(text)); }

  DbPath with_suffix(std::string_view suffix) const { return DbPath(bytes_ + std::string(suffix)); }
  DbPath wal() const { return with_suffix("-wal"); }
  DbPath shm() const { return with_suffix("-shm"); }
  DbPath journal() const { return with_suffix("-journal"); }

  // Without the last component; none for the root or an empty path.
  std::optional<DbPath> parent() const;
  // Like parent, but an empty parent becomes ".".
  std::optional<DbPath> containing_directory() const;
  std::optional<std::string> to_str() const;
  // Invalid UTF-8 sequences replaced by U+FFFD.
  std::string display() const;
  bool is_memory() const;

  bool empty() const { return bytes_.empty(); }
  bool is_absolute() const { return !bytes_.empty() && bytes_[0] == '/'; }
  const std::string& bytes() const { return bytes_; }
  const char* c_str() const { return bytes_.c_str(); }
  // This path joined with a relative name ("a" + "b" = "a/b").
  DbPath join(std::string_view name) const;

  friend bool operator==(const DbPath&, const DbPath&) = default;
  friend auto operator<=>(const DbPath&, const DbPath&) = default;

 private:
  explicit DbPath(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

namespace utf8 {
bool is_valid(std::string_view bytes);
std::string lossy(std::string_view bytes);
}  // namespace utf8

}  // namespace qv
