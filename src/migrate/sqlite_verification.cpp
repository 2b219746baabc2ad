/*
 * Runs one SELECT * for each table of the snapshot against the migrated database and turns what
 * comes back into passed or failed checks. The first pass encodes rows as they are stepped and
 * keeps no Row objects. Only when a digest differs is the migrated table read a second time as
 * whole rows, the source file opened again, and the multiset difference taken in both directions.
 * Read errors on either side end up in the detail of a failed check, and the loop goes on to the
 * next table.
 */
#include "migrate/sqlite_verification.h"

#include <algorithm>

#include "migrate/text_rules.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "remote/server_migration.h"
#include "value/numeric.h"

namespace qv::migrate {

namespace {

using remote::failed_check;
using remote::passed_check;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// What one pass over a migrated table yields. The names are those of the whole SELECT *, while the
// digest covers only the projected positions.
struct Answer {
  std::vector<std::string> names;
  std::uint64_t rows = 0;
  std::string digest;
};

// A quoted SQL identifier: inner double quotes are doubled, so we"ird becomes "we""ird" and stays
// one name in the statement.
std::string quoted(std::string_view table) { return "\"" + escape_quotes(table, '"', "\"\"") + "\""; }

// SELECT * of the table, its rows digested over the positions as they come.
Result<Answer> digest_all(const connect::Database& staging, std::string_view table,
                          const std::vector<std::size_t>& positions) {
  auto connection = staging.connect();
  QV_TRY(auto statement, connection.prepare("SELECT * FROM " + quoted(table)));
  Answer answer;
  // Taken before the first step, so a table without rows still answers its column names; their
  // number also bounds the positions below.
  answer.names = statement.column_names();
  SortedDigest digest;
  Row projected;
  for (;;) {
    QV_TRY(bool has_row, statement.step());
    if (!has_row) break;
    // One Row serves the whole scan. Its values are not made owned, so each row must be encoded by
    // add before the next step.
    projected.clear();
    for (std::size_t at : positions) {
      // A position past the answered columns gives NULL, which keeps every row as wide as the
      // position list: positions 0 and 2 over two columns give the first value and NULL.
      if (at < answer.names.size()) {
        QV_TRY(Value value, statement.column(at));
        projected.push_back(std::move(value));
      } else {
        projected.push_back(Value::null());
      }
    }
    digest.add(projected);
  }
  // The count comes from the same pass as the digest, so the two always describe the same rows.
  answer.rows = digest.rows();
  answer.digest = digest.finish();
  return answer;
}

// The rows of SELECT * projected on the positions, kept for a difference report.
Result<std::vector<Row>> projected_rows(const connect::Database& staging, std::string_view table,
                                        const std::vector<std::size_t>& positions) {
  auto connection = staging.connect();
  QV_TRY(auto statement, connection.prepare("SELECT * FROM " + quoted(table)));
  const std::size_t width = statement.column_count();
  std::vector<Row> rows;
  for (;;) {
    QV_TRY(bool has_row, statement.step());
    if (!has_row) break;
    Row row;
    for (std::size_t at : positions) {
      if (at >= width) {
        row.push_back(Value::null());
        continue;
      }
      QV_TRY(Value value, statement.column(at));
      // These rows outlive the step that produced them, so each value is made to own its bytes
      // before the statement moves on.
      QV_TRY(Value owned, std::move(value).into_owned());
      row.push_back(std::move(owned));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The value as a check's detail shows it.
std::string render_value(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return std::to_string(value.as_integer());
    case StorageClass::Real: return numeric::real_to_text(value.as_real());
    case StorageClass::Text: {
      // Repaired before it is cut, so the walk below goes over well-formed sequences and the
      // detail stays valid UTF-8.
      std::string text = utf8::repair(value.bytes().view());
      std::size_t at = 0, characters = 0;
      // The limit counts characters, not bytes: a two-byte letter followed by 24 ASCII letters is
      // cut at byte 25, after the 24th character.
      while (at < text.size() && characters < 24) {
        bool valid = true;
        at += utf8::sequence_at(text, at, valid);
        ++characters;
      }
      // Text of exactly 24 characters has been walked to its end here and is shown whole, without
      // the dots.
      if (at >= text.size()) return "'" + escape_quotes(text, '\'', "''") + "'";
      // The cut comes before the quotes are doubled, so a doubled pair is never split. The byte
      // count is that of the repaired text, not of its quoted form.
      return "'" + escape_quotes(std::string_view(text).substr(0, at), '\'', "''") + "...' (" +
             std::to_string(text.size()) + " bytes)";
    }
    case StorageClass::Blob: {
      auto bytes = value.span();
      if (bytes.size() <= 12) return "x'" + hash::to_hex(bytes) + "'";
      return "x'" + hash::to_hex(bytes.first(12)) + "...' (" + std::to_string(bytes.size()) + " bytes)";
    }
  }
  return "NULL";
}

std::string render_row(const std::vector<std::string>& labels, const Row& row) {
  std::string out = "(";
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (j > 0) out += ", ";
    // A value without a label gets its zero-based position, so a row wider than the labels still
    // prints in full.
    out += (j < labels.size() ? labels[j] : "column " + std::to_string(j)) + "=" + render_value(row[j]);
  }
  return out + ")";
}

// The detail of a failed digest check: the rows on one side only.
std::string difference_report(const SqliteSnapshot& snapshot, const SqliteTableSnapshot& table,
                              const std::vector<Row>& migrated) {
  const std::string shown = remote::path_text(snapshot.path);
  // A source that can no longer be read must not hide the mismatch already found, so the error
  // becomes part of the report.
  auto unreadable = [&](const DbError& error) {
    return "the values differ, and " + shown + " could not be read again to say which: " + std::string(error.message());
  };
  // The snapshot keeps a digest but no rows, so the source table has to be read again from its
  // file.
  std::vector<Row> source_rows;
  {
    auto file = sqlite::SqliteFile::open(snapshot.path);
    if (!file) return unreadable(file.error());
    auto schema = file->schema();
    if (!schema) return unreadable(schema.error());
    const std::string lower = lower_ascii(table.name);
    for (const auto& object : *schema) {
      // Names are matched without regard to ASCII case. Objects with no root page have no b-tree
      // of their own to read. With no match, source_rows stays empty.
      if (object.type != "table" || object.rootpage == 0 || lower_ascii(object.name) != lower) continue;
      auto read = read_sqlite_table(snapshot.path, *file, object);
      if (!read) return unreadable(read.error());
      // Projected on the same positions as the migrated rows, or the encodings of the two sides
      // could not be compared.
      source_rows = project_rows(read->second, table.digest_columns);
      break;
    }
  }
  auto labels = compared_column_names(table);
  std::string cols = labels.empty() ? "no columns" : "(" + joined(labels) + ")";
  // Both directions are needed: a changed row counts once on each side, a lost row only in s and
  // an extra row only in m.
  auto s = rows_missing_from(source_rows, migrated);
  auto m = rows_missing_from(migrated, source_rows);
  std::string out = std::to_string(source_rows.size()) + " rows in the source and " + std::to_string(migrated.size()) +
                    " in the migration, compared over " + cols + "; ";
  if (s.empty() && m.empty()) return out + "every row is in both, so the two digests were taken over different columns";
  return out + std::to_string(s.size()) + " in the source and not in the migration" + render_rows(labels, s) + ", " +
         std::to_string(m.size()) + " in the migration and not in the source" + render_rows(labels, m);
}

}  // namespace

// One pass over the input only; the replacement is not scanned again, so doubling a quote cannot
// repeat itself.
std::string escape_quotes(std::string_view text, char c, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) {
      out += replacement;
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<std::string> compared_column_names(const SqliteTableSnapshot& table) {
  std::vector<std::string> labels;
  for (std::size_t at : table.digest_columns) {
    labels.push_back(at < table.columns.size() ? table.columns[at] : "column " + std::to_string(at));
  }
  return labels;
}

// Rows are equal when their digest encodings are, so the report follows the same notion of
// equality as the digest: integer 2 and real 2.0 differ.
std::vector<Row> rows_missing_from(const std::vector<Row>& a, const std::vector<Row>& b) {
  std::vector<std::string> others;
  others.reserve(b.size());
  for (const auto& row : b) others.push_back(encode_digest_row(row));
  // Sorted for the binary search below; erasing an element keeps the order.
  std::sort(others.begin(), others.end());
  std::vector<Row> missing;
  for (const auto& row : a) {
    std::string encoding = encode_digest_row(row);
    auto found = std::lower_bound(others.begin(), others.end(), encoding);
    if (found != others.end() && *found == encoding) {
      // Each match uses up one counterpart. With the same row twice in a and once in b, the first
      // copy is paired and the second is reported as missing.
      others.erase(found);
    } else {
      missing.push_back(row);
    }
  }
  return missing;
}

// Five rows print as the first three followed by "and 2 more".
std::string render_rows(const std::vector<std::string>& labels, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  std::string out = " - ";
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    if (i > 0) out += "; ";
    out += render_row(labels, rows[i]);
  }
  if (rows.size() > 3) out += " and " + std::to_string(rows.size() - 3) + " more";
  return out;
}

// A readable table adds three checks in the order columns, count, digest; one that cannot be read
// adds a single table check instead.
std::vector<MigrationCheck> verify_sqlite_migration(const SqliteSnapshot& snapshot, const connect::Database& staging) {
  std::vector<MigrationCheck> checks;
  // Without this the list would be empty, which could not be told apart from a verification that
  // never ran.
  if (snapshot.tables.empty()) {
    checks.push_back(passed_check("tables", "the source holds none"));
    return checks;
  }
  for (const auto& table : snapshot.tables) {
    const std::string& t = table.name;
    auto answer = digest_all(staging, t, table.digest_columns);
    if (!answer) {
      checks.push_back(failed_check("table." + t, "could not be read from the migrated database: " +
                                                      std::string(answer.error().message())));
      continue;
    }
    // Compared exactly, so a different order, letter case or number of names fails.
    if (answer->names == table.columns) {
      checks.push_back(passed_check("columns." + t, std::to_string(answer->names.size()) +
                                                        " columns, in the order the source declares"));
    } else {
      checks.push_back(failed_check("columns." + t, "the source declares (" + joined(table.columns) +
                                                        ") and the migration answers (" + joined(answer->names) + ")"));
    }
    // A wrong count does not end the table's checks: the digest covers the count too, and its
    // report then names the rows.
    const std::uint64_t m = answer->rows;
    if (m == table.row_count) {
      checks.push_back(passed_check("count." + t, std::to_string(m) + " rows"));
    } else {
      checks.push_back(failed_check("count." + t, std::to_string(m) + " rows migrated, " +
                                                      std::to_string(table.row_count) + " in the source"));
    }
    if (answer->digest == table.digest) {
      checks.push_back(passed_check("digest." + t, answer->digest));
      continue;
    }
    // A second scan, made only after a mismatch, because the first one kept encodings for the
    // digest and not the rows themselves.
    auto migrated = projected_rows(staging, t, table.digest_columns);
    if (!migrated) {
      checks.push_back(failed_check("digest." + t, "the values differ, and the migrated " + t +
                                                       " could not be read again to say which: " +
                                                       std::string(migrated.error().message())));
      continue;
    }
    checks.push_back(failed_check("digest." + t, difference_report(snapshot, table, *migrated)));
  }
  return checks;
}

}  // namespace qv::migrate
