/*
 * Builds the help text of the quorvandel program and writes it to standard output. The version
 * comes from kSystemVersion and the command table from command_names(), one row per entry, so both
 * follow their sources; the options and exit codes are literal text that must be kept in step by
 * hand.
 */
#include "usage.h"

#include "base/version.h"
#include "command_names.h"
#include "std_streams.h"

namespace qv::front {

std::string usage_text() {
  std::string text;
  text += "quorvandel " + std::string(kSystemVersion) + " - an embedded SQL database with search built in\n";
  text += "\nUsage: quorvandel <command> [arguments] [options]\n\nCommands:\n";
  for (const CommandName& command : command_names()) {
    std::string name(command.name);
    // Pads short names to a 16-character column, so a 4-letter name gets 12 spaces; the size check
    // keeps resize() from cutting a longer name short.
    if (name.size() < 16) name.resize(16, ' ');
    // The marker comes after the padded name, so it shifts that row's summary to the right.
    text += "  " + name + "  " + (command.built ? "" : "(not built yet) ") + std::string(command.summary) + "\n";
  }
  text +=
      "\n"
      "Options, which may go anywhere on the line:\n"
      "  -d, --db PATH      the database to open (or $QUORVANDEL_DB; :memory: by default)\n"
      "      --json         print the whole result object instead of a table\n"
      "      --output WHICH text or json (--json means --output json)\n"
      "      --readonly     refuse every statement that would change something\n"
      "      --key-file F   open the database encrypted, with the key in file F\n"
      "                     (or $QUORVANDEL_KEY; see docs/encryption.md)\n"
      "      --root DIR     refuse every path that resolves outside DIR (links followed)\n"
      "      --limit N      how many rows to hand back (default 200; 0 for all)\n"
      "      --null TEXT    what to print where a value is null\n"
      "  -V, --version      print the version and stop\n"
      "  -h, --help         print this\n"
      "\n"
      "'quorvandel help <command>' explains one command and every option it takes.\n"
      "'quorvandel <file> [SQL...]' runs the sqlite3-shaped shell, as 'sqlite3 <file>' does.\n"
      "\n"
      "Exit codes: 0 ok, 1 failed, 2 bad command line, 3 not built yet, 130 stopped by Ctrl-C.\n";
  return text;
}

void print_usage() { print_out(usage_text()); }

}  // namespace qv::front
