/*
 * Holds the journal as a list of pairs in memory and as lines on disk. Reading fills the list
 * once; queries then look only at the list, so a line that another process appends later is not
 * seen. An append writes and syncs the file before it touches the list, so a lookup after a failed
 * append does not report that line. The free function resumes compares the recorded source files
 * with the present ones to decide between a fresh run, a resumed run and a refusal.
 */
#include "manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "file_writes.h"
#include "remote/server_migration.h"
#include "white_space.h"

namespace qv::migrate_program {

namespace {

std::string system_error(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + remote::path_text(path) + ": " + std::strerror(error);
}

}  // namespace

// Keeps one journal entry on one line. Each character is replaced on its own, so "a\r\nb" becomes
// "a", two spaces, "b".
std::string flatten_line_breaks(std::string_view value) {
  std::string out(value);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

Manifest Manifest::read(const std::filesystem::path& path) {
  Manifest manifest;
  // Set before the early returns, so that a manifest that read nothing can still be appended to.
  manifest.path_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return manifest;
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return manifest;
  const std::string text = whole.str();
  // One malformed sequence drops the whole file, not just its line.
  if (!utf8::well_formed(text)) return manifest;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // A last line without a feed is still taken; rest then becomes empty, which ends the loop.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    line = trim_white_space_end(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first space splits, so "source.file my index" gives the value "my index".
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
      manifest.lines_.emplace_back(std::string(line), std::string());
    } else {
      manifest.lines_.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
  }
  return manifest;
}

std::expected<void, std::string> Manifest::append(std::string_view key, std::string_view value) {
  std::string flat = flatten_line_breaks(value);
  if (path_.has_parent_path()) {
    // A failure here is left to the open below, which reports it.
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error("cannot open", path_, errno));
  std::string line = std::string(key) + " " + flat + "\n";
  if (int error = write_all(fd, line); error != 0) {
    ::close(fd);
    return std::unexpected(system_error("cannot write", path_, error));
  }
  if (::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error("cannot sync", path_, error));
  }
  ::close(fd);
  lines_.emplace_back(std::string(key), std::move(flat));
  return {};
}

std::vector<std::string> Manifest::values(std::string_view key) const {
  std::vector<std::string> found;
  for (const auto& [k, v] : lines_) {
    if (k == key) found.push_back(v);
  }
  return found;
}

bool Manifest::has_stage(std::string_view stage) const {
  return std::ranges::any_of(lines_, [&](const auto& line) { return line.first == "stage" && line.second == stage; });
}

std::expected<bool, std::string> resumes(const Manifest& manifest, std::span<const std::string> current_files) {
  const auto recorded = manifest.values("source.file");
  if (recorded.empty()) return false;
  // The order of the files does not matter, only their number and that each recorded one is still
  // there.
  const bool same = recorded.size() == current_files.size() &&
                    std::ranges::all_of(recorded, [&](const std::string& value) {
                      return std::ranges::find(current_files, value) != current_files.end();
                    });
  if (same) return true;
  return std::unexpected("the source has changed since this migration started; the manifest at " +
                         remote::path_text(manifest.path()) +
                         " describes a different generation. Migrate into a new destination rather than resuming.");
}

}  // namespace qv::migrate_program
