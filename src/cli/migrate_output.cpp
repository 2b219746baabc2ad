/*
 * Renders migration outcomes for the migrate command. migrate_sqlite_output runs the file
 * migration and turns its result into output or an error, while the remaining functions convert
 * pieces of an outcome and are shared with the server migration, which builds its own text.
 */
#include "cli/migrate_output.h"

#include "migrate/sqlite_migration.h"

namespace qv::cli {

std::expected<CommandOutput, CommandError> migrate_sqlite_output(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination) {
  auto outcome = migrate::migrate_sqlite(source, destination);
  if (!outcome) return std::unexpected(CommandError::from_db(outcome.error()));
  const std::string shown_destination = remote::path_text(destination);
  std::string failures;
  for (const auto& check : outcome->checks) {
    // Only failed checks are gathered. Each adds at least its ": ", so an empty string afterwards
    // means that none failed, even if a check had neither name nor detail.
    if (check.passed) continue;
    if (!failures.empty()) failures += "; ";
    failures += check.name + ": " + check.detail;
  }
  if (!failures.empty()) {
    return std::unexpected(CommandError::of(ErrorKind::Corrupt, shown_destination + " was not published: " + failures));
  }
  return CommandOutput::make("migrate", "imported " + remote::path_text(source) + " into " + shown_destination)
      .with_field("destination", Json::text(shown_destination))
      .with_field("checks", checks_json(outcome->checks));
}

Json checks_json(std::span<const remote::MigrationCheck> checks) {
  Json::Array out;
  for (const auto& check : checks) {
    out.push_back(Json::object(
        {{"name", Json::text(check.name)}, {"passed", Json::boolean(check.passed)}, {"detail", Json::text(check.detail)}}));
  }
  return Json::array(std::move(out));
}

Json tables_json(std::span<const remote::MigratedTable> tables) {
  Json::Array out;
  for (const auto& table : tables) {
    // The count is unsigned but a JSON integer is signed, so larger counts are shown as INT64_MAX;
    // a bare cast would make them negative.
    const std::int64_t rows = table.rows > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(table.rows);
    out.push_back(Json::object({{"source", Json::text(table.source)},
                                {"destination", Json::text(table.destination)},
                                {"rows", Json::integer(rows)},
                                {"digest", Json::text(table.digest)}}));
  }
  return Json::array(std::move(out));
}

Json objects_json(std::span<const remote::SourceObject> objects) {
  Json::Array out;
  for (const auto& object : objects) {
    out.push_back(Json::object({{"kind", Json::text(object.kind)}, {"name", Json::text(object.name)}}));
  }
  return Json::array(std::move(out));
}

// The kind is Io whatever the error's code. A caller that needs another kind sets it afterwards,
// as migrate_server does for an interruption.
CommandError error_message(const DbError& error) { return CommandError::of(ErrorKind::Io, remote::error_text(error)); }

// "a.db\r\n" becomes "a.db", and line ends further in stay. The result views the caller's
// characters, so it must not outlive them.
std::string_view trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace qv::cli
