/*
 * Checks a migrated database against its source and returns the outcome as a list of named checks.
 * The trees are checked first; then each table's source is counted again, and its migrated rows
 * are read back in pages and folded into a digest. Row count and digest are compared with what the
 * migration recorded while it scanned the source. An error becomes a failed check, so one bad
 * table does not keep the later ones from being checked.
 */
#include "remote/copy_verification.h"

#include <limits>

#include "base/ascii.h"
#include "engine/maintenance/integrity.h"
#include "remote/row_digest.h"

namespace qv::remote {

namespace {

constexpr std::uint64_t kPageRows = 2000;

// The read-back digest of one table, or the error that ended it.
Result<RowDigest> read_back(connect::Connection& connection, const SourceTable& table) {
  std::string alias = rowid_alias(table.columns);
  auto no_rowid = [&] {
    return std::unexpected(
        DbError::with_text(code::kCorrupt, table.target_name + " answered a row with no rowid, so the verify cannot page it"));
  };
  if (alias.empty()) return no_rowid();
  // Each page asks for the rows above the last rowid seen. The ORDER BY is what makes that work:
  // without it the last row of a page need not hold the highest rowid, and rows could be skipped
  // or repeated.
  QV_TRY(auto statement, connection.prepare("SELECT " + alias + ", * FROM " + quoted_identifier(table.target_name) +
                                            " WHERE " + alias + " > ?1 ORDER BY " + alias + " LIMIT " +
                                            std::to_string(kPageRows)));
  RowDigest digest;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  std::vector<Value> row;
  for (;;) {
    statement.reset();
    QV_TRY_VOID(statement.bind(1, Value::integer(last)));
    std::uint64_t page = 0;
    for (;;) {
      QV_TRY(bool has_row, statement.step());
      if (!has_row) break;
      std::size_t columns = statement.column_count();
      if (columns == 0) return no_rowid();
      QV_TRY(Value rowid, statement.column(0));
      if (!rowid.is_integer()) return no_rowid();
      last = rowid.as_integer();
      row.clear();
      // Column 0 is the rowid added for paging. It is not part of the table's own data, so it
      // stays out of the digest.
      for (std::size_t i = 1; i < columns; ++i) {
        QV_TRY(Value value, statement.column(i));
        row.push_back(std::move(value));
      }
      fold_row(digest, row);
      ++page;
    }
    // A short page is the last one. 4500 rows come as 2000, 2000 and 500, while exactly 4000 need
    // a third, empty page to end the loop.
    if (page < kPageRows) return digest;
  }
}

}  // namespace

// A column with one of these names would take the word over, and read_back would page by that
// column's values. With columns ROWID and id the answer is _rowid_.
std::string rowid_alias(std::span<const SourceColumn> columns) {
  for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const auto& column : columns) taken = taken || ascii::equals_folded(column.name, alias);
    if (!taken) return std::string(alias);
  }
  return {};
}

std::vector<MigrationCheck> verify_copy(const connect::Database& database, MigrationSource& source,
                                        std::span<const SourceTable> tables,
                                        std::span<const MigratedTable> migrated) {
  std::vector<MigrationCheck> checks;
  if (auto intact = engine::maintenance::check_trees(database.state()); intact) {
    checks.push_back(passed_check("structure.integrity", "every tree walks in key order on a fresh open"));
  } else {
    checks.push_back(failed_check("structure.integrity", "a tree is not intact: " + error_text(intact.error())));
  }
  auto connection = database.connect();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& table = tables[i];
    const std::string& t = table.target_name;
    // The two spans are matched by position. A table with no entry in migrated stands as 0 rows
    // with an empty digest, and nothing is read past the end.
    std::uint64_t rows = i < migrated.size() ? migrated[i].rows : 0;
    std::string digest = i < migrated.size() ? migrated[i].digest : std::string();
    if (auto count = source.count_rows(table); !count) {
      checks.push_back(failed_check("source.count." + t, "the source could not be counted: " + error_text(count.error())));
    } else if (*count == rows) {
      checks.push_back(passed_check("source.count." + t, std::to_string(*count) + " rows, counted separately from the scan"));
    } else {
      checks.push_back(failed_check("source.count." + t, "the source counts " + std::to_string(*count) +
                                                             " rows and the scan produced " + std::to_string(rows)));
    }
    auto read = read_back(connection, table);
    if (!read) {
      checks.push_back(failed_check("table." + t, "could not be read from the migrated database: " + error_text(read.error())));
      // With no rows read back there is nothing to compare, so this table gets no count or digest
      // check.
      continue;
    }
    if (read->rows == rows) {
      checks.push_back(passed_check("count." + t, std::to_string(read->rows) + " rows"));
    } else {
      checks.push_back(failed_check("count." + t, std::to_string(read->rows) + " rows migrated, " +
                                                      std::to_string(rows) + " read from the source"));
    }
    std::string read_digest = table_digest(*read);
    if (read_digest == digest) {
      checks.push_back(passed_check("digest." + t, read_digest));
    } else {
      checks.push_back(failed_check("digest." + t, read_digest + " migrated, " + digest + " read from the source"));
    }
  }
  if (tables.empty()) checks.push_back(passed_check("tables", "the source holds none"));
  return checks;
}

}  // namespace qv::remote
