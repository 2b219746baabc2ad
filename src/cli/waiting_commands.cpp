// Commands whose work lives in parts of the system this build does not have
// yet: they refuse as unsupported, naming what they wait for.
#include "cli/handlers.h"

#include <algorithm>
#include <iterator>

namespace qv::cli {

namespace {

constexpr std::string_view kEmbeddingSetup = "embedding setup";
constexpr std::string_view kMigration = "migration";

}  // namespace

CommandError waits_for(std::string_view command, std::string_view feature) {
  CommandError error = CommandError::of(ErrorKind::Unsupported, "'" + std::string(command) + "' waits for " +
                                                                    std::string(feature) +
                                                                    ", which this build does not have yet.");
  error.feature = std::string(feature);
  return error;
}

CommandResult handle_embed(Shell&, const Arguments&) { return std::unexpected(waits_for("embed", kEmbeddingSetup)); }
CommandResult handle_setup_embeddings(Shell&, const Arguments&) {
  return std::unexpected(waits_for("setup-embeddings", kEmbeddingSetup));
}
CommandResult handle_migrate(Shell&, const Arguments&) { return std::unexpected(waits_for("migrate", kMigration)); }

bool waits_for_a_later_build(Handler handler) {
  constexpr Handler kWaiting[] = {handle_embed, handle_setup_embeddings, handle_migrate};
  return std::find(std::begin(kWaiting), std::end(kWaiting), handler) != std::end(kWaiting);
}

}  // namespace qv::cli
