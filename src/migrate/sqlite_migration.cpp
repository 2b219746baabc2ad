/*
 * Drives a migration as a chain of steps that meet at the staging file. migrate_sqlite snapshots
 * the source, imports it, has find_carries read FTS5 content out of the source, and passes that as
 * CarryJob values to carry_fts5, which rebuilds the tables through SQL text made by
 * sqlite_literal. carry_pragmas and a verification on a fresh open follow. A step that cannot run
 * ends in an error, while a table or number that did not carry becomes a failed check; one failed
 * check is enough to leave the staging file unpublished.
 */
#include "migrate/sqlite_migration.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "base/ascii.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "engine/connect.h"
#include "migrate/sqlite_verification.h"
#include "migrate/text_rules.h"
#include "remote/errors.h"
#include "remote/publish.h"
#include "remote/server_migration.h"

namespace qv::migrate {

namespace {

using remote::failed_check;
using remote::passed_check;
using remote::path_text;

constexpr std::uint32_t kPageSize = 32768;
constexpr std::uint64_t kFrames = 4096;

DbError wrapped(std::string text) { return DbError::with_text(code::kCorrupt, std::move(text)); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Finds `needle` (lower case) in the text with ASCII case ignored.
std::size_t find_folded(std::string_view text, std::string_view needle) {
  // The bound is a sum because the sizes are unsigned: with a text shorter than the needle, a
  // subtraction would wrap around and the loop would read past the end.
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (ascii::equals_folded(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

// One FTS5 table to rebuild, filled by find_carries from the source and used up by carry_fts5 on
// the staging file. In a row, field 0 is the rowid, field 1 the content table's own id, and column
// k sits at k + 2.
struct CarryJob {
  std::string table;
  std::string declaration;
  std::vector<std::string> columns;
  std::vector<std::vector<sqlite::OwnedValue>> rows;
};

// The CREATE VIRTUAL TABLE statement the declaration begins with: up to the
// first ";" outside quotes, brackets and comments.
std::string first_statement(std::string_view sql) {
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      // A doubled quote closes and at once reopens the quoted text, so 'a'';b' keeps its semicolon
      // without a special case.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == ';') {
      return std::string(sql.substr(0, i));
    }
  }
  return std::string(sql);
}

// Works from the shortest scientific digits that read back as the same double, then places the
// decimal point itself. The result for a finite value has a point or an exponent, so SQL reads it
// as a real and not an integer.
std::string shortest_real(double value) {
  if (std::isnan(value)) return "NULL";
  if (std::isinf(value)) return value > 0 ? "1e999" : "-1e999";
  // Minus zero compares equal to zero, so the sign bit is asked for. Without this branch zero
  // would miss the range test below and come out as 0e0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  // The e is at index 1 when there is a single digit, as in 1e+15; otherwise index 1 holds the
  // point and the fraction starts at 2.
  if (e > 1) digits += std::string(text.substr(2, e - 2));
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  // Within this range the number is written without an exponent, which keeps the whole part to at
  // most 16 digits.
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), exponent + 1));
      // 1500 arrives as digits 15 with exponent 3, so the whole part is padded to 1500 and the
      // fraction becomes 0, giving 1500.0. For 1234.5 the digits 12345 split after the fourth, and
      // nothing is padded.
      whole.append(static_cast<std::size_t>(exponent + 1) - whole.size(), '0');
      std::string fraction = digits.size() > static_cast<std::size_t>(exponent + 1) ? digits.substr(exponent + 1) : "0";
      return out + whole + "." + fraction;
    }
    // For 0.00025 the digits are 25 and the exponent is -4, so three zeros go between the point
    // and the digits.
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // Outside the range the exponent stays: 0.000025 becomes 2.5e-5, and 1e16 stays 1e16 with no
  // point.
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exponent);
}

