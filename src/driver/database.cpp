#include "driver/database.h"

#include <filesystem>

#include "driver/connection.h"

namespace qv::driver {

Database Database::around(connect::Database engine, DatabaseOptions options, std::string path) {
  return Database(std::move(options), std::move(engine), std::move(path));
}

Outcome<Database> Database::open(const std::string& path, DatabaseOptions options) {
  std::error_code ignored;
  if (!options.create && !std::filesystem::is_regular_file(path, ignored))
    return std::unexpected(error::Error::of(Status::NotFound, "there is no database at " + path + "."));
  engine::OpenOptions open_options;
  open_options.frames = options.frames;
  Result<connect::Database> engine = connect::Database::open(path, open_options);
  if (!engine) return std::unexpected(error::Error::from_engine(engine.error(), options.detailed_errors));
  return around(std::move(*engine), std::move(options), path);
}

Connection Database::connect() { return Connection(*this, engine_.connect()); }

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
