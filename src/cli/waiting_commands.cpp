// The refusal of a command whose work lives in a part of the system a build
// does not have: unsupported, naming what it waits for. Every command of
// this build's table is built, so none waits.
#include "cli/handlers.h"

namespace qv::cli {

CommandError waits_for(std::string_view command, std::string_view feature) {
  CommandError error = CommandError::of(ErrorKind::Unsupported, "'" + std::string(command) + "' waits for " +
                                                                    std::string(feature) +
                                                                    ", which this build does not have yet.");
  error.feature = std::string(feature);
  return error;
}

bool waits_for_a_later_build(Handler) { return false; }

}  // namespace qv::cli
