/*
 * Copies the tables of a remote database into a new local one and gives it its final name only
 * when the checks of the copy pass. connect_server opens the source and hands it to
 * migrate_server, which has build_staging create and fill a staging file beside the destination,
 * reopens that file for verify_copy, and then publishes it. Rows travel from the source through
 * CopyReceiver, which binds each to an insert and folds the bound values into the digest that ends
 * up in the outcome. Values it had to change or could not keep become further checks, so they too
 * decide on publication.
 */
#include "remote/server_migration.h"

#include <cmath>
#include <memory>

#include "base/utf8.h"
#include "remote/copy_verification.h"
#include "remote/errors.h"
#include "remote/migration_report.h"
#include "remote/open_migration_source.h"
#include "remote/publish.h"
#include "remote/row_digest.h"
#include "remote/source_values.h"
#include "remote/text_numbers.h"

namespace qv::remote {

namespace {

DbError wrapped(std::string text) { return DbError::with_text(code::kCorrupt, std::move(text)); }

std::string joined_quoted(const auto& names, auto name_of) {
  std::string out;
  for (const auto& item : names) {
    // A quoted name is at least two characters, so out is empty only before the first item.
    if (!out.empty()) out += ", ";
    out += quoted_identifier(name_of(item));
  }
  return out;
}

std::string source_text(const SourceTable& table) {
  return table.schema.empty() ? table.name : table.schema + "." + table.name;
}

// What one column's values needed on the way in: NaNs stored as NULL, and
// numbers the destination's numeric column cannot hold as the source does.
struct ColumnNotes {
  std::uint64_t nans = 0;
  std::uint64_t inexact = 0;
  std::string first_inexact;
};

// The kinds whose affinity may convert a bound text to a number; Text and Blob columns keep it as
// bound.
bool numeric_affinity(ColumnKind kind) { return kind != ColumnKind::Text && kind != ColumnKind::Blob; }

// A number in text form as the value a column of the kind stores for it,
// when that is exact: a REAL column holds a whole number as a REAL.
std::optional<Value> as_column_number(ColumnKind kind, std::string_view text) {
  std::optional<Value> number = exact_number(text);
  if (!number || kind != ColumnKind::Real || !number->is_integer()) return number;
  const std::int64_t whole = number->as_integer();
  const double real = static_cast<double>(whole);
  // The round trip finds whole numbers a double cannot hold: 9007199254740993 comes back as
  // 9007199254740992 and is refused. Values near the 64-bit maximum round up to 2^63, which the
  // cast back cannot represent, so the first test has to come before it.
  if (real >= 9223372036854775808.0 || static_cast<std::int64_t>(real) != whole) return std::nullopt;
  return Value::real(real);
}

// Inserts each row the source lends, folds it into the digest, and commits
// every `batch` rows with a budget check between the batches.
class CopyReceiver {
 public:
  // The connection, statement and table are held by reference and must outlive the receiver. The
  // caller has begun a transaction, and placeholder i + 1 of the insert belongs to column i.
  CopyReceiver(connect::Connection& connection, connect::Statement& insert, const SourceTable& table,
               std::uint64_t batch)
      : connection_(connection), insert_(insert), table_(table), batch_(batch), notes_(table.columns.size()) {}

  Result<void> operator()(std::span<const Value> lent) {
    std::span<const Value> row = lent;
    if (needs_care(lent)) row = cared_for(lent);
    insert_.clear_bindings();
    for (std::size_t i = 0; i < row.size(); ++i) QV_TRY_VOID(insert_.bind(static_cast<std::uint32_t>(i + 1), row[i]));
    auto stepped = insert_.step();
    // The reset comes before the error test so that a failed insert does not leave the statement
    // active.
    insert_.reset();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    // The row as bound is folded, after its insert succeeded: a NaN stored as NULL enters the
    // digest as NULL.
    fold_row(digest_, row);
    if (pending_ != UINT64_MAX) ++pending_;
    if (pending_ >= batch_) {
      QV_TRY_VOID(connection_.execute_batch("COMMIT"));
      // Checked while no transaction is open, so a stop here leaves just the committed batches.
      QV_TRY_VOID(budget::check());
      QV_TRY_VOID(connection_.execute_batch("BEGIN"));
      pending_ = 0;
    }
    return {};
  }

  const RowDigest& digest() const { return digest_; }
  const std::vector<ColumnNotes>& notes() const { return notes_; }

