/*
 * Turns the command line into one of three migrations, prints the result and gives 0 or 1. Control
 * runs from run_migration_program through choose_mode to the run function of that mode. There is
 * no parsed form of the options: each helper searches the raw words again, so takes_value has to
 * list each option that has a value, or that value would be counted as a positional. The server
 * and SQLite runs print their checks and let decide judge them, while the index run leaves output
 * and status to print_summary.
 */
#include "migration_program.h"

#include <algorithm>
#include <expected>
#include <fstream>
#include <limits>

#include "base/utf8.h"
#include "index_migration.h"
#include "migrate/sqlite_migration.h"
#include "remote/connection_url.h"
#include "remote/migration_check.h"
#include "remote/server_migration.h"
#include "unsigned_decimal.h"

namespace qv::migrate_program {

namespace {

// Shared by positionals and asks_for_help. "--no-publish" is absent because it stands alone: the
// word after it remains a positional.
bool takes_value(std::string_view option) {
  return option == "--from" || option == "--batch" || option == "--sqlite-file" || option == "--password-file";
}

// A bare "--" counts as an option and is skipped, while a word with a single dash, such as "-x",
// is a positional.
bool is_option(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

std::string_view usage_of(Mode mode) {
  switch (mode) {
    case Mode::Server: return kServerUsage;
    case Mode::Sqlite: return kSqliteUsage;
    case Mode::Index: return kIndexUsage;
  }
  return kIndexUsage;
}

int refuse(Mode mode, std::ostream& err) {
  err << usage_of(mode) << '\n';
  return 1;
}

// The test subtracts from the maximum instead of adding first, so it cannot overflow itself. With
// a one below the maximum and b = 5 the result is the maximum rather than a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void print_checks(const std::vector<remote::MigrationCheck>& checks, std::ostream& out) {
  for (const auto& check : checks) out << "  " << remote::format_check(check) << '\n';
}

// The test for an empty list matters: all_of is true for no elements, so a run that checked
// nothing would otherwise be reported as published.
bool all_passed(const std::vector<remote::MigrationCheck>& checks) {
  return !checks.empty() && std::ranges::all_of(checks, [](const auto& check) { return check.passed; });
}

// Only reports and picks the status; no file is moved here. The staging path is printed on failure
// so that the file can be inspected.
int decide(const std::vector<remote::MigrationCheck>& checks, const std::filesystem::path& published,
           const std::filesystem::path& staging, std::ostream& out, std::ostream& err) {
  if (all_passed(checks)) {
    out << "published: " << remote::path_text(published) << '\n';
    return 0;
  }
  err << "verification failed; nothing was published. the staging file is at " << remote::path_text(staging) << '\n';
  return 1;
}

// The server's password from the first line of --password-file, for a URL
// that holds none: a password in --from shows in the process list for the
// whole run. (PGPASSWORD and MYSQL_PWD are the other ways in.)
std::expected<std::optional<std::string>, std::string> source_password(std::span<const std::string> args) {
  auto file = value_after(args, "--password-file");
  // No option is not an error: the inner optional is empty and the URL stays as it was.
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  std::string line;
  // An empty file is refused too, since getline then reads no character. A file that begins with a
  // blank line gives an empty password instead.
  if (!in || !std::getline(in, line)) return std::unexpected("cannot read the password file " + *file);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return std::optional<std::string>(std::move(line));
}

int run_server(std::span<const std::string> args, const std::string& url_text, std::ostream& out, std::ostream& err) {
  auto found = positionals(args);
  // The destination is required before the URL is parsed or the password file is opened, so a
  // missing one gives the usage text.
  if (found.empty()) return refuse(Mode::Server, err);
  auto url = remote::ConnectionUrl::parse(url_text);
  if (!url) {
    err << remote::error_text(url.error()) << '\n';
    return 1;
  }
  // Read even when the URL already holds a password, so an unreadable file ends the run in that
  // case as well.
  auto password = source_password(args);
  if (!password) {
    err << password.error() << '\n';
    return 1;
  }
  // The password in the URL wins over the one from the file.
  if (!url->password && *password) url->password = std::move(**password);
  remote::ServerMigrationRequest request;
  request.url = std::move(*url);
  request.destination = found.front();
  request.batch = batch_size(args);
  request.write_report = true;
  request.insecure_plaintext = false;
  auto outcome = remote::connect_server(request);
  if (!outcome) {
    err << remote::error_text(outcome.error()) << '\n';
    return 1;
  }
  std::uint64_t rows = 0;
  for (const auto& table : outcome->tables) rows = saturating_add(rows, table.rows);
  out << outcome->source << " -> " << found.front() << '\n'
      << outcome->server << ", " << outcome->tables.size() << " tables, " << rows << " rows\n";
  print_checks(outcome->checks, out);
  // Listed for information only; these objects do not change the exit status, which depends on the
  // checks alone.
  for (const auto& object : outcome->not_carried) out << "  not carried: " << object.kind << ' ' << object.name << '\n';
  return decide(outcome->checks, request.destination, outcome->staging, out, err);
}

int run_sqlite(std::span<const std::string> args, const std::string& source, std::ostream& out, std::ostream& err) {
  auto found = positionals(args);
  if (found.empty()) return refuse(Mode::Sqlite, err);
  auto outcome = migrate::migrate_sqlite(source, found.front());
  if (!outcome) {
    err << remote::error_text(outcome.error()) << '\n';
    return 1;
  }
  std::uint64_t rows = 0;
  for (const auto& table : outcome->snapshot.tables) rows = saturating_add(rows, table.row_count);
  out << outcome->snapshot.tables.size() << " tables, " << rows << " rows\n";
  print_checks(outcome->checks, out);
  return decide(outcome->checks, outcome->destination, outcome->staging, out, err);
}

int run_index(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto found = positionals(args);
  // The source directory is a positional in this mode, so two are needed where the other modes
  // need one.
  if (found.size() < 2) return refuse(Mode::Index, err);
  const bool publish = std::ranges::find(args, "--no-publish") == args.end();
  auto outcome = migrate_index(found[0], found[1], publish);
  if (!outcome) {
    err << outcome.error() << '\n';
    return 1;
  }
  return print_summary(*outcome, out, err);
}

}  // namespace

// Traced on "--batch 500 out.tvb --no-publish": the first option skips 500, out.tvb is kept and
// the last option is dropped.
std::vector<std::string> positionals(std::span<const std::string> args) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_option(args[i])) {
      // When the option is the last word this only moves i past the end, and the loop stops.
      if (takes_value(args[i])) ++i;
      continue;
    }
    found.push_back(args[i]);
  }
  return found;
}

