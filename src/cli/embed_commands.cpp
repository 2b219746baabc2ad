// embed: the command table's entry into the bulk embedding run.
#include "cli/bulk_embed/run_embed.h"
#include "cli/handlers.h"

namespace qv::cli {

CommandResult handle_embed(Shell& shell, const Arguments& arguments) { return bulk_embed::run_embed(shell, arguments); }

}  // namespace qv::cli