 private:
  // A NaN, which SQLite never stores as a REAL, or a number in text form
  // bound for a column whose affinity would turn it into another value.
  bool needs_care(std::span<const Value> row) const {
    for (std::size_t i = 0; i < row.size() && i < notes_.size(); ++i) {
      if (row[i].is_real() && std::isnan(row[i].as_real())) return true;
      if (row[i].is_text() && numeric_affinity(table_.columns[i].kind)) return true;
    }
    return false;
  }

  std::span<const Value> cared_for(std::span<const Value> row) {
    // cared_ is reused from row to row, so the returned span holds only until the next call.
    cared_.assign(row.begin(), row.end());
    for (std::size_t i = 0; i < cared_.size() && i < notes_.size(); ++i) {
      Value& value = cared_[i];
      if (value.is_real() && std::isnan(value.as_real())) {
        value = Value::null();
        ++notes_[i].nans;
      } else if (value.is_text() && numeric_affinity(table_.columns[i].kind)) {
        // The column's affinity would make a number of it: the number it
        // means when that is exact, else a note that it cannot be kept.
        const std::string_view text = value.as_text().bytes().view();
        if (std::optional<Value> number = as_column_number(table_.columns[i].kind, text)) {
          value = std::move(*number);
        } else if (parse_decimal_digits(trim_white_space(text))) {
          // The text stays in the row and is counted, and the first one is kept as the example.
          // Text that is no decimal number is neither changed nor counted.
          if (notes_[i].inexact++ == 0) notes_[i].first_inexact = std::string(text);
        }
      }
    }
    return cared_;
  }

