// The migrate command: where the source comes from, which migration runs,
// the refusals before anything is written, and the server outcome's text.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/migrate_output.h"
#include "cli/shell.h"
#include "remote/connection_url.h"
#include "remote/migration_report.h"
#include "remote/transport.h"

namespace qv::cli {

namespace {

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

// Counts anything stat can reach, a directory included, and follows symbolic links. A stat that
// fails for whatever reason reads as absent.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A source written with a server scheme is a URL, whether or not it parses:
// it is never looked up, or shown, as a file path.
bool looks_like_url(std::string_view text) {
  for (std::string_view scheme : {"postgres://", "postgresql://", "mysql://", "mariadb://"}) {
    if (text.size() >= scheme.size() && ascii::equals_folded(text.substr(0, scheme.size()), scheme)) return true;
  }
  return false;
}

// One line of standard input without its newline (all of it when none
// ends it); none when the read failed. Read through stdio, which standard
// input is read with everywhere else.
std::optional<std::string> stdin_line() {
  std::string line;
  for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin)) line.push_back(static_cast<char>(c));
  // A read error discards even the characters already collected, so a cut-off path or URL is never
  // used. End of input with nothing read is no error and gives an empty string.
  if (std::ferror(stdin)) return std::nullopt;
  return line;
}

std::string error_text_or_code(const DbError& error) { return std::string(error.message()); }

// Picks the source in a fixed order: a text "source" other than "-" wins, then
// QUORVANDEL_SOURCE_URL, then one line of standard input if "-" was given. When both the variable
// and "-" are present, the variable is used and standard input stays unread.
std::expected<std::string, CommandError> source_text(const Shell& shell, const Arguments& arguments) {
  const Json* given = argument(arguments, "source");
  const bool dash = given && given->is_text() && given->as_text() == "-";
  if (given && given->is_text() && !dash) return given->as_text();
  if (const char* variable = std::getenv("QUORVANDEL_SOURCE_URL")) {
    std::string_view value = variable;
    // A variable that is empty, all blanks or not well-formed UTF-8 counts as unset, and the
    // choice falls through to what follows. An accepted value is returned untrimmed.
    bool blank = true;
    for (char c : value) blank = blank && is_blank(c);
    if (!blank && utf8::well_formed(value)) return std::string(value);
  }
  if (dash) {
    if (shell.root) {
      return std::unexpected(invalid(
          "this surface is confined to a directory with --root, and '-' reads the source from standard input, which "
          "such a surface does not have to itself. Set QUORVANDEL_SOURCE_URL instead."));
    }
    // Reading a line here would take a request away from the loop that serves them.
    if (!shell.stdin_is_callers) {
      return std::unexpected(invalid(
          "standard input carries this server's requests, so '-' cannot read the source from it. Set "
          "QUORVANDEL_SOURCE_URL instead."));
    }
    std::optional<std::string> read = stdin_line();
    if (!read) return std::unexpected(stdin_error("the read failed"));
    // stdin_line stops at the line feed, so a line ended by CR LF still carries its carriage
    // return, which would otherwise become part of the path or URL.
    const std::string line(trim_line_end(*read));
    if (line.empty()) {
      return std::unexpected(
          invalid("standard input held no source. Write the file path or the connection URL on one line."));
    }
    return line;
  }
  return std::unexpected(invalid(
      "migrate needs a source: a database file, or a postgres:// or mysql:// URL. Pass it as the first argument, set "
      "QUORVANDEL_SOURCE_URL, or pass '-' to read one line from standard input."));
}

std::string already_exists(const std::string& destination) {
  return "\"" + destination + "\" already exists. This tool never overwrites.";
}

// Both paths go through confine_path before anything is looked up on disk, and the resolved forms
// are the ones tested and migrated. Messages show the path as the caller wrote it. The existence
// checks come before the kind is examined, so a missing source is reported even when the kind is
// unknown too.
CommandResult migrate_file(Shell& shell, const std::string& source, const std::string& destination,
                           const std::string& kind) {
  auto resolved_source = confine_path(shell.root, source);
  if (!resolved_source) return std::unexpected(std::move(resolved_source.error()));
  auto resolved_destination = confine_path(shell.root, destination);
  if (!resolved_destination) return std::unexpected(std::move(resolved_destination.error()));
  if (!exists(*resolved_source)) {
    return std::unexpected(CommandError::of(ErrorKind::NotFound, "there is no \"" + source + "\" to migrate from."));
  }
  if (exists(*resolved_destination)) return std::unexpected(invalid(already_exists(destination)));
  if (kind == "sqlite") return migrate_sqlite_output(*resolved_source, *resolved_destination);
  if (kind == "index") {
    CommandError error = CommandError::of(
        ErrorKind::Unsupported,
        "the retrieval-index migration runs in quorvandel-migrate, which links the retrieval engine. Run: "
        "quorvandel-migrate <source-index-dir> <destination.db>");
    error.feature = "migrate --kind index";
    return std::unexpected(std::move(error));
  }
  // handle_migrate sends postgres and mysql elsewhere, so what arrives here is a word that names
  // no migration.
  return std::unexpected(invalid("'" + kind + "' is not a migration kind. Use sqlite, postgres, mysql or index."));
}

// Rows per batch: 10000 when the argument is absent or not a whole number, and at least 1. Zero
// and negative numbers become 1, which also keeps the cast to unsigned from turning -1 into a huge
// batch.
std::uint64_t batch_size(const Arguments& arguments) {
  const Json* given = argument(arguments, "batch");
  if (!given) return 10000;
  auto value = whole_number(*given);
  if (!value) return 10000;
  return *value < 2 ? 1 : static_cast<std::uint64_t>(*value);
}

