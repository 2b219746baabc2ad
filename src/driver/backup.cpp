#include "driver/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "driver/connection.h"

namespace qv::driver::backup {
namespace {

namespace fs = std::filesystem;

DbError copy_error(const std::string& from, const std::string& to, std::string_view why) {
  return DbError::with_text(code::kMisuse, "cannot copy " + from + " to " + to + ": " + std::string(why));
}

Result<void> sync_path(const std::string& path, bool directory, const std::string& from, const std::string& to) {
  const int fd = ::open(path.c_str(), directory ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) return fail(copy_error(from, to, std::strerror(errno)));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(copy_error(from, to, std::strerror(saved)));
  return {};
}

// Copies the file's bytes into a new file at `to`, synced.
Result<void> copy_bytes(const std::string& from, const std::string& to, const std::string& shown_to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return fail(copy_error(from, shown_to, std::strerror(errno)));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    return fail(copy_error(from, shown_to, std::strerror(saved)));
  }
  char buffer[1 << 16];
  int failure = 0;
  while (true) {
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
    if (failure) break;
  }
  if (!failure && ::fsync(out) != 0) failure = errno;
  ::close(in);
  if (::close(out) != 0 && !failure) failure = errno;
  if (failure) return fail(copy_error(from, shown_to, std::strerror(failure)));
  return {};
}

// Removes the logs and journals a database at `path` would replay.
void remove_stale_companions(const fs::path& path) {
  std::error_code ignored;
  const std::string name = path.filename().string();
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ignored)) {
    const std::string other = entry.path().filename().string();
    if (other.starts_with(name + "-wal.") || other == name + "-journal") fs::remove(entry.path(), ignored);
  }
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
  struct stat a{}, b{};
  if (::stat(destination.c_str(), &b) == 0 && ::stat(from.c_str(), &a) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return refuse("that is the database's own file");

  // The file's lock is held from the fold to the copy's end: no other
  // process writes the file meanwhile.
  Result<connect::Database::FileHold> hold = source.engine().checkpoint_and_hold();
  if (!hold) return std::unexpected(source.classify(hold.error()));
  const fs::path dest(destination);
  std::mt19937_64 rng(std::random_device{}());
  const std::string temporary = destination + ".copy-" + std::to_string(rng() % 1000000000);
  const auto abandon = [&](const DbError& error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    remove_stale_companions(fs::path(temporary));
    return std::unexpected(source.classify(error));
  };
  if (Result<void> copied = copy_bytes(from, temporary, destination); !copied) return abandon(copied.error());
  if (after_copy)
    if (Result<void> hooked = after_copy(temporary); !hooked) return abandon(hooked.error());
  if (Outcome<void> verified = verify(source, temporary); !verified) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    remove_stale_companions(fs::path(temporary));
    return verified;
  }
  remove_stale_companions(fs::path(temporary));
  remove_stale_companions(dest);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int saved = errno;
    return abandon(copy_error(from, destination, std::strerror(saved)));
  }
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  QV_TRY_VOID([&]() -> Outcome<void> {
    Result<void> synced = sync_path(dir.string(), true, from, destination);
    if (!synced) return std::unexpected(source.classify(synced.error()));
    return {};
  }());
  return {};
}

}  // namespace qv::driver::backup
