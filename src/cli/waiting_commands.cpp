// Commands whose work lives in parts of the system this build does not have
// yet: they refuse as unsupported, naming what they wait for.
#include "cli/handlers.h"

#include <algorithm>
#include <iterator>

namespace qv::cli {

namespace {

constexpr std::string_view kShellInput = "shell input and dot-commands";

}  // namespace

CommandError waits_for(std::string_view command, std::string_view feature) {
  CommandError error = CommandError::of(ErrorKind::Unsupported, "'" + std::string(command) + "' waits for " +
                                                                    std::string(feature) +
                                                                    ", which this build does not have yet.");
  error.feature = std::string(feature);
  return error;
}

CommandResult handle_run(Shell&, const Arguments&) { return std::unexpected(waits_for("run", kShellInput)); }
CommandResult handle_schema(Shell&, const Arguments&) { return std::unexpected(waits_for("schema", kShellInput)); }
CommandResult handle_version(Shell&, const Arguments&) { return std::unexpected(waits_for("version", kShellInput)); }
CommandResult handle_import(Shell&, const Arguments&) { return std::unexpected(waits_for("import", kShellInput)); }
CommandResult handle_export(Shell&, const Arguments&) { return std::unexpected(waits_for("export", kShellInput)); }
CommandResult handle_dump(Shell&, const Arguments&) { return std::unexpected(waits_for("dump", kShellInput)); }
CommandResult handle_restore(Shell&, const Arguments&) { return std::unexpected(waits_for("restore", kShellInput)); }

bool waits_for_a_later_build(Handler handler) {
  constexpr Handler kWaiting[] = {handle_run,    handle_schema, handle_version, handle_import,
                                  handle_export, handle_dump,   handle_restore};
  return std::find(std::begin(kWaiting), std::end(kWaiting), handler) != std::end(kWaiting);
}

}  // namespace qv::cli
