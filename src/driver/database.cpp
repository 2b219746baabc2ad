/*
 * Opens engine databases, hands out connections on them and runs whole-database work such as
 * checks, checkpoints and backups. open builds the engine, through an encrypting file layer when a
 * key is set for a path on disk, and around wraps it with its options and path. reopen repeats
 * open with the stored ones and joins the same cancel flag. Connections point back at the
 * Database, so it must stay in place while they are used.
 */
#include "driver/database.h"

#include <algorithm>
#include <filesystem>

#include "driver/backup.h"
#include "driver/connection.h"
#include "pool/busy.h"
#include "vfs/crypt/file.h"
#include "vfs/os.h"

namespace qv::driver {

Database Database::around(connect::Database engine, DatabaseOptions options, std::string path) {
  return Database(std::move(options), std::move(engine), std::move(path));
}

Outcome<Database> Database::open(const std::string& path, DatabaseOptions options) {
  std::error_code ignored;
  // The error code form keeps is_regular_file from throwing; a path that can't be examined counts
  // as missing.
  if (!options.create && !std::filesystem::is_regular_file(path, ignored))
    return std::unexpected(error::Error::of(Status::NotFound, "there is no database at " + path + "."));
  engine::OpenOptions open_options;
  open_options.frames = options.frames;
  open_options.read_only = options.read_only;
  const auto open_engine = [&]() -> Result<connect::Database> {
    if (!options.key || path.empty() || path == ":memory:") return connect::Database::open(path, open_options);
    QV_TRY(std::shared_ptr<CryptVfs> vfs, CryptVfs::create(OsVfs::create(), *options.key));
    return connect::Database::open_on(std::move(vfs), DbPath::from(path), open_options);
  };
  // Negative timeouts become 0 before the cast; -5 would otherwise turn into an enormous unsigned
  // wait.
  const std::uint64_t busy_millis =
      options.busy_timeout ? static_cast<std::uint64_t>(std::max<std::int64_t>(options.busy_timeout->count(), 0)) : 0;
  Result<connect::Database> engine =
      options.busy_timeout ? pool::file::with_open_busy_millis(busy_millis, open_engine) : open_engine();
  // No Database exists yet, so classify can't be used and the option is passed by hand.
  if (!engine) return std::unexpected(error::Error::from_engine(engine.error(), options.detailed_errors));
  return around(std::move(*engine), std::move(options), path);
}

Connection Database::connect() const { return Connection(*this, engine_.connect()); }
Connection Database::connect(std::uint64_t session) const { return Connection(*this, engine_.connect(session)); }

Outcome<Database> Database::reopen() const {
  DatabaseOptions options = options_;
  options.create = false;
  QV_TRY(Database again, open(path_, std::move(options)));
  // open gave the new database a flag of its own; sharing this one makes a single cancel reach
  // both.
  again.cancel_ = cancel_;
  return again;
}

Outcome<void> Database::integrity_check() const {
  QV_TRY(rows::Rows report, connect().run("PRAGMA integrity_check", {}, kEveryRow));
  std::string problems;
  for (const rows::Row& row : report.rows) {
    // A lone `ok` is the passing answer. Other rows are joined by newlines into the error message,
    // with `?` for one whose first value isn't text.
    if (row.size() == 1 && row[0].kind() == value::Value::Kind::Text && row[0].bytes() == "ok") continue;
    if (!problems.empty()) problems += '\n';
    problems += !row.empty() && row[0].kind() == value::Value::Kind::Text ? row[0].bytes() : std::string("?");
  }
  if (problems.empty()) return {};
  return std::unexpected(error::Error::of(Status::Corrupt, problems));
}

Outcome<void> Database::backup_to(const std::string& destination) const {
  return backup::copy_database(*this, destination);
}

Outcome<void> Database::checkpoint() const {
  Result<void> done = engine_.checkpoint();
  if (!done) return std::unexpected(classify(done.error()));
  return {};
}

Outcome<std::optional<engine::RecoveryReport>> Database::recovery() const {
  Result<std::optional<engine::RecoveryReport>> report = engine_.recovery_report();
  if (!report) return std::unexpected(classify(report.error()));
  return std::move(*report);
}

}  // namespace qv::driver
