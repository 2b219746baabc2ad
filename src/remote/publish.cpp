/*
 * Puts a finished staging database under its final name without overwriting anything.
 * publish_staging checks the destination, gathers the staging file's log segments, renames them
 * and renames the staging file last, so the destination's own name appears only after the gathered
 * segments have moved. Both kinds of rename go through rename_no_replace, which makes the refusal
 * part of the rename itself; the earlier path_exists test gives a clearer message.
 */
#include "remote/publish.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "remote/errors.h"
#include "remote/server_migration.h"

namespace qv::remote {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that mean the call or its flag is unsupported lead to the link below; others, such
  // as EEXIST, are the answer.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
  // A hard link fails on an existing name, so the destination is never replaced.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // Until this succeeds the file has both names. On failure the new one is taken back, and errno
  // is saved first because the second unlink may change it.
  if (::unlink(from.c_str()) != 0) {
    int error_number = errno;
    ::unlink(to.c_str());
    return error_number;
  }
  return 0;
}

// A dangling symbolic link counts as absent here, yet rename_no_replace still refuses its name.
bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> publish_staging(const std::filesystem::path& staging, const std::filesystem::path& destination,
                             bool flush_directory) {
  if (path_exists(destination)) {
    return std::unexpected(
        misuse_error(path_text(destination) + " appeared while the migration was running; nothing was published"));
  }
  if (staging.has_parent_path() || !staging.filename().empty()) {
    std::string staging_name = path_text(staging.filename());
    std::string prefix = staging_name + "-wal.";
    std::filesystem::path directory = staging.has_parent_path() ? staging.parent_path() : std::filesystem::path(".");
    // The names are collected before any rename, so the directory is not changed while it is being
    // listed.
    std::vector<std::filesystem::path> segments;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it(directory, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      std::string name = path_text(it->path().filename());
      if (name.starts_with(prefix)) {
        segments.push_back(staging.has_parent_path() ? staging.parent_path() / it->path().filename()
                                                     : it->path().filename());
      }
    }
    std::sort(segments.begin(), segments.end());
    std::string destination_name = path_text(destination.filename());
    for (const auto& segment : segments) {
      // Only the staging name is swapped: for .a.db.staging published as a.db, the segment
      // .a.db.staging-wal.1 becomes a.db-wal.1.
      std::string suffix = path_text(segment.filename()).substr(staging_name.size());
      auto target = destination;
      target.replace_filename(destination_name + suffix);
      if (int error_number = rename_no_replace(segment, target); error_number != 0) {
        return std::unexpected(DbError::with_text(code::kCorrupt, path_text(segment) + " could not be published to " +
                                                                      path_text(target) + ": " +
                                                                      os_error_text(error_number)));
      }
    }
  }
  if (int error_number = rename_no_replace(staging, destination); error_number != 0) {
    return std::unexpected(DbError::with_text(code::kCorrupt, path_text(staging) +
                                                                  " was verified but could not be published to " +
                                                                  path_text(destination) + ": " +
                                                                  os_error_text(error_number)));
  }
  if (flush_directory && destination.has_parent_path()) {
    int fd = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      while (::fsync(fd) != 0 && errno == EINTR) {
      }
      ::close(fd);
    }
  }
  return {};
}

}  // namespace qv::remote