// The failed carried checks of the declarations and the FTS5 tables to rebuild.
Result<void> find_carries(sqlite::SqliteFile& file, std::vector<MigrationCheck>& failed, std::vector<CarryJob>& jobs) {
  QV_TRY(auto schema, file.schema());
  for (const auto& object : schema) {
    if (!declares_virtual_table(object.sql)) continue;
    const std::string& t = object.name;
    std::string_view sql = object.sql;
    std::size_t using_at = find_folded(sql, " using ");
    if (using_at == std::string_view::npos) continue;
    // 7 is the length of " using "; further white space before the module name is skipped next.
    std::size_t at = using_at + 7;
    while (at < sql.size() && is_space(sql[at])) ++at;
    std::size_t end = at;
    while (end < sql.size() && !is_space(sql[end]) && sql[end] != '(' && sql[end] != ';') ++end;
    std::string module(sql.substr(at, end - at));
    // Another module's table is reported as a failed check and the scan goes on, so one run lists
    // the tables that stand in the way. Such a check also keeps the migration from being
    // published.
    if (!ascii::equals_folded(module, "fts5")) {
      failed.push_back(failed_check("carried." + t, t + " uses the " + module +
                                                        " module, whose storage is SQLite's own; this engine has no "
                                                        "content table to rebuild it from"));
      continue;
    }
    // The first opening and the last closing parenthesis are taken, so parentheses inside an
    // option's value stay part of the argument text.
    std::size_t open = sql.find('(');
    std::size_t close = sql.rfind(')');
    std::vector<std::string> columns;
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      columns = fts5_column_names(sql.substr(open + 1, close - open - 1));
    }
    if (columns.empty()) {
      failed.push_back(failed_check("carried." + t, t + ": no column could be read out of its declaration"));
      continue;
    }
    const sqlite::SchemaObject* content = nullptr;
    std::string content_name = t + "_content";
    for (const auto& other : schema) {
      if (other.type == "table" && lower_ascii(other.name) == lower_ascii(content_name)) {
        content = &other;
        break;
      }
    }
    if (!content) {
      failed.push_back(failed_check("carried." + t, t + " keeps no content table, so its text is not in this file to carry"));
      continue;
    }
    // The content table stores an id ahead of the FTS5 columns, hence one field more than there
    // are columns.
    QV_TRY(auto rows, file.read_table(content->rootpage, columns.size() + 1));
    jobs.push_back({t, object.sql, std::move(columns), std::move(rows)});
  }
  return {};
}

// Runs each saved declaration on the staging database, then inserts the content rows under their
// old rowids so that references to them still hold. An SQL error here ends the whole migration; it
// does not turn into a failed check.
Result<std::vector<MigrationCheck>> carry_fts5(const std::filesystem::path& staging, std::vector<CarryJob>& jobs) {
  std::vector<MigrationCheck> checks;
  QV_TRY(auto database, connect::Database::open(staging.native(), {}));
  auto connection = database.connect();
  for (auto& job : jobs) {
    QV_TRY_VOID(connection.execute_batch(first_statement(job.declaration)));
    std::string head = "INSERT INTO " + remote::quoted_identifier(job.table) + "(rowid";
    for (const auto& column : job.columns) head += ", " + remote::quoted_identifier(column);
    head += ") VALUES (";
    // One transaction per table: the same rows as one statement each, one sync.
    QV_TRY_VOID(connection.execute_batch("BEGIN"));
    for (const auto& row : job.rows) {
      std::string sql = head;
      QV_TRY(Value rowid, owned_value(row.empty() ? sqlite::OwnedValue() : row[0]));
      sql += sqlite_literal(rowid);
      for (std::size_t k = 0; k < job.columns.size(); ++k) {
        Value value;
        // With two columns a row is rowid, id, first, second, so k = 0 reads field 2 and k = 1
        // reads field 3. The bound keeps a shorter row from being read past its end.
        if (k + 2 < row.size()) {
          QV_TRY(Value stored, owned_value(row[k + 2]));
          value = std::move(stored);
        }
        sql += ", " + sqlite_literal(value);
      }
      sql += ")";
      // The result of the rollback is dropped so that the caller gets the error of the insert,
      // which names the real cause.
      if (auto inserted = connection.execute_batch(sql); !inserted) {
        (void)connection.execute_batch("ROLLBACK");
        return std::unexpected(std::move(inserted.error()));
      }
    }
    QV_TRY_VOID(connection.execute_batch("COMMIT"));
    checks.push_back(passed_check("carried." + job.table,
                                  std::to_string(job.rows.size()) + " rows rebuilt through this engine's own fts5"));
    // Lets this table's rows go before the next one is rebuilt. It has to come after the check
    // above, which counts them.
    job.rows.clear();
  }
  QV_TRY_VOID(database.checkpoint());
  return checks;
}

// Compares device and inode, not path text, so a symbolic or hard link to the source is recognised
// too. If either path cannot be read, as when no staging file exists yet, the answer is false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::vector<std::string> fts5_column_names(std::string_view arguments) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= arguments.size()) {
    std::size_t comma = arguments.find(',', start);
    std::string_view piece = arguments.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // One past the end stops the loop after the last piece. A trailing comma sets start to exactly
    // the size, which gives one more, empty piece that is skipped below.
    start = comma == std::string_view::npos ? arguments.size() + 1 : comma + 1;
    // The view trimmed below points into this string, so it has to stay a named local for the
    // whole pass.
    const std::string repaired = utf8::repair(piece);
    std::string_view view = trim_unicode_space(repaired);
    if (view.empty() || view.find('=') != std::string_view::npos) continue;
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!view.empty() && quote(view.front())) view.remove_prefix(1);
    while (!view.empty() && quote(view.back())) view.remove_suffix(1);
    if (!view.empty()) names.emplace_back(view);
  }
  return names;
}

std::string sqlite_literal(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return std::to_string(value.as_integer());
    case StorageClass::Real: return shortest_real(value.as_real());
    // Quotes inside the text are doubled, so it's becomes 'it''s' and cannot end the literal
    // early.
    case StorageClass::Text: return "'" + escape_quotes(utf8::repair(value.bytes().view()), '\'', "''") + "'";
    case StorageClass::Blob: return "x'" + hash::to_hex(value.span()) + "'";
  }
  return "NULL";
}

