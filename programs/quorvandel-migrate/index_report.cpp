/*
 * Finishes a migration by moving the staged files to their final names, rendering the journal's
 * lines as Markdown and printing the result with an exit status. The report needs nothing but key
 * and value pairs: single facts come from the last line with their key, tables from all lines with
 * theirs. Publishing moves log segments before the main file, so the destination's name appears
 * only once the segments found are in place. File system failures are returned as text that names
 * the paths involved.
 */
#include "index_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "file_writes.h"
#include "remote/publish.h"
#include "remote/server_migration.h"

namespace qv::migrate_program {

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The journal is appended to over several runs, so the last line with a key is the current one. A
// missing key gives nullopt, which differs from a key with an empty value.
std::optional<std::string> last_value(const Lines& lines, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : lines) {
    if (k == key) found = v;
  }
  return found;
}

// The first three words split at white space; missing words are empty.
std::array<std::string, 3> three_words(std::string_view value) {
  std::array<std::string, 3> words;
  std::size_t at = 0;
  for (auto& word : words) {
    while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) ++at;
    const std::size_t start = at;
    while (at < value.size() && !std::isspace(static_cast<unsigned char>(value[at]))) ++at;
    // Once the text is used up, start equals its size; substr still accepts that position and
    // gives an empty word.
    word = std::string(value.substr(start, at - start));
  }
  return words;
}

// Turns "chunk 40 9f3a" into the row "| `chunk` | 40 | `9f3a` |". Missing words leave empty cells,
// and words after the third are dropped.
void table_rows(const Lines& lines, std::string_view key, std::string& out) {
  for (const auto& [k, v] : lines) {
    if (k != key) continue;
    auto words = three_words(v);
    out += "| `" + words[0] + "` | " + words[1] + " | `" + words[2] + "` |\n";
  }
}

// Splits each value at its first two spaces only, so the detail keeps its own: "rows ok 5 of 5"
// becomes rows, pass and "5 of 5". A status other than exactly "ok" shows as a failure, a missing
// detail leaves an empty cell, and a value without a space is skipped.
void verification_rows(const Lines& lines, std::string& out) {
  for (const auto& [k, v] : lines) {
    if (k != "verify") continue;
    const auto first = v.find(' ');
    if (first == std::string::npos) continue;
    const auto second = v.find(' ', first + 1);
    const std::string status = v.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string detail = second == std::string::npos ? std::string() : v.substr(second + 1);
    out += "| `" + v.substr(0, first) + "` | " + (status == "ok" ? "pass" : "**FAIL**") + " | " + detail + " |\n";
  }
}

}  // namespace

std::expected<void, std::string> publish_staged(const std::filesystem::path& staging,
                                                const std::filesystem::path& destination) {
  // Gives a clear message in the common case; the no-replace renames below still cover a
  // destination that appears after this test.
  if (remote::path_exists(destination)) {
    return std::unexpected(remote::path_text(destination) + " appeared while the migration was running; nothing was published");
  }
  auto cannot_publish = [](const std::filesystem::path& from, const std::filesystem::path& to, int error) {
    return std::unexpected("cannot publish " + remote::path_text(from) + " as " + remote::path_text(to) + ": " +
                           std::strerror(error));
  };
  // Log segments the engine left beside the staging file go with it, first.
  const std::string staging_name = remote::path_text(staging.filename());
  const std::string prefix = staging_name + "-wal.";
  // A bare file name has an empty parent path, which cannot be listed, so the current directory
  // stands in.
  const auto directory = staging.has_parent_path() ? staging.parent_path() : std::filesystem::path(".");
  // Names are collected before the first rename, so the walk does not run over a directory being
  // changed. Sorting then gives a fixed order, which directory listings do not promise.
  std::vector<std::filesystem::path> segments;
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(directory, ignored), end; !ignored && it != end; it.increment(ignored)) {
    if (remote::path_text(it->path().filename()).starts_with(prefix)) segments.push_back(it->path());
  }
  std::ranges::sort(segments);
  for (const auto& segment : segments) {
    auto target = destination;
    // Swaps the staging name for the destination's and keeps the rest: with "a.db.migrating" going
    // to "a.db", "a.db.migrating-wal.7" becomes "a.db-wal.7".
    target.replace_filename(remote::path_text(destination.filename()) +
                            remote::path_text(segment.filename()).substr(staging_name.size()));
    if (int error = remote::rename_no_replace(segment, target); error != 0) return cannot_publish(segment, target, error);
  }
  if (int error = remote::rename_no_replace(staging, destination); error != 0) {
    return cannot_publish(staging, destination, error);
  }
  if (destination.has_parent_path()) {
    // Syncing the directory makes the renames themselves durable. The files already have their new
    // names here, so a failed open or sync does not turn the publish into an error.
    const int fd = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  return {};
}

std::string render_report(const Lines& lines) {
  std::string out = "# Migration report\n\n";
  if (auto v = last_value(lines, "source.path")) out += "- source: `" + *v + "`\n";
  if (auto v = last_value(lines, "source.generation")) out += "- source generation: `" + *v + "`\n";
  if (auto v = last_value(lines, "destination.staging")) out += "- staging destination: `" + *v + "`\n";
  // Other facts are left out when their key is missing, but this one is stated either way, so a
  // reader sees that a run was held back.
  if (auto v = last_value(lines, "destination.published")) {
    out += "- published to: `" + *v + "`\n";
  } else {
    out += "- **not published**\n";
  }
  if (auto v = last_value(lines, "target.commit_sequence")) out += "- target commit sequence: `" + *v + "`\n";
  out += "\n## Source sections\n\n| file | bytes | sha256 |\n|---|---:|---|\n";
  table_rows(lines, "source.file", out);
  out += "\n## Target tables\n\n| table | rows | digest |\n|---|---:|---|\n";
  table_rows(lines, "target.table", out);
  out += "\n## Verification\n\n| check | verdict | detail |\n|---|---|---|\n";
  verification_rows(lines, out);
  out +=
      "\n## Rollback\n\n"
      "The source was neither modified nor removed. To go back, point the\n"
      "application at the source path above; nothing has to be undone, because\n"
      "nothing was done to it.\n";
  return out;
}

std::expected<void, std::string> write_report(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int error = fd < 0 ? errno : write_all(fd, text);
  // close can report a write error that came late, so its result counts too, but an earlier error
  // is kept because it came first.
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected("cannot write " + remote::path_text(path) + ": " + std::strerror(error));
  return {};
}

int print_summary(const IndexMigrationOutcome& outcome, std::ostream& out, std::ostream& err) {
  out << "copied " << outcome.documents << " documents and " << outcome.chunks << " chunks\n";
  for (const auto& check : outcome.checks) out << "  " << remote::format_check(check) << '\n';
  out << "\nmanifest: " << remote::path_text(outcome.manifest) << '\n';
  if (outcome.published) {
    out << "published: " << remote::path_text(outcome.destination) << '\n';
    return 0;
  }
  // all_of is true for an empty list, so the extra test keeps a run without checks from being
  // called verified.
  const bool verified = !outcome.checks.empty() &&
                        std::ranges::all_of(outcome.checks, [](const auto& check) { return check.passed; });
  if (verified) {
    out << "verified, not published\n";
    return 0;
  }
  err << "verification failed; nothing was published\n";
  return 1;
}

}  // namespace qv::migrate_program
