#pragma once
// The JSON of what setup-embeddings installed and of the settings in force,
// and the command errors of the installation.

#include <optional>
#include <string>

#include "base/error.h"
#include "cli/json.h"
#include "cli/output.h"
#include "models/install/install.h"
#include "models/residency/residency.h"

namespace qv::cli::setup {

// {"version", "archive", "library", "verified", "gpu"}.
Json runtime_status_json(const models::install::InstalledRuntime& runtime);
// {"id", "dir", "source", "verified"}.
Json model_status_json(const models::install::InstalledModel& model);
// {"value": text or null, "source": where it comes from}.
Json setting_json(std::optional<std::string> value, models::install::SettingSource source);
// The residency profile the text names; none when it names none.
std::optional<models::residency::Residency> residency_from_arg(std::string_view text);

// invalid_state: "the install state could not be written: <error>".
CommandError state_write_error(std::string error);
// invalid_state: "<path> could not be created: <error>".
CommandError create_dir_error(std::string_view path, std::string error);
// invalid_state with the error's detail when it has one, else its message.
CommandError install_error_from_db(const DbError& error);
// invalid_state with the message.
CommandError install_error(std::string message);

}  // namespace qv::cli::setup