Result<std::vector<MigrationCheck>> carry_pragmas(const std::filesystem::path& staging, const SqliteSnapshot& snapshot) {
  QV_TRY(auto database, connect::Database::open(staging.native(), {}));
  auto connection = database.connect();
  QV_TRY_VOID(connection.execute_batch("PRAGMA application_id = " + std::to_string(snapshot.application_id) +
                                       "; PRAGMA user_version = " + std::to_string(snapshot.user_version) + ";"));
  std::vector<MigrationCheck> checks;
  for (auto [name, expected] : {std::pair<std::string, std::uint32_t>{"application_id", snapshot.application_id},
                                {"user_version", snapshot.user_version}}) {
    QV_TRY(auto statement, connection.prepare("PRAGMA " + name));
    std::uint64_t read = 0;
    QV_TRY(bool has_row, statement.step());
    if (has_row && statement.column_count() > 0) {
      QV_TRY(Value value, statement.column(0));
      if (value.is_integer() && value.as_integer() >= 0 && value.as_integer() <= 0xffffffffll) {
        read = static_cast<std::uint64_t>(value.as_integer());
      } else if (value.is_integer() && value.as_integer() < 0 && value.as_integer() >= INT32_MIN) {
        // The header field is 32 bits wide; a signed reading of it is the same bits.
        read = static_cast<std::uint32_t>(static_cast<std::int32_t>(value.as_integer()));
      }
    }
    if (read == expected) {
      checks.push_back(passed_check("pragma." + name, std::to_string(read) + " carried from the source"));
    } else {
      checks.push_back(failed_check("pragma." + name, "the source says " + std::to_string(expected) +
                                                          " and the destination says " + std::to_string(read)));
    }
  }
  return checks;
}

// Success of the call does not mean that the database was published: when a check fails, the
// outcome is still returned as a value and the staging file is not removed here. Callers have to
// look at the checks.
Result<SqliteMigrationOutcome> migrate_sqlite(const std::filesystem::path& source,
                                              const std::filesystem::path& destination) {
  if (remote::path_exists(destination)) {
    return std::unexpected(remote::misuse_error(path_text(destination) +
                                                " already exists; a migration publishes by renaming and never overwrites"));
  }
  SqliteMigrationOutcome outcome;
  outcome.source = source;
  outcome.destination = destination;
  QV_TRY(outcome.snapshot, read_sqlite_snapshot(source.native()));
  outcome.staging = remote::staging_path(destination);
  const auto& staging = outcome.staging;
  // The import replaces what is at the staging path: never the source itself.
  if (same_file(source, staging)) {
    return std::unexpected(remote::misuse_error(path_text(source) +
                                                " is the staging file of this migration; nothing was imported"));
  }
  {
    // The block closes the imported database before the later steps open the same staging path
    // again.
    auto built = connect::Database::import_into(source.native(), staging.native(), kFrames);
    if (!built) {
      return std::unexpected(wrapped(path_text(staging) + " could not be built from " + path_text(source) + ": " +
                                     std::string(built.error().message())));
    }
    if (auto folded = built->checkpoint(); !folded) {
      return std::unexpected(
          wrapped(path_text(staging) + " could not be checkpointed: " + std::string(folded.error().message())));
    }
  }
  std::vector<MigrationCheck> carried_failed;
  std::vector<CarryJob> jobs;
  {
    QV_TRY(auto file, sqlite::SqliteFile::open(source.native()));
    QV_TRY_VOID(find_carries(file, carried_failed, jobs));
  }
  std::vector<MigrationCheck> carried;
  if (!jobs.empty()) {
    QV_TRY(auto rebuilt, carry_fts5(staging, jobs));
    carried = std::move(rebuilt);
  }
  QV_TRY(auto pragmas, carry_pragmas(staging, outcome.snapshot));
  {
    engine::OpenOptions options;
    options.page_size = kPageSize;
    options.frames = kFrames;
    auto opened = connect::Database::open(staging.native(), options);
    if (opened) {
      // An open that succeeds but does not become ready is folded into the same error path as a
      // failed open.
      if (auto ready = opened->ready(); !ready) opened = std::unexpected(std::move(ready.error()));
    }
    if (!opened) {
      return std::unexpected(wrapped(path_text(staging) + " was built but could not be opened: " +
                                     std::string(opened.error().message())));
    }
    outcome.checks = verify_sqlite_migration(outcome.snapshot, *opened);
  }
  for (auto* list : {&carried_failed, &carried, &pragmas}) {
    for (auto& check : *list) outcome.checks.push_back(std::move(check));
  }
  for (const auto& check : outcome.checks) {
    if (!check.passed) return outcome;
  }
  QV_TRY_VOID(remote::publish_staging(staging, destination, false));
  return outcome;
}

}  // namespace qv::migrate
