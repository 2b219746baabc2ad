/*
 * Builds the JSON objects that describe installed parts and settings, and the command errors for
 * installations that fail. Each JSON function makes a fresh object from its argument and touches
 * no shared state. The error functions with a message of their own to compose pass it to
 * install_error, so the error kind is chosen in that one place.
 */
#include "cli/setup/setup_reports.h"

namespace qv::cli::setup {

Json runtime_status_json(const models::install::InstalledRuntime& runtime) {
  return Json::object({{"version", Json::text(runtime.version)},
                       {"archive", Json::text(runtime.archive)},
                       {"library", Json::text(runtime.library)},
                       {"verified", Json::boolean(runtime.verified)},
                       {"gpu", Json::boolean(runtime.gpu)}});
}

Json model_status_json(const models::install::InstalledModel& model) {
  return Json::object({{"id", Json::text(model.id)},
                       {"dir", Json::text(model.dir)},
                       {"source", Json::text(model.source)},
                       {"verified", Json::boolean(model.verified)}});
}

// An absent value becomes JSON null and the source is still written, so a reader can tell an unset
// setting from a missing field.
Json setting_json(std::optional<std::string> value, models::install::SettingSource source) {
  return Json::object({{"value", value ? Json::text(std::move(*value)) : Json::null()},
                       {"source", Json::text(std::string(models::install::source_text(source)))}});
}

// The parse error is dropped here; a caller that must show its message calls Residency::parse
// itself.
std::optional<models::residency::Residency> residency_from_arg(std::string_view text) {
  auto parsed = models::residency::Residency::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

CommandError install_error(std::string message) {
  return CommandError::of(ErrorKind::InvalidState, std::move(message));
}

CommandError state_write_error(std::string error) {
  return install_error("the install state could not be written: " + error);
}

CommandError create_dir_error(std::string_view path, std::string error) {
  return install_error(std::string(path) + " could not be created: " + error);
}

CommandError install_error_from_db(const DbError& error) {
  return install_error(std::string(error.detail().empty() ? error.message() : error.detail()));
}

}  // namespace qv::cli::setup