// Runs the refusals that need no connection first: confinement, an unparsable URL, an existing
// destination, then the transport policy. Only after these is connect_server called. Its outcome
// still has to pass the checks below before it is reported as a success.
CommandResult migrate_server(Shell& shell, const Arguments& arguments, const std::string& source,
                             const std::string& destination) {
  if (shell.root) {
    return std::unexpected(invalid(
        "this surface is confined to a directory with --root, and a migration from a server reaches a host and a "
        "port rather than a path. Run it from an unconfined command line."));
  }
  // Parsed here as well as in handle_migrate, because an explicit kind of postgres or mysql brings
  // in sources that do not look like a URL, and this is where they are refused.
  auto url = remote::ConnectionUrl::parse(source);
  if (!url) return std::unexpected(invalid(error_text_or_code(url.error())));
  if (exists(destination)) return std::unexpected(invalid(already_exists(destination)));
  const Json* insecure_given = argument(arguments, "insecure-plaintext");
  // Only a boolean true opts in; an absent argument or one of another type leaves it off.
  const bool insecure = insecure_given && insecure_given->is_bool() && insecure_given->as_bool();
  if (auto allowed = remote::transport_policy(*url, insecure); !allowed) {
    return std::unexpected(invalid(error_text_or_code(allowed.error())));
  }
  remote::ServerMigrationRequest request;
  request.budget = shell.budget_settings;
  request.cancel = shell.cancel_flag;
  // The URL is moved from here on, so the transport policy has to be consulted before this line.
  request.url = std::move(*url);
  request.destination = destination;
  request.batch = batch_size(arguments);
  request.write_report = true;
  request.insecure_plaintext = insecure;
  auto outcome = remote::connect_server(request);
  if (!outcome) {
    CommandError error = error_message(outcome.error());
    // A cancellation or a spent time allowance stays an interruption.
    if (outcome.error().code() == PrimaryCode::Interrupt) error.kind = ErrorKind::Interrupted;
    return std::unexpected(std::move(error));
  }
  std::uint64_t rows = 0;
  // The sum saturates instead of wrapping: a table whose rows exceed the room left below
  // UINT64_MAX pins the total there. The next line caps it again at INT64_MAX, as the JSON integer
  // is signed.
  for (const auto& table : outcome->tables) rows = table.rows > UINT64_MAX - rows ? UINT64_MAX : rows + table.rows;
  const std::int64_t shown_rows = rows > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(rows);
  std::string text = outcome->source + " -> " + destination + "\n" + outcome->server + ", " +
                     std::to_string(outcome->tables.size()) + " tables, " + std::to_string(shown_rows) + " rows\n" +
                     "transport: " + outcome->transport + "\n";
  // An empty list of checks counts as not published, so a success needs at least one check and no
  // failed one. With two checks passed and one failed the flag ends false, yet the text still
  // lists all three.
  bool published = !outcome->checks.empty();
  for (const auto& check : outcome->checks) {
    text += "  " + remote::format_check(check) + "\n";
    published = published && check.passed;
  }
  // The error carries the whole summary built so far, check lines included, and adds where the
  // staging file lies.
  if (!published) {
    text += "verification failed; nothing was published. The staging file is at " + remote::path_text(outcome->staging);
    return std::unexpected(CommandError::of(ErrorKind::Io, std::move(text)));
  }
  text += "published: " + destination;
  return CommandOutput::make("migrate", std::move(text))
      .with_field("destination", Json::text(destination))
      .with_field("transport", Json::text(outcome->transport))
      .with_field("source", Json::text(outcome->source))
      .with_field("server", Json::text(outcome->server))
      .with_field("rows", Json::integer(shown_rows))
      .with_field("tables", tables_json(outcome->tables))
      .with_field("checks", checks_json(outcome->checks))
      .with_field("notCarried", objects_json(outcome->not_carried));
}

}  // namespace

// Resolves the destination, the source and the kind, in that order, then hands over to the server
// or the file migration. The destination comes first so that a call lacking one is refused before
// source_text takes a line from standard input.
CommandResult handle_migrate(Shell& shell, const Arguments& arguments) {
  auto destination = required_text(arguments, "destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto source = source_text(shell, arguments);
  if (!source) return std::unexpected(std::move(source.error()));
  const bool url_like = looks_like_url(*source);
  std::optional<remote::ConnectionUrl> url;
  // A source with a server scheme has to parse whatever kind was asked for. A malformed URL
  // therefore ends here and never reaches the file branch, where it would be treated as a path.
  if (url_like) {
    auto parsed = remote::ConnectionUrl::parse(*source);
    if (!parsed) return std::unexpected(invalid(error_text_or_code(parsed.error())));
    url = std::move(*parsed);
  }
  std::string kind;
  if (const Json* given = argument(arguments, "kind"); given && given->is_text()) {
    kind = given->as_text();
  } else {
    // Without a text kind the source decides: "old.db" gives sqlite, a MySQL URL gives mysql, and
    // any other parsed URL gives postgres.
    kind = !url ? "sqlite" : url->kind == remote::ServerKind::Mysql ? "mysql" : "postgres";
  }
  if (kind == "postgres" || kind == "mysql") return migrate_server(shell, arguments, *source, *destination);
  // Here the kind is a file kind or an unknown word, and neither can take a URL.
  if (url) {
    return std::unexpected(invalid("'" + kind + "' migrates a file, and the source " + remote::display_url(*url) +
                                   " is a connection URL. Leave out --kind, or name a file."));
  }
  return migrate_file(shell, *source, *destination, kind);
}

}  // namespace qv::cli