  connect::Connection& connection_;
  connect::Statement& insert_;
  const SourceTable& table_;
  std::uint64_t batch_;
  RowDigest digest_;
  std::uint64_t pending_ = 0;
  std::vector<ColumnNotes> notes_;
  std::vector<Value> cared_;
};

// The check of the values a table's copy had to change or could not keep:
// none when there were none. A number the destination would not hold as the
// source does fails it, so such a copy is never published.
std::optional<MigrationCheck> values_check(const SourceTable& table, const std::vector<ColumnNotes>& notes) {
  // NaNs go into kept, which passes; inexact numbers go into lost, which fails the check even when
  // kept has entries too.
  std::string kept, lost;
  for (std::size_t i = 0; i < notes.size() && i < table.columns.size(); ++i) {
    const std::string& column = table.columns[i].name;
    if (notes[i].nans != 0) {
      if (!kept.empty()) kept += "; ";
      kept += std::to_string(notes[i].nans) + " NaN values of " + column +
              " stored as NULL, as SQLite stores no NaN";
    }
    if (notes[i].inexact != 0) {
      if (!lost.empty()) lost += "; ";
      lost += std::to_string(notes[i].inexact) + " values of " + column + " (" + table.columns[i].source_type +
              "), the first '" + notes[i].first_inexact +
              "', fit neither a 64-bit integer nor a REAL exactly, so the " +
              std::string(declared_type(table.columns[i].kind)) + " column would not hold them as the source does";
    }
  }
  const std::string name = "values." + table.target_name;
  if (!lost.empty()) return failed_check(name, kept.empty() ? lost : lost + "; " + kept);
  if (!kept.empty()) return passed_check(name, kept);
  return std::nullopt;
}

// A line for each exact decimal column kept as TEXT because a REAL holds
// fewer digits than its type.
std::vector<MigrationCheck> text_decimal_checks(const std::vector<SourceTable>& tables) {
  std::vector<MigrationCheck> checks;
  for (const auto& table : tables) {
    for (const auto& column : table.columns) {
      if (column.kind != ColumnKind::Text) continue;
      auto precision = decimal_precision(column.source_type);
      if (!precision || *precision <= kRealDigits) continue;
      checks.push_back(passed_check("type." + table.target_name + "." + column.name,
                                    column.source_type + " kept as exact TEXT: a REAL holds " +
                                        std::to_string(kRealDigits) + " digits and this type " +
                                        std::to_string(*precision)));
    }
  }
  return checks;
}

struct CopiedTable {
  MigratedTable table;
  std::optional<MigrationCheck> values;
};

// Copies one table whose CREATE TABLE has already run. The receiver commits full batches and
// begins the next one, and the last COMMIT here closes the remainder: 2500 rows in batches of 1000
// give two commits there and one here for 500.
Result<CopiedTable> copy_table(connect::Connection& connection, MigrationSource& source, const SourceTable& table,
                                std::uint64_t batch) {
  auto insert = connection.prepare(insert_sql(table));
  if (!insert) {
    return std::unexpected(
        wrapped("the insert for " + table.target_name + " could not be prepared: " + error_text(insert.error())));
  }
  QV_TRY_VOID(connection.execute_batch("BEGIN"));
  CopyReceiver receiver(connection, *insert, table, batch);
  // Passing the receiver by reference keeps its digest and notes in the object that is examined
  // after the read.
  auto read = source.read_rows(table, [&receiver](std::span<const Value> row) { return receiver(row); });
  // The COMMIT ends a transaction the failed read may have left open. After a stop between two
  // batches there is none, so its result is ignored.
  if (!read) {
    (void)connection.execute_batch("COMMIT");
    auto error = wrapped(source_text(table) + " could not be copied: " + error_text(read.error()));
    // A deadline or a cancellation stays an interruption for the caller.
    if (budget::exceeded_kind(read.error())) error = DbError::with_text(code::kInterrupt, std::string(error.message()));
    return std::unexpected(std::move(error));
  }
  QV_TRY_VOID(connection.execute_batch("COMMIT"));
  return CopiedTable{
      MigratedTable{source_text(table), table.target_name, receiver.digest().rows, table_digest(receiver.digest())},
      values_check(table, receiver.notes())};
}


// Steps that create, fill and fold the staging database; it is closed on return.
Result<std::vector<CopiedTable>> build_staging(const std::filesystem::path& staging, MigrationSource& source,
                                               const std::vector<SourceTable>& tables, std::uint64_t batch) {
  auto opened = connect::Database::open(staging.native(), {});
  if (opened) {
    if (auto ready = opened->ready(); !ready) opened = std::unexpected(std::move(ready.error()));
  }
  if (!opened) {
    return std::unexpected(wrapped("the staging database " + path_text(staging) +
                                   " could not be opened: " + error_text(opened.error())));
  }
  auto& database = *opened;
  std::vector<CopiedTable> migrated;
  {
    // This block ends the connection before the checkpoint below.
    auto connection = database.connect();
    // All tables are created before the first row is read, so a definition that fails costs no
    // copying.
    for (const auto& table : tables) {
      if (auto created = connection.execute_batch(create_table_sql(table)); !created) {
        return std::unexpected(
            wrapped(table.target_name + " could not be created: " + error_text(created.error())));
      }
    }
    for (const auto& table : tables) {
      QV_TRY(auto copied, copy_table(connection, source, table, batch));
      migrated.push_back(std::move(copied));
    }
  }
  if (auto folded = database.checkpoint(); !folded) {
    return std::unexpected(wrapped(path_text(staging) + " could not be checkpointed: " + error_text(folded.error())));
  }
  return migrated;
}

}  // namespace

// File names need not be UTF-8, so invalid bytes are repaired for messages; the databases are
// opened by the native path.
std::string path_text(const std::filesystem::path& path) { return utf8::repair(path.native()); }

std::string error_text(const DbError& error) {
  // A budget's stop keeps its kind word in the detail; its message is the text.
  if (budget::exceeded_kind(error)) return std::string(error.message());
  if (!error.detail().empty()) return std::string(error.detail());
  return std::string(error.message());
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The staging file sits in the destination's directory so that publishing can be a rename within
// one file system: data/new.db gives data/.new.db.staging.
std::filesystem::path staging_path(const std::filesystem::path& destination) {
  auto name = destination.filename();
  // A destination without a usable file name, such as data/, still gets one here:
  // data/.migrated.staging.
  std::string text = name.empty() || name == "." || name == ".." ? "migrated" : path_text(name);
  std::filesystem::path directory = destination.has_parent_path() ? destination.parent_path() : ".";
  return directory / ("." + text + ".staging");
}

std::string create_table_sql(const SourceTable& table) {
  std::string out = "CREATE TABLE " + quoted_identifier(table.target_name) + " (";
  bool first = true;
  for (const auto& column : table.columns) {
    if (!first) out += ", ";
    first = false;
    out += quoted_identifier(column.name) + " " + std::string(declared_type(column.kind));
    if (!column.nullable) out += " NOT NULL";
  }
  if (!table.primary_key.empty()) {
    out += ", PRIMARY KEY (" + joined_quoted(table.primary_key, [](const std::string& n) { return n; }) + ")";
  }
  return out + ")";
}

// Placeholders are numbered from 1 in column order, as CopyReceiver binds them: columns id and
// name give VALUES (?1, ?2).
std::string insert_sql(const SourceTable& table) {
  std::string out = "INSERT INTO " + quoted_identifier(table.target_name) + " (" +
                    joined_quoted(table.columns, [](const SourceColumn& c) { return c.name; }) + ") VALUES (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(i + 1);
  }
  return out + ")";
}

Result<MigrationOutcome> migrate_server(const ServerMigrationRequest& request, MigrationSource& source,
                                        std::string_view transport, const std::optional<std::string>& peer) {
  std::optional<budget::Guard> guard;
  if (request.budget || request.cancel) {
    CancelFlag cancel = request.cancel ? request.cancel : std::make_shared<std::atomic<bool>>(false);
    guard.emplace(budget::arm_as_it_stands(request.budget.value_or(BudgetLimits{}), cancel));
  }
  const auto& destination = request.destination;
  // Refused early, before any copying; publish_staging tests again, as the file may appear
  // meanwhile.
  if (path_exists(destination)) {
    return std::unexpected(misuse_error(path_text(destination) +
                                        " already exists; a migration publishes by renaming and never overwrites"));
  }
  auto staging = staging_path(destination);
  if (path_exists(staging)) {
    return std::unexpected(misuse_error(
        path_text(staging) +
        " is left over from an earlier migration. A remote migration is one pass - a server changes underneath a "
        "resumed one - so move or remove that file and run this again."));
  }
  // Read before staging is created, so a source whose schema cannot be read leaves no staging file
  // behind.
  QV_TRY(auto tables, source.schema());
  auto others = source.other_objects();
  MigrationOutcome outcome;
  if (others) outcome.not_carried = std::move(*others);
  outcome.server = source.server_name();
  QV_TRY(auto copied, build_staging(staging, source, tables, request.batch == 0 ? 1 : request.batch));
  std::vector<MigrationCheck> value_checks = text_decimal_checks(tables);
  for (auto& table : copied) {
    outcome.tables.push_back(std::move(table.table));
    if (table.values) value_checks.push_back(std::move(*table.values));
  }
  {
    // Verification reads the file through a fresh open, and the block closes it again before
    // publish_staging renames it. outcome.tables must be filled by now, as verify_copy is given
    // it.
    auto reopened = connect::Database::open(staging.native(), {});
    if (reopened) {
      if (auto ready = reopened->ready(); !ready) reopened = std::unexpected(std::move(ready.error()));
    }
    if (!reopened) {
      return std::unexpected(
          wrapped(path_text(staging) + " was built but could not be reopened: " + error_text(reopened.error())));
    }
    outcome.checks = verify_copy(*reopened, source, tables, outcome.tables);
  }
  // What the copy changed or could not keep follows the checks of the copy itself.
  for (auto& check : value_checks) outcome.checks.push_back(std::move(check));
  outcome.source = display_url(request.url);
  outcome.destination = destination;
  outcome.staging = staging;
  outcome.transport = std::string(transport);
  outcome.peer = peer;
  bool all_passed = true;
  for (const auto& check : outcome.checks) all_passed = all_passed && check.passed;
  // One failed check is enough to leave the staging file where it is, and the next run for this
  // destination will refuse to start until it is moved or removed.
  if (all_passed) QV_TRY_VOID(publish_staging(staging, destination));
  // The report is written for a failed copy too, but not when publishing itself returned an error.
  if (request.write_report) QV_TRY_VOID(save_report(report_path(destination), render_report(outcome)));
  // Cleared after the report has used it; an empty destination tells the caller that nothing was
  // published.
  if (!all_passed) outcome.destination.clear();
  return outcome;
}

Result<MigrationOutcome> connect_server(const ServerMigrationRequest& request) {
  QV_TRY(auto opened, open_migration_source(request.url, request.insecure_plaintext));
  // The result is held rather than returned at once, so the source is finished and released after
  // a failure too.
  auto result = migrate_server(request, *opened.source, transport_text(opened.transport), opened.peer);
  opened.source->finish();
  opened.source.reset();
  return result;
}

}  // namespace qv::remote