std::optional<std::string> value_after(std::span<const std::string> args, std::string_view option) {
  auto at = std::ranges::find(args, option);
  if (at == args.end() || std::next(at) == args.end()) return std::nullopt;
  return *std::next(at);
}

// "--from" wins when both options are given. An option that stands last has no value and does not
// select its mode, so a lone "--from" ends up in index mode.
ModeChoice choose_mode(std::span<const std::string> args) {
  if (auto url = value_after(args, "--from")) return {Mode::Server, std::move(*url)};
  if (auto file = value_after(args, "--sqlite-file")) return {Mode::Sqlite, std::move(*file)};
  return {Mode::Index, {}};
}

std::uint64_t batch_size(std::span<const std::string> args) {
  auto given = value_after(args, "--batch");
  if (!given) return kDefaultBatch;
  auto value = unsigned_decimal(*given);
  if (!value) return kDefaultBatch;
  return std::max<std::uint64_t>(*value, 1);
}

namespace {

// --help, -help or -h, as an option rather than the value of one.
bool asks_for_help(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-help" || args[i] == "-h") return true;
    // Steps over the value, so "--from --help" is not a request for help.
    if (takes_value(args[i])) ++i;
  }
  return false;
}

void print_help(std::ostream& out) {
  out << kServerUsage << '\n'
      << kSqliteUsage << '\n'
      << kIndexUsage << '\n'
      << "\n"
         "  --from URL          build from the database a PostgreSQL or MySQL server holds\n"
         "  --batch N           rows per copy transaction of --from (default 10000)\n"
         "  --sqlite-file FILE  build from a SQLite file\n"
         "  --no-publish        index mode: verify the staged database and leave it unpublished\n"
         "  --help              show this text\n";
}

}  // namespace

int run_migration_program(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // Comes first, so help is given even when other words would be refused.
  if (asks_for_help(args)) {
    print_help(out);
    return 0;
  }
  if (args.empty()) return refuse(Mode::Index, err);
  // Chosen before the UTF-8 test so that a refusal can print the usage of the mode that was asked
  // for.
  auto choice = choose_mode(args);
  // Paths, URLs and options are all text: a word that is not UTF-8 is a
  // command line this program refuses.
  if (!std::ranges::all_of(args, [](const std::string& arg) { return utf8::well_formed(arg); })) {
    return refuse(choice.mode, err);
  }
  switch (choice.mode) {
    case Mode::Server: return run_server(args, choice.source, out, err);
    case Mode::Sqlite: return run_sqlite(args, choice.source, out, err);
    case Mode::Index: return run_index(args, out, err);
  }
  // Reached only if the mode is none of the three enumerators.
  return 1;
}

}  // namespace qv::migrate_program
