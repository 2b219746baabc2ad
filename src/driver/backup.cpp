#include "driver/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "driver/connection.h"
#include "vfs/os/open_file.h"
#include "vfs/os/platform.h"

namespace qv::driver::backup {
namespace {

DbError copy_error(const std::string& from, const std::string& to, std::string_view why) {
  return DbError::with_text(code::kMisuse, "cannot copy " + from + " to " + to + ": " + std::string(why));
}

// Copies the file's bytes into a new file `name` in the directory, synced,
// with the source's permission bits. The source is opened by the path it was
// admitted as, the copy relative to the destination's directory descriptor:
// neither is reached through a link swapped in after the check.
Result<void> copy_bytes(const std::string& from, int directory, const std::string& name, const std::string& shown_to) {
  VfsResult<int> opened = os::open_file(DbPath::from(from), O_RDONLY, 0);
  if (!opened) return fail(copy_error(from, shown_to, opened.error().message));
  const int in = *opened;
  struct stat source {};
  if (::fstat(in, &source) != 0) {
    const int saved = errno;
    ::close(in);
    return fail(copy_error(from, shown_to, std::strerror(saved)));
  }
  const mode_t bits = source.st_mode & 0777;
  const int out = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    return fail(copy_error(from, shown_to, std::strerror(saved)));
  }
  int failure = ::fchmod(out, bits) == 0 ? 0 : errno;
  char buffer[1 << 16];
  while (!failure) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) failure = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errno;
        break;
      }
      done += w;
    }
  }
  if (!failure && ::fsync(out) != 0) failure = errno;
  ::close(in);
  if (::close(out) != 0 && !failure) failure = errno;
  if (failure) return fail(copy_error(from, shown_to, std::strerror(failure)));
  return {};
}

// Removes, in the directory, the logs and journals a database named `name` would replay.
void remove_stale_companions(int directory, const std::string& name) {
  // A directory held only as a path cannot be read: a descriptor of its own
  // that can.
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string other = entry->d_name;
    if (other.starts_with(name + "-wal.") || other == name + "-journal") stale.push_back(other);
  }
  ::closedir(entries);
  for (const std::string& other : stale) ::unlinkat(directory, other.c_str(), 0);
}

// The directory a path lies in, as the copy shows it.
std::string directory_text(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the copy read only (its log was folded before the copy) and checks it;
// the copy is closed again before the caller renames it.
Outcome<void> verify(const Database& source, const std::string& temporary) {
  DatabaseOptions options;
  options.create = false;
  options.read_only = true;
  options.frames = 256;
  options.key = source.options().key;
  QV_TRY(Database copy, Database::open(temporary, std::move(options)));
  Outcome<void> checked = copy.integrity_check();
  // Until the engine checks every tree, reading the schema is what shows the copy opens.
  if (!checked && checked.error().status == Status::Unsupported) {
    QV_TRY(rows::Rows schema, copy.connect().query_all("SELECT count(*) FROM sqlite_schema", {}));
    (void)schema;
    return {};
  }
  return checked;
}

}  // namespace

Outcome<void> copy_database(const Database& source, const std::string& destination, const AfterCopy& after_copy) {
  const std::string& from = source.path();
  const auto refuse = [&](std::string_view why) { return std::unexpected(source.classify(copy_error(from, destination, why))); };
  if (from.empty() || from == ":memory:") return refuse("the database is in memory, so it has no file to copy");
  // Every step below acts on this descriptor of the destination's directory,
  // opened once (beneath the confinement root, when there is one).
  VfsResult<os::DirectoryAndName> place = os::open_directory_of(DbPath::from(destination));
  if (!place) return refuse(place.error().message);
  Descriptor directory(place->directory);
  const std::string& leaf = place->name;
  struct stat a{}, b{};
  if (::fstatat(directory.fd(), leaf.c_str(), &b, 0) == 0 && ::stat(from.c_str(), &a) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return refuse("that is the database's own file");

  // The file's lock is held from the fold to the copy's end: no other
  // process writes the file meanwhile.
  Result<connect::Database::FileHold> hold = source.engine().checkpoint_and_hold();
  if (!hold) return std::unexpected(source.classify(hold.error()));
  std::mt19937_64 rng(std::random_device{}());
  const std::string temporary_leaf = leaf + ".copy-" + std::to_string(rng() % 1000000000);
  const std::string temporary = directory_text(destination) + "/" + temporary_leaf;
  const auto remove_temporary = [&] {
    ::unlinkat(directory.fd(), temporary_leaf.c_str(), 0);
    remove_stale_companions(directory.fd(), temporary_leaf);
  };
  const auto abandon = [&](const DbError& error) {
    remove_temporary();
    return std::unexpected(source.classify(error));
  };
  if (Result<void> copied = copy_bytes(from, directory.fd(), temporary_leaf, destination); !copied)
    return abandon(copied.error());
  if (after_copy)
    if (Result<void> hooked = after_copy(temporary); !hooked) return abandon(hooked.error());
  if (Outcome<void> verified = verify(source, temporary); !verified) {
    remove_temporary();
    return verified;
  }
  remove_stale_companions(directory.fd(), temporary_leaf);
  remove_stale_companions(directory.fd(), leaf);
  if (::renameat(directory.fd(), temporary_leaf.c_str(), directory.fd(), leaf.c_str()) != 0) {
    const int saved = errno;
    return abandon(copy_error(from, destination, std::strerror(saved)));
  }
  if (::fsync(directory.fd()) != 0) {
    const int saved = errno;
    return std::unexpected(source.classify(copy_error(from, destination, std::strerror(saved))));
  }
  return {};
}

}  // namespace qv::driver::backup
